#pragma once

// SHAKE-128 and SHAKE-256 over our own Keccak-f[1600] sponge. ML-DSA reads
// its extendable outputs a little at a time (rejection sampling, the
// challenge's sign bits then its positions), and OpenSSL 3.0 cannot go on
// squeezing after a first read, so the sponge lives here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/bytes.h"

namespace velmorfs::crypto {

// Applies the 24 rounds of Keccak-f[1600] to the state, lanes little-endian.
void KeccakF1600(std::array<uint64_t, 25>& state);

// A SHAKE instance: absorb any number of pieces, then squeeze any number of
// pieces; the output is the same however it is cut. Absorbing after the
// first squeeze is a programming error and stops the program. The state is
// wiped when the object goes away, since it may hold key material.
class Shake {
 public:
  Shake(const Shake&) = delete;
  Shake& operator=(const Shake&) = delete;
  ~Shake();

  void Absorb(base::ByteView data);
  void Squeeze(std::span<uint8_t> out);

  // Rate in bytes: 168 for SHAKE-128, 136 for SHAKE-256.
  size_t Rate() const { return rate_; }

 protected:
  explicit Shake(size_t rate) : rate_(rate) {}

 private:
  void finish();

  std::array<uint64_t, 25> state_{};
  size_t rate_;
  size_t pos_ = 0;  // byte offset within the current block
  bool squeezing_ = false;
};

class Shake128 : public Shake {
 public:
  static constexpr size_t kRate = 168;
  Shake128() : Shake(kRate) {}
};

class Shake256 : public Shake {
 public:
  static constexpr size_t kRate = 136;
  Shake256() : Shake(kRate) {}
};

}  // namespace velmorfs::crypto
