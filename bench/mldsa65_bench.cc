// ML-DSA-65 on one thread: key generation from a seed, decoding a secret key
// (what the daemon does once at start), signing a superblock's 216 signed
// bytes, and verifying that signature.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "base/error.h"
#include "crypto/mldsa65.h"

namespace velmorfs::crypto {
namespace {

constexpr size_t kSignedLen = 216;  // signed part of a superblock
constexpr std::string_view kContext = "velmorfs.superblock.v01";

std::array<uint8_t, kMLDSA65SeedLen> benchSeed() {
  std::array<uint8_t, kMLDSA65SeedLen> seed;
  for (size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<uint8_t>(i * 13 + 1);
  return seed;
}

MLDSA65PrivateKey benchKey() {
  auto key = MLDSA65PrivateKey::FromSeed(benchSeed());
  if (!key) base::Fatal(key.error().Text());
  return std::move(*key);
}

std::array<uint8_t, kSignedLen> benchMessage() {
  std::array<uint8_t, kSignedLen> msg;
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i * 31 + 7);
  return msg;
}

void BM_KeyGen(benchmark::State& state) {
  auto seed = benchSeed();
  for (auto _ : state) {
    // Each iteration uses another seed, so no two keys are alike.
    ++seed[0];
    auto key = MLDSA65PrivateKey::FromSeed(seed);
    benchmark::DoNotOptimize(key);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KeyGen);

void BM_Decode(benchmark::State& state) {
  base::Secret sk = benchKey().Encode();
  for (auto _ : state) {
    auto key = MLDSA65PrivateKey::Decode(sk.View());
    benchmark::DoNotOptimize(key);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Decode);

// The number of rejected attempts varies with the message, so each iteration
// signs a different one; the figure is the mean over many.
void BM_Sign216(benchmark::State& state) {
  MLDSA65PrivateKey key = benchKey();
  auto msg = benchMessage();
  uint64_t counter = 0;
  for (auto _ : state) {
    ++counter;
    for (int i = 0; i < 8; ++i) msg[i] = static_cast<uint8_t>(counter >> (8 * i));
    auto sig = key.Sign(msg, base::AsBytes(kContext));
    benchmark::DoNotOptimize(sig);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Sign216);

void BM_Verify216(benchmark::State& state) {
  MLDSA65PrivateKey key = benchKey();
  auto msg = benchMessage();
  auto sig = key.Sign(msg, base::AsBytes(kContext));
  if (!sig) base::Fatal(sig.error().Text());
  for (auto _ : state) {
    bool ok = MLDSA65Verify(key.PublicKey(), msg, base::AsBytes(kContext), *sig);
    if (!ok) state.SkipWithError("signature refused");
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Verify216);

}  // namespace
}  // namespace velmorfs::crypto

BENCHMARK_MAIN();
