// A creation's change to its parent directory waits in memory
// (deferred_directories.h) and is sealed once, when something needs the
// directory's blocks: a publication, a durability point, a journal write,
// or a change other than a creation that reads the directory.

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "block/block.h"
#include "crypto/derive.h"
#include "extent/indirect.h"
#include "namespace/names.h"
#include "volume/fixed_draws.h"
#include "volume/internal.h"

namespace velmorfs::volume {

namespace {

// The writer of one key generation among those a sealing meets, made on
// first use.
base::Result<formatter*> writerOf(const Config& cfg, fileEcriture* file,
                                  std::map<uint64_t, formatter>& writers, uint64_t generation) {
  auto w = writers.find(generation);
  if (w == writers.end()) {
    VELMORFS_ASSIGN_OR_RETURN(base::Secret kTree, cfg.Keys->TreeKey(generation));
    w = writers.try_emplace(generation, cfg, std::move(kTree), generation, file).first;
  }
  return &w->second;
}

}  // namespace

base::Result<std::optional<engine::deferredInsert>> engine::prepareDeferredInsert(
    const base::Context& ctx, formatter& f, const inode::Inode& dir, std::string_view nom) {
  const uint64_t n = dir.NodeID;
  VELMORFS_ASSIGN_OR_RETURN(const std::string stored, namespace_::Normalize(nom));
  deferredInsert plan;
  plan.slotSize = namespace_::kSlotHeaderSize + stored.size();

  // Whether the name fits the directory's one entry block and one index
  // page; when it does not, the eager path reports it (or rewrites the
  // tombstones) exactly as before.
  const auto accepted = [&](const deferredDirectories::directory& d) -> bool {
    if (d.generation != f.generation) return false;
    if (d.entriesSize + plan.slotSize > block::kPlaintextSize || d.index.IsFull()) return false;
    base::Result<namespace_::IndexKey> cle = namespace_::DeriveIndexKey(*d.kDir, nom);
    if (!cle) return false;
    plan.key = *cle;
    return true;
  };

  if (deferred().inspect(n, [](const deferredDirectories::directory* d) { return d != nullptr; })) {
    const bool ok = deferred().inspect(
        n, [&](const deferredDirectories::directory* d) { return d != nullptr && accepted(*d); });
    if (!ok) return std::nullopt;
    return std::optional<deferredInsert>(std::move(plan));
  }

  // A directory starts waiting: its blocks are read and parsed once.
  if (!deferred().roomForAnother()) {
    VELMORFS_TRY(sealDeferred(ctx));
    if (!deferred().roomForAnother()) return std::nullopt;
  }
  if (dir.TreeGeneration != f.generation || dir.Direct[0].empty() || !dir.DirIndex.has_value() ||
      dir.DirIndex->Depth != 1) {
    return std::nullopt;
  }
  auto entrees = tree().readNode(ctx, dir.Direct[0], dir.TreeGeneration);
  if (!entrees) return std::nullopt;
  auto bloc = namespace_::UnmarshalEntryBlock(**entrees);
  if (!bloc) return std::nullopt;
  auto plainPage = tree().readNode(ctx, dir.DirIndex->Addr, dir.TreeGeneration);
  if (!plainPage) return std::nullopt;
  auto page = namespace_::UnmarshalIndexPage(**plainPage);
  if (!page || page->Level != 0) return std::nullopt;

  auto d = std::make_unique<deferredDirectories::directory>();
  d->generation = f.generation;
  d->inode = dir;
  d->entriesSize = namespace_::kEntryBlockHeaderSize;
  for (const namespace_::Entry& e : bloc->Entries) d->entriesSize += e.size();
  d->entries = std::move(*bloc);
  d->index = std::move(*page);
  VELMORFS_ASSIGN_OR_RETURN(
      d->kDir, dirIndexKeys().keyed(*cfg().Suite, cfg().Salt, f.generation, f.kTree.View(), n));
  if (!accepted(*d)) return std::nullopt;
  plan.fresh = std::move(d);
  return std::optional<deferredInsert>(std::move(plan));
}

void engine::applyDeferredInsert(formatter& f, const inode::Inode& dir, uint64_t nodeID,
                                 std::string_view nom, inode::Type type, deferredInsert plan) {
  const uint64_t n = dir.NodeID;
  const namespace_::Type genre =
      type == inode::Type::Directory ? namespace_::kTypeDir : namespace_::kTypeFile;
  const inode::Timestamp maintenant = inode::Timestamp::From(horloge().Now());
  deferred().change(n, std::move(plan.fresh), [&](deferredDirectories::directory& d) {
    // The name was checked by Normalize and the room by
    // prepareDeferredInsert: neither step fails here.
    base::Result<uint64_t> slot = d.entries.Append(nodeID, genre, nom);
    if (!slot) return;
    d.entriesSize += plan.slotSize;
    (void)d.index.Insert(plan.key, *slot);
    d.generation = f.generation;
    d.entries.TreeGeneration = f.generation;
    d.index.TreeGeneration = f.generation;
    d.inode.TreeGeneration = f.generation;
    d.inode.Direct[0] = deferredDirectories::entriesAddress(n);
    d.inode.DirIndex = inode::DirIndexRoot{deferredDirectories::indexAddress(n), 1};
    d.inode.Modified = maintenant;
    d.inode.Changed = maintenant;
  });
  enAttente().poser(n, deferredDirectories::inodeAddress(n), f.generation);
  pub_.nonDurables().insert(n);
}

base::Error engine::sealDeferredDirectory(const base::Context& ctx, uint64_t dir) {
  if (!deferred().waiting(dir)) return {};
  VELMORFS_ASSIGN_OR_RETURN(deferredDirectories::toSeal s, deferred().prepareSeal(dir));
  VELMORFS_ASSIGN_OR_RETURN(base::Secret kTree, cfg().Keys->TreeKey(s.generation));
  formatter f(cfg(), std::move(kTree), s.generation, &fileBlocs());
  // Blocks of a directory that could not be recorded leave the queue.
  repriseBlocks reprise(f);
  // The plaintexts move into the recent-block cache rather than be copied.
  VELMORFS_ASSIGN_OR_RETURN(
      const store::Address aEntries,
      f.writeBlockClasse(ctx, std::move(s.entries), f.kTree.View(), kDirectoryClass));
  VELMORFS_ASSIGN_OR_RETURN(
      const store::Address aIndex,
      f.writeBlockClasse(ctx, std::move(s.index), f.kTree.View(), kDirectoryClass));
  s.inode.Direct[0] = aEntries;
  s.inode.DirIndex = inode::DirIndexRoot{aIndex, 1};
  VELMORFS_ASSIGN_OR_RETURN(const store::Address aInode, f.writeInode(ctx, s.inode));
  if (base::Result<uint64_t> seq = pub_.journal().Record(commit::Writes{{dir, aInode}}); !seq) {
    return seq.error();
  }
  reprise.keep();
  pub_.journalAJour() = false;
  pub_.nonDurables().insert(dir);
  enAttente().poser(dir, aInode, s.generation);
  deferred().sealed(dir);
  return {};
}

// --- Inode-table pages ----------------------------------------------------------------

base::Result<std::shared_ptr<const inode::Page>> engine::waitingPage(uint64_t n) const {
  auto it = pub_.waitingPages().find(n);
  if (it == pub_.waitingPages().end()) {
    return base::Fail(base::Errorf("volume: page de table {} absente de la memoire", n));
  }
  return it->second;
}

void engine::dropUnreachablePages() {
  if (pub_.waitingPages().empty()) return;
  std::set<uint64_t> reached;
  std::vector<uint64_t> stack;
  if (auto n = deferredDirectories::pageNumber(pub_.racineEnAttente())) stack.push_back(*n);
  while (!stack.empty()) {
    const uint64_t n = stack.back();
    stack.pop_back();
    auto it = pub_.waitingPages().find(n);
    if (it == pub_.waitingPages().end() || !reached.insert(n).second) continue;
    if (it->second->IsLeaf()) continue;
    for (const inode::Entry& e : it->second->Entries) {
      if (auto child = deferredDirectories::pageNumber(e.Addr)) stack.push_back(*child);
    }
  }
  std::erase_if(pub_.waitingPages(), [&](const auto& kv) { return !reached.contains(kv.first); });
}

base::Error engine::sealWaitingPages(const base::Context& ctx) {
  if (!deferredDirectories::pageNumber(pub_.racineEnAttente())) {
    pub_.waitingPages().clear();
    return {};
  }
  std::map<uint64_t, formatter> writers;  // one per key generation met
  // A new file's provisional inode address in a leaf takes the real one
  // its record has by now (sealKeptInodes ran before).
  std::optional<commit::Writes> pendants;
  const auto inodeReal = [&](const inode::Entry& e) -> base::Result<base::Bytes> {
    if (!pendants) pendants = pub_.journal().PendingInodes();
    auto it = pendants->find(e.NodeID);
    if (it == pendants->end() || deferredDirectories::isProvisional(it->second)) {
      return base::Fail(base::Errorf("volume: inode {} non scelle avant la publication", e.NodeID));
    }
    return it->second;
  };
  std::function<base::Result<base::Bytes>(base::ByteView)> seal =
      [&](base::ByteView addr) -> base::Result<base::Bytes> {
    const std::optional<uint64_t> n = deferredDirectories::pageNumber(addr);
    if (!n) return base::CopyOf(addr);
    VELMORFS_ASSIGN_OR_RETURN(const std::shared_ptr<const inode::Page> keptPage, waitingPage(*n));
    inode::Page page = *keptPage;
    for (inode::Entry& e : page.Entries) {
      if (!page.IsLeaf()) {
        VELMORFS_ASSIGN_OR_RETURN(e.Addr, seal(e.Addr));
      } else if (deferredDirectories::keptInodeNumber(e.Addr)) {
        VELMORFS_ASSIGN_OR_RETURN(e.Addr, inodeReal(e));
      }
    }
    VELMORFS_ASSIGN_OR_RETURN(formatter* const w,
                              writerOf(cfg(), &fileBlocs(), writers, page.TreeGeneration));
    VELMORFS_ASSIGN_OR_RETURN(const base::Bytes plain, page.Marshal(*cfg().Suite));
    return w->writePageEnCache(ctx, plain);
  };
  // The pending root moves only once every page below it is sealed.
  VELMORFS_ASSIGN_OR_RETURN(base::Bytes root, seal(pub_.racineEnAttente()));
  pub_.racineEnAttente() = std::move(root);
  pub_.waitingPages().clear();
  return {};
}

// --- Sealing ----------------------------------------------------------------------------

base::Error engine::sealDeferred(const base::Context& ctx) {
  for (const uint64_t dir : deferred().waitingList()) VELMORFS_TRY(sealDeferredDirectory(ctx, dir));
  return sealKeptInodes(ctx);
}

store::Address engine::keepFileInode(const formatter& f, inode::Inode ino) {
  const uint64_t n = ino.NodeID;
  keptInodes().stage(n, f.generation, std::move(ino));
  return deferredDirectories::keptInodeAddress(n);
}

base::Error engine::sealKeptIndirect(const base::Context& ctx, uint64_t nodeID) {
  std::optional<deferredInodes::kept> k = keptInodes().get(nodeID);
  if (!k) return {};
  if (!namesKeptIndirect(k->inode)) return {};
  std::array<base::Bytes, 3> tops{k->inode.Indirect1, k->inode.Indirect2, k->inode.Indirect3};
  std::map<uint64_t, formatter> writers;  // one per key generation met
  // A kept block at depth d of a tree of `levels` levels: its children
  // (indirect blocks only above the last depth) sealed first.
  std::function<base::Result<base::Bytes>(base::ByteView, size_t, size_t)> seal =
      [&](base::ByteView addr, size_t d, size_t levels) -> base::Result<base::Bytes> {
    if (!deferredDirectories::keptIndirectNumber(addr)) return base::CopyOf(addr);
    std::optional<deferredInodes::keptBlock> keptPage = keptInodes().indirectAt(addr);
    if (!keptPage) {
      return base::Fail(
          base::Errorf("volume: bloc d indirection de {} en attente introuvable", nodeID));
    }
    extent::IndirectBlock bloc = *keptPage->block;
    if (d + 1 < levels) {
      for (int64_t i = 0; i < bloc.Count(); ++i) {
        base::Result<base::Bytes> child = bloc.Get(i);
        if (!child || !deferredDirectories::keptIndirectNumber(*child)) continue;
        VELMORFS_ASSIGN_OR_RETURN(const base::Bytes sealedBytes, seal(*child, d + 1, levels));
        VELMORFS_TRY(bloc.Set(*cfg().Suite, i, sealedBytes));
      }
    }
    VELMORFS_ASSIGN_OR_RETURN(formatter* const w,
                              writerOf(cfg(), &fileBlocs(), writers, keptPage->generation));
    VELMORFS_ASSIGN_OR_RETURN(base::Bytes plain, bloc.Marshal(*cfg().Suite));
    return w->writeBlockClasse(ctx, std::move(plain), w->kTree.View(), kClassIndirect);
  };
  for (size_t i = 0; i < tops.size(); ++i) {
    VELMORFS_ASSIGN_OR_RETURN(tops[i], seal(tops[i], 0, i + 1));
  }
  keptInodes().replaceTops(nodeID, std::move(tops));
  return {};
}

namespace {

// One kept inode on its way to a sealed block.
struct keptInodeSeal {
  uint64_t nodeID = 0;
  uint64_t generation = 0;
  const formatter* w = nullptr;
  inode::Inode inode;
  frozenDraw draws;
  Plaintext plain;
  base::Result<store::Block> sealedBytes = base::Fail(base::Error{});
};

// Provisional address -> real one.
using addressReplacements = std::map<base::Bytes, base::Bytes>;

// The kept inodes of `kept` that `pending` still records under their
// provisional address, with their indirect blocks sealed, each given its
// writer (one per key generation, in `writers`) and its nonce; those
// removed or recorded with an address of their own since go into
// `replacements` as they are.
base::Result<std::vector<keptInodeSeal>> collectKeptInodes(const base::Context& ctx, engine& e,
                                                           const std::vector<uint64_t>& kept,
                                                           const commit::Writes& pending,
                                                           std::map<uint64_t, formatter>& writers,
                                                           addressReplacements& replacements)
    VELMORFS_REQUIRES(e.writeLock()) {
  std::vector<keptInodeSeal> lot;
  for (const uint64_t n : kept) {
    auto it = pending.find(n);
    // Nothing recorded names it any more.
    if (it == pending.end()) continue;
    base::Bytes provisional = deferredDirectories::keptInodeAddress(n);
    if (it->second != provisional) {
      // Removed since, or recorded with an address of its own.
      replacements.emplace(std::move(provisional), it->second);
      continue;
    }
    // Its indirect blocks first: the inode names them.
    VELMORFS_TRY(e.sealKeptIndirect(ctx, n));
    std::optional<deferredInodes::kept> k = e.keptInodes().get(n);
    if (!k) return base::Fail(base::Errorf("volume: inode {} en attente introuvable", n));
    VELMORFS_ASSIGN_OR_RETURN(formatter* const w,
                              writerOf(e.cfg(), &e.fileBlocs(), writers, k->generation));
    keptInodeSeal& s = lot.emplace_back();
    s.nodeID = n;
    s.generation = k->generation;
    s.w = w;
    s.inode = std::move(k->inode);
    // Each draws its nonce in order, as a one-by-one writer would (a whole
    // plaintext takes no padding).
    s.draws.draw(*e.cfg().Random, block::kPlaintextSize,
                 static_cast<size_t>(e.cfg().Suite->NonceLen));
  }
  return lot;
}

// Serialises and seals the batch side by side on the block workers, eight
// at a time, each group then hashed together; a failure stays in its
// entry's `sealedBytes`.
void sealKeptSideBySide(blockWorkers& workers, std::vector<keptInodeSeal>& lot) {
  constexpr size_t kGroup = 8;
  workers.run((lot.size() + kGroup - 1) / kGroup, [&](size_t g) {
    std::vector<base::Result<store::Block>*> group;
    for (size_t i = g * kGroup; i < std::min(lot.size(), (g + 1) * kGroup); ++i) {
      keptInodeSeal& s = lot[i];
      base::Result<base::Bytes> plain = s.inode.Marshal();
      if (!plain) {
        s.sealedBytes = base::Fail(plain.error());
        continue;
      }
      s.plain = std::make_shared<const base::Bytes>(std::move(*plain));
      s.sealedBytes = s.w->sealUnaddressed(*s.plain, s.w->kTree.View(), s.draws);
      group.push_back(&s.sealedBytes);
    }
    formatter::addressSealed(group);
  });
}

// Queues the sealed batch, each inode readable from the recent blocks as
// any queued inode is; gives NodeID -> real address and adds each
// provisional address's real one to `replacements`.
base::Result<commit::Writes> queueKeptInodes(const base::Context& ctx, engine& e,
                                             std::vector<keptInodeSeal>& lot,
                                             std::map<uint64_t, formatter>& writers,
                                             addressReplacements& replacements) {
  commit::Writes sealedWrites;
  for (keptInodeSeal& s : lot) {
    if (!s.sealedBytes) return base::Fail(s.sealedBytes.error());
    formatter& w = writers.at(s.generation);
    VELMORFS_ASSIGN_OR_RETURN(store::Address a,
                              w.queueSealed(ctx, std::move(*s.sealedBytes), kClassInode));
    e.fileBlocs().recents().poser(a, s.plain);
    sealedWrites.emplace(s.nodeID, a);
    replacements.emplace(deferredDirectories::keptInodeAddress(s.nodeID), std::move(a));
  }
  return sealedWrites;
}

}  // namespace

base::Error engine::sealKeptInodes(const base::Context& ctx) {
  const std::vector<uint64_t> keptIDs = keptInodes().unresolved();
  if (keptIDs.empty()) return {};
  addressReplacements replacements;
  std::map<uint64_t, formatter> writers;  // one per key generation met
  VELMORFS_ASSIGN_OR_RETURN(std::vector<keptInodeSeal> lot,
                            collectKeptInodes(ctx, *this, keptIDs, pub_.journal().PendingInodes(),
                                              writers, replacements));
  sealKeptSideBySide(workers(), lot);
  VELMORFS_ASSIGN_OR_RETURN(const commit::Writes sealedWrites,
                            queueKeptInodes(ctx, *this, lot, writers, replacements));
  // Every record that names a provisional address names the real one.
  for (commit::JournalEntry& e : pub_.journal().Entries) {
    for (auto& [n, a] : e.Inodes) {
      if (auto r = replacements.find(a); r != replacements.end()) a = r->second;
    }
  }
  for (const keptInodeSeal& s : lot) {
    enAttente().poser(s.nodeID, sealedWrites.at(s.nodeID), s.generation);
  }
  for (const auto& [provisional, a] : replacements) {
    keptInodes().resolved(*deferredDirectories::keptInodeNumber(provisional));
  }
  return {};
}

}  // namespace velmorfs::volume
