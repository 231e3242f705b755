#pragma once

// A key provider holding any set of generations, for the volume's tests.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "base/bytes.h"
#include "base/secret.h"
#include "base/thread_annotations.h"
#include "keyring/errors.h"
#include "keyring/provider.h"

namespace velmorfs::testing {

class TestKeyring final : public keyring::Provider {
 public:
  // Generation g gets a tree key of 32 bytes all equal to g + 1.
  void Add(uint64_t g) {
    std::scoped_lock lock(mu_);
    keys_[g] = base::Bytes(32, static_cast<uint8_t>(g + 1));
  }
  void Remove(uint64_t g) {
    std::scoped_lock lock(mu_);
    keys_.erase(g);
  }
  void SetCurrent(uint64_t g) {
    std::scoped_lock lock(mu_);
    current_ = g;
  }
  // From now on the mailbox cannot be read (the keyring was wiped).
  void DropMailbox() { noMailbox_ = true; }

  base::Result<base::Secret> TreeKey(uint64_t g) override {
    std::scoped_lock lock(mu_);
    auto it = keys_.find(g);
    if (it == keys_.end()) return base::Fail(keyring::ErrUnknownGeneration);
    return base::Secret(base::ByteView(it->second));
  }
  base::Result<base::Bytes> Mailbox() override {
    if (noMailbox_) return base::Fail(keyring::ErrKeyFileErased);
    return base::Bytes(32, 0xB0);
  }
  uint64_t CurrentGeneration() const override {
    std::scoped_lock lock(mu_);
    return current_;
  }
  std::vector<uint64_t> KnownGenerations() const override {
    std::scoped_lock lock(mu_);
    std::vector<uint64_t> out;
    for (auto it = keys_.rbegin(); it != keys_.rend(); ++it) out.push_back(it->first);
    return out;
  }
  base::Error Close() override { return {}; }

 private:
  mutable std::mutex mu_;  // guards keys_ and current_
  std::map<uint64_t, base::Bytes> keys_ VELMORFS_GUARDED_BY(mu_);
  uint64_t current_ VELMORFS_GUARDED_BY(mu_) = 0;
  std::atomic<bool> noMailbox_ = false;
};

}  // namespace velmorfs::testing
