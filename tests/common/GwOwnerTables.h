// Socket tables made by a test for the peer-owner lookup: a test root (the
// stand-ins and the owner demanded act only under one), /proc/net/tcp and
// tcp6 stand-in files in it, and a socket diagnostics stand-in when one is
// given; all of it, and the rule and the root before, back when it ends.
//
//   gwtest::MadeTables made("owner_rows", diagAnswer);   // or nullptr
//   gwtest::writeFile(made.tcp, rows);
#pragma once
#include <sys/types.h>

#include <string>

#include "common/GwTestUtil.h"
#include "platform/GwPath.h"
#include "platform/GwPeerOwner.h"

namespace gwtest {

// A test root for the time it lives, and the owner rule again afterwards.
struct OwnerRoot {
  std::string saved = gwRoot();
  explicit OwnerRoot(const std::string& root) { gwSetRoot(root); }
  ~OwnerRoot() {
    gwSetPeerOwnerDemanded(static_cast<uid_t>(-1));
    gwSetRoot(saved);
  }
  OwnerRoot(const OwnerRoot&) = delete;
  OwnerRoot& operator=(const OwnerRoot&) = delete;
};

// The tables' stand-ins, in force while it lives; the test root is the
// tables' own folder, or testRoot when given (one that holds the test's
// log file, say, which the logger then keeps writing).
struct MadeTables {
  TempDir tmp;
  OwnerRoot root;
  std::string tcp = tmp.path + "/tcp", tcp6 = tmp.path + "/tcp6";
  MadeTables(const char* name, GwDiagExchange diag, const std::string& testRoot = "")
      : tmp(name), root(testRoot.empty() ? tmp.path : testRoot) {
    gwSetPeerOwnerTables(diag, tcp.c_str(), tcp6.c_str());
  }
  ~MadeTables() { gwSetPeerOwnerTables(nullptr, nullptr, nullptr); }
  MadeTables(const MadeTables&) = delete;
  MadeTables& operator=(const MadeTables&) = delete;
};

}  // namespace gwtest
