/*
 * Checks frame headers, request frames and answers against literal bytes, at the limits of each
 * length and in the order the checks run. Headers that MarshalHeaderLen would not write come from
 * rawHeader and go to the decoders directly. Answers are tested both from a whole body and from
 * its first bytes with the full length given apart.
 */
#include "api/frame.h"

#include <gtest/gtest.h>

#include <set>

#include "api/errors.h"
#include "base/endian.h"

namespace velmorfs::api {
namespace {

using base::Bytes;

// A header as raw bytes, whatever its fields hold.
Bytes rawHeader(uint32_t bodyLen, uint16_t op, uint16_t reserved, uint64_t id) {
  // Nothing is checked here, so a body length over the ceiling or non-zero reserved bytes can
  // reach the decoder.
  Bytes out;
  base::BigEndianAppender w(out);
  w.U32(bodyLen);
  w.U16(op);
  w.U16(reserved);
  w.U64(id);
  return out;
}

TEST(FrameTest, HeaderLayoutAndRoundTrip) {
  // Three bytes more than a header, filled with 0xEE, so a write past the 16th byte would show.
  Bytes buf(kHeaderSize + 3, 0xEE);
  ASSERT_FALSE(MarshalHeaderLen(buf, OpWrite, 0x1122334455667788, 300));
  // The body length 300 is 0x12c. No body of that size exists: the header functions look only at
  // the number they are given.
  EXPECT_EQ(base::Hex(std::span(buf).first(kHeaderSize)),
            "0000012c"
            "0022"
            "0000"
            "1122334455667788");
  EXPECT_EQ(buf[kHeaderSize], 0xEE);  // only the header is written

  auto h = UnmarshalHeader(buf);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->first.Op, OpWrite);
  EXPECT_EQ(h->first.RequestID, 0x1122334455667788u);
  EXPECT_TRUE(h->first.Body.empty());
  EXPECT_EQ(h->second, 300u);
  EXPECT_EQ(PeekBodyLen(buf).value(), 300u);
}

TEST(FrameTest, BodyLengthCeilingIsInclusive) {
  Bytes buf(kHeaderSize);
  ASSERT_FALSE(MarshalHeaderLen(buf, OpRead, 1, 1'048'592));
  auto h = UnmarshalHeader(buf);
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->second, 1'048'592u);

  // Filled with a non-zero pattern so that a header written in part before the refusal would be
  // seen.
  Bytes untouched(kHeaderSize, 0xEE);
  const base::Error err = MarshalHeaderLen(untouched, OpRead, 1, 1'048'593);
  EXPECT_TRUE(base::Is(err, ErrFrameCap));
  EXPECT_EQ(err.Text(), "api: cadre au-dela du plafond: 1048593 octets, plafond 1048592");
  EXPECT_EQ(untouched, Bytes(kHeaderSize, 0xEE));

  const Bytes over = rawHeader(1'048'593, OpRead, 0, 1);
  EXPECT_TRUE(base::Is(PeekBodyLen(over).error(), ErrFrameCap));
  EXPECT_TRUE(base::Is(UnmarshalHeader(over).error(), ErrFrameCap));
  // The largest value the field can hold is refused by the same ceiling check.
  EXPECT_TRUE(base::Is(UnmarshalHeader(rawHeader(0xFFFFFFFF, OpRead, 0, 1)).error(), ErrFrameCap));
}

TEST(FrameTest, ShortHeaderBuffers) {
  Bytes buf(kHeaderSize - 1);
  const base::Error err = MarshalHeaderLen(buf, OpRead, 1, 0);
  EXPECT_TRUE(base::Is(err, ErrShortBuffer));
  EXPECT_EQ(err.Text(), "api: tampon trop court: 15 octets, requis 16");
  EXPECT_TRUE(base::Is(PeekBodyLen(buf).error(), ErrShortBuffer));
  EXPECT_TRUE(base::Is(UnmarshalHeader(buf).error(), ErrShortBuffer));
}

TEST(FrameTest, ReservedHeaderBytesRefusedBare) {
  // The two values set one reserved byte each, so a decoder looking at only one of them would
  // fail.
  for (uint16_t reserved : {0x0100, 0x0001}) {
    SCOPED_TRACE(reserved);
    auto h = UnmarshalHeader(rawHeader(0, OpRead, reserved, 1));
    ASSERT_FALSE(h);
    EXPECT_TRUE(base::Is(h.error(), ErrReservedZone));
    EXPECT_EQ(h.error().Text(), "api: zone reservee non nulle");
  }
}

TEST(FrameTest, ChecksRunInOrder) {
  // Length before reserved bytes, reserved bytes before the opcode.
  EXPECT_TRUE(base::Is(UnmarshalHeader(rawHeader(1'048'593, 0x0004, 1, 0)).error(), ErrFrameCap));
  // Opcode 0x0004 is not valid either. With the length now acceptable, the reserved bytes are the
  // first fault met.
  EXPECT_TRUE(base::Is(UnmarshalHeader(rawHeader(0, 0x0004, 1, 0)).error(), ErrReservedZone));
}

