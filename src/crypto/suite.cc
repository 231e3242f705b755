/*
 * Holds one constant suite record and hands it out either directly or through a lookup by
 * identifier. Both routes lead to the same object, so two suites obtained here may be compared by
 * address.
 */
#include "crypto/suite.h"

#include <unordered_map>

#include "crypto/errors.h"

namespace velmorfs::crypto {
namespace {

constexpr Suite kSuite{
    .ID = kSuite41,
    .KeyLen = 32,
    .NonceLen = 24,
    .TagLen = 16,
    .AddressLen = 48,
    .KDFOutLen = 32,
    .SignatureLen = 3309,
    .SignaturePubLen = 1952,
    .SignaturePrivLen = 4032,
    .KEMCiphertextLen = 1088,
    .KEMPubLen = 1184,
    .KEMPrivLen = 2400,
    .SaltLen = 32,
    .Argon2MemoryKiB = 65536,
    .Argon2TimeCost = 3,
    .Argon2Parallelism = 1,
    .Argon2OutLen = 32,
};

// Filled once, on first use, and only read afterwards.
const std::unordered_map<SuiteID, const Suite*>& registry() {
  static const std::unordered_map<SuiteID, const Suite*> r{{kSuite.ID, &kSuite}};
  return r;
}

}  // namespace

const Suite& DefaultSuite() { return kSuite; }

base::Result<const Suite*> LookupSuite(SuiteID id) {
  const auto& r = registry();
  if (auto it = r.find(id); it != r.end()) return it->second;
  // The identifier is appended as two upper-case hex digits: 0xab reads 0xAB, and 0x0A keeps its
  // leading zero.
  return base::Fail(base::Errorf("{}: 0x{:02X}", ErrUnknownSuite, id));
}

}  // namespace velmorfs::crypto
