#include "crypto/mldsa65.h"

#include <algorithm>
#include <initializer_list>
#include <type_traits>

#include "crypto/keccak.h"
#include "crypto/primitives.h"

// Polynomials live in Z_q[X]/(X^256 + 1) with signed 32-bit coefficients.
// Products go through Montgomery reduction (R = 2^32); the NTT uses
// Montgomery-form twiddles, so the NTT of a polynomial holds plain values and
// NTT^-1(a^ * b^ reduced) is exactly a * b once the inverse transform puts the
// factor R back.

namespace velmorfs::crypto {
namespace {

constexpr int kN = 256;
constexpr int32_t kQ = 8380417;
constexpr uint32_t kQInv = 58728449;  // q^-1 mod 2^32
constexpr int kK = 6;
constexpr int kL = 5;
constexpr int kEta = 4;
constexpr int kTau = 49;
constexpr int32_t kBeta = kTau * kEta;
constexpr int32_t kGamma1 = 1 << 19;
constexpr int32_t kGamma2 = (kQ - 1) / 32;
constexpr int kOmega = 55;
constexpr int kD = 13;
constexpr size_t kCTildeLen = 48;  // lambda / 4

constexpr size_t kPolyT1Len = 320;   // 10 bits a coefficient
constexpr size_t kPolyEtaLen = 128;  // 4 bits
constexpr size_t kPolyT0Len = 416;   // 13 bits
constexpr size_t kPolyZLen = 640;    // 20 bits
constexpr size_t kPolyW1Len = 128;   // 4 bits

// Secret key layout: rho, K, tr, s1, s2, t0.
constexpr size_t kSkRho = 0;
constexpr size_t kSkKey = 32;
constexpr size_t kSkTr = 64;
constexpr size_t kSkS1 = 128;
constexpr size_t kSkS2 = kSkS1 + kL * kPolyEtaLen;
constexpr size_t kSkT0 = kSkS2 + kK * kPolyEtaLen;
static_assert(kSkT0 + kK * kPolyT0Len == kMLDSA65PrivateKeyLen);
static_assert(32 + kK * kPolyT1Len == kMLDSA65PublicKeyLen);
static_assert(kCTildeLen + kL * kPolyZLen + kOmega + kK == kMLDSA65SignatureLen);

struct Poly {
  std::array<int32_t, kN> c;
};
using VecL = std::array<Poly, kL>;
using VecK = std::array<Poly, kK>;

// Overwrites any plain object holding secret values.
template <class T>
void wipeObject(T& v) {
  static_assert(std::is_trivially_copyable_v<T>);
  base::Wipe(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), sizeof(T)));
}

template <class T>
struct WipeOnExit {
  T& v;
  ~WipeOnExit() { wipeObject(v); }
};

// ---- Arithmetic modulo q -------------------------------------------------

// a * 2^-32 mod q, in (-q, q) for |a| < 2^31 q.
inline int32_t montReduce(int64_t a) {
  int32_t t = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(a)) * kQInv);
  return static_cast<int32_t>((a - static_cast<int64_t>(t) * kQ) >> 32);
}

// A representative of a in [-6283009, 6283007], for a below 2^31 - 2^22.
inline int32_t reduce32(int32_t a) {
  int32_t t = (a + (1 << 22)) >> 23;
  return a - t * kQ;
}

// Adds q to a negative value.
inline int32_t caddq(int32_t a) { return a + ((a >> 31) & kQ); }

// The representative in [0, q) of a reduced value.
inline int32_t freeze(int32_t a) { return caddq(reduce32(a)); }

constexpr int64_t powMod(int64_t b, int64_t e) {
  int64_t r = 1;
  b %= kQ;
  while (e > 0) {
    if (e & 1) r = r * b % kQ;
    b = b * b % kQ;
    e >>= 1;
  }
  return r;
}

