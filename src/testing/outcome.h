#pragma once

// What a call gave, for assertions: its error (empty for success), that
// error's text, and a check that it failed with a given fixed error.
//
//   EXPECT_TRUE(FailsWith(st.Get(ctx, addr), ErrBlockNotFound));
//   EXPECT_EQ(ErrorText(ErrorOf(got)), "store: magasin plein (cause magasin)");
//
// Header-only, so that the tests of packages the test doubles build on can
// use it too.

#include <gtest/gtest.h>

#include <string>

#include "base/error.h"

namespace velmorfs::testing {

template <class T>
base::Error ErrorOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}
inline base::Error ErrorOf(const base::Error& e) { return e; }

// The error's text, or "success" for none.
inline std::string ErrorText(const base::Error& e) { return e ? e.Text() : "success"; }

// Passes when `got` failed with `want` anywhere in its causes; prints the
// text it got otherwise.
template <class R>
::testing::AssertionResult FailsWith(const R& got, const base::Error& want) {
  const base::Error err = ErrorOf(got);
  if (base::Is(err, want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "got " << (err ? "\"" + err.Text() + "\"" : std::string("success")) << ", want \""
         << want.Text() << "\"";
}

}  // namespace velmorfs::testing
