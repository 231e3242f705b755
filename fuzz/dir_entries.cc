// A directory's entry block. A tombstone's name bytes are skipped and the
// bytes after the last slot are not examined, so the round trip compares
// values: what was read is written again and read the same.

#include "fuzz.h"
#include "namespace/entries.h"

namespace velmorfs::fuzz {

std::vector<Seed> Seeds() {
  namespace ns = namespace_;
  ns::EntryBlock b = ns::NewEntryBlock(6);
  VELMORFS_FUZZ_CHECK(b.Append(10, ns::kTypeFile, "lisez-moi.txt").has_value());
  VELMORFS_FUZZ_CHECK(b.Append(11, ns::kTypeDir, "Photos été").has_value());
  VELMORFS_FUZZ_CHECK(b.Append(12, ns::kTypeFile, "supprimé").has_value());
  VELMORFS_FUZZ_CHECK(!b.MarkDeleted(2));
  VELMORFS_FUZZ_CHECK(b.Append(13, ns::kTypeFile, std::string(255, 'n')).has_value());
  std::vector<Seed> seeds;
  const auto empty = ns::NewEntryBlock(1).Marshal();
  const auto some = b.Marshal();
  VELMORFS_FUZZ_CHECK(empty.has_value() && some.has_value());
  seeds.push_back({"empty", Trimmed(*empty)});
  seeds.push_back({"entries", Trimmed(*some)});
  return seeds;
}

}  // namespace velmorfs::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmorfs;
  const base::Bytes in = fuzz::Padded(data, size, 65536);
  const auto b = namespace_::UnmarshalEntryBlock(in);
  if (!b) return 0;
  fuzz::Accept();
  const auto again = b->Marshal();
  VELMORFS_FUZZ_CHECK(again.has_value());
  const auto back = namespace_::UnmarshalEntryBlock(*again);
  VELMORFS_FUZZ_CHECK(back.has_value() && back->TreeGeneration == b->TreeGeneration &&
                      back->Entries == b->Entries);
  return 0;
}
