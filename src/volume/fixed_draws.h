#pragma once

// The random bytes one block's sealing takes, drawn beforehand in the
// writer's order, so that blocks sealed side by side draw from the volume's
// source exactly as blocks sealed one by one would.

#include <algorithm>
#include <cstddef>
#include <span>

#include "base/bytes.h"
#include "base/error.h"
#include "block/block.h"
#include "crypto/suite.h"

namespace velmorfs::volume {

class frozenDraw final : public crypto::Random {
 public:
  void draw(crypto::Random& source, size_t plain, size_t nonce) {
    padding_.resize(block::kPlaintextSize - std::min(plain, block::kPlaintextSize));
    if (!padding_.empty()) source.Padding(padding_);
    nonce_.resize(nonce);
    source.Nonce(nonce_);
  }
  void Key(std::span<uint8_t>) override {
    base::Fatal("volume: cle demandee pendant le scellement d un bloc");
  }
  void Nonce(std::span<uint8_t> b) override { give(nonce_, b); }
  void Padding(std::span<uint8_t> b) override { give(padding_, b); }

 private:
  static void give(const base::Bytes& drawn, std::span<uint8_t> b) {
    if (b.size() != drawn.size()) base::Fatal("volume: tirage de longueur imprevue");
    std::ranges::copy(drawn, b.begin());
  }
  base::Bytes padding_;
  base::Bytes nonce_;
};

}  // namespace velmorfs::volume