TEST(FrameTest, ExactlyTheValidOpcodesPassTheHeader) {
  const std::set<Opcode> want(kValidOpcodes.begin(), kValidOpcodes.end());
  // A set drops duplicates, so 25 elements also prove that the list repeats no opcode.
  ASSERT_EQ(want.size(), 25u);
  // The counter is wider than an opcode: a 16-bit one would wrap from 0xFFFF to 0 and the loop
  // would not end.
  for (uint32_t v = 0; v <= 0xFFFF; ++v) {
    const auto op = static_cast<Opcode>(v);
    ASSERT_EQ(ValidOpcode(op), want.contains(op)) << v;
  }
  // These opcodes are not served as requests, yet the header decoder accepts them; refusing them
  // is left to a later step.
  for (Opcode op : {0x0001, 0x0002, 0x0040, 0x0041, 0xFFFF}) {
    SCOPED_TRACE(op);
    auto h = UnmarshalHeader(rawHeader(0, op, 0, 9));
    ASSERT_TRUE(h) << h.error().Text();
    EXPECT_EQ(h->first.Op, op);
  }
}

TEST(FrameTest, UnknownOpcodePrintedInFourHexDigits) {
  const struct {
    Opcode op;
    const char* text;
  } cases[] = {
      {0x0004, "api: opcode inconnu: 0x0004"},
      {0x0017, "api: opcode inconnu: 0x0017"},
      {0x0000, "api: opcode inconnu: 0x0000"},
      {0xABCD, "api: opcode inconnu: 0xABCD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto h = UnmarshalHeader(rawHeader(0, c.op, 0, 1));
    ASSERT_FALSE(h);
    EXPECT_TRUE(base::Is(h.error(), ErrUnknownOpcode));
    EXPECT_EQ(h.error().Text(), c.text);
  }
}

TEST(FrameTest, RequestFrameCarriesItsBody) {
  const Bytes body{1, 2, 3};
  auto f = MarshalRequest(OpClose, 77, body);
  ASSERT_TRUE(f) << f.error().Text();
  ASSERT_EQ(f->size(), kHeaderSize + 3);
  auto h = UnmarshalHeader(*f);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->first.Op, OpClose);
  EXPECT_EQ(h->first.RequestID, 77u);
  EXPECT_EQ(h->second, 3u);
  // The body must begin right after the header, with no padding between them.
  EXPECT_EQ(Bytes(f->begin() + kHeaderSize, f->end()), body);

  // One byte over the ceiling: the refusal comes from MarshalHeaderLen, and no frame is returned.
  EXPECT_TRUE(base::Is(MarshalRequest(OpWrite, 1, Bytes(1'048'593)).error(), ErrFrameCap));
}

TEST(FrameTest, AnswerHeadAndBody) {
  auto ok = MarshalAnswerHead(5, ErrorCode::Success, 96);
  ASSERT_TRUE(ok) << ok.error().Text();
  // The length counts the status as well: 96 + 4 is 100, or 0x64.
  EXPECT_EQ(base::Hex(*ok),
            "00000064"
            "ffff"
            "0000"
            "0000000000000005"
            "00000000");

  // A refusal is a 4-byte body whatever payload the operation produced.
  auto refused = MarshalAnswerHead(6, ErrorCode::InvalidArgument, 96);
  ASSERT_TRUE(refused);
  EXPECT_EQ(base::Hex(*refused),
            "00000004"
            "ffff"
            "0000"
            "0000000000000006"
            "00000005");

  // The status counts against the ceiling.
  EXPECT_TRUE(MarshalAnswerHead(1, ErrorCode::Success, 1'048'588));
  // 1,048,589 payload bytes are under the ceiling by themselves, but the 4 status bytes bring the
  // body to 1,048,593.
  EXPECT_TRUE(base::Is(MarshalAnswerHead(1, ErrorCode::Success, 1'048'589).error(), ErrFrameCap));

  auto a = UnmarshalAnswer(Bytes{0, 0, 0, 0, 7, 8});
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (Answer{ErrorCode::Success, Bytes{7, 8}}));
  a = UnmarshalAnswer(Bytes{0, 0, 0, 0x11});
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (Answer{ErrorCode::ObjectExists, {}}));
  // The same refusal as above with a single byte after its status, which is enough to reject the
  // whole answer.
  EXPECT_TRUE(base::Is(UnmarshalAnswer(Bytes{0, 0, 0, 0x11, 0}).error(), ErrExcessBytes));
  EXPECT_TRUE(base::Is(UnmarshalAnswer(Bytes{0, 0, 0}).error(), ErrShortBuffer));

  // The status from the first bytes of a body not all received yet.
  auto s = UnmarshalAnswerStatus(Bytes{0, 0, 0, 0, 7}, 1000);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, ErrorCode::Success);
  s = UnmarshalAnswerStatus(Bytes{0, 0, 0, 0x11}, 4);
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, ErrorCode::ObjectExists);
  // Only the status is at hand, but the announced length leaves 996 bytes after a refusal, so it
  // is rejected without waiting for them.
  EXPECT_TRUE(base::Is(UnmarshalAnswerStatus(Bytes{0, 0, 0, 0x11}, 1000).error(), ErrExcessBytes));
  // Five bytes are given for a body of three. The body length limits the read, and three bytes
  // cannot hold a status.
  EXPECT_TRUE(base::Is(UnmarshalAnswerStatus(Bytes{0, 0, 0, 0, 0}, 3).error(), ErrShortBuffer));
}

}  // namespace
}  // namespace velmorfs::api
