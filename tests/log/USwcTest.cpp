// System map loading: identity, sections, IP version, load sections and
// the refusals of bad maps.
#include <netdb.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "USwcTestUtil.h"

using swctest::edit;
using swctest::kBaseMap;
using swctest::SwcFixture;

// These tests load a map text with uSwcInit and check what it leaves in the SWC_ globals: the
// process's own identity, the system, component and block tables, and later the load sections.
// Loading and placing are separate steps: uSwcInit accepts a map whose load sections are unusable,
// and only uSwcSetSysName or uSwcGetLoadInfo reads them. Bad maps are made by editing one spot of
// kBaseMap and are recognised by result and log line. Since the state is global, loops call
// uSwcReset before each load. The assertion here stops the build when a changed field alters the
// record's size.
static_assert(sizeof(SwcBlkInfo) == 908, "block record layout");

// The own entity id is the system id shifted by 24, plus the block id shifted by 8, plus the
// instance: npu1 (1), ATOLV (6), instance 1 gives 0x01000601. The instance also picks the port
// from the block's line, so instance 1 gets 9101, the second one.
TEST_F(SwcFixture, IdentityOfBlockInstances) {
  struct Case {
    const char* host;
    const char* blk;
    int inst;
    uint32_t entId;
    uint16_t port;
    const char* sysName;
    const char* comp;
  } cases[] = {
      {"npu1", "ATOLV", 1, 0x01000601u, 9101, "npu1", "GW"},
      {"npu1", "atolv", 0, 0x01000600u, 9100, "npu1", "GW"},
      {"SUB2", "AKESTO", 0, 0x02000200u, 9200, "sub2", "GW"},
      {"lone", "APMB", 0, 0x03000100u, 9000, "lone", "lone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + "/" + c.blk);
    uSwcReset();
    ASSERT_EQ(load(kBaseMap, c.blk, c.inst, c.host), 1) << log();
    EXPECT_EQ(SWC_myEntId, c.entId);
    EXPECT_EQ(SWC_myPort, c.port);
    // The system name takes the map's spelling (SUB2 becomes sub2), while the block name below
    // stays as the caller wrote it (atolv).
    EXPECT_STREQ(SWC_mySysName, c.sysName);
    EXPECT_STREQ(SWC_myCompName, c.comp);
    EXPECT_STREQ(SWC_myBlkName, c.blk);
    EXPECT_EQ(SWC_myInstId, c.inst);
    // IPV4 is stored as 2 and IPV6 as 1.
    EXPECT_EQ(SWC_IPvMode, 2);
    EXPECT_EQ(SWC_VYQEnable, 1);
    EXPECT_EQ(SWC_DWQEnable, 0);
  }
}

TEST_F(SwcFixture, TablesHoldTheFileRecords) {
  ASSERT_EQ(load(kBaseMap), 1) << log();
  ASSERT_EQ(SWC_sysCount, 3);
  EXPECT_EQ(SWC_sysTable[0].mru, 1);
  EXPECT_EQ(SWC_sysTable[1].mru, 0);
  // The trailing "# front" is cut off as a comment. The location line for nosys, which is no
  // system of the map, does not fail the load.
  EXPECT_STREQ(SWC_sysTable[0].location, "rack-A");
  EXPECT_STREQ(SWC_sysTable[1].location, "");
  EXPECT_STREQ(SWC_sysTable[1].compName, "GW");
  ASSERT_EQ(SWC_compCount, 1);
  EXPECT_EQ(SWC_compTable[0].kind, SWC_ACTSBY);
  ASSERT_EQ(SWC_compTable[0].sysCount, 2);
  EXPECT_EQ(SWC_compTable[0].sysIds[0], 1);
  EXPECT_EQ(SWC_compTable[0].sysIds[1], 2);
  ASSERT_EQ(SWC_blkCount, 4);
  const SwcBlkInfo& tolv = SWC_blkTable[1];
  EXPECT_EQ(tolv.blkId, 6);
  // After loading, a record carries the own system and instance 0; the host name stays empty until
  // uSwcSetSysName has run.
  EXPECT_EQ(tolv.entId, 0x01000600u);
  EXPECT_STREQ(tolv.blkText, "tolv");
  EXPECT_EQ(tolv.instCount, 2);
  EXPECT_EQ(tolv.ports[1], 9101);
  EXPECT_EQ(tolv.ports[2], 0);
  EXPECT_EQ(SWC_blkTable[2].blkId, 2);  // "02" is hexadecimal too
  EXPECT_STREQ(tolv.hostName, "");
}

TEST_F(SwcFixture, OverfullComponentAndLoadSectionAreCutWithAWarning) {
  std::string comp = "GW      ACTSBY   npu1 sub2";
  // The line already names two systems, so 11 more make 13, one above the limit of 12.
  for (int i = 0; i < SWC_MAX_COMP_SYS - 1; ++i) comp += " lone";  // 13 systems
  std::string loadLines;
  // These 256 lines and the ADUP line that stays in the section make 257 blocks, against a limit
  // of 255.
  for (int i = 0; i < SWC_MAX_LOAD_ENTRIES + 1; ++i) loadLines += "ATOLV   NORM  1  tolv\n";
  ASSERT_EQ(load(edit(edit(kBaseMap, "GW      ACTSBY   npu1 sub2", comp), "ATOLV   NORM  1  tolv 1\n", loadLines)),
            1)
      << log();
  ASSERT_EQ(SWC_compCount, 1);
  EXPECT_EQ(SWC_compTable[0].sysCount, SWC_MAX_COMP_SYS);
  // The cut drops the end of the list, so the last slot still holds a system read from the line:
  // lone, id 3.
  EXPECT_EQ(SWC_compTable[0].sysIds[SWC_MAX_COMP_SYS - 1], 3);
  EXPECT_NE(log().find("WARNING! Too many systems: (GW) Component (13), 12 read"), std::string::npos) << log();
  ASSERT_EQ(uSwcGetLoadInfo("npu1"), 1);
  EXPECT_EQ(SWC_loadInfo.loadBlkCount[0], SWC_MAX_LOAD_ENTRIES);
  EXPECT_NE(log().find("WARNING! Too many blocks: (npu1) Section (257), 255 read"), std::string::npos);
}

// Valid instances run from 0 to instCount - 1, so ATOLV with two ports refuses both 2 and -1. An
// unknown block has no count to report and gets the shorter message.
TEST_F(SwcFixture, InstanceMustNameAPort) {
  struct Case {
    const char* blk;
    int inst;
    const char* line;
  } cases[] = {
      {"ATOLV", 2, "No BlockInfo: blk(ATOLV) inst(2) instCount(2)"},
      {"ATOLV", -1, "No BlockInfo: blk(ATOLV) inst(-1) instCount(2)"},
      {"AXXX", 0, "No BlockInfo: blk(AXXX)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    uSwcReset();
    clearLog();
    EXPECT_EQ(load(kBaseMap, c.blk, c.inst), 0);
    EXPECT_NE(log().find(c.line), std::string::npos) << log();
  }
  // A block line without ports has no instance at all.
  uSwcReset();
  EXPECT_EQ(load(edit(kBaseMap, "ATOLV   0x06  tolv   9100 9101", "ATOLV 6 tolv"), "ATOLV", 0), 0);
  SwcBlkInfo b;
  // The failed load still leaves the block table published, so the record can be inspected.
  ASSERT_EQ(uSwcGetBlkInfo("ATOLV", &b), 1);
  EXPECT_EQ(b.instCount, 0);
  EXPECT_EQ(b.ports[0], 0);
}

// Each case spoils one spot of the map, often on a line that ATOLV on npu1 does not need: the
// whole map must be valid, not just the caller's part. System ids must lie in 1 to 255, as they
// fill one byte of the entity id. In "id comment" the # swallows the number, which then counts as
// 0. Block ids are hexadecimal, so 12G is refused for its G, and 65536 is one above the highest
// port. A block line that ends after its id is refused, whereas one with a text but no port loads
// with no instances.
TEST_F(SwcFixture, BadMapsFailWithTheirLine) {
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    const char* line;
  } cases[] = {
      {"no SYSTEM", "[SYSTEM]", "[SYSTEMX]", "IN_GetSection SYSTEM err"},
      {"id 0", "sub2    2\n", "sub2    0\n", "SYSTEM sub2 Cannot Use ID 0"},
      {"id comment", "sub2    2\n", "sub2 #2\n", "SYSTEM sub2 Cannot Use ID 0"},
      {"id 256", "sub2    2\n", "sub2    256\n", "SYSTEM sub2 Cannot Use ID 256"},
      {"id -1", "sub2    2\n", "sub2    -1\n", "SYSTEM sub2 Cannot Use ID -1"},
      {"no COMPONENT", "[COMPONENT]", "[COMP]", "IN_GetSection COMPONENT err"},
      {"no location", "[TEHV_LOCATION]", "[LOCATION]", "SWC Init read error: sec(TEHV_LOCATION)"},
      {"ipv4 lower", "IPV4", "ipv4", "Unknown IP Version[ipv4]"},
      {"no IP", "IP_VERSION  IPV4", "IP_VER IPV4", "Loading IP Version Fail"},
      {"VYQ 2", "VYQ_ENABLE  1", "VYQ_ENABLE  2", "Unknown VYQ_ENABLE Value[2]"},
      {"no DWQ", "DWQ_ENABLE  0", "DWQ 0", "Loading DWQ_ENABLE Information Fail"},
      {"DWQ x", "DWQ_ENABLE  0", "DWQ_ENABLE  x", "Unknown DWQ_ENABLE Value[x]"},
      {"no BLOCK_INFO", "[BLOCK_INFO]", "[BLOCKS]", "Init read error: sec(BLOCK_INFO)"},
      {"no port", "AKESTO  02    ipc    9200", "AKESTO 02", "Service/Port is not Defined"},
      {"blk id big", "AKESTO  02 ", "AKESTO  0x10000 ", "Init read error: sec(BLOCK_INFO)"},
      {"blk id junk", "AKESTO  02 ", "AKESTO  12G ", "Init read error: sec(BLOCK_INFO)"},
      {"port big", "9200", "65536", "Init read error: sec(BLOCK_INFO)"},
      {"service", "9200", "no-such-service-x", "no-such-service-x is not defined in /etc/service"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uSwcReset();
    // Without clearing, a message from an earlier case could satisfy this one; several cases share
    // the same line.
    clearLog();
    EXPECT_EQ(load(edit(kBaseMap, c.from, c.to)), 0);
    EXPECT_NE(log().find(c.line), std::string::npos) << log();
  }
}

TEST_F(SwcFixture, UnknownHostFails) {
  EXPECT_EQ(load(kBaseMap, "ATOLV", 0, "elsewhere"), 0);
  EXPECT_NE(log().find("<SWC CFG> No such sysInfo: sysName(elsewhere)"), std::string::npos);
  EXPECT_NE(log().find("<SWC> uSwcGetCurSysInfo() fail"), std::string::npos);
  // The systems stay published after the failure.
  EXPECT_EQ(uSwcSysName2ID("sub2"), 2);
}

TEST_F(SwcFixture, PortFromServiceName) {
  struct servent* se = getservbyname("ssh", "tcp");
  // The service database belongs to the machine running the test, so a missing entry skips the
  // test instead of failing it.
  if (!se) GTEST_SKIP() << "no ssh entry in the service database";
  ASSERT_EQ(load(edit(kBaseMap, "9200", "ssh"), "AKESTO", 0), 1) << log();
  EXPECT_EQ(SWC_myPort, 22);
}

TEST_F(SwcFixture, IpVersionAlwaysFromInstallationFile) {
  // The working-directory file gives the sections; IP_VERSION and the
  // switches still come from /GW/config/SYS_INFO.ini.
  writeMap(edit(kBaseMap, "IPV4", "IPV6"));
  // Each file is marked to show who read it: port 7100 exists only here, and "bogus" would fail
  // the load if the IP version were taken from this file.
  swctest::writeFile(root + "/cwd/SYS_INFO.ini", edit(edit(kBaseMap, "9100", "7100"), "IPV4", "bogus"));
  EXPECT_EQ(uSwcInit("ATOLV", 0), 1) << log();
  EXPECT_EQ(SWC_myPort, 7100);
  EXPECT_EQ(SWC_IPvMode, 1);
}

TEST_F(SwcFixture, MissingFileIsReported) {
  // uSwcInit is called directly because load() would first write the file that has to be missing.
  EXPECT_EQ(uSwcInit("ATOLV", 0), 0);
  EXPECT_NE(log().find(root + "/GW/config/SYS_INFO.ini Not Found or Read Err"), std::string::npos) << log();
}

// A block takes the name of the load section that lists it, and its entity id takes that system's
// byte: AKESTO goes from 0x01000200 to 0x02000200 because [sub2] lists it. Record 0 is passed
// over, which is why APMB, listed nowhere, does not fail the call.
TEST_F(SwcFixture, SetSysNamePlacesBlocksOnTheirHosts) {
  ASSERT_EQ(load(kBaseMap), 1) << log();
  EXPECT_EQ(uSwcSetSysName(), 1) << log();
  struct Case {
    const char* blk;
    const char* host;
    uint32_t entId;
  } cases[] = {
      {"APMB", "", 0x01000100u},  // never looked up: keeps the own system
      {"ATOLV", "npu1", 0x01000600u},
      {"AKESTO", "sub2", 0x02000200u},
      {"ADUP", "npu1", 0x01000600u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blk);
    SwcBlkInfo b;
    ASSERT_EQ(uSwcGetBlkInfo(c.blk, &b), 1);
    EXPECT_STREQ(b.hostName, c.host);
    EXPECT_EQ(b.entId, c.entId);
  }
}

// All these maps load; the fault shows only when blocks are placed. A result of 0 means that a
// block could not be placed, while SWC_LOAD_FATAL means that the load information itself is
// unusable: no SYSLOAD_INFO section, a block without a record, or a line with too few values. The
// exceptions are the missing section and the overlong list of 21 names, which are logged but
// return 0.
TEST_F(SwcFixture, SetSysNameFailures) {
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    int result;
    const char* line;
  } cases[] = {
      {"block in no section", "AKESTO  MAJ   2  ipc 3\n", "", 0,
       "[uSwcSetSysName] uSwcGetSysNameFromBlk() Fail : Block name(AKESTO)"},
      {"missing section", "[sub2]\n", "[sub3]\n", 0, "WARNING! Not Exist: (sub2) Section"},
      {"no SYSLOAD_INFO", "[SYSLOAD_INFO]", "[SYSLOAD]", SWC_LOAD_FATAL, "SYS_INFO read err  (SYSLOAD_INFO)(npu1)"},
      {"unknown block", "ADUP    CRI", "ANONE   CRI", SWC_LOAD_FATAL, "BLK ANONE NO EXIST"},
      {"two values", "ADUP    CRI   4  dup", "ADUP CRI 4", SWC_LOAD_FATAL, "BLK ADUP Err"},
      {"too many loads", "npu1    npu1 sub2\n",
       "npu1 a b c d e f g h i j k l m n o p q r s t u\n", 0, "Syntax err:numSs(npu1)(21)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uSwcReset();
    ASSERT_EQ(load(edit(kBaseMap, c.from, c.to)), 1) << log();
    clearLog();
    EXPECT_EQ(uSwcSetSysName(), c.result);
    EXPECT_NE(log().find(c.line), std::string::npos) << log();
  }
  // Records before the failing one keep what they were given.
  SwcBlkInfo b;
  uSwcReset();
  ASSERT_EQ(load(edit(kBaseMap, "AKESTO  MAJ   2  ipc 3\n", "")), 1);
  EXPECT_EQ(uSwcSetSysName(), 0);
  ASSERT_EQ(uSwcGetBlkInfo("ATOLV", &b), 1);
  // ATOLV is record 1 and AKESTO record 2, so ATOLV was already placed when AKESTO failed; nothing
  // is rolled back.
  EXPECT_STREQ(b.hostName, "npu1");
}

TEST_F(SwcFixture, LoadSectionEntries) {
  ASSERT_EQ(load(edit(kBaseMap, "ipc 3\n", "ipc 300 more\n")), 1);
  ASSERT_EQ(uSwcGetLoadInfo("GW"), 1);  // a component stands for its first system
  EXPECT_STREQ(SWC_loadInfo.sysName, "npu1");
  EXPECT_EQ(SWC_loadInfo.sysId, 1);
  ASSERT_EQ(SWC_loadInfo.loadCount, 2);
  EXPECT_STREQ(SWC_loadInfo.loadNames[1], "sub2");
  // The first index of loadBlkCount and SWC_loadTable follows the order of loadNames: 0 is [npu1]
  // with ATOLV and ADUP, 1 is [sub2] with AKESTO.
  EXPECT_EQ(SWC_loadInfo.loadBlkCount[0], 2);
  EXPECT_EQ(SWC_loadInfo.loadBlkCount[1], 1);
  const SwcLoadEntry& tolv = SWC_loadTable[0][0];
  EXPECT_EQ(tolv.state, SWC_NORM);
  EXPECT_EQ(tolv.loadValue, 1);
  // The words after the load value are joined again with a space after each one, including the
  // last.
  EXPECT_STREQ(tolv.loadText, "tolv 1 ");
  // The number after the text becomes the instance in the low byte of the entity id; ADUP has no
  // such number and gets 0.
  EXPECT_EQ(tolv.blkInfo.entId & 0xFF, 1u);
  EXPECT_EQ(SWC_loadTable[0][1].state, SWC_CRI);
  EXPECT_EQ(SWC_loadTable[0][1].blkInfo.entId & 0xFF, 0u);
  const SwcLoadEntry& kesto = SWC_loadTable[1][0];
  EXPECT_EQ(kesto.state, SWC_MAJ);
  EXPECT_STREQ(kesto.loadText, "ipc 300 more ");
  EXPECT_EQ(kesto.blkInfo.entId & 0xFF, 0u);  // 300 does not fit the byte
  // A system without a SYSLOAD_INFO line has no load; the old one is gone.
  ASSERT_EQ(uSwcGetLoadInfo("lone"), 1);
  EXPECT_EQ(SWC_loadInfo.loadCount, 0);
  // The rows of the previous system must be emptied too, or stale blocks would remain behind a
  // loadCount of 0.
  EXPECT_EQ(SWC_loadTable[0][0].blkInfo.blkName[0], '\0');
  EXPECT_EQ(SWC_loadTable[1][0].state, 0);
}

// An unknown word is not an error: it counts as NORM, and so does a known one in lower case.
TEST_F(SwcFixture, LoadStatesCompareExactly) {
  struct Case {
    const char* word;
    int state;
  } cases[] = {{"NORM", SWC_NORM}, {"MAJ", SWC_MAJ}, {"CRI", SWC_CRI}, {"ONES", SWC_ONES}, {"maj", SWC_NORM}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    uSwcReset();
    ASSERT_EQ(load(edit(kBaseMap, "AKESTO  MAJ", std::string("AKESTO ") + c.word)), 1);
    ASSERT_EQ(uSwcGetLoadInfo("npu1"), 1);
    EXPECT_EQ(SWC_loadTable[1][0].state, c.state);
  }
}

// The search goes through the load sections of the own system, npu1, which loads [npu1] and
// [sub2]. It therefore finds AKESTO under sub2, and finds nothing for APMB.
TEST_F(SwcFixture, GetSysNameFromBlk) {
  ASSERT_EQ(load(kBaseMap), 1);
  SwcBlkInfo b;
  char out[64];
  ASSERT_EQ(uSwcGetBlkInfo("AKESTO", &b), 1);
  ASSERT_EQ(uSwcGetSysNameFromBlk(&b, out), 1);
  EXPECT_STREQ(out, "sub2");
  ASSERT_EQ(uSwcGetBlkInfo("APMB", &b), 1);
  EXPECT_EQ(uSwcGetSysNameFromBlk(&b, out), 0);
}

TEST_F(SwcFixture, SampleMapLoadsForEveryProgram) {
  std::string sample = swctest::readFile(std::string(GW_SOURCE_DIR) + "/config/sample/SYS_INFO.ini");
  ASSERT_FALSE(sample.empty());
  // The blocks each program looks up at start-up (its block table:
  // TolvBlockNames, kKestBlkNames, QuorbBlockNames), each of which must
  // have a record, or the program ends there.
  const std::vector<const char*> tolvTable = {"ATOLV", "ACFGB", "ACALLB", "ADSPB", "APMB"};
  const std::vector<const char*> kestoTable = {"AKESTO", "APMB",  "ACFGB", "ACALLB", "AQUORB",
                                               "ATOLV",  "AMGIB", "ABRIB", "AVMAAB"};
  const std::vector<const char*> quorbTable = {"AQUORB", "APMB", "AKESTO", "ACFGB"};
  struct Case {
    const char* host;
    const char* blk;
    int inst;
    int sysId;
    const std::vector<const char*>& table;
  } cases[] = {
      {"127.0.0.11", "ATOLV", 1, 1, tolvTable},   {"127.0.0.11", "AKESTO", 0, 1, kestoTable},
      {"127.0.0.11", "AQUORB", 0, 1, quorbTable}, {"127.0.0.2", "ATOLV", 0, 6, tolvTable},
      {"127.0.0.2", "AKESTO", 0, 6, kestoTable},  {"127.0.0.2", "AQUORB", 0, 6, quorbTable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + "/" + c.blk);
    uSwcReset();
    ASSERT_EQ(load(sample, c.blk, c.inst, c.host), 1) << log();
    EXPECT_EQ(SWC_mySysId, c.sysId);
    EXPECT_EQ(SWC_myEntId >> 24, static_cast<uint32_t>(c.sysId));
    EXPECT_EQ(SWC_myEntId & 0xFF, static_cast<uint32_t>(c.inst));
    ASSERT_EQ(uSwcSetSysName(), 1) << log();
    SwcBlkInfo b;
    ASSERT_EQ(uSwcGetBlkInfo("NKESTO", &b), 1);
    EXPECT_STREQ(b.hostName, "127.0.0.11");
    ASSERT_EQ(uSwcGetBlkInfo(c.blk, &b), 1);
    EXPECT_STREQ(b.hostName, c.host);
    SwcSysInfo own;
    EXPECT_EQ(uSwcGetSysInfo(SWC_mySysName, &own), 1);
    for (const char* name : c.table) {
      SCOPED_TRACE(name);
      ASSERT_EQ(uSwcGetBlkInfo(name, &b), 1) << log();
      // A record alone is not enough, because a block line without ports loads with an instCount
      // of 0.
      EXPECT_GT(b.instCount, 0);
      // Every one is served on this machine: on the own board.
      EXPECT_STREQ(b.hostName, c.host);
    }
  }
}

TEST_F(SwcFixture, UnusableLoadReturnsInsteadOfExiting) {
  // The loader reports an unusable map by its result; only the caller ends
  // the process (with a failure status).
  ASSERT_EQ(load(edit(kBaseMap, "[SYSLOAD_INFO]", "[SYSLOAD]")), 1);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // _exit ends the child here, without running the fixture's TearDown, which would delete the
  // parent's temporary directory. An exit inside the loader would show up as a status other than
  // 42.
  if (pid == 0) _exit(uSwcSetSysName() == SWC_LOAD_FATAL ? 42 : 3);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);
}
