// A page of a directory's name index; the bytes after its entries are not
// examined.

#include "fuzz.h"
#include "namespace/index.h"

namespace velmorfs::fuzz {

std::vector<Seed> Seeds() {
  namespace ns = namespace_;
  const base::Bytes dirKey(32, 0x33);
  ns::IndexPage leaf = ns::NewIndexPage(8);
  uint64_t slot = 0;
  // The check evaluates its condition once, so the slot++ inside it runs once for each name: "a"
  // gets slot 0 and "zèbre" slot 4.
  for (std::string_view name : {"a", "B", "b", "Été", "zèbre"}) {
    const auto key = ns::DeriveIndexKey(dirKey, name);
    VELMORFS_FUZZ_CHECK(key.has_value() && !leaf.Insert(*key, slot++));
  }
  ns::IndexPage inner = ns::NewIndexPage(8);
  inner.Level = 1;
  // The lowest possible key, then one with 0x80 in every byte: the inner page gets two entries in
  // ascending key order, each with a child address of its own.
  VELMORFS_FUZZ_CHECK(!inner.Insert(ns::IndexKey{}, 0, base::Bytes(48, 0x21)));
  ns::IndexKey high{};
  high.fill(0x80);
  VELMORFS_FUZZ_CHECK(!inner.Insert(high, 0, base::Bytes(48, 0x22)));
  std::vector<Seed> seeds;
  for (const auto& [name, page] : {std::pair{"leaf", &leaf}, std::pair{"inner", &inner}}) {
    const auto b = page->Marshal();
    VELMORFS_FUZZ_CHECK(b.has_value());
    seeds.push_back({name, Trimmed(*b)});
  }
  return seeds;
}

}  // namespace velmorfs::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmorfs;
  const base::Bytes in = fuzz::Padded(data, size, 65536);
  const auto page = namespace_::UnmarshalIndexPage(in);
  if (!page) return 0;
  fuzz::Accept();
  const auto again = page->Marshal();
  const size_t entrySize =
      page->Level == 0 ? namespace_::kLeafEntrySize : namespace_::kInnerEntrySize;
  // The entry size depends on the level, so the count must use the page just decoded: the "inner"
  // seed gives the header plus 2 * kInnerEntrySize. Too small a value here would demand zeros
  // where the encoder writes entries.
  const size_t examined = namespace_::kIndexPageHeaderSize + entrySize * page->Entries.size();
  VELMORFS_FUZZ_CHECK(again.has_value() && fuzz::SameContent(in, *again, examined));
  return 0;
}