// Powers of the 512th root of unity 1753 in bit-reversed order, times 2^32,
// centred; entry 0 is unused.
constexpr std::array<int32_t, kN> kZetas = [] {
  std::array<int32_t, kN> z{};
  for (int k = 0; k < kN; ++k) {
    int brv = 0;
    for (int b = 0; b < 8; ++b) brv |= ((k >> b) & 1) << (7 - b);
    int64_t v = powMod(1753, brv) * ((int64_t{1} << 32) % kQ) % kQ;
    if (v > kQ / 2) v -= kQ;
    z[k] = static_cast<int32_t>(v);
  }
  return z;
}();

// 2^64 / 256 mod q: undoes the 1/256 of the inverse transform and puts back R.
constexpr int64_t kInvNttFactor = powMod(2, 56);

// The last layer's twiddle times that factor and R^-1, so that one
// Montgomery reduction applies both.
constexpr int32_t kInvNttLastZeta = [] {
  int64_t rInv = powMod(powMod(2, 32), kQ - 2);
  int64_t v = ((kQ - kZetas[1]) % kQ) * kInvNttFactor % kQ * rInv % kQ;
  return static_cast<int32_t>(v > kQ / 2 ? v - kQ : v);
}();

// In-place forward NTT; input below q in absolute value (or small), output
// below 9q.
void ntt(Poly& p) {
  auto& a = p.c;
  int k = 0;
  for (int len = 128; len > 0; len >>= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      int64_t zeta = kZetas[++k];
      for (int j = start; j < start + len; ++j) {
        int32_t t = montReduce(zeta * a[j + len]);
        a[j + len] = a[j] - t;
        a[j] = a[j] + t;
      }
    }
  }
}

// In-place inverse NTT times 2^32; input and output below q in absolute
// value. Sums grow to 128q before the last layer, which also scales.
void invNttToMont(Poly& p) {
  auto& a = p.c;
  int k = kN;
  for (int len = 1; len < kN / 2; len <<= 1) {
    for (int start = 0; start < kN; start += 2 * len) {
      int64_t zeta = -kZetas[--k];
      for (int j = start; j < start + len; ++j) {
        int32_t t = a[j];
        a[j] = t + a[j + len];
        a[j + len] = montReduce(zeta * (t - a[j + len]));
      }
    }
  }
  for (int j = 0; j < kN / 2; ++j) {
    int32_t t = a[j];
    a[j] = montReduce(kInvNttFactor * (t + a[j + kN / 2]));
    a[j + kN / 2] = montReduce(int64_t{kInvNttLastZeta} * (t - a[j + kN / 2]));
  }
}

void pointwise(Poly& out, const Poly& a, const Poly& b) {
  for (int i = 0; i < kN; ++i) out.c[i] = montReduce(int64_t{a.c[i]} * b.c[i]);
}

// out = sum of a[j] * b[j] * 2^-32, one reduction a coefficient: entries of
// a below q, of b below 9q, so the five products stay below 2^31 q; the
// result is below q.
void dotMont(Poly& out, const VecL& a, const VecL& b) {
  for (int n = 0; n < kN; ++n) {
    int64_t acc = 0;
    for (int j = 0; j < kL; ++j) acc += int64_t{a[j].c[n]} * b[j].c[n];
    out.c[n] = montReduce(acc);
  }
}

void reducePoly(Poly& p) {
  for (auto& x : p.c) x = reduce32(x);
}

// Infinity norm of a centred polynomial at least bound; branch-free over the
// coefficients.
bool normAtLeast(const Poly& p, int32_t bound) {
  int32_t hit = 0;
  for (int32_t x : p.c) {
    int32_t abs = x - ((x >> 31) & (2 * x));
    hit |= (bound - 1 - abs) >> 31;  // -1 when abs >= bound
  }
  return hit != 0;
}

// (r1, r0) with r = r1 * 2 gamma2 + r0 mod q, r0 in (-gamma2, gamma2], for r
// in [0, q); the top band q - gamma2 .. q - 1 maps to r1 = 0.
inline int32_t decompose(int32_t& r0, int32_t r) {
  int32_t r1 = (r + 127) >> 7;
  r1 = (r1 * 1025 + (1 << 21)) >> 22;
  r1 &= 15;
  r0 = r - r1 * 2 * kGamma2;
  r0 -= (((kQ - 1) / 2 - r0) >> 31) & kQ;
  return r1;
}

