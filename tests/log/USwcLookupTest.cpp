// Lookups in the loaded system map.
#include "USwcTestUtil.h"

using swctest::kBaseMap;
using swctest::SwcFixture;

// These tests check the system map's lookups: system names and ids, block records, the per-system
// block arrays and the release calls. Apart from the first, which looks things up while nothing is
// loaded, each loads kBaseMap through the fixture and compares the answers with that text or with
// the global SWC_ tables. Refusals are recognised by their line in the captured log, which keeps
// growing, so clearLog() comes before a lookup whose message matters.
TEST_F(SwcFixture, LookupsBeforeLoading) {
  SwcBlkInfo b;
  SwcSysInfo s;
  EXPECT_EQ(uSwcGetBlkInfo("ATOLV", &b), 0);
  EXPECT_EQ(uSwcGetSysInfo("npu1", &s), 0);
  EXPECT_EQ(uSwcGetBlkPtr("ATOLV"), nullptr);
  EXPECT_EQ(log().find("No such"), std::string::npos);  // no line before loading
  EXPECT_STREQ(uSwcBlkID2Name(6), "");
  EXPECT_STREQ(uSwcSysID2Name(1), "");
  EXPECT_EQ(uSwcSysName2ID("npu1"), 0);
  EXPECT_EQ(uSwcSysName2Index("npu1"), 0);
  EXPECT_NE(log().find("<SWC> Library is not initialized"), std::string::npos);
}

TEST_F(SwcFixture, SystemNameAndIdLookups) {
  ASSERT_EQ(load(kBaseMap), 1) << log();
  struct Case {
    const char* name;
    int id;
    int index;
    int compIdx;
    const char* comp;
  } cases[] = {
      {"npu1", 1, 0, 0, "GW"},
      {"SUB2", 2, 1, 0, "GW"},
      {"gw", 1, 0, 0, "GW"},        // a component stands for its first system
      {"lone", 3, 2, 0, "lone"},    // no component: the name itself
      {"nosys", 0, 0, 0, "nosys"},  // unknown: 0, like the first index
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(uSwcSysName2ID(c.name), c.id);
    EXPECT_EQ(uSwcSysName2Index(c.name), c.index);
    EXPECT_EQ(uSwcSysName2CompIndex(c.name), c.compIdx);
    EXPECT_STREQ(uSwcSysName2Comp(c.name), c.comp);
  }
  const char* arg = "lone";
  // Both sides are const char*, so this compares addresses: a system without a component gets its
  // own argument back, not a copy, and the result lives only as long as that argument.
  EXPECT_EQ(uSwcSysName2Comp(arg), arg);
  EXPECT_STREQ(uSwcSysID2Name(2), "sub2");
  EXPECT_STREQ(uSwcSysID2Name(99), "");
  // GW holds systems 1 and 2, so each is the other's peer; system 3 has no component and gets 0.
  EXPECT_EQ(uSwcSysID2PeerID(1), 2);
  EXPECT_EQ(uSwcSysID2PeerID(2), 1);
  EXPECT_EQ(uSwcSysID2PeerID(3), 0);
  SwcSysInfo s;
  ASSERT_EQ(uSwcGetSysInfo("NPU1", &s), 1);
  EXPECT_EQ(s.sysId, 1);
  clearLog();
  EXPECT_EQ(uSwcGetSysInfo("nosys", &s), 0);
  EXPECT_NE(log().find("<SWC CFG> No such sysInfo: sysName(nosys)"), std::string::npos);
  SwcSysInfo* table = nullptr;
  ASSERT_EQ(uSwcGetSysTable(&table), 1);
  EXPECT_EQ(table, SWC_sysTable);
}

