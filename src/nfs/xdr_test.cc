/*
 * Checks the XDR reader and writer against bytes built by testWords, so that a mistake shared by
 * both sides of the codec cannot hide. The reader tests cover values, error kinds, exact error
 * texts and the position left after a failure. The writer test compares one whole buffer.
 */
#include "nfs/xdr.h"

#include <gtest/gtest.h>

#include "nfs/errors.h"
#include "nfs/xdr_words_test.h"

namespace velmorfs::nfs {
namespace {

TEST(Lecteur, BigEndianIntegers) {
  // The bytes are kept in a named variable because Lecteur holds only a view of them and must not
  // outlive them.
  const base::Bytes b = testWords().u32(0x01020304).u64(0x05060708090A0B0CULL).u32s({1, 0});
  Lecteur l(b);
  EXPECT_EQ(l.Uint32(), 0x01020304u);
  EXPECT_EQ(l.Uint64(), 0x05060708090A0B0CULL);
  EXPECT_TRUE(l.Bool());
  EXPECT_FALSE(l.Bool());
  EXPECT_FALSE(l.Err());
  EXPECT_EQ(l.Reste(), 0u);
}

// Each case reads one opaque (variable when `variable`) from the bytes.
TEST(Lecteur, Opaques) {
  struct Case {
    const char* name;
    base::Bytes bytes;
    bool variable;
    // Length passed to Opaque; unused when `variable` is true.
    size_t fixed;
    base::Bytes expected;
    const base::Error* error;  // null: success
    // Bytes still unread afterwards, which shows where a failed read stopped.
    size_t restAfter;
  };
  const base::Bytes abc{'a', 'b', 'c'};
  // An accepted length word stays consumed when the opaque after it fails: with non-zero padding,
  // 8 bytes minus the 4 of the length leave 4. A length word that is itself cut consumes nothing,
  // so its 2 bytes remain. The fixed length above 1 MiB has no bytes at all, yet expects
  // ErrLengthCap, which pins the ceiling test before the truncation test.
  const Case cases[] = {
      {"three bytes and one of padding", testWords().text("abc"), true, 0, abc, nullptr, 0},
      {"empty", testWords().u32(0), true, 0, {}, nullptr, 0},
      {"fixed four bytes", testWords().u32(0x61626364), false, 4, {'a', 'b', 'c', 'd'}, nullptr, 0},
      {"non-zero padding",
       testWords().u32(3).raw(abc).raw(base::Bytes{1}),
       true,
       0,
       {},
       &ErrPadding,
       4},
      {"length past the end",
       testWords().u32(8).raw(abc).zeros(1),
       true,
       0,
       {},
       &ErrTruncatedBuffer,
       4},
      {"length above 1 MiB", testWords().u32(kCap + 1), true, 0, {}, &ErrLengthCap, 0},
      {"fixed length above 1 MiB", {}, false, kCap + 1, {}, &ErrLengthCap, 0},
      {"padding missing", testWords().u32(3).raw(abc), true, 0, {}, &ErrTruncatedBuffer, 3},
      {"length word cut", base::Bytes{0, 0}, true, 0, {}, &ErrTruncatedBuffer, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lecteur l(c.bytes);
    const base::Bytes got = c.variable ? l.OpaqueVariable() : l.Opaque(c.fixed);
    if (c.error == nullptr) {
      EXPECT_FALSE(l.Err()) << l.Err().Text();
      EXPECT_EQ(got, c.expected);
    } else {
      // base::Is finds the base error under the added detail, so the table does not depend on the
      // wording.
      EXPECT_TRUE(base::Is(l.Err(), *c.error)) << l.Err().Text();
      EXPECT_TRUE(got.empty());
    }
    EXPECT_EQ(l.Reste(), c.restAfter);
  }
}

// Pins the full wording, including the counts. In the last case a length of 5 needs 8 bytes with
// its padding, and only 4 follow the length word.
TEST(Lecteur, ErrorTexts) {
  const base::Bytes b3{0, 0, 1}, b4{0, 0, 1, 2};
  const base::Bytes two = testWords().u32(2), large = testWords().u32(kCap + 1),
                    five = testWords().u32(5).u32(0);
  Lecteur shortOne(b3);
  (void)shortOne.Uint32();
  EXPECT_EQ(shortOne.Err().Text(), "xdr: tampon tronque: 3 octets pour un uint32");
  Lecteur short64(b4);
  (void)short64.Uint64();
  EXPECT_EQ(short64.Err().Text(), "xdr: tampon tronque: 4 octets pour un uint64");
  Lecteur boolean(two);
  EXPECT_FALSE(boolean.Bool());
  EXPECT_EQ(boolean.Err().Text(), "xdr: booleen de valeur 2");
  // A bad boolean must not pass for a short buffer: its 4 bytes were all there.
  EXPECT_FALSE(base::Is(boolean.Err(), ErrTruncatedBuffer));
  Lecteur announced(large);
  (void)announced.OpaqueVariable();
  EXPECT_EQ(announced.Err().Text(), "xdr: longueur au-dela du plafond: 1048577 octets annonces");
  Lecteur truncated(five);
  (void)truncated.OpaqueVariable();
  EXPECT_EQ(truncated.Err().Text(), "xdr: tampon tronque: 4 octets pour 8 demandes");
}

TEST(Lecteur, TheFirstErrorStaysAndNothingMoves) {
  // The 9 stands where a zero padding byte belongs. The valid words 7 and 8 after it would be
  // readable if the reader went on.
  const base::Bytes b = testWords().u32(3).raw(base::Bytes{'a', 'b', 'c', 9}).u32(7).u32(8);
  Lecteur l(b);
  EXPECT_TRUE(l.OpaqueVariable().empty());
  ASSERT_TRUE(base::Is(l.Err(), ErrPadding));
  const size_t rest = l.Reste();
  EXPECT_EQ(l.Uint32(), 0u);
  EXPECT_EQ(l.Uint64(), 0u);
  // An error recorded from outside obeys the same rule as the reader's own: the first one wins.
  l.poser(ErrTruncatedBuffer);
  EXPECT_TRUE(base::Is(l.Err(), ErrPadding));
  EXPECT_FALSE(base::Is(l.Err(), ErrTruncatedBuffer));
  EXPECT_EQ(l.Reste(), rest);
}

// The reader does not insist on reaching the end: of 12 bytes, 8 stay unread and Err() stays
// empty. A caller that wants no trailing bytes has to look at Reste().
TEST(Lecteur, RemainingBytesAreNoError) {
  const base::Bytes b = testWords().u32s({1, 2, 3});
  Lecteur l(b);
  EXPECT_EQ(l.Uint32(), 1u);
  EXPECT_FALSE(l.Err());
  EXPECT_EQ(l.Reste(), 8u);
}

TEST(Ecrivain, OpaquesFilledWithZeros) {
  Ecrivain e;
  e.Uint32(7);
  e.Uint64(0x0102030405060708ULL);
  e.Bool(true);
  e.Chaine("abcde");
  // A fixed opaque has no length word, so one byte becomes 4; the empty variable opaque on the
  // next line is its zero length word alone.
  e.Opaque(base::Bytes{9});
  e.OpaqueVariable({});
  const base::Bytes expected = testWords()
                                   .u32(7)
                                   .u64(0x0102030405060708ULL)
                                   .u32(1)
                                   .u32(5)
                                   .raw(base::Bytes{'a', 'b', 'c', 'd', 'e', 0, 0, 0})
                                   .raw(base::Bytes{9, 0, 0, 0})
                                   .u32(0);
  EXPECT_EQ(e.Octets(), expected);
  EXPECT_EQ(e.Longueur(), expected.size());
}

}  // namespace
}  // namespace velmorfs::nfs
