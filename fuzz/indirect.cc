// An indirect block of a file's block tree; the bytes after its pointers are
// not examined.

#include "extent/indirect.h"

#include "crypto/suite.h"
#include "fuzz.h"

namespace velmorfs::fuzz {

std::vector<Seed> Seeds() {
  const crypto::Suite& suite = crypto::DefaultSuite();
  extent::IndirectBlock full = extent::NewIndirect(4, suite);
  // Set returns an error, so `!` means success. The first pointer, one near it and the last are
  // filled; the last is not zero, so trimming cannot cut into the pointers of this block.
  VELMORFS_FUZZ_CHECK(!full.Set(suite, 0, base::Bytes(48, 1)));
  VELMORFS_FUZZ_CHECK(!full.Set(suite, 5, base::Bytes(48, 2)));
  VELMORFS_FUZZ_CHECK(!full.Set(suite, full.Count() - 1, base::Bytes(48, 3)));
  extent::IndirectBlock small(4, suite, 3);
  VELMORFS_FUZZ_CHECK(!small.Set(suite, 1, base::Bytes(48, 0xEE)));
  std::vector<Seed> seeds;
  for (const auto& [name, block] : {std::pair{"full", &full}, std::pair{"short", &small}}) {
    const auto b = block->Marshal(suite);
    VELMORFS_FUZZ_CHECK(b.has_value());
    seeds.push_back({name, Trimmed(*b)});
  }
  return seeds;
}

}  // namespace velmorfs::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmorfs;
  const crypto::Suite& suite = crypto::DefaultSuite();
  // Padding fixes the input at 65,536 bytes; SameContent below fails unless the block written back
  // is just as long.
  const base::Bytes in = fuzz::Padded(data, size, 65536);
  const auto block = extent::UnmarshalIndirect(suite, in);
  if (!block) return 0;
  fuzz::Accept();
  const auto again = block->Marshal(suite);
  // The pointers start at byte 24 and Count() covers unset ones too, so they are compared as well.
  // With 48-byte addresses, 3 pointers give 24 + 3 * 48 = 168 bytes.
  const size_t examined = 24 + static_cast<size_t>(block->Count() * suite.AddressLen);
  VELMORFS_FUZZ_CHECK(again.has_value() && fuzz::SameContent(in, *again, examined));
  return 0;
}
