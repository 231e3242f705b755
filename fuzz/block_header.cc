// The structure header every block's plaintext begins with.

#include <algorithm>
#include <array>

#include "block/block.h"
#include "fuzz.h"

namespace velmorfs::fuzz {
namespace {
constexpr std::array kMagics = {
    block::MagicSuperblock, block::MagicInodeTable, block::MagicInode,  block::MagicIndirect,
    block::MagicDirEntries, block::MagicDirIndex,   block::MagicJournal};
}  // namespace

std::vector<Seed> Seeds() {
  std::vector<Seed> seeds;
  uint64_t generation = 1;
  // The generation grows with each magic: 1, then 1007, then 1007007, up to about 10^18 for the
  // seventh, so the seeds hold both small numbers and ones that fill nearly all of the 64 bits.
  for (const block::Magic& m : kMagics) {
    base::Bytes b(block::kHeaderSize);
    VELMORFS_FUZZ_CHECK(!block::MarshalHeader(b, {.Magic = m, .Generation = generation}));
    seeds.push_back({std::string(m.begin(), m.end()), std::move(b)});
    generation = generation * 1000 + 7;
  }
  return seeds;
}

}  // namespace velmorfs::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmorfs;
  const base::ByteView in(data, size);
  // The decoder is told which magic to expect and the input carries no selector, so each one is
  // tried in turn; a refusal only moves on to the next.
  for (const block::Magic& m : fuzz::kMagics) {
    const auto h = block::UnmarshalHeader(in, m);
    if (!h) continue;
    fuzz::Accept();
    std::array<uint8_t, block::kHeaderSize> out{};
    VELMORFS_FUZZ_CHECK(!block::MarshalHeader(out, *h));
    // Only the header is compared, since the input may go on after it.
    VELMORFS_FUZZ_CHECK(std::equal(out.begin(), out.end(), in.begin()));
  }
  return 0;
}
