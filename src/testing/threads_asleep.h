#pragma once

// Waiting for the work a test started on other threads to reach its wait,
// without a fixed sleep: the kernel tells whether each thread of the process
// is asleep, and whether it ran since it was last looked at.

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

namespace velmorfs::testing {

// Succeeds once every thread of the process but the caller's has stayed
// asleep (blocked in the kernel, on a lock, a condition, a poll or a read)
// through one whole look of a few milliseconds: the background work has
// reached its wait, or ended. Fails after `patience`, naming the threads
// that still ran. A thread that wakes on its own every millisecond or so
// never lets it succeed.
inline ::testing::AssertionResult OtherThreadsAsleep(
    std::chrono::milliseconds patience = std::chrono::seconds(10));

namespace threads_asleep_detail {

struct threadLook {
  char state = '?';       // R running, S asleep, D in the kernel's I/O wait, ...
  uint64_t switches = 0;  // voluntary and involuntary context switches so far
  std::string name;
};

// Every thread of the process but the caller's, as the kernel shows it now;
// a thread that ends while it is read is left out.
inline std::map<long, threadLook> lookAtThreads(long self) {
  std::map<long, threadLook> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const std::string dir = e.path().string();
    long tid = 0;
    try {
      tid = std::stol(e.path().filename().string());
    } catch (...) {
      continue;
    }
    if (tid == self) continue;
    std::ifstream stat(dir + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const size_t open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) {
      continue;
    }
    threadLook t;
    t.name = line.substr(open + 1, close - open - 1);
    t.state = line[close + 2];
    std::ifstream status(dir + "/status");
    bool counted = false;
    for (std::string l; std::getline(status, l);) {
      std::istringstream in(l);
      std::string key;
      uint64_t n = 0;
      if (in >> key >> n &&
          (key == "voluntary_ctxt_switches:" || key == "nonvoluntary_ctxt_switches:")) {
        t.switches += n;
        counted = true;
      }
    }
    if (counted) out.emplace(tid, std::move(t));
  }
  return out;
}

}  // namespace threads_asleep_detail

inline ::testing::AssertionResult OtherThreadsAsleep(std::chrono::milliseconds patience) {
  const long self = ::syscall(SYS_gettid);
  const auto end = std::chrono::steady_clock::now() + patience;
  std::string busy;
  for (;;) {
    const auto before = threads_asleep_detail::lookAtThreads(self);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const auto after = threads_asleep_detail::lookAtThreads(self);
    busy.clear();
    for (const auto& [tid, t] : after) {
      const auto b = before.find(tid);
      const bool asleep = b != before.end() && b->second.state == 'S' && t.state == 'S' &&
                          b->second.switches == t.switches;
      if (!asleep) busy += " " + std::to_string(tid) + " (" + t.name + ", " + t.state + ")";
    }
    if (busy.empty()) return ::testing::AssertionSuccess();
    if (std::chrono::steady_clock::now() > end) {
      return ::testing::AssertionFailure()
             << "threads still running after " << patience.count() << " ms:" << busy;
    }
  }
}

}  // namespace velmorfs::testing
