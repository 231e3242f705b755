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

class tirageFige final : public crypto::Random {
 public:
  void tirer(crypto::Random& source, size_t clair, size_t nonce) {
    bourrage_.resize(block::kPlaintextSize - std::min(clair, block::kPlaintextSize));
    if (!bourrage_.empty()) source.Padding(bourrage_);
    nonce_.resize(nonce);
    source.Nonce(nonce_);
  }
  void Key(std::span<uint8_t>) override {
    base::Fatal("volume: cle demandee pendant le scellement d un bloc");
  }
  void Nonce(std::span<uint8_t> b) override { donner(nonce_, b); }
  void Padding(std::span<uint8_t> b) override { donner(bourrage_, b); }

 private:
  static void donner(const base::Bytes& tire, std::span<uint8_t> b) {
    if (b.size() != tire.size()) base::Fatal("volume: tirage de longueur imprevue");
    std::ranges::copy(tire, b.begin());
  }
  base::Bytes bourrage_;
  base::Bytes nonce_;
};

}  // namespace velmorfs::volume
