#pragma once

#include "crypto/suite.h"

namespace velmorfs::crypto::sysrand {

// The operating system's random source. Stateless: any number of threads
// may draw at once. A failure stops the program rather than return a partly
// filled buffer.
class Source final : public Random {
 public:
  void Key(std::span<uint8_t> buf) override { fill(buf); }
  void Nonce(std::span<uint8_t> buf) override { fill(buf); }
  void Padding(std::span<uint8_t> buf) override { fill(buf); }

 private:
  static void fill(std::span<uint8_t> buf);
};

}  // namespace velmorfs::crypto::sysrand