inline int32_t highBits(int32_t r) {
  int32_t r0;
  return decompose(r0, r);
}

inline int32_t useHint(int32_t r, bool hint) {
  int32_t r0;
  int32_t r1 = decompose(r0, r);
  if (!hint) return r1;
  return r0 > 0 ? (r1 + 1) & 15 : (r1 - 1) & 15;
}

// (t1, t0) with t = t1 * 2^13 + t0, t0 in (-2^12, 2^12], for t in [0, q).
inline int32_t power2Round(int32_t& t0, int32_t t) {
  int32_t t1 = (t + (1 << (kD - 1)) - 1) >> kD;
  t0 = t - (t1 << kD);
  return t1;
}

// ---- Bit packing ---------------------------------------------------------

// Packs 256 values of `bits` bits each, little-endian, from enc(coefficient).
template <int Bits, class Enc>
void packPoly(uint8_t* out, const Poly& p, Enc enc) {
  uint64_t acc = 0;
  int have = 0;
  for (int32_t x : p.c) {
    acc |= static_cast<uint64_t>(enc(x)) << have;
    have += Bits;
    while (have >= 8) {
      *out++ = static_cast<uint8_t>(acc);
      acc >>= 8;
      have -= 8;
    }
  }
}

// Unpacks 256 values of `bits` bits each through dec(value).
template <int Bits, class Dec>
void unpackPoly(Poly& p, const uint8_t* in, Dec dec) {
  constexpr uint64_t mask = (uint64_t{1} << Bits) - 1;
  uint64_t acc = 0;
  int have = 0;
  for (auto& x : p.c) {
    while (have < Bits) {
      acc |= static_cast<uint64_t>(*in++) << have;
      have += 8;
    }
    x = dec(static_cast<uint32_t>(acc & mask));
    acc >>= Bits;
    have -= Bits;
  }
}

void packT1(uint8_t* out, const Poly& t1) {
  packPoly<10>(out, t1, [](int32_t x) { return static_cast<uint32_t>(x); });
}
void unpackT1(Poly& t1, const uint8_t* in) {
  unpackPoly<10>(t1, in, [](uint32_t v) { return static_cast<int32_t>(v); });
}
void packEta(uint8_t* out, const Poly& s) {
  packPoly<4>(out, s, [](int32_t x) { return static_cast<uint32_t>(kEta - x); });
}
// False when a value lies outside [0, 2 eta], that is a coefficient outside
// [-eta, eta].
bool unpackEta(Poly& s, const uint8_t* in) {
  uint32_t bad = 0;
  unpackPoly<4>(s, in, [&bad](uint32_t v) {
    bad |= (2 * kEta - v) >> 31;
    return kEta - static_cast<int32_t>(v);
  });
  return bad == 0;
}
void packT0(uint8_t* out, const Poly& t0) {
  packPoly<13>(out, t0, [](int32_t x) { return static_cast<uint32_t>((1 << (kD - 1)) - x); });
}
// Every 13-bit value is a coefficient in (-2^12, 2^12], so nothing to refuse.
void unpackT0(Poly& t0, const uint8_t* in) {
  unpackPoly<13>(t0, in, [](uint32_t v) { return (1 << (kD - 1)) - static_cast<int32_t>(v); });
}
void packZ(uint8_t* out, const Poly& z) {
  packPoly<20>(out, z, [](int32_t x) { return static_cast<uint32_t>(kGamma1 - x); });
}
void unpackZ(Poly& z, const uint8_t* in) {
  unpackPoly<20>(z, in, [](uint32_t v) { return kGamma1 - static_cast<int32_t>(v); });
}
void packW1(uint8_t* out, const Poly& w1) {
  packPoly<4>(out, w1, [](int32_t x) { return static_cast<uint32_t>(x); });
}

