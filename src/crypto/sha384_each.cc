/*
 * Computes SHA-384 for a list of messages and returns the digests in input order, hashing
 * neighbours of equal length side by side. SHA384Each cuts the list into runs of up to eight; a
 * run of three or more goes to hashLanes if the processor has the instructions, and the rest go to
 * SHA384. hashLanes feeds the whole chunks straight from the messages, then padded copies of their
 * ends, through compressLanes, which updates eight states at once. Equal messages lengths that
 * aren't adjacent are not brought together, so the order of the input decides how much runs in
 * lanes.
 */
#include "crypto/sha384_each.h"

#include <immintrin.h>

#include <cstring>

// GCC 12 takes the registers its AVX-512 intrinsics leave undefined on
// purpose for uninitialised variables.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

// Eight messages of one length at a time, one message per 64-bit lane of
// AVX-512 registers; machines without AVX-512 hash them one by one through
// SHA384.

namespace velmorfs::crypto {
namespace {

// A 512-bit register holds eight 64-bit words, and SHA-384 works on 64-bit words.
constexpr size_t kLanes = 8;
constexpr size_t kChunk = 128;
// Below this many messages of one length, one by one is faster.
constexpr size_t kLeastForLanes = 3;

alignas(64) constexpr uint64_t kRound[80] = {
    0x428a2f98d728ae22ULL, 0x7137449123ef65cdULL, 0xb5c0fbcfec4d3b2fULL, 0xe9b5dba58189dbbcULL,
    0x3956c25bf348b538ULL, 0x59f111f1b605d019ULL, 0x923f82a4af194f9bULL, 0xab1c5ed5da6d8118ULL,
    0xd807aa98a3030242ULL, 0x12835b0145706fbeULL, 0x243185be4ee4b28cULL, 0x550c7dc3d5ffb4e2ULL,
    0x72be5d74f27b896fULL, 0x80deb1fe3b1696b1ULL, 0x9bdc06a725c71235ULL, 0xc19bf174cf692694ULL,
    0xe49b69c19ef14ad2ULL, 0xefbe4786384f25e3ULL, 0x0fc19dc68b8cd5b5ULL, 0x240ca1cc77ac9c65ULL,
    0x2de92c6f592b0275ULL, 0x4a7484aa6ea6e483ULL, 0x5cb0a9dcbd41fbd4ULL, 0x76f988da831153b5ULL,
    0x983e5152ee66dfabULL, 0xa831c66d2db43210ULL, 0xb00327c898fb213fULL, 0xbf597fc7beef0ee4ULL,
    0xc6e00bf33da88fc2ULL, 0xd5a79147930aa725ULL, 0x06ca6351e003826fULL, 0x142929670a0e6e70ULL,
    0x27b70a8546d22ffcULL, 0x2e1b21385c26c926ULL, 0x4d2c6dfc5ac42aedULL, 0x53380d139d95b3dfULL,
    0x650a73548baf63deULL, 0x766a0abb3c77b2a8ULL, 0x81c2c92e47edaee6ULL, 0x92722c851482353bULL,
    0xa2bfe8a14cf10364ULL, 0xa81a664bbc423001ULL, 0xc24b8b70d0f89791ULL, 0xc76c51a30654be30ULL,
    0xd192e819d6ef5218ULL, 0xd69906245565a910ULL, 0xf40e35855771202aULL, 0x106aa07032bbd1b8ULL,
    0x19a4c116b8d2d0c8ULL, 0x1e376c085141ab53ULL, 0x2748774cdf8eeb99ULL, 0x34b0bcb5e19b48a8ULL,
    0x391c0cb3c5c95a63ULL, 0x4ed8aa4ae3418acbULL, 0x5b9cca4f7763e373ULL, 0x682e6ff3d6b2b8a3ULL,
    0x748f82ee5defb2fcULL, 0x78a5636f43172f60ULL, 0x84c87814a1f0ab72ULL, 0x8cc702081a6439ecULL,
    0x90befffa23631e28ULL, 0xa4506cebde82bde9ULL, 0xbef9a3f7b2c67915ULL, 0xc67178f2e372532bULL,
    0xca273eceea26619cULL, 0xd186b8c721c0c207ULL, 0xeada7dd6cde0eb1eULL, 0xf57d4f7fee6ed178ULL,
    0x06f067aa72176fbaULL, 0x0a637dc5a2c898a6ULL, 0x113f9804bef90daeULL, 0x1b710b35131c471bULL,
    0x28db77f523047d84ULL, 0x32caab7b40c72493ULL, 0x3c9ebe0a15c9bebcULL, 0x431d67c49c100d4cULL,
    0x4cc5d4becb3e42b6ULL, 0x597f299cfc657e2aULL, 0x5fcb6fab3ad6faecULL, 0x6c44198c4a475817ULL};

// SHA-384 shares its rounds with SHA-512 but starts from these values. All eight words take part
// in the rounds, though six reach the digest.
constexpr uint64_t kInitial384[8] = {
    0xcbbb9d5dc1059ed8ULL, 0x629a292a367cd507ULL, 0x9159015a3070dd17ULL, 0x152fecd8f70e5939ULL,
    0x67332667ffc00b31ULL, 0x8eb44a8768581511ULL, 0xdb0c2e0d64f98fa7ULL, 0x47b5481dbefa4fa4ULL};

// Lets the marked functions use AVX-512 while the rest of the file is built for the ordinary
// target. Calling one on a processor without it faults, so haveLanes has to be asked first.
#define VELMORFS_LANES __attribute__((target("avx512f,avx512bw")))

// The constant is the truth table of a ^ b ^ c: bits 1, 2, 4 and 7 are set, the indices with an
// odd number of ones.
VELMORFS_LANES inline __m512i xor3(__m512i a, __m512i b, __m512i c) {
  return _mm512_ternarylogic_epi64(a, b, c, 0x96);
}

// One 128-byte chunk of each lane's message, at `offset` from its start.
VELMORFS_LANES void compressLanes(__m512i state[8], const uint8_t* const msg[kLanes],
                                  size_t offset) {
  // Reverses the bytes of each 64-bit word, as SHA-384 reads big-endian. The shuffle counts within
  // 16-byte groups, so the upper word of each pair uses indices 8 to 15.
  const __m512i bigEndian = _mm512_set4_epi64(0x08090a0b0c0d0e0fULL, 0x0001020304050607ULL,
                                              0x08090a0b0c0d0e0fULL, 0x0001020304050607ULL);
  // The intrinsic takes its highest lane first, so msg[7] leads and message l ends up in lane l.
  __m512i at = _mm512_set_epi64(
      reinterpret_cast<int64_t>(msg[7] + offset), reinterpret_cast<int64_t>(msg[6] + offset),
      reinterpret_cast<int64_t>(msg[5] + offset), reinterpret_cast<int64_t>(msg[4] + offset),
      reinterpret_cast<int64_t>(msg[3] + offset), reinterpret_cast<int64_t>(msg[2] + offset),
      reinterpret_cast<int64_t>(msg[1] + offset), reinterpret_cast<int64_t>(msg[0] + offset));
  const __m512i word = _mm512_set1_epi64(8);
  __m512i w[16];
  // Unrolled whole, so that the schedule's words and the working variables
  // stay in registers instead of being moved at every round.
#pragma GCC unroll 16
  for (int t = 0; t < 16; ++t) {
    // With a null base and a scale of 1 the indices are whole addresses, so one gather reads word
    // t of eight unrelated buffers. They need no alignment.
    w[t] = _mm512_shuffle_epi8(_mm512_i64gather_epi64(at, nullptr, 1), bigEndian);
    at = _mm512_add_epi64(at, word);
  }
  __m512i a = state[0], b = state[1], c = state[2], d = state[3];
  __m512i e = state[4], f = state[5], g = state[6], h = state[7];
#pragma GCC unroll 80
  for (int t = 0; t < 80; ++t) {
    // `w` is a ring of the last 16 words, so slot t & 15 still holds word t - 16. At t = 16, slot
    // 0 is combined with slots 1, 9 and 14 and then overwritten with the new word.
    __m512i wt = w[t & 15];
    if (t >= 16) {
      const __m512i w15 = w[(t - 15) & 15];
      const __m512i w2 = w[(t - 2) & 15];
      const __m512i s0 =
          xor3(_mm512_ror_epi64(w15, 1), _mm512_ror_epi64(w15, 8), _mm512_srli_epi64(w15, 7));
      const __m512i s1 =
          xor3(_mm512_ror_epi64(w2, 19), _mm512_ror_epi64(w2, 61), _mm512_srli_epi64(w2, 6));
      wt = _mm512_add_epi64(_mm512_add_epi64(wt, s0), _mm512_add_epi64(w[(t - 7) & 15], s1));
      w[t & 15] = wt;
    }
    const __m512i sum1 =
        xor3(_mm512_ror_epi64(e, 14), _mm512_ror_epi64(e, 18), _mm512_ror_epi64(e, 41));
    // 0xCA picks f's bit where e's is 1 and g's where it is 0.
    const __m512i choose = _mm512_ternarylogic_epi64(e, f, g, 0xCA);
    const __m512i t1 = _mm512_add_epi64(
        _mm512_add_epi64(h, sum1),
        _mm512_add_epi64(choose, _mm512_add_epi64(wt, _mm512_set1_epi64(kRound[t]))));
    const __m512i sum0 =
        xor3(_mm512_ror_epi64(a, 28), _mm512_ror_epi64(a, 34), _mm512_ror_epi64(a, 39));
    // 0xE8 gives 1 where at least two of the three bits are 1.
    const __m512i majority = _mm512_ternarylogic_epi64(a, b, c, 0xE8);
    const __m512i t2 = _mm512_add_epi64(sum0, majority);
    // The order matters: each variable takes its neighbour's old value before that one is
    // replaced, and e must read d before d becomes c.
    h = g;
    g = f;
    f = e;
    e = _mm512_add_epi64(d, t1);
    d = c;
    c = b;
    b = a;
    a = _mm512_add_epi64(t1, t2);
  }
  state[0] = _mm512_add_epi64(state[0], a);
  state[1] = _mm512_add_epi64(state[1], b);
  state[2] = _mm512_add_epi64(state[2], c);
  state[3] = _mm512_add_epi64(state[3], d);
  state[4] = _mm512_add_epi64(state[4], e);
  state[5] = _mm512_add_epi64(state[5], f);
  state[6] = _mm512_add_epi64(state[6], g);
  state[7] = _mm512_add_epi64(state[7], h);
}

// The digests of eight messages of `length` bytes each.
VELMORFS_LANES void hashLanes(const uint8_t* const msg[kLanes], size_t length,
                              Digest384 out[kLanes]) {
  __m512i state[8];
  for (int i = 0; i < 8; ++i) state[i] = _mm512_set1_epi64(static_cast<int64_t>(kInitial384[i]));
  const size_t whole = length / kChunk;
  for (size_t j = 0; j < whole; ++j) compressLanes(state, msg, j * kChunk);

  // The rest of each message, its 0x80 and its length in bits, big-endian
  // in the last 16 bytes: one chunk, or two when the rest leaves no room.
  const size_t rest = length % kChunk;
  // The 0x80 byte and the 16-byte length need 17 bytes: a rest of 111 just fills 128, and 112
  // needs a second chunk.
  const size_t tailChunks = rest < kChunk - 16 ? 1 : 2;
  alignas(64) uint8_t tail[kLanes][2 * kChunk];
  const uint8_t* tails[kLanes];
  for (size_t l = 0; l < kLanes; ++l) {
    std::memset(tail[l], 0, sizeof tail[l]);
    // An empty message may have a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (rest > 0) std::memcpy(tail[l], msg[l] + whole * kChunk, rest);
    tail[l][rest] = 0x80;
    uint8_t* end = tail[l] + tailChunks * kChunk;
    // The length in bits is 128 bits wide; the three bits lost by the shift go into `high`. For
    // 100 bytes it is 800, or 0x320, so end[-1] is 0x20 and end[-2] is 0x03.
    const uint64_t low = static_cast<uint64_t>(length) << 3;
    const uint64_t high = static_cast<uint64_t>(length) >> 61;
    for (int k = 0; k < 8; ++k) {
      end[-1 - k] = static_cast<uint8_t>(low >> (8 * k));
      end[-9 - k] = static_cast<uint8_t>(high >> (8 * k));
    }
    tails[l] = tail[l];
  }
  for (size_t j = 0; j < tailChunks; ++j) compressLanes(state, tails, j * kChunk);

  // Six words of 8 bytes make the 48-byte digest, and the last two are dropped. The aligned store
  // needs each row on a 64-byte boundary.
  alignas(64) uint64_t words[6][kLanes];
  for (int i = 0; i < 6; ++i) _mm512_store_si512(words[i], state[i]);
  for (size_t l = 0; l < kLanes; ++l) {
    for (int i = 0; i < 6; ++i) {
      for (int k = 0; k < 8; ++k)
        out[l][8 * i + k] = static_cast<uint8_t>(words[i][l] >> (56 - 8 * k));
    }
  }
}

bool haveLanes() {
  // Both are needed: the byte shuffle belongs to BW, the other instructions to F. The answer is
  // worked out once, and C++ makes that initialisation thread-safe.
  static const bool have = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  return have;
}

}  // namespace

std::vector<Digest384> SHA384Each(std::span<const ByteView> inputs) {
  std::vector<Digest384> out(inputs.size());
  size_t i = 0;
  while (i < inputs.size()) {
    // A run of up to eight messages of one length.
    const size_t length = inputs[i].size();
    // A run holds at least its first message, so `i` moves on each time round.
    size_t n = 1;
    while (n < kLanes && i + n < inputs.size() && inputs[i + n].size() == length) ++n;
    if (n < kLeastForLanes || !haveLanes()) {
      for (size_t k = 0; k < n; ++k) out[i + k] = SHA384(inputs[i + k]);
    } else {
      // Lanes beyond the run hash its first message again.
      const uint8_t* msg[kLanes];
      // hashLanes reads `length` bytes through all eight pointers, so the spare lanes need a valid
      // message of that length. Their digests aren't copied out.
      for (size_t l = 0; l < kLanes; ++l) msg[l] = inputs[i + (l < n ? l : 0)].data();
      Digest384 lanes[kLanes];
      hashLanes(msg, length, lanes);
      for (size_t k = 0; k < n; ++k) out[i + k] = lanes[k];
    }
    i += n;
  }
  return out;
}

}  // namespace velmorfs::crypto
