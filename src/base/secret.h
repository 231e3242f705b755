#pragma once

// Keys, salts, sessions and passwords: move-only, wiped when they go.

#include <cstdint>
#include <span>

#include "base/bytes.h"

namespace velmorfs::base {

// Overwrites memory in a way the compiler may not drop.
void Wipe(std::span<uint8_t> bytes);

class Secret {
 public:
  Secret() = default;
  explicit Secret(size_t size) : bytes_(size, 0) {}
  // Copies the given bytes; the caller wipes its own copy.
  explicit Secret(ByteView bytes) : bytes_(bytes.begin(), bytes.end()) {}
  ~Secret() { Wipe(); }

  Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      Wipe();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  // A fresh copy that its holder wipes on its own.
  Secret Copy() const { return Secret(View()); }

  void Wipe() {
    base::Wipe(bytes_);
    bytes_.clear();
  }

  ByteView View() const { return bytes_; }
  std::span<uint8_t> Mutable() { return bytes_; }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

 private:
  Bytes bytes_;
};

}  // namespace velmorfs::base