// Hint vector: positions of the ones, then for each polynomial the running
// count. Refuses every encoding but the one the signer makes.
bool unpackHint(VecK& h, const uint8_t* in) {
  size_t index = 0;
  for (int i = 0; i < kK; ++i) {
    h[i].c.fill(0);
    size_t end = in[kOmega + i];
    if (end < index || end > kOmega) return false;
    size_t first = index;
    for (; index < end; ++index) {
      if (index > first && in[index - 1] >= in[index]) return false;
      h[i].c[in[index]] = 1;
    }
  }
  for (size_t i = index; i < kOmega; ++i)
    if (in[i] != 0) return false;
  return true;
}

// ---- Sampling --------------------------------------------------------------

// RejNTTPoly: A[r][s] from SHAKE-128(rho || s || r).
void rejNttPoly(Poly& a, const uint8_t* rho, uint8_t s, uint8_t r) {
  Shake128 xof;
  xof.Absorb({rho, 32});
  const uint8_t idx[2] = {s, r};
  xof.Absorb(idx);
  std::array<uint8_t, Shake128::kRate> buf;  // 56 candidates a block
  int n = 0;
  while (n < kN) {
    xof.Squeeze(buf);
    for (size_t i = 0; i + 3 <= buf.size() && n < kN; i += 3) {
      int32_t v = buf[i] | (buf[i + 1] << 8) | ((buf[i + 2] & 0x7F) << 16);
      if (v < kQ) a.c[n++] = v;
    }
  }
}

void expandA(std::array<VecL, kK>& a, const uint8_t* rho) {
  for (int r = 0; r < kK; ++r)
    for (int s = 0; s < kL; ++s)
      rejNttPoly(a[r][s], rho, static_cast<uint8_t>(s), static_cast<uint8_t>(r));
}

// RejBoundedPoly for eta = 4: half-bytes below 9 give 4 - z.
void rejBoundedPoly(Poly& a, const uint8_t* rhoPrime, uint16_t nonce) {
  Shake256 xof;
  xof.Absorb({rhoPrime, 64});
  const uint8_t n2[2] = {static_cast<uint8_t>(nonce), static_cast<uint8_t>(nonce >> 8)};
  xof.Absorb(n2);
  std::array<uint8_t, Shake256::kRate> buf;
  WipeOnExit<decltype(buf)> wipeBuf{buf};
  int n = 0;
  while (n < kN) {
    xof.Squeeze(buf);
    for (size_t i = 0; i < buf.size() && n < kN; ++i) {
      int32_t z0 = buf[i] & 15, z1 = buf[i] >> 4;
      if (z0 < 9) a.c[n++] = kEta - z0;
      if (z1 < 9 && n < kN) a.c[n++] = kEta - z1;
    }
  }
}

void expandS(VecL& s1, VecK& s2, const uint8_t* rhoPrime) {
  for (int r = 0; r < kL; ++r) rejBoundedPoly(s1[r], rhoPrime, static_cast<uint16_t>(r));
  for (int r = 0; r < kK; ++r) rejBoundedPoly(s2[r], rhoPrime, static_cast<uint16_t>(r + kL));
}

void expandMask(VecL& y, const uint8_t* rhoPP, uint16_t kappa) {
  std::array<uint8_t, kPolyZLen> buf;
  WipeOnExit<decltype(buf)> wipeBuf{buf};
  for (int r = 0; r < kL; ++r) {
    uint16_t n = static_cast<uint16_t>(kappa + r);
    Shake256 xof;
    xof.Absorb({rhoPP, 64});
    const uint8_t n2[2] = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8)};
    xof.Absorb(n2);
    xof.Squeeze(buf);
    unpackZ(y[r], buf.data());
  }
}

// SampleInBall: tau coefficients of +-1 placed by a Fisher-Yates walk.
void sampleInBall(Poly& c, std::span<const uint8_t> cTilde) {
  Shake256 xof;
  xof.Absorb(cTilde);
  std::array<uint8_t, 8> s;
  xof.Squeeze(s);
  uint64_t signs = 0;
  for (int i = 7; i >= 0; --i) signs = (signs << 8) | s[i];
  c.c.fill(0);
  for (int i = kN - kTau; i < kN; ++i) {
    uint8_t j;
    do {
      xof.Squeeze({&j, 1});
    } while (j > i);
    c.c[i] = c.c[j];
    c.c[j] = 1 - 2 * static_cast<int32_t>(signs & 1);
    signs >>= 1;
  }
}

