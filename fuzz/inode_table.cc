// A page of the inode table's B-tree; the bytes after its entries are not
// examined.

#include "crypto/suite.h"
#include "fuzz.h"
#include "inode/table.h"

namespace velmorfs::fuzz {

std::vector<Seed> Seeds() {
  const crypto::Suite& suite = crypto::DefaultSuite();
  inode::Page leaf = inode::NewPage(5, 0);
  for (uint64_t id : {3, 4, 10, 999}) {
    // The cast keeps the low byte of the id, so 999 (0x3E7) fills its address with 0xE7 and the
    // four addresses differ.
    VELMORFS_FUZZ_CHECK(!leaf.Insert(suite, id, base::Bytes(48, static_cast<uint8_t>(id))));
  }
  // Inserted last although 12 falls between 10 and 999, so the page is not filled in the order of
  // its ids.
  VELMORFS_FUZZ_CHECK(!leaf.Insert(suite, 12, base::Bytes(48, 0)));  // a deleted inode
  inode::Page inner = inode::NewPage(5, 1);
  VELMORFS_FUZZ_CHECK(!inner.Insert(suite, 3, base::Bytes(48, 0xC1)));
  VELMORFS_FUZZ_CHECK(!inner.Insert(suite, 5000, base::Bytes(48, 0xC2)));
  std::vector<Seed> seeds;
  for (const auto& [name, page] : {std::pair{"leaf", &leaf}, std::pair{"inner", &inner}}) {
    const auto b = page->Marshal(suite);
    VELMORFS_FUZZ_CHECK(b.has_value());
    seeds.push_back({name, Trimmed(*b)});
  }
  return seeds;
}

}  // namespace velmorfs::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmorfs;
  const crypto::Suite& suite = crypto::DefaultSuite();
  const base::Bytes in = fuzz::Padded(data, size, 65536);
  const auto page = inode::UnmarshalPage(suite, in);
  if (!page) return 0;
  fuzz::Accept();
  const auto again = page->Marshal(suite);
  // An entry is an 8-byte id and an address, at any level, so unlike the directory index no case
  // is needed here. With 48-byte addresses, the five entries of the "leaf" seed take 5 * 56 = 280
  // bytes after the header.
  const size_t examined =
      inode::kPageHeaderSize + page->Entries.size() * (8 + static_cast<size_t>(suite.AddressLen));
  VELMORFS_FUZZ_CHECK(again.has_value() && fuzz::SameContent(in, *again, examined));
  return 0;
}
