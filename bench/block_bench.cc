// Sealing and addressing 64 KiB blocks, against the raw rates of the two
// primitives they are made of, measured in the same run. Sealing plus
// addressing should reach at least 90% of the rate the primitives allow
// together: anything below means copies or allocations the format does not
// need.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <vector>

#include "block/block.h"
#include "common.h"
#include "crypto/primitives.h"
#include "crypto/sha384_each.h"

namespace {

using velmorfs::base::Bytes;
using velmorfs::bench::Check;
using velmorfs::bench::RandomBytes;
namespace bench = velmorfs::bench;
namespace block = velmorfs::block;
namespace crypto = velmorfs::crypto;

// Twenty short runs each, interleaved at random with the other benchmarks' (see
// main) so that all four see the same disturbances from the rest of the
// machine; the summary takes each one's fastest run.
void repeated(benchmark::internal::Benchmark* b) { b->Repetitions(20)->MinTime(0.1); }

BENCHMARK(bench::SealAddressRate)->Name("BM_SealAddress")->Apply(repeated);
BENCHMARK(bench::OpenRate)->Name("BM_Open")->Apply(repeated);

// The AEAD alone, into a buffer reserved once.
void BM_XChaCha20Poly1305Seal(benchmark::State& state) {
  const Bytes key = RandomBytes(crypto::kXChaChaKeyLen);
  const Bytes nonce = RandomBytes(crypto::kXChaChaNonceLen);
  const Bytes plain = RandomBytes(block::kPlaintextSize);
  Bytes out;
  out.reserve(block::kPlaintextSize + crypto::kAEADTagLen);
  for (auto _ : state) {
    out.clear();
    Check(crypto::XChaCha20Poly1305Seal(key, nonce, plain, {}, out).ok(), "AEAD");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block::kPlaintextSize));
}
BENCHMARK(BM_XChaCha20Poly1305Seal)->Apply(repeated);

// The hash alone, over a sealed block's length.
void BM_SHA384(benchmark::State& state) {
  const Bytes data = RandomBytes(block::kSealedSize);
  for (auto _ : state) {
    crypto::Digest384 d = crypto::SHA384(data);
    benchmark::DoNotOptimize(d.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(block::kSealedSize));
}
BENCHMARK(BM_SHA384)->Apply(repeated);

// Eight sealed blocks hashed together, as a batch is addressed and as the
// local store checks one.
void BM_SHA384Each(benchmark::State& state) {
  std::vector<Bytes> blocks;
  std::vector<velmorfs::base::ByteView> views;
  for (int i = 0; i < 8; ++i) blocks.push_back(RandomBytes(block::kSealedSize));
  for (const Bytes& b : blocks) views.push_back(b);
  for (auto _ : state) {
    std::vector<crypto::Digest384> d = crypto::SHA384Each(views);
    benchmark::DoNotOptimize(d.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(views.size()) *
                          static_cast<int64_t>(block::kSealedSize));
}
BENCHMARK(BM_SHA384Each)->Apply(repeated);

}  // namespace

int main(int argc, char** argv) {
  // CPU time: a run that the scheduler set aside for a moment is not slower.
  bench::FastestRuns collector(bench::FastestRuns::Time::kCpu, bench::FastestRuns::Key::kFunction);
  if (!bench::RunInterleaved(argc, argv, collector)) return 1;

  const auto& t = collector.SecondsPerOp();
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
  if (t.contains("BM_SHA384Each")) {
    fmt::print("  SHA-384, eight at once       {:9.1f}  ({:.1f} MB/s hashed)\n",
               8 * payload / t.at("BM_SHA384Each"),
               8 * static_cast<double>(block::kSealedSize) / 1e6 / t.at("BM_SHA384Each"));
  }
  fmt::print("  both primitives together     {:9.1f}\n", payload / combined);
  fmt::print("  Seal + Address               {:9.1f}  ({:.1f}% of the primitives' rate)\n",
             payload / sealAddress, 100.0 * combined / sealAddress);
  fmt::print("  Open                         {:9.1f}\n", payload / t.at("BM_Open"));
  return 0;
}