void shake256(std::span<uint8_t> out, std::initializer_list<base::ByteView> parts) {
  Shake256 xof;
  for (auto p : parts) xof.Absorb(p);
  xof.Squeeze(out);
}

}  // namespace

// ---- Key material --------------------------------------------------------

namespace internal {
struct MLDSA65Material {
  std::array<uint8_t, 32> rho;
  std::array<uint8_t, 32> key;
  std::array<uint8_t, 64> tr;
  std::array<VecL, kK> a;  // NTT form
  VecL s1;                 // NTT form
  VecK s2;                 // NTT form
  VecK t0;                 // NTT form
  std::array<uint8_t, kMLDSA65PrivateKeyLen> encoded;
  std::array<uint8_t, kMLDSA65PublicKeyLen> pub;
};
}  // namespace internal

using internal::MLDSA65Material;

void MLDSA65PrivateKey::MaterialDeleter::operator()(MLDSA65Material* m) const {
  wipeObject(*m);
  delete m;
}

namespace {

using MaterialPtr = std::unique_ptr<MLDSA65Material, MLDSA65PrivateKey::MaterialDeleter>;

MaterialPtr newMaterial() { return MaterialPtr(new MLDSA65Material()); }

// From rho, s1 and s2 (normal form): fills A, s1^, s2^ and the public key,
// and gives t0 in normal form.
void expandKey(MLDSA65Material& m, const VecL& s1, const VecK& s2, VecK& t0) {
  expandA(m.a, m.rho.data());
  m.s1 = s1;
  for (auto& p : m.s1) ntt(p);
  std::copy(m.rho.begin(), m.rho.end(), m.pub.begin());
  for (int i = 0; i < kK; ++i) {
    Poly t;
    dotMont(t, m.a[i], m.s1);
    invNttToMont(t);
    Poly t1;
    for (int n = 0; n < kN; ++n) {
      int32_t v = freeze(t.c[n] + s2[i].c[n]);
      t1.c[n] = power2Round(t0[i].c[n], v);
    }
    packT1(m.pub.data() + 32 + i * kPolyT1Len, t1);
    wipeObject(t);
  }
  m.s2 = s2;
  for (auto& p : m.s2) ntt(p);
}

void setT0(MLDSA65Material& m, const VecK& t0) {
  m.t0 = t0;
  for (auto& p : m.t0) ntt(p);
}

// Working values of one signature, all wiped afterwards: y, w and what
// follows from them give away s1 and s2.
struct SignScratch {
  std::array<uint8_t, 64> rhoPP;
  VecL y;
  VecL z;
  VecK w;
  Poly w1;
  VecK r1;
  VecK h;
  Poly c;
  Poly tmp;
  std::array<uint8_t, 64 + kK * kPolyW1Len> muW1;
};

base::Bytes signMu(const MLDSA65Material& m, std::span<const uint8_t, kMLDSA65MuLen> mu,
                   std::span<const uint8_t, kMLDSA65RndLen> rnd) {
  SignScratch st;
  WipeOnExit<SignScratch> wipeSt{st};
  shake256(st.rhoPP, {m.key, rnd, mu});
  std::copy(mu.begin(), mu.end(), st.muW1.begin());
  std::array<uint8_t, kCTildeLen> cTilde;

  for (uint16_t kappa = 0;; kappa = static_cast<uint16_t>(kappa + kL)) {
    expandMask(st.y, st.rhoPP.data(), kappa);

    // w = A y, then its high bits and the challenge.
    for (int j = 0; j < kL; ++j) {
      st.z[j] = st.y[j];
      ntt(st.z[j]);
    }
    for (int i = 0; i < kK; ++i) {
      dotMont(st.w[i], m.a[i], st.z);
      invNttToMont(st.w[i]);
      for (int n = 0; n < kN; ++n) {
        st.w[i].c[n] = caddq(st.w[i].c[n]);
        st.w1.c[n] = highBits(st.w[i].c[n]);
      }
      packW1(st.muW1.data() + 64 + i * kPolyW1Len, st.w1);
    }
    shake256(cTilde, {st.muW1});
    sampleInBall(st.c, cTilde);
    ntt(st.c);

    // z = y + c s1.
    for (int j = 0; j < kL; ++j) {
      pointwise(st.tmp, st.c, m.s1[j]);
      invNttToMont(st.tmp);
      for (int n = 0; n < kN; ++n) st.z[j].c[n] = reduce32(st.y[j].c[n] + st.tmp.c[n]);
    }
    bool reject = false;
    for (int j = 0; j < kL; ++j) reject |= normAtLeast(st.z[j], kGamma1 - kBeta);
    if (reject) continue;

    // r0 = LowBits(w - c s2), left in tmp over c s2 as it is read; w becomes
    // w - c s2 and r1 is kept for the hints.
    for (int i = 0; i < kK; ++i) {
      pointwise(st.tmp, st.c, m.s2[i]);
      invNttToMont(st.tmp);
      for (int n = 0; n < kN; ++n) {
        int32_t r = freeze(st.w[i].c[n] - st.tmp.c[n]);
        st.w[i].c[n] = r;
        st.r1[i].c[n] = decompose(st.tmp.c[n], r);
      }
      reject |= normAtLeast(st.tmp, kGamma2 - kBeta);
    }
    if (reject) continue;

    // c t0, then the hints MakeHint(-ct0, w - cs2 + ct0).
    int ones = 0;
    for (int i = 0; i < kK; ++i) {
      pointwise(st.tmp, st.c, m.t0[i]);
      invNttToMont(st.tmp);
      reducePoly(st.tmp);
      reject |= normAtLeast(st.tmp, kGamma2);
      for (int n = 0; n < kN; ++n) {
        int32_t u = freeze(st.w[i].c[n] + st.tmp.c[n]);
        int32_t hint = highBits(u) != st.r1[i].c[n];
        st.h[i].c[n] = hint;
        ones += hint;
      }
    }
    if (reject || ones > kOmega) continue;

    base::Bytes sig(kMLDSA65SignatureLen, 0);
    std::copy(cTilde.begin(), cTilde.end(), sig.begin());
    for (int j = 0; j < kL; ++j) packZ(sig.data() + kCTildeLen + j * kPolyZLen, st.z[j]);
    uint8_t* hint = sig.data() + kCTildeLen + kL * kPolyZLen;
    int k = 0;
    for (int i = 0; i < kK; ++i) {
      for (int n = 0; n < kN; ++n)
        if (st.h[i].c[n]) hint[k++] = static_cast<uint8_t>(n);
      hint[kOmega + i] = static_cast<uint8_t>(k);
    }
    return sig;
  }
}

bool verifyParts(base::ByteView pk, base::ByteView sig,
                 std::initializer_list<base::ByteView> mprime) {
  if (pk.size() != kMLDSA65PublicKeyLen || sig.size() != kMLDSA65SignatureLen) return false;
  const uint8_t* rho = pk.data();

  VecL z;
  for (int j = 0; j < kL; ++j) {
    unpackZ(z[j], sig.data() + kCTildeLen + j * kPolyZLen);
    if (normAtLeast(z[j], kGamma1 - kBeta)) return false;
  }
  VecK h;
  if (!unpackHint(h, sig.data() + kCTildeLen + kL * kPolyZLen)) return false;

  std::array<uint8_t, 64 + kK * kPolyW1Len> muW1;
  std::array<uint8_t, 64> tr;
  shake256(tr, {pk});
  {
    Shake256 xof;  // mu = H(tr || M', 64)
    xof.Absorb(tr);
    for (auto p : mprime) xof.Absorb(p);
    xof.Squeeze(std::span(muW1).first(kMLDSA65MuLen));
  }

  base::ByteView cTilde = sig.first(kCTildeLen);
  Poly c;
  sampleInBall(c, cTilde);
  ntt(c);
  for (auto& p : z) ntt(p);

  // w'approx = A z - c t1 2^d; its high bits, corrected by the hints.
  VecL aRow;
  Poly t1, w;
  for (int i = 0; i < kK; ++i) {
    for (int j = 0; j < kL; ++j)
      rejNttPoly(aRow[j], rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i));
    dotMont(w, aRow, z);
    unpackT1(t1, pk.data() + 32 + i * kPolyT1Len);
    for (auto& x : t1.c) x <<= kD;
    ntt(t1);
    for (int n = 0; n < kN; ++n) w.c[n] = reduce32(w.c[n] - montReduce(int64_t{c.c[n]} * t1.c[n]));
    invNttToMont(w);
    for (int n = 0; n < kN; ++n) w.c[n] = useHint(caddq(w.c[n]), h[i].c[n] != 0);
    packW1(muW1.data() + 64 + i * kPolyW1Len, w);
  }
  std::array<uint8_t, kCTildeLen> cTilde2;
  shake256(cTilde2, {muW1});
  return std::equal(cTilde2.begin(), cTilde2.end(), cTilde.begin());
}

}  // namespace

