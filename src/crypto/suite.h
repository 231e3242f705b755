#pragma once

// The one cipher suite: every size the on-store formats depend on.

#include <cstdint>
#include <span>

#include "base/error.h"

namespace velmorfs::crypto {

using SuiteID = uint8_t;

struct Suite {
  SuiteID ID;
  int64_t KeyLen;
  int64_t NonceLen;
  int64_t TagLen;
  int64_t AddressLen;
  int64_t KDFOutLen;
  int64_t SignatureLen;
  int64_t SignaturePubLen;
  int64_t SignaturePrivLen;
  int64_t KEMCiphertextLen;
  int64_t KEMPubLen;
  int64_t KEMPrivLen;
  int64_t SaltLen;
  uint32_t Argon2MemoryKiB;
  uint32_t Argon2TimeCost;
  uint8_t Argon2Parallelism;
  int64_t Argon2OutLen;

  // True when nonce and tag make the 40-byte overhead of a sealed block.
  bool EnvelopeFits() const { return NonceLen + TagLen == 40; }
};

inline constexpr SuiteID kSuite41 = 0x41;

// The process-wide suite record (0x41).
const Suite& DefaultSuite();

// The registered suite of that identifier, or ErrUnknownSuite.
base::Result<const Suite*> LookupSuite(SuiteID id);

// The random source every component draws from. A source that cannot fill a
// buffer stops the program, so none of these can fail.
class Random {
 public:
  virtual ~Random() = default;
  virtual void Key(std::span<uint8_t> buf) = 0;
  virtual void Nonce(std::span<uint8_t> buf) = 0;
  virtual void Padding(std::span<uint8_t> buf) = 0;
};

}  // namespace velmorfs::crypto
