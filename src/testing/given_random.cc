/*
 * Serves draws from a queue of bytes: Give extends it at the end, and each draw copies from the
 * position taken_ and moves it forward.
 */
#include "testing/given_random.h"

#include <algorithm>

#include "base/error.h"

namespace velmorfs::testing {

void GivenRandom::Give(base::ByteView more) {
  std::scoped_lock lock(mu_);
  given_.insert(given_.end(), more.begin(), more.end());
}

size_t GivenRandom::Left() const {
  std::scoped_lock lock(mu_);
  return given_.size() - taken_;
}

void GivenRandom::draw(std::span<uint8_t> buf) {
  std::scoped_lock lock(mu_);
  // taken_ never exceeds the size, so the subtraction cannot wrap; drawing exactly what is left is
  // allowed.
  if (buf.size() > given_.size() - taken_) {
    base::Fatal(fmt::format("GivenRandom: {} octets tires, {} donnes restants", buf.size(),
                            given_.size() - taken_));
  }
  std::copy_n(given_.begin() + static_cast<ptrdiff_t>(taken_), buf.size(), buf.begin());
  taken_ += buf.size();
}

}  // namespace velmorfs::testing