// ---- Public operations ---------------------------------------------------

MLDSA65PrivateKey::MLDSA65PrivateKey(std::unique_ptr<MLDSA65Material, MaterialDeleter> m)
    : m_(std::move(m)) {}
MLDSA65PrivateKey::MLDSA65PrivateKey(MLDSA65PrivateKey&&) noexcept = default;
MLDSA65PrivateKey& MLDSA65PrivateKey::operator=(MLDSA65PrivateKey&&) noexcept = default;
MLDSA65PrivateKey::~MLDSA65PrivateKey() = default;

base::Result<MLDSA65PrivateKey> MLDSA65PrivateKey::FromSeed(base::ByteView seed) {
  if (seed.size() != kMLDSA65SeedLen)
    return base::Fail(
        base::Errorf("{}: {} octets, attendu {}", ErrMLDSASeed, seed.size(), kMLDSA65SeedLen));
  struct Expanded {
    std::array<uint8_t, 128> seeds;  // rho, rho', K
    VecL s1;
    VecK s2;
    VecK t0;
  } e;
  WipeOnExit<Expanded> wipeE{e};
  const uint8_t kl[2] = {kK, kL};
  shake256(e.seeds, {seed, kl});

  MaterialPtr m = newMaterial();
  std::copy_n(e.seeds.begin(), 32, m->rho.begin());
  std::copy_n(e.seeds.begin() + 96, 32, m->key.begin());
  expandS(e.s1, e.s2, e.seeds.data() + 32);
  expandKey(*m, e.s1, e.s2, e.t0);
  shake256(m->tr, {m->pub});
  setT0(*m, e.t0);

  uint8_t* sk = m->encoded.data();
  std::copy(m->rho.begin(), m->rho.end(), sk + kSkRho);
  std::copy(m->key.begin(), m->key.end(), sk + kSkKey);
  std::copy(m->tr.begin(), m->tr.end(), sk + kSkTr);
  for (int j = 0; j < kL; ++j) packEta(sk + kSkS1 + j * kPolyEtaLen, e.s1[j]);
  for (int i = 0; i < kK; ++i) packEta(sk + kSkS2 + i * kPolyEtaLen, e.s2[i]);
  for (int i = 0; i < kK; ++i) packT0(sk + kSkT0 + i * kPolyT0Len, e.t0[i]);
  return MLDSA65PrivateKey(std::move(m));
}

