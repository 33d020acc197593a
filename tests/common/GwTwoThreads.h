// Runs one check in two threads at once, for the helpers that the loop and
// the console thread share.
#pragma once
#include <atomic>
#include <functional>
#include <thread>

namespace gwtest {

// Calls check(thread 0 or 1, i) for every i below n in both threads at
// once; returns how many calls answered false.
inline int twoThreadMismatches(int n, const std::function<bool(int, int)>& check) {
  std::atomic<int> bad{0};
  auto run = [&](int t) {
    for (int i = 0; i < n; ++i)
      if (!check(t, i)) ++bad;
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  return bad.load();
}

}  // namespace gwtest
