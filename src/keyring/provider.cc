/*
 * Keeps container keys by generation and hands out the tree keys and mailbox identifier derived
 * from them. NewProvider checks the lengths of key and salt, then builds a keyProvider with one
 * container key. A tree key is derived on first request, cached, and given out as a copy, so a
 * caller who wipes its copy leaves the cache intact. Readers share the mutex; deriving a tree key
 * and closing take it exclusively, and after Close both derivations are refused.
 */
#include "keyring/provider.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/thread_annotations.h"
#include "crypto/derive.h"
#include "keyring/errors.h"

namespace velmorfs::keyring {

namespace {

// Moves a derived value into a Secret and wipes the temporary.
base::Secret toSecret(crypto::Derived& d) {
  base::Secret s{base::ByteView(d)};
  // Wiping comes after the copy into s; the other way round the Secret would hold wiped bytes.
  base::Wipe(d);
  return s;
}

class keyProvider final : public Provider {
 public:
  // Checks no lengths itself; NewProvider does so before constructing.
  keyProvider(const crypto::Suite& suite, base::ByteView containerKey, base::ByteView salt,
              uint64_t generation)
      : suite_(suite), salt_(salt), current_(generation) {
    containers_.emplace(generation, base::Secret(containerKey));
  }

  base::Result<base::Secret> TreeKey(uint64_t generation) override {
    {
      // Keys already cached are served under the shared lock, so callers do not hold each other
      // up.
      std::shared_lock lock(mu_);
      if (closed_) return base::Fail(ErrKeyFileErased);
      if (auto it = trees_.find(generation); it != trees_.end()) return it->second.Copy();
    }
    // A std::shared_mutex cannot be upgraded, so the shared lock is released first. Close may run
    // in between, hence the second look at closed_.
    std::unique_lock lock(mu_);
    if (closed_) return base::Fail(ErrKeyFileErased);
    // Another task may have derived it between the two locks.
    if (auto it = trees_.find(generation); it != trees_.end()) return it->second.Copy();
    auto ck = containers_.find(generation);
    if (ck == containers_.end()) {
      return base::Fail(base::Errorf("{}: generation {}", ErrUnknownGeneration, generation));
    }
    auto derived = crypto::DeriveTreeKey(suite_, ck->second.View(), salt_.View(), generation);
    // A failure returns before the emplace, so nothing is cached and the next call derives again.
    if (!derived) return base::Fail(derived.error());
    auto [it, _] = trees_.emplace(generation, toSecret(*derived));
    return it->second.Copy();
  }

  base::Result<base::Bytes> Mailbox() override {
    // The identifier is derived anew on each call and stored nowhere, so a shared lock is enough.
    std::shared_lock lock(mu_);
    if (closed_) return base::Fail(ErrKeyFileErased);
    auto ck = containers_.find(current_);
    if (ck == containers_.end()) {
      return base::Fail(
          base::MakeError(fmt::format("keyring: generation {} absente", current_), {}));
    }
    auto derived = crypto::DeriveMailbox(suite_, ck->second.View(), salt_.View());
    if (!derived) return base::Fail(derived.error());
    return base::Bytes(derived->begin(), derived->end());
  }

  uint64_t CurrentGeneration() const override {
    std::shared_lock lock(mu_);
    return current_;
  }

  std::vector<uint64_t> KnownGenerations() const override {
    std::shared_lock lock(mu_);
    std::vector<uint64_t> out;
    if (closed_) return out;
    // The map is in ascending order, so walking it backwards gives the newest first: 3, 5, 7 comes
    // out as 7, 5, 3.
    for (auto it = containers_.rbegin(); it != containers_.rend(); ++it) out.push_back(it->first);
    return out;
  }

  base::Error Close() override {
    std::unique_lock lock(mu_);
    // Keys are wiped before the maps are cleared, while they can still be reached. A second Close
    // finds both maps empty and does no harm.
    for (auto& [_, key] : containers_) key.Wipe();
    for (auto& [_, key] : trees_) key.Wipe();
    containers_.clear();
    trees_.clear();
    salt_.Wipe();
    closed_ = true;
    return {};
  }

 private:
  // Guards every field below; tree keys are derived under it held for
  // writing. A leaf lock: nothing else is called while it is held.
  mutable std::shared_mutex mu_;
  const crypto::Suite suite_;
  base::Secret salt_ VELMORFS_GUARDED_BY(mu_);
  // Container key by generation, and tree keys derived from them on first
  // use; ordered so that KnownGenerations lists them newest first.
  std::map<uint64_t, base::Secret> containers_ VELMORFS_GUARDED_BY(mu_);
  std::map<uint64_t, base::Secret> trees_ VELMORFS_GUARDED_BY(mu_);
  uint64_t current_ VELMORFS_GUARDED_BY(mu_);
  bool closed_ VELMORFS_GUARDED_BY(mu_) = false;
};

}  // namespace

base::Result<std::unique_ptr<Provider>> NewProvider(const crypto::Suite& suite,
                                                    base::ByteView containerKey,
                                                    base::ByteView salt, uint64_t generation) {
  // The key is checked before the salt, so ErrKeyLength is reported when both are wrong.
  if (std::cmp_not_equal(containerKey.size(), suite.KeyLen)) {
    return base::Fail(
        base::Errorf("{}: {} octets, attendu {}", ErrKeyLength, containerKey.size(), suite.KeyLen));
  }
  if (std::cmp_not_equal(salt.size(), suite.SaltLen)) {
    return base::Fail(
        base::Errorf("{}: {} octets, attendu {}", ErrSaltLength, salt.size(), suite.SaltLen));
  }
  return std::unique_ptr<Provider>(
      std::make_unique<keyProvider>(suite, containerKey, salt, generation));
}

}  // namespace velmorfs::keyring
