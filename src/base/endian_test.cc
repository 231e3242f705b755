/*
 * Checks the byte layout of both orders and what readers and writers do when the buffer runs out.
 */
#include "base/endian.h"

#include <gtest/gtest.h>

namespace velmorfs::base {
namespace {

const Error ErrShort = NewError("test: tampon trop court");

TEST(Endian, BigAndLittleLayouts) {
  Bytes out;
  BigEndianAppender be(out);
  be.U16(0x0102);
  be.U32(0x03040506);
  be.U64(0x0708090a0b0c0d0eULL);
  EXPECT_EQ(Hex(out), "0102030405060708090a0b0c0d0e");
  Bytes le;
  LittleEndianAppender(le).U32(0x01020304);
  EXPECT_EQ(Hex(le), "04030201");

  BigEndianReader r(out);
  EXPECT_EQ(r.U16().value(), 0x0102);
  EXPECT_EQ(r.U32().value(), 0x03040506u);
  EXPECT_EQ(r.U64().value(), 0x0708090a0b0c0d0eULL);
  EXPECT_EQ(r.Remaining(), 0u);
  EXPECT_EQ(LittleEndianReader(le).U32().value(), 0x01020304u);
}

TEST(Endian, ShortReadFailsWithoutMoving) {
  const Bytes buf{1, 2, 3};
  BigEndianReader r(buf, ErrShort);
  ASSERT_TRUE(r.U8());
  // Two bytes remain and four are needed, so the read fails with the offset still at 1; the U16
  // below can then read 02 03.
  const auto v = r.U32();
  ASSERT_FALSE(v);
  EXPECT_TRUE(Is(v.error(), ErrShort));
  EXPECT_EQ(r.Offset(), 1u);
  EXPECT_TRUE(Is(r.Take(3).error(), ErrShort));
  EXPECT_TRUE(Is(r.Skip(3), ErrShort));
  EXPECT_EQ(r.U16().value(), 0x0203);
  // With no error passed in, the default ErrShortBuffer comes back.
  EXPECT_TRUE(Is(BigEndianReader(ByteView{}).U8().error(), ErrShortBuffer));
}

TEST(Endian, WriterStopsAtTheEnd) {
  std::array<uint8_t, 6> buf{};
  BigEndianWriter w(buf, ErrShort);
  EXPECT_FALSE(w.U32(0xdeadbeef));
  // Four of the six bytes are used, so this fails without writing and leaves room for the U16 that
  // fills the buffer.
  EXPECT_TRUE(Is(w.U32(1), ErrShort));
  EXPECT_FALSE(w.U16(0x0102));
  EXPECT_TRUE(Is(w.U8(1), ErrShort));
  EXPECT_EQ(Hex(buf), "deadbeef0102");
}

}  // namespace
}  // namespace velmorfs::base
