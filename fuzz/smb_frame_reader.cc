// An SMB connection's input: a byte stream cut into prefixed messages by the
// server's buffered reader, fed in pieces of changing sizes as a socket
// gives them, long messages read into the buffers of those before. Each
// message, framed again, must be exactly the bytes it was cut from, and
// reads as drained only when the piece that completed it was shorter than
// what the reader asked for.

#include <algorithm>

#include "fuzz.h"
#include "smb/frame.h"
#include "smb/frame_reader.h"

namespace velmorfs::fuzz {

std::vector<Seed> Seeds() {
  std::vector<Seed> seeds;
  base::Bytes stream;
  for (const size_t length : {size_t{70}, size_t{0}, size_t{9000}, size_t{3}}) {
    const auto prefix = smb::MessagePrefix(length);
    VELMORFS_FUZZ_CHECK(prefix.has_value());
    stream.insert(stream.end(), prefix->begin(), prefix->end());
    stream.resize(stream.size() + length, static_cast<uint8_t>(length));
  }
  seeds.push_back({"four-messages", stream});
  stream.resize(stream.size() - 5);
  seeds.push_back({"cut-message", stream});
  // Small messages that come several to a piece: only the first of each
  // piece reads as drained.
  stream.clear();
  for (size_t i = 0; i < 20; ++i) {
    const auto prefix = smb::MessagePrefix(10);
    VELMORFS_FUZZ_CHECK(prefix.has_value());
    stream.insert(stream.end(), prefix->begin(), prefix->end());
    stream.resize(stream.size() + 10, static_cast<uint8_t>(i));
  }
  seeds.push_back({"small-messages", stream});
  return seeds;
}

}  // namespace velmorfs::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmorfs;
  // Piece sizes a socket may give, in turn.
  constexpr size_t kSocketPieces[] = {1, 5, 16, 3, 8192, 2, 1 << 20};
  // Each message given back once checked, as the server does: a long one
  // read into a buffer that held another must still be exactly its bytes.
  base::KeptBuffers kept(4, smb::kStagingSize);
  smb::FrameReader reader(&kept);
  size_t pos = 0;           // bytes given so far
  size_t messageAt = 0;     // where the message being read began
  bool pieceShort = false;  // the last piece was less than asked for
  bool pieceFresh = false;  // no message came out since the last piece
  for (size_t turn = 0;; ++turn) {
    for (;;) {
      auto got = reader.Next();
      if (!got) return 0;  // a bad prefix ends the connection
      if (!*got) break;
      fuzz::Accept();
      const base::Bytes& m = **got;
      const auto prefix = smb::MessagePrefix(m.size());
      VELMORFS_FUZZ_CHECK(prefix.has_value() && messageAt + 4 + m.size() <= pos &&
                          std::equal(prefix->begin(), prefix->end(), data + messageAt) &&
                          std::equal(m.begin(), m.end(), data + messageAt + 4));
      messageAt += 4 + m.size();
      VELMORFS_FUZZ_CHECK(reader.Drained() == (pieceFresh && pieceShort));
      pieceFresh = false;
      kept.Give(std::move(**got));
    }
    if (pos == size) break;
    const std::span<uint8_t> want = reader.Want();
    VELMORFS_FUZZ_CHECK(!want.empty());
    const size_t n =
        std::min({want.size(), size - pos, kSocketPieces[turn % std::size(kSocketPieces)]});
    std::copy_n(data + pos, n, want.begin());
    pos += n;
    reader.Got(n);
    pieceShort = n < want.size();
    pieceFresh = true;
  }
  // Between two messages the end is clean; inside one it is not, unless
  // nothing of the message after its prefix came.
  VELMORFS_FUZZ_CHECK(base::Is(reader.Ended(), base::ErrEOF) ==
                      (messageAt == pos || reader.Pending() == 0));
  return 0;
}
