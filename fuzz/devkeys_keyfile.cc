// The development key application's key file. Hexadecimal of either case
// and a generation with leading zeros are read, so the round trip compares
// values: what was read is written again and read the same.

#include <algorithm>

#include "devkeys/key_file.h"
#include "fuzz.h"
#include "testing/fixed_random.h"

namespace velmorfs::fuzz {
namespace {

bool same(const devkeys::KeyFile& a, const devkeys::KeyFile& b) {
  return a.Conteneur == b.Conteneur &&
         std::ranges::equal(a.ContainerKey.View(), b.ContainerKey.View()) &&
         a.Generation == b.Generation && std::ranges::equal(a.Salt.View(), b.Salt.View()) &&
         std::ranges::equal(a.Seed.View(), b.Seed.View());
}

}  // namespace

std::vector<Seed> Seeds() {
  testing::FixedRandom rnd(22);
  std::vector<Seed> seeds;
  for (const auto& [name, generation] :
       {std::pair{"first", uint64_t{1}}, std::pair{"largest-generation", ~uint64_t{0}}}) {
    const auto t = devkeys::Nouveau(rnd, {}, generation);
    VELMORFS_FUZZ_CHECK(t.has_value());
    const base::Secret text = devkeys::KeyFileText(*t);
    seeds.push_back({name, base::Bytes(text.View().begin(), text.View().end())});
  }
  return seeds;
}

}  // namespace velmorfs::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmorfs;
  const auto t = devkeys::ParseKeyFile(base::AsText(base::ByteView(data, size)), "fuzz");
  if (!t) return 0;
  fuzz::Accept();
  const base::Secret again = devkeys::KeyFileText(*t);
  const auto back = devkeys::ParseKeyFile(base::AsText(again.View()), "fuzz");
  VELMORFS_FUZZ_CHECK(back.has_value() && fuzz::same(*back, *t));
  return 0;
}
