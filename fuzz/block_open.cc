// The AEAD check of a sealed block, under a fixed key: the structure parsers
// behind it have harnesses of their own.

#include "block/block.h"
#include "crypto/suite.h"
#include "fuzz.h"
#include "testing/fixed_random.h"

namespace velmorfs::fuzz {
namespace {
const base::Bytes kKey(32, 0x5A);
}  // namespace

std::vector<Seed> Seeds() {
  testing::FixedRandom rnd(22);
  const auto sealed = block::Seal(crypto::DefaultSuite(), rnd, kKey, base::AsBytes("contenu"));
  VELMORFS_FUZZ_CHECK(sealed.has_value());
  return {{"contenu", *sealed}};
}

}  // namespace velmorfs::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmorfs;
  const base::Bytes sealed = fuzz::Padded(data, size, block::kSealedSize);
  const auto plain = block::Open(sealed, fuzz::kKey);
  if (!plain) return 0;
  fuzz::Accept();
  VELMORFS_FUZZ_CHECK(plain->size() == block::kPlaintextSize);
  const auto addr = block::Address(sealed);
  VELMORFS_FUZZ_CHECK(addr.has_value() && !block::Verify(sealed, *addr));
  return 0;
}
