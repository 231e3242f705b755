/*
 * Builds errors as shared immutable nodes and searches their cause trees; an Error without a node
 * is success.
 */
#include "base/error.h"

#include <cstdio>
#include <cstdlib>

#include "base/log.h"

namespace velmorfs::base {

namespace {
// Text and Causes return references, so success needs lasting objects to refer to.
const std::string kEmpty;
const std::vector<Error> kNoCauses;
}  // namespace

const std::string& Error::Text() const { return impl_ ? impl_->text : kEmpty; }

const std::vector<Error>& Error::Causes() const { return impl_ ? impl_->causes : kNoCauses; }

Error NewError(std::string text) { return MakeError(std::move(text), {}); }

Error MakeError(std::string text, std::vector<Error> causes) {
  return Error(
      std::make_shared<const Error::Impl>(Error::Impl{std::move(text), std::move(causes), {}}));
}

bool Is(const Error& err, const Error& target) {
  // Success matches only success; past this line both impl_ pointers are non-null.
  if (!err || !target) return !err && !target;
  // Identity is the node, not the text: copies of an error match, two NewError calls with equal
  // text do not.
  if (err.impl_ == target.impl_) return true;
  for (const Error& cause : err.impl_->causes) {
    if (Is(cause, target)) return true;
  }
  return false;
}

void Fatal(std::string_view text) {
  Log("{}", text);
  // _Exit need not flush stdio buffers, so this comes first.
  std::fflush(stderr);
  // Other threads may hold locks: leave without running destructors.
  std::_Exit(1);
}

}  // namespace velmorfs::base