base::Result<MLDSA65PrivateKey> MLDSA65PrivateKey::Decode(base::ByteView sk) {
  if (sk.size() != kMLDSA65PrivateKeyLen)
    return base::Fail(base::Errorf("{}: {} octets, attendu {}", ErrMalformedMLDSAKey, sk.size(),
                                   kMLDSA65PrivateKeyLen));
  struct Decoded {
    VecL s1;
    VecK s2;
    VecK t0;
    VecK t0Computed;
  } d;
  WipeOnExit<Decoded> wipeD{d};
  bool inRange = true;
  for (int j = 0; j < kL; ++j) inRange &= unpackEta(d.s1[j], sk.data() + kSkS1 + j * kPolyEtaLen);
  for (int i = 0; i < kK; ++i) inRange &= unpackEta(d.s2[i], sk.data() + kSkS2 + i * kPolyEtaLen);
  if (!inRange)
    return base::Fail(base::Errorf("{}: coefficient de s1 ou s2 hors borne", ErrMalformedMLDSAKey));
  for (int i = 0; i < kK; ++i) unpackT0(d.t0[i], sk.data() + kSkT0 + i * kPolyT0Len);

  MaterialPtr m = newMaterial();
  std::copy_n(sk.begin() + kSkRho, 32, m->rho.begin());
  std::copy_n(sk.begin() + kSkKey, 32, m->key.begin());
  std::copy_n(sk.begin() + kSkTr, 64, m->tr.begin());
  std::copy(sk.begin(), sk.end(), m->encoded.begin());

  // t0 and tr are functions of rho, s1 and s2: a key whose parts disagree
  // would sign with a public key other than the one it reports.
  expandKey(*m, d.s1, d.s2, d.t0Computed);
  auto asBytes = [](const VecK& v) {
    return base::ByteView(reinterpret_cast<const uint8_t*>(&v), sizeof(VecK));
  };
  if (!ConstantTimeEqual(asBytes(d.t0), asBytes(d.t0Computed)))
    return base::Fail(base::Errorf("{}: t0 incoherent", ErrMalformedMLDSAKey));
  std::array<uint8_t, 64> tr;
  shake256(tr, {m->pub});
  if (!ConstantTimeEqual(tr, m->tr))
    return base::Fail(base::Errorf("{}: tr incoherent", ErrMalformedMLDSAKey));
  setT0(*m, d.t0);
  return MLDSA65PrivateKey(std::move(m));
}

