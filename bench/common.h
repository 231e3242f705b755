// What the benchmarks share: random inputs, fatal checks, a reporter that
// keeps each benchmark's fastest run for the summaries, the common main, and
// the block rates that more than one summary compares against.

#pragma once

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "block/block.h"
#include "crypto/suite.h"
#include "crypto/sysrand/sysrand.h"

namespace velmorfs::bench {

inline base::Bytes RandomBytes(size_t n) {
  crypto::sysrand::Source rnd;
  base::Bytes b(n);
  rnd.Padding(b);
  return b;
}

// CPU seconds the whole process (every thread) has used.
inline double ProcessCPUSeconds() {
  timespec t{};
  (void)::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Seconds since `t` on the steady clock.
inline double SecondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The times of one step over the rounds of a benchmark that alternates its
// steps.
struct Timings {
  std::vector<double> s;
  double Median() const {
    std::vector<double> v = s;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }
  std::string Text() const {
    return fmt::format("min {:.3f} s, median {:.3f} s, max {:.3f} s",
                       *std::min_element(s.begin(), s.end()), Median(),
                       *std::max_element(s.begin(), s.end()));
  }
};

// A rate's min/median/max over the runs, from their seconds per `quantity`:
// "a / b / c unit".
inline std::string RateSpread(const Timings& t, double quantity, std::string_view unit) {
  std::vector<double> v = t.s;
  std::sort(v.begin(), v.end());
  return fmt::format("{:.1f} / {:.1f} / {:.1f} {}", quantity / v.back(), quantity / v[v.size() / 2],
                     quantity / v.front(), unit);
}

// What a benchmark started and must not leave behind when a check fails
// (servers, daemons, scratch folders): while an OnFailure lives, a failed
// check runs its undo before the program exits, the newest first. The
// program then exits without running destructors (base::Fatal).
class OnFailure {
 public:
  explicit OnFailure(std::function<void()> undo) {
    std::scoped_lock lock(mu());
    id_ = ++next();
    entries()[id_] = std::move(undo);
  }
  ~OnFailure() {
    std::scoped_lock lock(mu());
    entries().erase(id_);
  }
  OnFailure(const OnFailure&) = delete;
  OnFailure& operator=(const OnFailure&) = delete;

  // Runs and forgets every undo registered; a second caller (another thread
  // failing too) finds none left.
  static void RunAll() {
    std::map<uint64_t, std::function<void()>> taken;
    {
      std::scoped_lock lock(mu());
      taken.swap(entries());
    }
    for (auto it = taken.rbegin(); it != taken.rend(); ++it) it->second();
  }

 private:
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static uint64_t& next() {
    static uint64_t n = 0;
    return n;
  }
  static std::map<uint64_t, std::function<void()>>& entries() {
    static std::map<uint64_t, std::function<void()>> e;
    return e;
  }

  uint64_t id_ = 0;
};

// Ends the program after a failed check: what it started is stopped first.
[[noreturn]] inline void Fail(std::string_view text) {
  OnFailure::RunAll();
  base::Fatal(text);
}

inline void Check(bool ok, std::string_view what) {
  if (!ok) Fail(fmt::format("bench: {} en echec", what));
}

inline void Check(const base::Error& err, std::string_view what) {
  if (err) Fail(fmt::format("bench: {}: {}", what, err.Text()));
}

// Shows the aggregates of repeated runs, and keeps each benchmark's fastest
// run (seconds per iteration) for the summary.
class FastestRuns : public benchmark::ConsoleReporter {
 public:
  // CPU time when a run the scheduler set aside for a moment should not count
  // as slower; real time when the work waits on a disk or spreads over threads.
  enum class Time { kCpu, kReal };
  // kFunctionArgs keys a benchmark with arguments as "<function>/<args>".
  enum class Key { kFunction, kFunctionArgs };

  FastestRuns(Time time, Key key) : FastestRuns([time](const std::string&) { return time; }, key) {}
  // The time kind chosen per benchmark function.
  FastestRuns(std::function<Time(const std::string& function)> timeFor, Key key)
      : timeFor_(std::move(timeFor)), key_(key) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate) {
        shown.push_back(r);
      } else if (!r.error_occurred && r.iterations > 0) {
        const std::string& fn = r.run_name.function_name;
        const double t =
            timeFor_(fn) == Time::kReal ? r.real_accumulated_time : r.cpu_accumulated_time;
        const double perOp = t / static_cast<double>(r.iterations);
        const std::string key =
            key_ == Key::kFunction || r.run_name.args.empty() ? fn : fn + "/" + r.run_name.args;
        auto [it, fresh] = secondsPerOp_.try_emplace(key, perOp);
        if (!fresh) it->second = std::min(it->second, perOp);
        allSecondsPerOp_[key].s.push_back(perOp);
      }
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }

  const std::map<std::string, double>& SecondsPerOp() const { return secondsPerOp_; }
  // Every run's seconds per iteration, for a summary's min/median/max.
  const std::map<std::string, Timings>& AllSecondsPerOp() const { return allSecondsPerOp_; }

 private:
  std::function<Time(const std::string&)> timeFor_;
  Key key_;
  std::map<std::string, double> secondsPerOp_;
  std::map<std::string, Timings> allSecondsPerOp_;
};

// Initializes the library, runs the benchmarks the command line selects into
// `reporter`, and shuts down. False when the command line has arguments the
// library does not know (already reported).
inline bool Run(int argc, char** argv, FastestRuns& reporter) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return true;
}

// Run, with the benchmarks' repetitions interleaved at random unless the
// command line says otherwise, so that all of them see the same disturbances
// from the rest of the machine.
inline bool RunInterleaved(int argc, char** argv, FastestRuns& reporter) {
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());  // a later flag of the user's wins
  return Run(static_cast<int>(args.size()), args.data(), reporter);
}

// Seal then Address of one 64 KiB block of plaintext.
inline void SealAddressRate(benchmark::State& state) {
  crypto::sysrand::Source rnd;
  const base::Bytes key = RandomBytes(32);
  const base::Bytes plain = RandomBytes(block::kPlaintextSize);
  for (auto _ : state) {
    auto sealed = block::Seal(crypto::DefaultSuite(), rnd, key, plain);
    Check(sealed.has_value(), "Seal");
    auto addr = block::Address(*sealed);
    Check(addr.has_value(), "Address");
    benchmark::DoNotOptimize(addr->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block::kPlaintextSize));
}

// Open of one sealed 64 KiB block.
inline void OpenRate(benchmark::State& state) {
  crypto::sysrand::Source rnd;
  const base::Bytes key = RandomBytes(32);
  auto sealed = block::Seal(crypto::DefaultSuite(), rnd, key, RandomBytes(block::kPlaintextSize));
  Check(sealed.has_value(), "Seal");
  for (auto _ : state) {
    auto plain = block::Open(*sealed, key);
    Check(plain.has_value(), "Open");
    benchmark::DoNotOptimize(plain->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block::kPlaintextSize));
}

}  // namespace velmorfs::bench
