// The key channel's sealed frame, opened under a fixed key as the first frame
// of a direction: the input is the bytes that follow the length field. The
// messages inside have a harness of their own.

#include <algorithm>

#include "fuzz.h"
#include "junction/sealed_channel.h"

namespace velmorfs::fuzz {
namespace {

using Direction = junction::SealedConn::Direction;

Direction direction() { return Direction(base::Secret(base::Bytes(32, 0x4B))); }

}  // namespace

std::vector<Seed> Seeds() {
  std::vector<Seed> seeds;
  for (const auto& [name, size] : {std::pair{"smallest", junction::kMinPlaintext},
                                   std::pair{"largest", junction::kMaxPlaintext}}) {
    base::Bytes plain(size, 0);
    plain[5] = 3;  // a keepalive
    const auto frame = direction().Seal(plain);
    VELMORFS_FUZZ_CHECK(frame.has_value());
    seeds.push_back({name, base::Bytes(frame->begin() + 4, frame->end())});
  }
  return seeds;
}

}  // namespace velmorfs::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmorfs;
  const base::ByteView in(data, size);
  if (junction::checkSealedLen(size)) return 0;
  auto d = fuzz::direction();
  const auto plain = d.Open(in, static_cast<uint32_t>(size));
  if (!plain) return 0;
  fuzz::Accept();
  VELMORFS_FUZZ_CHECK(d.counter == 1);
  const auto again = fuzz::direction().Seal(plain->View());
  VELMORFS_FUZZ_CHECK(again.has_value() &&
                      std::ranges::equal(base::ByteView(*again).subspan(4), in));
  return 0;
}
