// The NFS transport's record assembler: the stream fed whole and in cuts
// must give the same records and the same refusal; every record, framed
// again, must come back unchanged.

#include <optional>
#include <vector>

#include "fuzz.h"
#include "nfs/rpc.h"

namespace velmorfs::fuzz {
namespace {

base::Bytes fragment(base::ByteView data, bool last) {
  const uint32_t word = static_cast<uint32_t>(data.size()) | (last ? 0x80000000u : 0);
  base::Bytes b{static_cast<uint8_t>(word >> 24), static_cast<uint8_t>(word >> 16),
                static_cast<uint8_t>(word >> 8), static_cast<uint8_t>(word)};
  b.insert(b.end(), data.begin(), data.end());
  return b;
}

}  // namespace

std::vector<Seed> Seeds() {
  const base::Bytes un{1, 2, 3}, two{4, 5}, empty{};
  base::Bytes three = fragment(un, false);
  for (const auto& part : {fragment(two, true), fragment(empty, true)}) {
    three.insert(three.end(), part.begin(), part.end());
  }
  return {{"one-record", fragment(un, true)},
          {"split-then-empty", std::move(three)},
          {"empty-record", fragment(empty, true)}};
}

}  // namespace velmorfs::fuzz

namespace {

using namespace velmorfs;

struct Outcome {
  std::vector<base::Bytes> records;
  bool refused = false;
};

// Feeds `in` in pieces of `step` bytes (all at once when step is 0).
Outcome assembler(base::ByteView in, size_t step) {
  nfs::Assembler a;
  Outcome out;
  if (step == 0) step = in.size() + 1;
  for (size_t i = 0; i < in.size() && !out.refused; i += step) {
    out.refused = static_cast<bool>(a.Ajouter(in.subspan(i, std::min(step, in.size() - i))));
  }
  while (std::optional<base::Bytes> r = a.Suivant()) out.records.push_back(std::move(*r));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const base::ByteView in(data, size);
  const Outcome whole = assembler(in, 0);
  for (size_t step : {1, 3, 7}) {
    const Outcome cut = assembler(in, step);
    VELMORFS_FUZZ_CHECK(cut.refused == whole.refused);
    VELMORFS_FUZZ_CHECK(cut.records == whole.records);
  }
  if (whole.records.empty()) return 0;
  fuzz::Accept();
  for (const base::Bytes& r : whole.records) {
    const auto framed = nfs::EncodeRecord(r);
    VELMORFS_FUZZ_CHECK(framed.has_value());
    const Outcome again = assembler(*framed, 0);
    VELMORFS_FUZZ_CHECK(!again.refused && again.records.size() == 1 && again.records[0] == r);
  }
  return 0;
}
