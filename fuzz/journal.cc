// The intent journal block.

#include "commit/journal.h"

#include "crypto/suite.h"
#include "fuzz.h"

namespace velmorfs::fuzz {

std::vector<Seed> Seeds() {
  const crypto::Suite& suite = crypto::DefaultSuite();
  commit::Journal empty = commit::NewJournal(base::Bytes(48, 0x01));
  commit::Journal j = commit::NewJournal(base::Bytes(48, 0x02));
  j.TreeGeneration = 12;
  VELMORFS_FUZZ_CHECK(
      j.Record({{3, base::Bytes(48, 0x33)}, {17, base::Bytes(48, 0x44)}}).has_value());
  // Inode 17 was already recorded with an address just above, so this seed comes from a journal
  // where a later call names the same inode again.
  VELMORFS_FUZZ_CHECK(j.Record({{17, base::Bytes(48, 0)}}).has_value());  // a deletion
  std::vector<Seed> seeds;
  for (const auto& [name, journal] : {std::pair{"empty", &empty}, std::pair{"records", &j}}) {
    const auto b = journal->Marshal(suite);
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
  auto j = commit::UnmarshalJournal(suite, in);
  if (!j) return 0;
  fuzz::Accept();
  const auto again = j->Marshal(suite);
  VELMORFS_FUZZ_CHECK(again.has_value());
  const auto back = commit::UnmarshalJournal(suite, *again);
  // The second read is compared with the first one, not with the input bytes: a field the encoder
  // drops or changes shows up as a difference between the two values. A field added to the journal
  // needs its own comparison here, or its loss would go unnoticed.
  VELMORFS_FUZZ_CHECK(back.has_value() && back->BaseRoot == j->BaseRoot &&
                      back->Entries == j->Entries && back->TreeGeneration == j->TreeGeneration);
  // The size the journal reports for itself must also fit the 65,536-byte block it was read from.
  VELMORFS_FUZZ_CHECK(j->TailleSerialisee() <= 65536);
  return 0;
}
