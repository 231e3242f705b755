// The Adapter API session's input: a byte stream cut into request frames,
// fed in pieces of changing sizes as a socket gives them. Each frame must be
// exactly the bytes it was cut from.

#include <algorithm>

#include "api/frame.h"
#include "api/request_reader.h"
#include "fuzz.h"

namespace velmorfs::fuzz {

std::vector<Seed> Seeds() {
  std::vector<Seed> seeds;
  base::Bytes stream;
  for (const auto& [op, body] :
       {std::pair{api::OpStatfs, base::Bytes{}},
        std::pair{api::OpLookup, base::Bytes{0, 0, 0, 0, 0, 0, 0, 3, 0, 1, 'a'}},
        std::pair{api::OpWrite, base::Bytes(300, 0x77)}}) {
    const auto f = api::MarshalRequest(op, stream.size() + 1, body);
    VELMORFS_FUZZ_CHECK(f.has_value());
    stream.insert(stream.end(), f->begin(), f->end());
  }
  seeds.push_back({"three-frames", stream});
  stream.resize(stream.size() - 5);
  seeds.push_back({"cut-body", stream});
  return seeds;
}

}  // namespace velmorfs::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmorfs;
  // Piece sizes a socket may give, in turn.
  constexpr size_t kPieces[] = {1, 5, 16, 3, 4096, 2, 1 << 20};
  api::RequestReader reader;
  size_t pos = 0;      // bytes given so far
  size_t frameAt = 0;  // where the frame being read began
  for (size_t turn = 0; pos < size; ++turn) {
    const std::span<uint8_t> want = reader.Want();
    VELMORFS_FUZZ_CHECK(!want.empty());
    const size_t n = std::min({want.size(), size - pos, kPieces[turn % std::size(kPieces)]});
    std::copy_n(data + pos, n, want.begin());
    pos += n;
    // Every frame the piece completed: the first from Got, the rest from
    // Next, each exactly the bytes that follow the frame before it.
    for (auto got = reader.Got(n);; got = reader.Next()) {
      if (!got) return 0;  // an invalid header ends the session
      if (!*got) break;
      fuzz::Accept();
      const api::Frame& f = **got;
      const auto again = api::MarshalRequest(f.Op, f.RequestID, f.Body);
      VELMORFS_FUZZ_CHECK(again.has_value() && again->size() <= pos - frameAt &&
                          std::equal(again->begin(), again->end(), data + frameAt));
      frameAt += again->size();
    }
  }
  // Between two frames the end is clean; inside one it is an error.
  VELMORFS_FUZZ_CHECK(!reader.Ended() == (frameAt == pos));
  return 0;
}
