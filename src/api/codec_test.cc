/*
 * Pins down the byte layout, the error texts and the failure behaviour of the field codec, the
 * attribute record and the status texts. Bodies are built by hand or with nameField, so that the
 * cursor is tested apart from the builder. After a failed read the tests look at remaining, or
 * read the same bytes again, to show that the position did not move.
 */
#include "api/codec.h"

#include <gtest/gtest.h>

#include <string>

#include "api/attrs.h"
#include "api/errors.h"
#include "api/status.h"
#include "base/endian.h"

namespace velmorfs::api {
namespace {

using base::Bytes;

// A record whose every field differs from its neighbours, seconds negative.
Attrs sampleAttrs() {
  // Distinct values make two swapped fields visible in the round trip, and the extreme seconds
  // cover both ends of the signed range.
  Attrs a;
  a.NodeID = 0x0102030405060708;
  a.RealSize = 1;
  a.AllocSize = 65536;
  a.CreateSec = -86400;
  a.CreateNs = 999'999'999;
  a.ModifySec = 1'700'000'000;
  a.ModifyNs = 7;
  a.AccessSec = INT64_MIN;
  a.AccessNs = 8;
  a.MetaSec = INT64_MAX;
  a.MetaNs = 9;
  a.Mode = 0100644;
  a.Flags = 0x20;
  a.Type = 1;
  a.Links = 0xBEEF;
  return a;
}

// A name field: the u16 length as given, then `bytes` bytes of 'n'.
Bytes nameField(uint16_t len, size_t bytes) {
  // The two arguments are independent, so a test can announce more bytes than it supplies.
  Bytes out;
  base::BigEndianAppender(out).U16(len);
  out.insert(out.end(), bytes, 'n');
  return out;
}

TEST(ErrorCodeTest, TextsOfKnownAndUnknownCodes) {
  EXPECT_EQ(String(ErrorCode::Success), "succes");
  EXPECT_EQ(String(ErrorCode::NotADirectory), "n est pas un repertoire");
  EXPECT_EQ(String(ErrorCode::InternalError), "erreur interne");
  EXPECT_EQ(String(static_cast<ErrorCode>(35)), "volume en lecture seule");
  // 256 and 0x10000 share their low byte and low 16 bits with Success, so a lookup that narrowed
  // the value would answer "succes" for them.
  for (uint32_t v : {7u, 15u, 23u, 36u, 51u, 67u, 254u, 256u, 0x10000u}) {
    SCOPED_TRACE(v);
    EXPECT_EQ(String(static_cast<ErrorCode>(v)), "code inconnu");
  }
}

TEST(AttrsTest, LayoutAndRoundTrip) {
  const Attrs a = sampleAttrs();
  // The 0xEE filling shows that Marshal writes the reserved bytes too: they read back as zero
  // below.
  Bytes buf(kAttrsSize, 0xEE);
  ASSERT_FALSE(a.Marshal(buf));
  EXPECT_EQ(base::BigEndian::U64(buf, 0), a.NodeID);
  EXPECT_EQ(base::BigEndian::U64(buf, 16), 65536u);
  // 86400 is 0x15180, and its 64-bit two's complement ends in fffeae80.
  EXPECT_EQ(base::Hex(std::span(buf).subspan(24, 8)), "fffffffffffeae80");  // -86400
  EXPECT_EQ(base::BigEndian::U32(buf, 32), 999'999'999u);
  EXPECT_EQ(base::BigEndian::U32(buf, 68), 9u);
  EXPECT_EQ(base::BigEndian::U32(buf, 72), 0100644u);
  EXPECT_EQ(base::BigEndian::U16(buf, 80), 1u);
  EXPECT_EQ(base::BigEndian::U16(buf, 82), 0xBEEFu);
  EXPECT_EQ(base::BigEndian::U32(buf, 84), 0u);  // reserved, overwritten

  Attrs back;
  ASSERT_FALSE(back.UnmarshalInto(buf));
  EXPECT_EQ(back, a);
}

TEST(AttrsTest, ShortBuffersRefused) {
  Bytes buf(kAttrsSize - 1);
  const base::Error m = sampleAttrs().Marshal(buf);
  EXPECT_TRUE(base::Is(m, ErrShortBuffer));
  EXPECT_EQ(m.Text(), "api: tampon trop court: 87 octets, requis 88");
  EXPECT_EQ(buf, Bytes(kAttrsSize - 1, 0));  // nothing written

  Attrs a;
  EXPECT_TRUE(base::Is(a.UnmarshalInto(buf), ErrShortBuffer));
}

TEST(AttrsTest, ReservedByteRefusedAndNothingDecoded) {
  Bytes buf(kAttrsSize);
  ASSERT_FALSE(sampleAttrs().Marshal(buf));
  // Offset 86 lies in the four reserved bytes that start at 84.
  buf[86] = 1;
  Attrs dst;
  // A marker that differs from the encoded NodeID, so decoding even the first field before the
  // refusal would show.
  dst.NodeID = 42;
  const base::Error err = dst.UnmarshalInto(buf);
  EXPECT_TRUE(base::Is(err, ErrReservedZone));
  EXPECT_EQ(err.Text(), "api: zone reservee non nulle: offset 86");
  EXPECT_EQ(dst, Attrs{.NodeID = 42});
}

TEST(CursorTest, IntegersAreBigEndianAndShortReadDoesNotMove) {
  const Bytes body{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  cursor c(body);
  EXPECT_EQ(c.u8().value(), 0x01);
  EXPECT_EQ(c.u16().value(), 0x0203);
  // Three of the seven bytes are consumed, so four are left for a read of eight. The u32 below
  // then gets those same four bytes.
  const auto v = c.u64();
  ASSERT_FALSE(v);
  EXPECT_TRUE(base::Is(v.error(), ErrShortBuffer));
  EXPECT_EQ(v.error().Text(), "api: tampon trop court: 8 octets requis, 4 disponibles");
  EXPECT_EQ(c.remaining(), 4u);
  EXPECT_EQ(c.u32().value(), 0x04050607u);
  EXPECT_FALSE(c.exhausted());
}

TEST(CursorTest, NameAtTheCeilingPasses) {
  const Bytes body = nameField(765, 765);
  cursor c(body);
  auto n = c.name();
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, std::string(765, 'n'));
  EXPECT_FALSE(c.exhausted());
}

TEST(CursorTest, NameOverTheCeilingRefusedBeforeItsBytes) {
  // Only 10 bytes follow: the length alone decides.
  const Bytes body = nameField(766, 10);
  cursor c(body);
  auto n = c.name();
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), ErrNameTooLong));
  EXPECT_FALSE(base::Is(n.error(), ErrShortBuffer));
  EXPECT_EQ(n.error().Text(), "api: nom trop long: 766 octets, plafond 765");
  // All 12 bytes are still there, including the two of the length that was read.
  EXPECT_EQ(c.remaining(), body.size());
}

