#pragma once

// A random source that hands out given bytes, in order, whatever operation
// draws them: for known-answer tests whose nonces are printed in a
// standard. Drawing past the given bytes stops the test program.

#include <mutex>
#include <span>

#include "base/bytes.h"
#include "base/thread_annotations.h"
#include "crypto/suite.h"

namespace velmorfs::testing {

class GivenRandom final : public crypto::Random {
 public:
  explicit GivenRandom(base::Bytes given = {}) : given_(std::move(given)) {}

  // Appends bytes for later draws.
  void Give(base::ByteView more);
  // How many given bytes no draw has taken yet.
  size_t Left() const;

  void Key(std::span<uint8_t> buf) override { draw(buf); }
  void Nonce(std::span<uint8_t> buf) override { draw(buf); }
  void Padding(std::span<uint8_t> buf) override { draw(buf); }

 private:
  void draw(std::span<uint8_t> buf);

  mutable std::mutex mu_;  // guards given_ and taken_; leaf
  base::Bytes given_ VELMORFS_GUARDED_BY(mu_);
  size_t taken_ VELMORFS_GUARDED_BY(mu_) = 0;
};

}  // namespace velmorfs::testing