TEST_F(SwcFixture, BlockLookups) {
  ASSERT_EQ(load(kBaseMap), 1) << log();
  SwcBlkInfo b;
  ASSERT_EQ(uSwcGetBlkInfo("akesto", &b), 1);
  EXPECT_STREQ(b.blkName, "AKESTO");
  clearLog();
  EXPECT_EQ(uSwcGetBlkInfo("ANONE", &b), 0);
  EXPECT_NE(log().find("<SWC CFG> No such blkInfo: blkName(ANONE)"), std::string::npos);
  EXPECT_STREQ(uSwcBlkID2Name(6), "ATOLV");  // shared id: the first record
  EXPECT_STREQ(uSwcBlkID2Name(0x77), "");
  EXPECT_EQ(uSwcBlkName2ID("adup"), 6);
  EXPECT_EQ(uSwcBlkName2ID("ANONE"), 0);
  // APMB is record 0, so ATOLV is record 1; the hit is also remembered in SWC_lastBlkPtr.
  EXPECT_EQ(uSwcGetBlkPtr("atolv"), &SWC_blkTable[1]);
  EXPECT_EQ(SWC_lastBlkPtr, &SWC_blkTable[1]);
  EXPECT_EQ(uSwcGetBlkPtr("ANONE"), nullptr);
  // The number that matches is the port count, not an instance: ATOLV has ports 9100 and 9101, so
  // 2 is found and 1 is not.
  EXPECT_EQ(uSwcGetBlkInfoInst("ATOLV", &b, 2), 1);
  EXPECT_EQ(uSwcGetBlkInfoInst("ATOLV", &b, 1), 0);
  EXPECT_NE(log().find("No such blkInfo: blkName(ATOLV), instID(1)"), std::string::npos);
  SwcBlkInfo* table = nullptr;
  ASSERT_EQ(uSwcGetBlkTable(&table), 1);
  EXPECT_EQ(table, SWC_blkTable);
}

TEST_F(SwcFixture, SystemBlockArrays) {
  ASSERT_EQ(load(kBaseMap), 1) << log();
  ASSERT_EQ(uSwcBuildSysBlocks(nullptr), 1);
  // npu1 loads ATOLV (instance 1), ADUP (same id: merged) and AKESTO
  // (instance 3); sub2 loads AKESTO only; lone has no load.
  EXPECT_EQ(SWC_sysTable[0].blkCount, 2);
  EXPECT_EQ(SWC_sysTable[1].blkCount, 1);
  EXPECT_EQ(SWC_sysTable[2].blkCount, 0);
  // An entity id holds the system in its top byte, the block id in the middle and the instance in
  // the low byte: 0x01000203 is system 1, block 2, instance 3. AKESTO has a single port, yet its
  // loaded instance 3 gives an instCount of 4.
  struct Case {
    const char* sys;
    const char* blk;
    int has;
    uint32_t entId;
    int instCount;
  } cases[] = {
      {"npu1", "ATOLV", 1, 0x01000601u, 2}, {"npu1", "AKESTO", 1, 0x01000203u, 4},
      {"sub2", "AKESTO", 1, 0x02000203u, 4}, {"sub2", "ATOLV", 0, 0, 0},
      {"lone", "APMB", 0, 0, 0},             {"npu1", "ANONE", 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.sys) + "/" + c.blk);
    SwcBlkInfo b;
    EXPECT_EQ(uSwcSysHasBlk(c.sys, c.blk), c.has);
    ASSERT_EQ(uSwcGetSysBlkInfo(c.sys, c.blk, &b), c.has);
    // The record starts uninitialised, so its fields are read only after a hit.
    if (!c.has) continue;
    EXPECT_EQ(b.entId, c.entId);
    EXPECT_EQ(b.instCount, c.instCount);
  }
  // Rebuilding one system replaces its array.
  ASSERT_EQ(uSwcBuildSysBlocks("sub2"), 1);
  EXPECT_EQ(SWC_sysTable[1].blkCount, 1);
}

TEST_F(SwcFixture, LocalEntIdsAndRelease) {
  SwcBlkInfo a{}, b{}, c{};
  EXPECT_EQ(uSwcSetLocalEntIds(&a, &b, &c), 0);
  ASSERT_EQ(load(kBaseMap), 1) << log();
  ASSERT_EQ(uSwcGetBlkInfo("ATOLV", &a), 1);
  ASSERT_EQ(uSwcGetBlkInfo("AKESTO", &b), 1);
  ASSERT_EQ(uSwcGetBlkInfo("APMB", &c), 1);
  ASSERT_EQ(uSwcSetLocalEntIds(&a, &b, &c), 1);
  // The system byte is dropped: 0x01000600 becomes 0x600.
  EXPECT_EQ(a.entId, 0x600u);
  EXPECT_EQ(b.entId, 0x200u);
  EXPECT_EQ(c.entId, 0x100u);
  // The release calls return 0 even when they work; the failing lookups after them show that the
  // tables are gone.
  EXPECT_EQ(uSwcFreeBlkInfo(), 0);
  EXPECT_EQ(uSwcGetBlkInfo("ATOLV", &a), 0);
  EXPECT_EQ(uSwcFreeSysInfo(), 0);
  EXPECT_EQ(uSwcSysName2ID("npu1"), 0);
  EXPECT_EQ(uSwcNoop(), 0);
}
