#pragma once

// A reproducible random source for tests: the same seed gives the same
// bytes, and what each operation drew is counted.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "base/thread_annotations.h"
#include "crypto/suite.h"

namespace velmorfs::testing {

class FixedRandom final : public crypto::Random {
 public:
  // Key, Nonce and Padding each read their own stream derived from the
  // seed, so what one of them gives does not depend on how much the others
  // drew. A stream is continuous: drawing 3 then 5 bytes gives the same
  // bytes as drawing 8.
  explicit FixedRandom(uint64_t seed = 1);

  void Key(std::span<uint8_t> buf) override;
  void Nonce(std::span<uint8_t> buf) override;
  void Padding(std::span<uint8_t> buf) override;

  // What each operation drew so far: number of calls (empty buffers
  // included) and number of bytes.
  struct Draws {
    size_t calls = 0;
    size_t bytes = 0;
  };
  Draws KeyDraws() const;
  Draws NonceDraws() const;
  Draws PaddingDraws() const;

 private:
  struct Stream {
    uint64_t state = 0;
    uint64_t word = 0;
    unsigned left = 0;  // unread bytes of `word`
    Draws drawn;
  };
  void draw(Stream& s, std::span<uint8_t> buf);

  mutable std::mutex mu_;  // guards the three streams; leaf lock
  Stream key_ VELMORFS_GUARDED_BY(mu_);
  Stream nonce_ VELMORFS_GUARDED_BY(mu_);
  Stream padding_ VELMORFS_GUARDED_BY(mu_);
};

}  // namespace velmorfs::testing
