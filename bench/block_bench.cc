// Sealing and addressing 64 KiB blocks, against the raw rates of the two
// primitives they are made of, measured in the same run. Sealing plus
// addressing should reach at least 90% of the rate the primitives allow
// together: anything below means copies or allocations the format does not
// need.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "block/block.h"
#include "crypto/primitives.h"
#include "crypto/suite.h"
#include "crypto/sysrand/sysrand.h"

namespace {

using velmorfs::base::Bytes;
namespace block = velmorfs::block;
namespace crypto = velmorfs::crypto;

Bytes randomBytes(size_t n) {
  crypto::sysrand::Source rnd;
  Bytes b(n);
  rnd.Padding(b);
  return b;
}

void check(bool ok, const char* what) {
  if (!ok) velmorfs::base::Fatal(fmt::format("block_bench: {} en echec", what));
}

// Twenty short runs each, interleaved at random with the other benchmarks' (see
// main) so that all four see the same disturbances from the rest of the
// machine; the summary takes each one's fastest run.
void repeated(benchmark::internal::Benchmark* b) { b->Repetitions(20)->MinTime(0.1); }

void BM_SealAddress(benchmark::State& state) {
  crypto::sysrand::Source rnd;
  const Bytes key = randomBytes(32);
  const Bytes plain = randomBytes(block::kPlaintextSize);
  for (auto _ : state) {
    auto sealed = block::Seal(crypto::DefaultSuite(), rnd, key, plain);
    check(sealed.has_value(), "Seal");
    auto addr = block::Address(*sealed);
    check(addr.has_value(), "Address");
    benchmark::DoNotOptimize(addr->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block::kPlaintextSize));
}
BENCHMARK(BM_SealAddress)->Apply(repeated);

void BM_Open(benchmark::State& state) {
  crypto::sysrand::Source rnd;
  const Bytes key = randomBytes(32);
  auto sealed = block::Seal(crypto::DefaultSuite(), rnd, key, randomBytes(block::kPlaintextSize));
  check(sealed.has_value(), "Seal");
  for (auto _ : state) {
    auto plain = block::Open(*sealed, key);
    check(plain.has_value(), "Open");
    benchmark::DoNotOptimize(plain->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block::kPlaintextSize));
}
BENCHMARK(BM_Open)->Apply(repeated);

// The AEAD alone, into a buffer reserved once.
void BM_XChaCha20Poly1305Seal(benchmark::State& state) {
  const Bytes key = randomBytes(crypto::kXChaChaKeyLen);
  const Bytes nonce = randomBytes(crypto::kXChaChaNonceLen);
  const Bytes plain = randomBytes(block::kPlaintextSize);
  Bytes out;
  out.reserve(block::kPlaintextSize + crypto::kAEADTagLen);
  for (auto _ : state) {
    out.clear();
    check(crypto::XChaCha20Poly1305Seal(key, nonce, plain, {}, out).ok(), "AEAD");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block::kPlaintextSize));
}
BENCHMARK(BM_XChaCha20Poly1305Seal)->Apply(repeated);

// The hash alone, over a sealed block's length.
void BM_SHA384(benchmark::State& state) {
  const Bytes data = randomBytes(block::kSealedSize);
  for (auto _ : state) {
    crypto::Digest384 d = crypto::SHA384(data);
    benchmark::DoNotOptimize(d.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block::kSealedSize));
}
BENCHMARK(BM_SHA384)->Apply(repeated);

// Shows the aggregates of the repeated runs, and keeps each benchmark's
// fastest run for the summary.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    std::vector<Run> shown;
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Aggregate) {
        shown.push_back(r);
      } else if (!r.error_occurred && r.iterations > 0) {
        // CPU time: a run that the scheduler set aside for a moment is not slower.
        const double perOp = r.cpu_accumulated_time / static_cast<double>(r.iterations);
        auto [it, fresh] = secondsPerOp.try_emplace(r.run_name.function_name, perOp);
        if (!fresh) it->second = std::min(it->second, perOp);
      }
    }
    if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
  }
  std::map<std::string, double> secondsPerOp;
};

}  // namespace

int main(int argc, char** argv) {
  // Interleaving is on unless the command line says otherwise.
  std::vector<char*> args(argv, argv + argc);
  std::string interleave = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave.data());
  argc = static_cast<int>(args.size());
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  const auto& t = collector.secondsPerOp;
  const char* needed[] = {"BM_SealAddress", "BM_Open", "BM_XChaCha20Poly1305Seal", "BM_SHA384"};
  for (const char* name : needed) {
    if (!t.contains(name)) return 0;  // a filtered run: no summary
  }
  // Every rate is in plaintext bytes (65,536 a block), 1 MB = 10^6 bytes.
  const double payload = static_cast<double>(block::kPlaintextSize) / 1e6;
  const double aead = t.at("BM_XChaCha20Poly1305Seal");
  const double sha = t.at("BM_SHA384");
  const double sealAddress = t.at("BM_SealAddress");
  const double combined = aead + sha;  // 1/(1/r_aead + 1/r_sha), per block
  fmt::print("\nOne thread, 64 KiB blocks, fastest run by CPU time (MB/s of plaintext):\n");
  fmt::print("  XChaCha20-Poly1305 seal      {:9.1f}\n", payload / aead);
  fmt::print("  SHA-384 of 65,577 bytes      {:9.1f}  ({:.1f} MB/s hashed)\n", payload / sha,
             static_cast<double>(block::kSealedSize) / 1e6 / sha);
  fmt::print("  both primitives together     {:9.1f}\n", payload / combined);
  fmt::print("  Seal + Address               {:9.1f}  ({:.1f}% of the primitives' rate)\n",
             payload / sealAddress, 100.0 * combined / sealAddress);
  fmt::print("  Open                         {:9.1f}\n", payload / t.at("BM_Open"));
  return 0;
}
