#include "base/combiner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace velmorfs::base {
namespace {

using namespace std::chrono_literals;

void waitUntil(const std::function<bool()>& done) {
  while (!done()) std::this_thread::sleep_for(100us);
}

TEST(Combiner, EveryCallRunsItsOwnJobOnceUnderTheLock) {
  Combiner c(1ms);
  std::mutex mu;
  int total = 0;  // guarded by mu: ThreadSanitizer sees any job run without it
  std::atomic<int> inside{0};
  constexpr int kThreads = 8;
  constexpr int kCalls = 300;
  std::atomic<int> wrong{0};
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < kThreads; ++t) {
      callers.emplace_back([&, t] {
        for (int i = 0; i < kCalls; ++i) {
          const int got = c.Run(mu, [&] {
            if (inside.fetch_add(1) != 0) ++wrong;
            ++total;
            inside.fetch_sub(1);
            return t * kCalls + i;
          });
          if (got != t * kCalls + i) ++wrong;
        }
      });
    }
    // Others may take the lock without the combiner meanwhile.
    callers.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        std::scoped_lock lock(mu);
        ++total;
      }
    });
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(total, (kThreads + 1) * kCalls);
  EXPECT_EQ(c.Queued(), 0u);
}

// One caller at work holds its job until `waiting` callers are queued
// behind it, started one after another; each job records the order it ran
// in and its thread.
struct Recorded {
  std::vector<std::string> order;
  std::vector<std::thread::id> threads;
};
Recorded runBehindOne(Combiner& c, const std::vector<std::string>& waiting) {
  std::mutex mu;
  Recorded r;
  std::vector<std::thread::id> callerThreads(waiting.size() + 1);
  const auto job = [&](const std::string& name) {
    r.order.push_back(name);
    r.threads.push_back(std::this_thread::get_id());
  };
  std::latch working(1);
  std::latch allQueued(1);
  std::vector<std::jthread> callers;
  callers.emplace_back([&] {
    c.Run(mu, [&] {
      working.count_down();
      allQueued.wait();
      job("first");
    });
  });
  working.wait();
  for (size_t i = 0; i < waiting.size(); ++i) {
    callers.emplace_back([&, i] { c.Run(mu, [&] { job(waiting[i]); }); });
    waitUntil([&] { return c.Queued() == i + 1; });
  }
  allQueued.count_down();
  callers.clear();
  return r;
}

TEST(Combiner, JobsLeftWhileOneRunsAreRunByTheCallerAtWork) {
  // A turn longer than any run of the test, however slow the machine: the
  // first job waits for the others to be queued.
  Combiner c(std::chrono::hours(1));
  const Recorded r = runBehindOne(c, {"b", "c", "d"});
  EXPECT_EQ(r.order, (std::vector<std::string>{"first", "b", "c", "d"}));
  for (const std::thread::id& t : r.threads) EXPECT_EQ(t, r.threads[0]);
}

TEST(Combiner, ATurnThatIsOverPassesTheWorkToTheNextWaitingCaller) {
  Combiner c(0ms);
  const Recorded r = runBehindOne(c, {"b", "c", "d"});
  EXPECT_EQ(r.order, (std::vector<std::string>{"first", "b", "c", "d"}));
  // Each turn ends after its caller's own job: every job on its own caller.
  EXPECT_EQ(std::set<std::thread::id>(r.threads.begin(), r.threads.end()).size(), 4u);
}

TEST(Combiner, AJobThatThrowsThrowsInItsOwnCallerAndTheOthersStillRun) {
  Combiner c;
  std::mutex mu;
  std::latch working(1);
  std::latch allQueued(1);
  std::atomic<bool> thrownToB{false};
  std::atomic<int> fromC{0};
  {
    std::vector<std::jthread> callers;
    callers.emplace_back([&] {
      c.Run(mu, [&] {
        working.count_down();
        allQueued.wait();
      });
    });
    working.wait();
    callers.emplace_back([&] {
      try {
        c.Run(mu, []() -> int { throw std::runtime_error("b"); });
      } catch (const std::runtime_error&) {
        thrownToB = true;
      }
    });
    waitUntil([&] { return c.Queued() == 1; });
    callers.emplace_back([&] { fromC = c.Run(mu, [] { return 7; }); });
    waitUntil([&] { return c.Queued() == 2; });
    allQueued.count_down();
  }
  EXPECT_TRUE(thrownToB);
  EXPECT_EQ(fromC, 7);
  // The lock was let go and the work ended: the next call runs at once.
  EXPECT_EQ(c.Run(mu, [] { return 1; }), 1);
}

}  // namespace
}  // namespace velmorfs::base
