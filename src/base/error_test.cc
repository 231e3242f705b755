/*
 * Checks how errors compare, wrap and travel. Is finds a cause by identity and As by the type it
 * carries, both looking through nested Errorf calls. half, quarter and check form a chain in which
 * the macros hand a failure up from one function to the next.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <string>

namespace velmorfs::base {
namespace {

const Error ErrA = NewError("pkg: a");
const Error ErrB = NewError("pkg: b");
// Same text as ErrA from a separate NewError call, so a comparison by text would show up as a
// wrong match.
const Error ErrSameText = NewError("pkg: a");

Result<int> half(int v) {
  if (v % 2 != 0) return Fail(Errorf("{}: {} impair", ErrA, v));
  return v / 2;
}

Result<int> quarter(int v) {
  VELMORFS_ASSIGN_OR_RETURN(int h, half(v));
  // Reuses the h declared above, so the second failure names the halved value: quarter(6) gets 3,
  // then fails with "3 impair".
  VELMORFS_ASSIGN_OR_RETURN(h, half(h));
  return h;
}

Error check(int v) {
  VELMORFS_TRY(quarter(v));
  return {};
}

TEST(Error, EmptyIsSuccess) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.Text(), "");
  EXPECT_FALSE(Is(ok, ErrA));
  EXPECT_EQ(fmt::format("{}", ok), "<nil>");
}

TEST(Error, IdentityNotText) {
  EXPECT_TRUE(Is(ErrA, ErrA));
  EXPECT_FALSE(Is(ErrA, ErrSameText));
  EXPECT_FALSE(Is(ErrA, ErrB));
}

TEST(Error, WrappedOnceAndTwice) {
  const Error once = Errorf("{}: {} octets, attendu {}", ErrA, 3, 4);
  EXPECT_EQ(once.Text(), "pkg: a: 3 octets, attendu 4");
  const Error twice = Errorf("montage: {}", once);
  EXPECT_EQ(twice.Text(), "montage: pkg: a: 3 octets, attendu 4");
  EXPECT_TRUE(Is(once, ErrA));
  EXPECT_TRUE(Is(twice, ErrA));
  EXPECT_TRUE(Is(twice, once));
  EXPECT_FALSE(Is(twice, ErrB));
}

TEST(Error, TwoCauses) {
  const Error both = Errorf("{} ({})", Errorf("x: {}", ErrA), ErrB);
  EXPECT_EQ(both.Text(), "x: pkg: a (pkg: b)");
  EXPECT_TRUE(Is(both, ErrA));
  EXPECT_TRUE(Is(both, ErrB));
  // Only direct causes count: the inner "x: " error and ErrB. ErrA is reached through the first.
  ASSERT_EQ(both.Causes().size(), 2u);
}

TEST(Error, MacrosPropagate) {
  EXPECT_EQ(quarter(12).value(), 3);
  const auto bad = quarter(6);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), ErrA));
  EXPECT_EQ(bad.error().Text(), "pkg: a: 3 impair");
  // 8 halves to 4, then 2, and gives an empty error; 7 already fails in the first half.
  EXPECT_FALSE(check(8));
  EXPECT_TRUE(Is(check(7), ErrA));
}

struct refusal {
  int id = 0;
  std::string motive;
};
struct otherKind {
  int id = 0;
};

TEST(Error, TypedErrorFoundThroughWrapping) {
  const Error typed = MakeTypedError("pkg: refus 7: plein", refusal{7, "plein"});
  EXPECT_EQ(typed.Text(), "pkg: refus 7: plein");
  // The typed error is the second cause of the inner error, so the search must pass ErrB and go
  // down two levels.
  const Error wrapped = Errorf("b: {}", Errorf("a ({}): {}", ErrB, typed));
  const refusal* r = As<refusal>(wrapped);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->id, 7);
  EXPECT_EQ(r->motive, "plein");
  EXPECT_EQ(As<otherKind>(wrapped), nullptr);
  // Neither the same text nor success is of the kind.
  EXPECT_EQ(As<refusal>(NewError("pkg: refus 7: plein")), nullptr);
  EXPECT_EQ(As<refusal>(Error()), nullptr);
  // The first in order wins when two are wrapped.
  const Error two = Errorf("{} {}", MakeTypedError("x", refusal{1, "un"}),
                           MakeTypedError("y", refusal{2, "deux"}));
  ASSERT_NE(As<refusal>(two), nullptr);
  EXPECT_EQ(As<refusal>(two)->id, 1);
}

}  // namespace
}  // namespace velmorfs::base
