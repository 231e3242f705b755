/*
 * Produces repeatable bytes from three generator states, one per operation, all derived from a
 * single seed. Each public draw goes through one routine that counts the request, then hands out
 * 64-bit words byte by byte, keeping what is left of a word for the next call.
 */
#include "testing/fixed_random.h"

namespace velmorfs::testing {
namespace {

// SplitMix64: small, fast, and every seed gives a full-period stream.
uint64_t splitMix64(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Distinct starting points for the three streams of one seed.
uint64_t streamSeed(uint64_t seed, uint64_t kind) {
  uint64_t s = seed ^ (kind * 0xD1B54A32D192ED03ULL);
  return splitMix64(s);
}

}  // namespace

FixedRandom::FixedRandom(uint64_t seed) {
  key_.state = streamSeed(seed, 1);
  nonce_.state = streamSeed(seed, 2);
  padding_.state = streamSeed(seed, 3);
}

void FixedRandom::Key(std::span<uint8_t> buf) { draw(key_, buf); }
void FixedRandom::Nonce(std::span<uint8_t> buf) { draw(nonce_, buf); }
void FixedRandom::Padding(std::span<uint8_t> buf) { draw(padding_, buf); }

FixedRandom::Draws FixedRandom::KeyDraws() const {
  std::scoped_lock lock(mu_);
  return key_.drawn;
}
FixedRandom::Draws FixedRandom::NonceDraws() const {
  std::scoped_lock lock(mu_);
  return nonce_.drawn;
}
FixedRandom::Draws FixedRandom::PaddingDraws() const {
  std::scoped_lock lock(mu_);
  return padding_.drawn;
}

void FixedRandom::draw(Stream& s, std::span<uint8_t> buf) {
  std::scoped_lock lock(mu_);
  // Counted before the loop, so an empty buffer still adds a call.
  ++s.drawn.calls;
  s.drawn.bytes += buf.size();
  for (uint8_t& b : buf) {
    if (s.left == 0) {
      s.word = splitMix64(s.state);
      s.left = 8;
    }
    // Lowest byte first. After a draw of 3 bytes, left is 5, and a following draw of 5 uses those
    // up without a new word.
    b = static_cast<uint8_t>(s.word);
    s.word >>= 8;
    --s.left;
  }
}

}  // namespace velmorfs::testing
