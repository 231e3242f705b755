/*
 * Keeps parsed blocks in a bounded, least-recently-used cache shared by five kinds of structure
 * block. A list holds the entries in order of use and a map finds them by address; one mutex
 * guards both. The typed methods go through get(), which returns a kept form if it came from the
 * same plaintext object, and otherwise parses and calls keep(). The known* methods go through
 * known(), which has no plaintext to compare and so refuses provisional addresses.
 */
#include "volume/parsed_blocks.h"

#include <utility>

#include "volume/deferred_directories.h"

namespace velmorfs::volume {

namespace {

// Whether `held` points at the very object `p` owns (not merely equal
// bytes): a weak pointer keeps its control block, so no later object can
// share it.
bool sameSource(const std::weak_ptr<const base::Bytes>& held, const Plaintext& p) {
  // Compares ownership, not addresses: when neither orders before the other, both share one
  // control block. This works on an expired weak pointer without locking it.
  return !held.owner_before(p) && !p.owner_before(held);
}

}  // namespace

template <class T, class Parse>
base::Result<std::shared_ptr<const T>> parsedBlocks::get(base::ByteView addr,
                                                         const Plaintext& plaintext,
                                                         Parse&& parse) {
  const std::string_view k = base::AsText(addr);
  {
    std::scoped_lock lock(mu_);
    if (auto it = byAddr_.find(k); it != byAddr_.end()) {
      const kept& e = *it->second;
      // Null when the entry holds another kind of block; the call then parses and replaces that
      // entry.
      const auto* form = std::get_if<std::shared_ptr<const T>>(&e.form);
      if (form != nullptr && sameSource(e.source, plaintext)) {
        // Moves the node to the front without copying it, and list iterators survive a splice, so
        // the one stored in byAddr_ stays valid.
        order_.splice(order_.begin(), order_, it->second);
        return *form;
      }
    }
  }
  // Parsed outside the lock: two readers of one new block may both parse
  // it, and the later one's form replaces the earlier's.
  VELMORFS_ASSIGN_OR_RETURN(T value, std::forward<Parse>(parse)(base::ByteView(*plaintext)));
  auto form = std::make_shared<const T>(std::move(value));
  // The caller gets its form even when keep() stores nothing, as with a capacity of 0 or an empty
  // address.
  keep(k, plaintext, form);
  return form;
}

template <class T>
std::shared_ptr<const T> parsedBlocks::known(base::ByteView addr) {
  // Without a plaintext to check, a provisional address could yield the parse of bytes that have
  // since changed.
  if (deferredDirectories::isProvisional(addr)) return nullptr;
  std::scoped_lock lock(mu_);
  auto it = byAddr_.find(base::AsText(addr));
  if (it == byAddr_.end()) return nullptr;
  const auto* form = std::get_if<std::shared_ptr<const T>>(&it->second->form);
  if (form == nullptr) return nullptr;
  order_.splice(order_.begin(), order_, it->second);
  return *form;
}

std::shared_ptr<const inode::Page> parsedBlocks::knownPage(base::ByteView addr) {
  return known<inode::Page>(addr);
}

std::shared_ptr<const inode::Inode> parsedBlocks::knownInode(base::ByteView addr) {
  return known<inode::Inode>(addr);
}

std::shared_ptr<const namespace_::EntryBlock> parsedBlocks::knownEntries(base::ByteView addr) {
  return known<namespace_::EntryBlock>(addr);
}

std::shared_ptr<const namespace_::IndexPage> parsedBlocks::knownIndex(base::ByteView addr) {
  return known<namespace_::IndexPage>(addr);
}

void parsedBlocks::keep(std::string_view addr, const Plaintext& plaintext, parsed form) {
  if (capacity_ == 0 || addr.empty()) return;
  std::scoped_lock lock(mu_);
  if (auto it = byAddr_.find(addr); it != byAddr_.end()) {
    // Source and form are replaced together under the lock; a new source beside an old form would
    // make get() return a parse of other bytes.
    it->second->source = plaintext;
    it->second->form = std::move(form);
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  // Makes room before inserting: with a capacity of 2 and two entries, the last is dropped and the
  // new one brings the size back to 2. The map entry goes first because its key is read from the
  // node about to be destroyed.
  while (order_.size() >= capacity_) {
    byAddr_.erase(order_.back().addr);
    order_.pop_back();
  }
  order_.push_front(kept{std::string(addr), plaintext, std::move(form)});
  byAddr_.emplace(order_.front().addr, order_.begin());
}

base::Result<std::shared_ptr<const inode::Page>> parsedBlocks::page(const crypto::Suite& suite,
                                                                    base::ByteView addr,
                                                                    const Plaintext& plaintext) {
  // The parser needs the suite as well as the bytes. Capturing by reference is enough, since get()
  // runs the lambda before it returns.
  return get<inode::Page>(addr, plaintext,
                          [&](base::ByteView p) { return inode::UnmarshalPage(suite, p); });
}

base::Result<std::shared_ptr<const inode::Inode>> parsedBlocks::inode(base::ByteView addr,
                                                                      const Plaintext& plaintext) {
  return get<inode::Inode>(addr, plaintext, inode::Unmarshal);
}

base::Result<std::shared_ptr<const namespace_::EntryBlock>> parsedBlocks::entries(
    base::ByteView addr, const Plaintext& plaintext) {
  return get<namespace_::EntryBlock>(addr, plaintext, namespace_::UnmarshalEntryBlock);
}

base::Result<std::shared_ptr<const namespace_::IndexPage>> parsedBlocks::index(
    base::ByteView addr, const Plaintext& plaintext) {
  return get<namespace_::IndexPage>(addr, plaintext, namespace_::UnmarshalIndexPage);
}

base::Result<std::shared_ptr<const extent::IndirectBlock>> parsedBlocks::indirect(
    const crypto::Suite& suite, base::ByteView addr, const Plaintext& plaintext) {
  return get<extent::IndirectBlock>(
      addr, plaintext, [&](base::ByteView p) { return extent::UnmarshalIndirect(suite, p); });
}

size_t parsedBlocks::size() const {
  std::scoped_lock lock(mu_);
  return order_.size();
}

}  // namespace velmorfs::volume