base::Secret MLDSA65PrivateKey::Encode() const { return base::Secret(base::ByteView(m_->encoded)); }

base::ByteView MLDSA65PrivateKey::PublicKey() const { return m_->pub; }

base::Result<base::Bytes> MLDSA65PrivateKey::Sign(base::ByteView msg, base::ByteView ctx) const {
  if (ctx.size() > kMLDSA65MaxContextLen)
    return base::Fail(base::Errorf("{}: {} octets, maximum {}", ErrMLDSAContext, ctx.size(),
                                   kMLDSA65MaxContextLen));
  const uint8_t head[2] = {0, static_cast<uint8_t>(ctx.size())};
  std::array<uint8_t, kMLDSA65MuLen> mu;
  shake256(mu, {m_->tr, head, ctx, msg});  // mu = H(tr || M', 64)
  const std::array<uint8_t, kMLDSA65RndLen> rnd{};
  return signMu(*m_, mu, rnd);
}

base::Bytes MLDSA65PrivateKey::SignInternal(base::ByteView mprime,
                                            std::span<const uint8_t, kMLDSA65RndLen> rnd) const {
  std::array<uint8_t, kMLDSA65MuLen> mu;
  shake256(mu, {m_->tr, mprime});
  return signMu(*m_, mu, rnd);
}

base::Bytes MLDSA65PrivateKey::SignInternalMu(std::span<const uint8_t, kMLDSA65MuLen> mu,
                                              std::span<const uint8_t, kMLDSA65RndLen> rnd) const {
  return signMu(*m_, mu, rnd);
}

bool MLDSA65Verify(base::ByteView pk, base::ByteView msg, base::ByteView ctx, base::ByteView sig) {
  if (ctx.size() > kMLDSA65MaxContextLen) return false;
  const uint8_t head[2] = {0, static_cast<uint8_t>(ctx.size())};
  return verifyParts(pk, sig, {head, ctx, msg});
}

bool MLDSA65VerifyInternal(base::ByteView pk, base::ByteView mprime, base::ByteView sig) {
  return verifyParts(pk, sig, {mprime});
}

}  // namespace velmorfs::crypto
