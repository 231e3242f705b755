#include "api/request_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "api/errors.h"
#include "base/endian.h"
#include "base/unix_socket.h"

namespace velmorfs::api {
namespace {

using base::Bytes;

Bytes frameBytes(Opcode op, uint64_t id, const Bytes& body) {
  auto r = MarshalRequest(op, id, body);
  EXPECT_TRUE(r.has_value());
  return r ? *r : Bytes{};
}

// Feeds `stream` in pieces of at most `chunk` bytes, never more than the
// reader wants; returns the frames and the first error.
struct fed {
  std::vector<Frame> frames;
  base::Error err;
};
fed feed(RequestReader& r, const Bytes& stream, size_t chunk) {
  fed out;
  size_t pos = 0;
  while (pos < stream.size()) {
    auto want = r.Want();
    EXPECT_FALSE(want.empty());
    const size_t n = std::min({chunk, want.size(), stream.size() - pos});
    std::copy_n(stream.begin() + static_cast<ptrdiff_t>(pos), n, want.begin());
    pos += n;
    // Every frame the piece completed, the first from Got, the rest from Next.
    for (auto got = r.Got(n);; got = r.Next()) {
      if (!got) {
        out.err = got.error();
        return out;
      }
      if (!*got) break;
      out.frames.push_back(std::move(**got));
    }
  }
  return out;
}

TEST(RequestReader, CutsFramesWhateverThePieces) {
  const Bytes big(70'000, 0x5A);
  Bytes stream = frameBytes(OpLookup, 1, {'a', 'b', 'c'});
  for (const Bytes& f : {frameBytes(OpStatfs, 2, {}), frameBytes(OpWrite, 3, big),
                         frameBytes(0x0040, 0xFFFF'FFFF'FFFF'FFFF, {9})}) {
    stream.insert(stream.end(), f.begin(), f.end());
  }
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{16}, stream.size()}) {
    SCOPED_TRACE(chunk);
    RequestReader r;
    fed out = feed(r, stream, chunk);
    ASSERT_FALSE(out.err) << out.err.Text();
    ASSERT_EQ(out.frames.size(), 4u);
    EXPECT_EQ(out.frames[0].Op, OpLookup);
    EXPECT_EQ(out.frames[0].RequestID, 1u);
    EXPECT_EQ(out.frames[0].Body, (Bytes{'a', 'b', 'c'}));
    EXPECT_EQ(out.frames[1].Op, OpStatfs);
    EXPECT_TRUE(out.frames[1].Body.empty());
    EXPECT_EQ(out.frames[2].Body, big);
    EXPECT_EQ(out.frames[3].Op, 0x0040);
    EXPECT_EQ(out.frames[3].RequestID, 0xFFFF'FFFF'FFFF'FFFFu);
    EXPECT_FALSE(r.Ended());
  }
}

// A hostile peer announces the largest body and sends almost nothing: what
// the reader holds follows what arrived, not what was announced.
TEST(RequestReader, MemoryFollowsTheBytesReceivedNotTheAnnouncement) {
  const Bytes body(kMaxBodyLen, 0xA5);
  const Bytes f = frameBytes(OpWrite, 7, body);
  RequestReader r;
  fed out = feed(r, Bytes(f.begin(), f.begin() + kHeaderSize + 16), 16);
  ASSERT_FALSE(out.err) << out.err.Text();
  EXPECT_TRUE(out.frames.empty());
  EXPECT_LE(r.Held(), kStagingSize + kFirstBodyPiece);

  // Half the body in: at most twice that held.
  const size_t half = kHeaderSize + kMaxBodyLen / 2;
  out = feed(r, Bytes(f.begin() + kHeaderSize + 16, f.begin() + half), 65536);
  ASSERT_FALSE(out.err) << out.err.Text();
  EXPECT_TRUE(out.frames.empty());
  EXPECT_LE(r.Held(), kStagingSize + 2 * (kMaxBodyLen / 2));

  out = feed(r, Bytes(f.begin() + half, f.end()), 65536);
  ASSERT_FALSE(out.err) << out.err.Text();
  ASSERT_EQ(out.frames.size(), 1u);
  EXPECT_EQ(out.frames[0].Body, body);
  EXPECT_LE(r.Held(), kStagingSize);
  EXPECT_FALSE(r.Ended());
}

// Frames that come together are taken from one read; a body longer than
// what came with its header is asked for exactly, never the next frame's
// bytes, so that the session's window keeps later frames in the socket.
TEST(RequestReader, ReadsAheadNoFurtherThanTheStagingArea) {
  RequestReader r;
  EXPECT_EQ(r.Want().size(), kStagingSize);
  Bytes two = frameBytes(OpGetattr, 1, Bytes(8, 1));
  const Bytes second = frameBytes(OpStatfs, 2, {});
  two.insert(two.end(), second.begin(), second.end());
  std::ranges::copy(two, r.Want().begin());
  auto got = r.Got(two.size());
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->RequestID, 1u);
  got = r.Next();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->RequestID, 2u);
  got = r.Next();
  ASSERT_TRUE(got && !*got);

  // A long body: the staged piece, then exactly the rest of the frame.
  const Bytes longBody(3 * kStagingSize, 0x33);
  const Bytes f = frameBytes(OpWrite, 3, longBody);
  auto want = r.Want();
  ASSERT_EQ(want.size(), kStagingSize);
  std::copy_n(f.begin(), want.size(), want.begin());
  got = r.Got(want.size());
  ASSERT_TRUE(got && !*got);
  size_t pos = kStagingSize;
  while (pos < f.size()) {
    want = r.Want();
    ASSERT_LE(want.size(), f.size() - pos) << "asked past the frame";
    std::copy_n(f.begin() + static_cast<ptrdiff_t>(pos), want.size(), want.begin());
    pos += want.size();
    got = r.Got(want.size());
    ASSERT_TRUE(got.has_value());
  }
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->Body, longBody);
  EXPECT_EQ(r.Want().size(), kStagingSize);
}

// A long body starts in a kept buffer, cut to the body's length: the
// reader still asks for no byte past the frame, and nothing the buffer held
// before shows in the frame.
TEST(RequestReader, ALongBodyStartsInAKeptBuffer) {
  base::KeptBuffers kept(2, kStagingSize + 1);
  Bytes old(3 * kMaxBodyLen / 2, 0xEE);
  const uint8_t* where = old.data();
  kept.Give(std::move(old));
  RequestReader r(&kept);

  const Bytes body(100'000, 0x5A);
  Bytes stream = frameBytes(OpWrite, 1, body);
  const Bytes next = frameBytes(OpStatfs, 2, {});
  stream.insert(stream.end(), next.begin(), next.end());
  // In the largest pieces the reader asks for, so that a want past the
  // body would swallow the next frame.
  fed out = feed(r, stream, stream.size());
  ASSERT_FALSE(out.err) << out.err.Text();
  ASSERT_EQ(out.frames.size(), 2u);
  EXPECT_EQ(out.frames[0].Body, body);
  EXPECT_EQ(out.frames[0].Body.data(), where);
  EXPECT_EQ(out.frames[1].RequestID, 2u);
  EXPECT_EQ(kept.Kept(), 0u);
}

TEST(RequestReader, InvalidHeadersAreRefused) {
  struct Case {
    const char* name;
    size_t offset;  // where the header is changed
    uint32_t value;
    int width;
    base::Error cause;
    std::string text;
  };
  const Case cases[] = {
      {"opcode inconnu", 4, 0x0017, 2, ErrUnknownOpcode,
       "api: cadre invalide: api: opcode inconnu: 0x0017"},
      {"octet reserve", 7, 1, 1, ErrReservedZone,
       "api: cadre invalide: api: zone reservee non nulle"},
      {"longueur au-dela du plafond", 0, kMaxBodyLen + 1, 4, ErrFrameCap,
       "api: cadre invalide: api: cadre au-dela du plafond: 1048593 octets, plafond 1048592"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Bytes h = frameBytes(OpStatfs, 1, {});
    if (tc.width == 4) base::BigEndian::PutU32(h, tc.offset, tc.value);
    if (tc.width == 2) base::BigEndian::PutU16(h, tc.offset, static_cast<uint16_t>(tc.value));
    if (tc.width == 1) h[tc.offset] = static_cast<uint8_t>(tc.value);
    RequestReader r;
    fed out = feed(r, h, h.size());
    EXPECT_TRUE(out.frames.empty());
    EXPECT_TRUE(base::Is(out.err, ErrInvalidFrame));
    EXPECT_TRUE(base::Is(out.err, tc.cause));
    EXPECT_EQ(out.err.Text(), tc.text);
  }
}

TEST(RequestReader, EndOfStreamTellsWhereItCut) {
  Bytes header100 = frameBytes(OpWrite, 1, {});
  base::BigEndian::PutU32(header100, 0, 100);
  Bytes half = header100;
  half.resize(half.size() + 50);
  struct Case {
    const char* name;
    Bytes sent;
    base::Error want;
    base::Error cause;
  };
  const Case cases[] = {
      {"rien", {}, {}, {}},
      {"une trame entiere", frameBytes(OpStatfs, 1, {}), {}, {}},
      {"10 octets d en-tete", Bytes(10, 0), ErrReadHeader, base::ErrUnexpectedEOF},
      {"en-tete sans corps", header100, ErrReadingBody, base::ErrEOF},
      {"50 octets de corps sur 100", half, ErrReadingBody, base::ErrUnexpectedEOF},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    RequestReader r;
    fed out = feed(r, tc.sent, 1000);
    ASSERT_FALSE(out.err);
    base::Error end = r.Ended();
    if (!tc.want) {
      EXPECT_FALSE(end) << end.Text();
      continue;
    }
    EXPECT_TRUE(base::Is(end, tc.want)) << end.Text();
    EXPECT_TRUE(base::Is(end, tc.cause)) << end.Text();
    // A failed read is reported against the same part.
    EXPECT_TRUE(base::Is(r.Failed(base::ErrClosedSocket), tc.want));
  }
}

}  // namespace
}  // namespace velmorfs::api