TEST(CursorTest, NameCutShortFailsWithoutMoving) {
  // Five bytes are announced and four follow: the length is read, the text fails, and the cursor
  // returns to the start of the field.
  const Bytes body = nameField(5, 4);
  cursor c(body);
  auto n = c.name();
  ASSERT_FALSE(n);
  EXPECT_TRUE(base::Is(n.error(), ErrShortBuffer));
  EXPECT_EQ(c.remaining(), body.size());
}

TEST(CursorTest, ReservedReportsOffsetWithinBody) {
  const Bytes body{0xAA, 0xAA, 0, 0, 0, 7};
  cursor c(body);
  ASSERT_TRUE(c.u16());
  // The run covers body offsets 2 to 5. The non-zero byte is the fourth of the run but is reported
  // as offset 5, counted from the start of the body.
  const base::Error err = c.reserved(4);
  EXPECT_TRUE(base::Is(err, ErrReservedZone));
  EXPECT_EQ(err.Text(), "api: zone reservee non nulle: offset 5");
  EXPECT_EQ(c.remaining(), 4u);
  // Four bytes are left, so the length check fails before any byte is compared with zero.
  EXPECT_TRUE(base::Is(c.reserved(5), ErrShortBuffer));
  EXPECT_FALSE(c.reserved(3));
}

TEST(CursorTest, AttrsReservedOffsetIsWithinRecord) {
  Bytes body{0, 0};
  body.resize(2 + kAttrsSize);
  // The record starts at body offset 2, and the error gives 85, counted from the record's start,
  // unlike cursor::reserved.
  body[2 + 85] = 3;
  cursor c(body);
  ASSERT_TRUE(c.u16());
  auto a = c.attrs();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), "api: zone reservee non nulle: offset 85");
  EXPECT_EQ(c.remaining(), kAttrsSize);
}

TEST(CursorTest, BytesNIsACopyAndExhaustedCountsLeftovers) {
  Bytes body{1, 2, 3};
  cursor c(body);
  auto b = c.bytesN(2);
  ASSERT_TRUE(b);
  // Changing the body after the read tells a copy from a view, which would now show 9.
  body[0] = 9;
  EXPECT_EQ(*b, (Bytes{1, 2}));
  const base::Error err = c.exhausted();
  EXPECT_TRUE(base::Is(err, ErrExcessBytes));
  EXPECT_EQ(err.Text(), "api: octets excedentaires: 1 octets excedentaires");
}

TEST(BuilderTest, FieldsAndNameCeiling) {
  builder b;
  b.u8(1);
  b.u16(0x0203);
  b.u32(0x04050607);
  b.i64(-2);
  b.reserved(2);
  ASSERT_FALSE(b.name("ab"));
  EXPECT_EQ(base::Hex(b.result()),
            "01"
            "0203"
            "04050607"
            "fffffffffffffffe"
            "0000"
            "0002"
            "6162");

  // The size is compared after the refusal to show that not even the two length bytes were
  // appended.
  const size_t before = b.result().size();
  const base::Error err = b.name(std::string(766, 'x'));
  EXPECT_TRUE(base::Is(err, ErrNameTooLong));
  EXPECT_EQ(err.Text(), "api: nom trop long: 766 octets, plafond 765");
  EXPECT_EQ(b.result().size(), before);

  ASSERT_FALSE(b.name(std::string(765, 'x')));
  EXPECT_EQ(b.result().size(), before + 2 + 765);
}

TEST(BuilderTest, AttrsMatchMarshal) {
  builder b;
  // The leading byte puts the record at offset 1, so the test fails if attrs writes at the start
  // of the body instead of its end.
  b.u8(0xFF);
  b.attrs(sampleAttrs());
  Bytes want(kAttrsSize);
  ASSERT_FALSE(sampleAttrs().Marshal(want));
  want.insert(want.begin(), 0xFF);
  EXPECT_EQ(b.result(), want);
}

}  // namespace
}  // namespace velmorfs::api
