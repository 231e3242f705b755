// Creating files and directories, and the steps every mutation shares: the
// prologue (refusal settled, read-only and mount checked) and the recording
// of the changed inodes in the intent journal.

#include <chrono>

#include "crypto/derive.h"
#include "crypto/primitives.h"
#include "namespace/errors.h"
#include "namespace/names.h"
#include "volume/errors.h"
#include "volume/internal.h"
#include "volume/trace.h"

namespace velmorfs::volume {

// --- The common steps of every mutation ----------------------------------------

base::Error engine::preambleMutation(const base::Context& ctx) {
  // A refusal recorded by the queue abandons what is pending; the mutation
  // then goes on from the published state.
  (void)solderRefus(ctx);
  // The outcome of settling a refusal is dropped above, so this check alone decides whether the
  // mutation may go on.
  return notices().verifierEcriture();
}

// The pending root left by recordChanges wins over the one in the superblock, so unpublished
// mutations are seen. The result is empty when there is neither a pending root nor a superblock.
base::Bytes engine::racineCourante() const {
  if (!pub_.racineEnAttente().empty()) return pub_.racineEnAttente();
  auto [sb, addr] = etat();
  if (sb == nullptr) return {};
  return sb->InodeRoot;
}

// Snapshot a mutation works from. The root may be a pending one, which lets successive mutations
// build on each other before a publication, while the generation is the superblock's in both
// cases.
base::Result<engine::mutationState> engine::readMutationState() const {
  auto [sb, addr] = etat();
  if (sb == nullptr) return base::Fail(ErrNotMounted);
  mutationState m;
  m.root = pub_.racineEnAttente().empty() ? sb->InodeRoot : pub_.racineEnAttente();
  m.generation = sb->TreeGeneration;
  // Moved only now, because the root and the generation above are read through `sb`.
  m.sb = std::move(sb);
  m.addr = std::move(addr);
  return m;
}

// The prologue runs before the snapshot is read: settling a refusal can abandon pending changes,
// and a root read earlier could still include them.
base::Result<engine::mutationState> engine::startMutation(const base::Context& ctx) {
  VELMORFS_TRY(preambleMutation(ctx));
  return readMutationState();
}

// `root` must already be the result of the table insertion; nothing is inserted here. A failure to
// record returns before any publication is tried.
base::Error engine::commitFrom(const base::Context& ctx, formatter& f, base::ByteView root,
                               const commit::Writes& changes) {
  VELMORFS_TRY(recordChanges(f, root, changes));
  return publishIfDue(ctx, f);
}

// Makes `changes` and `root` the pending state, in a fixed order: refuse directories still
// waiting, write the journal, then update memory.
base::Error engine::recordChanges(formatter& f, base::ByteView root,
                                  const commit::Writes& changes) {
  if (etat().first == nullptr) return ErrNotMounted;
  // A directory waiting in memory is sealed before anything else rewrites
  // it: a new inode written over it here would lose its waiting names, or
  // carry its provisional addresses out of memory.
  for (const auto& [nodeID, addr] : changes) {
    // The whole batch is checked before the journal receives any of it, so a refusal here leaves
    // nothing recorded.
    if (deferred().waiting(nodeID)) {
      return base::Errorf("volume: repertoire {} en attente d ecriture", nodeID);
    }
  }
  // The journal comes before the pending sets below. If it fails, this function has changed
  // neither the pending addresses nor the pending root, and the next mutation does not start from
  // an unjournaled root.
  if (base::Result<uint64_t> seq = pub_.journal().Record(changes); !seq) return seq.error();

  // A successful Record does not count as durable yet: the flag is cleared and each changed node
  // joins the non-durable set.
  pub_.journalAJour() = false;
  for (const auto& [nodeID, addr] : changes) {
    pub_.nonDurables().insert(nodeID);
    // Readable from here on, under the address the pending-inode cache
    // takes below.
    if (deferredDirectories::keptInodeNumber(addr)) keptInodes().recorded(nodeID);
  }
  // From here readMutationState and racineCourante start from the new root. Its bytes are copied
  // because `root` is only a view on the caller's buffer.
  enAttente().setAll(changes, f.generation);
  pub_.racineEnAttente().assign(root.begin(), root.end());
  return {};
}

// Without a journal, each mutation goes straight to publierOuJournaliser. With one, the time of
// the write is noted and the call is made only when raisonPublication gives a reason.
base::Error engine::publishIfDue(const base::Context& ctx, formatter& f) {
  if (cfg().JournalRef == nullptr) {
    return pub().publierOuJournaliser(ActivePerf() ? AvecCause(ctx, "sans-journal") : ctx, f);
  }
  pub_.derniereEcriture() = horloge().Now();
  const std::string reason = pub().raisonPublication(base::Duration::zero());
  // No reason means nothing is due: the changes stay pending, and the mutation still succeeds.
  if (reason.empty()) return {};
  // The cause is attached to the context only while ActivePerf is on; a reason "x" is then
  // labelled "ecriture/x".
  return pub().publierOuJournaliser(ActivePerf() ? AvecCause(ctx, "ecriture/" + reason) : ctx, f);
}

// --- Creation -----------------------------------------------------------------------

base::Result<uint64_t> namespaceOps::Create(const base::Context& ctx, uint64_t parent,
                                            std::string_view nom) {
  // The witness is seized before the write lock is taken, and a refusal ends the call before any
  // inode is built. The lock lives only inside creerFichier, so the witness and observer calls
  // here run outside this function's hold on it.
  VELMORFS_ASSIGN_OR_RETURN(const bool seized, e_.temoins().SaisirTemoin(ctx, parent, nom));
  base::Result<uint64_t> n = creerFichier(ctx, parent, nom);
  if (!n) {
    if (seized) {
      // The name exists: the witness stands for it.
      if (base::Is(n.error(), namespace_::ErrNameAlreadyPresent)) {
        e_.temoins().ConfirmerTemoin(parent, nom);
      } else {
        // Every other error lets go of the witness seized above; the caller still receives the
        // creation error itself.
        e_.temoins().LacherTemoin(parent, nom);
      }
    }
    return n;
  }
  e_.temoins().ConfirmerTemoin(parent, nom);
  e_.temoins().RattacherAuxTemoins(ctx, parent, nom, *n);
  // Reached only after a successful creation, so the observer hears of no failed attempt. There
  // may be no observer for this context.
  if (std::shared_ptr<Observateur> o = e_.notices().obs(ctx)) o->Cree(*n, nom);
  return n;
}

base::Result<uint64_t> namespaceOps::creerFichier(const base::Context& ctx, uint64_t parent,
                                                  std::string_view nom) {
  std::scoped_lock lock(e_.writeLock());
  return createEntry(ctx, parent, nom, inode::Type::File);
}

// Shares createEntry with files, under the same lock, but takes no part in the witness and
// observer steps of Create.
base::Result<uint64_t> namespaceOps::Mkdir(const base::Context& ctx, uint64_t parent,
                                           std::string_view nom) {
  std::scoped_lock lock(e_.writeLock());
  return createEntry(ctx, parent, nom, inode::Type::Directory);
}

// Must run under the write lock, which both callers hold. It checks the name, allocates the node,
// builds its inode, then enters it in the parent by one of two routes: a deferred insert kept in
// memory, or a parent rewritten at once.
base::Result<uint64_t> namespaceOps::createEntry(const base::Context& ctx, uint64_t parent,
                                                 std::string_view nom, inode::Type type) {
  VELMORFS_TRY(e_.preambleMutation(ctx));
  // Checked only; the name goes on as given and is normalised where it is
  // stored.
  if (auto n = namespace_::Normalize(nom); !n) return base::Fail(n.error());
  VELMORFS_TRY(namespace_::RefuseDotNames(nom));

  mutationState m;
  inode::Inode dir;
  // Fills `m` and `dir` by reference as well as checking, so running it again refreshes the state
  // the rest of the function uses.
  auto verifier = [&]() -> base::Error {
    VELMORFS_ASSIGN_OR_RETURN(m, e_.readMutationState());
    VELMORFS_ASSIGN_OR_RETURN(dir, e_.tree().inodeOf(ctx, m.root, m.generation, parent));
    if (dir.Type != inode::Type::Directory) {
      return base::Errorf("volume: NodeID {}: {}", parent, ErrNotDirectory);
    }
    // A parent waiting in memory answers without being serialised.
    std::optional<base::Result<uint64_t>> deferredFound = e_.deferred().lookup(parent, nom);
    // Only the absence of an answer sends the search to the tree. An error from the deferred
    // lookup, not-found included, is itself the answer.
    base::Result<uint64_t> found = deferredFound.has_value()
                                       ? std::move(*deferredFound)
                                       : e_.tree().lookup(ctx, m.root, m.generation, parent, nom);
    if (found) {
      return base::Errorf("volume: {} dans {}: {}", base::Quote(nom), parent,
                          namespace_::ErrNameAlreadyPresent);
    }
    // Only a name known to be absent is free: any other failure could hide
    // an existing entry and enter the name twice.
    if (!base::Is(found.error(), namespace_::ErrNameNotFound)) return found.error();
    return {};
  };
  VELMORFS_TRY(verifier());

  // An empty batch may publish what is pending and reserve a new one, which
  // moves the tree: the checks run again on it.
  const bool emptyBatch = e_.pub().lotProchain() >= e_.pub().lotFin();
  // The batch test above comes before this call because allocation can change the bounds. With
  // next 40 and end 40 the batch is empty and the checks run again; with next 39 one number is
  // left and the first checks stand.
  VELMORFS_ASSIGN_OR_RETURN(const uint64_t nodeID, e_.pub().allouerNodeID(ctx));
  if (emptyBatch) VELMORFS_TRY(verifier());

  // Key and formatter are made after the last run of `verifier`, so they match the generation in
  // `m`; taken earlier, they could belong to a tree that allocation has since moved.
  VELMORFS_ASSIGN_OR_RETURN(base::Secret kTree, e_.cfg().Keys->TreeKey(m.generation));
  formatter f(e_.cfg(), std::move(kTree), m.generation, &e_.fileBlocs());
  VELMORFS_ASSIGN_OR_RETURN(inode::Inode ino, buildInode(ctx, f, nodeID, type, m.generation));
  // A new file's inode waits in memory: its first write most often
  // rewrites it before anything needs it sealed.
  store::Address aInode;
  if (type == inode::Type::File) {
    // This address stands for an inode held in memory; recordChanges recognises it through
    // keptInodeNumber.
    aInode = e_.keepFileInode(f, std::move(ino));
  } else {
    VELMORFS_ASSIGN_OR_RETURN(aInode, f.writeInode(ctx, ino));
  }

  // The parent's change waits in memory when it can; it is sealed once,
  // when something needs its blocks (deferred_sealing.cc).
  VELMORFS_ASSIGN_OR_RETURN(std::optional<engine::deferredInsert> plan,
                            e_.prepareDeferredInsert(ctx, f, dir, nom));
  // With a plan, only the new node goes into the table and the journal record. The parent is left
  // out, since recordChanges refuses a directory that is waiting.
  if (plan.has_value()) {
    VELMORFS_ASSIGN_OR_RETURN(const base::Bytes root,
                              insertIntoTable(ctx, f, m.root, nodeID, aInode));
    VELMORFS_TRY(e_.recordChanges(f, root, commit::Writes{{nodeID, aInode}}));
    // Applied only once the record has succeeded, so a journal failure does not leave the name
    // waiting in the parent. It also precedes publishIfDue, so a publication started there finds
    // the name in place.
    e_.applyDeferredInsert(f, dir, nodeID, nom, type, std::move(*plan));
    VELMORFS_TRY(e_.publishIfDue(ctx, f));
    return nodeID;
  }

  // Without a plan the parent is rewritten now. Names it still holds in memory are sealed first,
  // as recordChanges would otherwise refuse it, and its inode is then loaded again.
  if (e_.deferred().waiting(parent)) {
    VELMORFS_TRY(e_.sealDeferredDirectory(ctx, parent));
    VELMORFS_ASSIGN_OR_RETURN(dir, e_.tree().inodeOf(ctx, m.root, m.generation, parent));
  }
  // The new parent inode is written but not yet current; commitCreate records its address together
  // with the child's.
  VELMORFS_ASSIGN_OR_RETURN(const store::Address aParent,
                            insertEntry(ctx, f, dir, nodeID, nom, type));
  VELMORFS_TRY(commitCreate(ctx, f, m.root, nodeID, parent, aInode, aParent));
  return nodeID;
}

// Prepares the inode and its first contents without storing the inode itself, since createEntry
// keeps a file's in memory and writes a directory's. `generation` must be that of `f`, whose key
// wraps the file key.
base::Result<inode::Inode> namespaceOps::buildInode(const base::Context& ctx, formatter& f,
                                                    uint64_t nodeID, inode::Type type,
                                                    uint64_t generation) {
  inode::Inode ino =
      inode::New(generation, nodeID, type, inode::Timestamp::From(e_.horloge().Now()));
  if (type == inode::Type::Directory) {
    VELMORFS_ASSIGN_OR_RETURN(const auto vide, f.emptyDirectory(ctx, nodeID));
    ino.Direct[0] = vide.first;
    // The empty directory comes as a pair: entry block first, index page second. Depth 1 is the
    // only depth editIndexPage accepts.
    ino.DirIndex = inode::DirIndexRoot{vide.second, 1};
    // A directory has no file key: the field holds padding.
    e_.cfg().Random->Padding(ino.WrappedKey);
    return ino;
  }
  base::Secret cle(static_cast<size_t>(e_.cfg().Suite->KeyLen));
  e_.cfg().Random->Key(cle.Mutable());
  VELMORFS_ASSIGN_OR_RETURN(const base::Bytes envelope,
                            wrapFileKey(f.kTree.View(), nodeID, cle.View()));
  // The smaller length bounds the copy, so it cannot write past the field; a shorter envelope
  // leaves the tail as inode::New set it.
  std::copy_n(envelope.begin(), std::min(envelope.size(), ino.WrappedKey.size()),
              ino.WrappedKey.begin());
  return ino;
}

// The wrapping key is derived from the tree key, the salt and the node number, so the same file
// key is wrapped differently for each node, and unwrapping needs the same three inputs.
base::Result<base::Bytes> namespaceOps::wrapFileKey(base::ByteView kTree, uint64_t nodeID,
                                                    base::ByteView fileKey) {
  VELMORFS_ASSIGN_OR_RETURN(
      crypto::Derived kWrap,
      crypto::DeriveFileWrapKey(*e_.cfg().Suite, kTree, e_.cfg().Salt, nodeID));
  base::Bytes out(static_cast<size_t>(e_.cfg().Suite->NonceLen));
  e_.cfg().Random->Nonce(out);
  // The nonce is passed from a copy because `out` is also the destination, and changing it during
  // the seal could disturb the bytes being read.
  const base::Bytes nonce = out;
  base::Error err = crypto::XChaCha20Poly1305Seal(kWrap, nonce, fileKey, {}, out);
  // Wiped before the error is looked at, so a failed seal clears the key too.
  base::Wipe(kWrap);
  if (err) return base::Fail(base::Errorf("volume: enveloppe de cle: {}", err));
  return out;
}

// Writes the entry block, then the index page, then the inode, because the inode must hold the
// addresses of the other two. `avant` is left as it was, and the returned address takes effect
// only when the caller records it.
base::Result<store::Address> namespaceOps::insertEntry(const base::Context& ctx, formatter& f,
                                                       const inode::Inode& avant, uint64_t nodeID,
                                                       std::string_view nom, inode::Type type) {
  if (avant.Direct[0].empty()) {
    return base::Fail(base::Errorf("volume: repertoire {} sans bloc d entrees", avant.NodeID));
  }
  VELMORFS_ASSIGN_OR_RETURN(const Plaintext p,
                            e_.tree().readNode(ctx, avant.Direct[0], avant.TreeGeneration));
  VELMORFS_ASSIGN_OR_RETURN(namespace_::EntryBlock bloc, namespace_::UnmarshalEntryBlock(*p));
  const namespace_::Type genre =
      type == inode::Type::Directory ? namespace_::kTypeDir : namespace_::kTypeFile;
  // The slot returned here is what the index will map the name to, hence the append before
  // insertIndexKey.
  VELMORFS_ASSIGN_OR_RETURN(uint64_t slot, bloc.Append(nodeID, genre, nom));
  inode::Inode dir = avant;
  VELMORFS_TRY(resumeDropped(ctx, f, dir, bloc, slot));
  // The block records the generation whose key seals it.
  bloc.TreeGeneration = f.generation;
  VELMORFS_ASSIGN_OR_RETURN(base::Bytes plain, bloc.Marshal());
  VELMORFS_ASSIGN_OR_RETURN(
      const store::Address aEntries,
      f.writeBlockClasse(ctx, std::move(plain), f.kTree.View(), kDirectoryClass));
  // `dir` must keep its old generation here, because editIndexPage uses it to open the existing
  // page. The new generation goes only into `updated`, below.
  VELMORFS_ASSIGN_OR_RETURN(const store::Address aIndex, insertIndexKey(ctx, f, dir, nom, slot));

  inode::Inode updated = dir;
  updated.TreeGeneration = f.generation;
  updated.Direct[0] = aEntries;
  updated.DirIndex = inode::DirIndexRoot{aIndex, 1};
  // Read once, so both times are equal.
  const inode::Timestamp maintenant = inode::Timestamp::From(e_.horloge().Now());
  updated.Modified = maintenant;
  updated.Changed = maintenant;
  return f.writeInode(ctx, updated);
}

base::Result<store::Address> namespaceOps::insertIndexKey(const base::Context& ctx, formatter& f,
                                                          const inode::Inode& dir,
                                                          std::string_view nom, uint64_t slot) {
  // The closure holds `dir` and `nom` by reference; editIndexPage runs it before returning, while
  // both are alive.
  return editIndexPage(
      ctx, f, dir, nom, "le split n est pas implemente",
      [slot, &dir, nom](namespace_::IndexPage& page, const namespace_::IndexKey& cle) {
        if (page.IsFull()) {
          traceFullIndex(dir.NodeID, nom);
          return ErrFullIndex;
        }
        return page.Insert(cle, slot);
      });
}

// Reads the directory's single index page, applies `edit` with the key derived from `nom`, and
// writes the result as a new block whose address it returns. `notImplemented` only words the error
// for another depth.
base::Result<store::Address> namespaceOps::editIndexPage(const base::Context& ctx, formatter& f,
                                                         const inode::Inode& dir,
                                                         std::string_view nom,
                                                         std::string_view notImplemented,
                                                         const EditionIndex& edit) {
  if (!dir.DirIndex.has_value()) {
    return base::Fail(base::Errorf("volume: repertoire {} sans index", dir.NodeID));
  }
  if (dir.DirIndex->Depth != 1) {
    return base::Fail(
        base::Errorf("volume: index de profondeur {} — {}", dir.DirIndex->Depth, notImplemented));
  }
  VELMORFS_ASSIGN_OR_RETURN(const base::Secret kTree, e_.cfg().Keys->TreeKey(dir.TreeGeneration));
  VELMORFS_ASSIGN_OR_RETURN(const std::shared_ptr<const crypto::HMACSHA256Key> kDir,
                            e_.dirIndexKeys().keyed(*e_.cfg().Suite, e_.cfg().Salt,
                                                    dir.TreeGeneration, kTree.View(), dir.NodeID));
  auto cle = namespace_::DeriveIndexKey(*kDir, nom);
  if (!cle) return base::Fail(cle.error());

  VELMORFS_ASSIGN_OR_RETURN(const Plaintext p,
                            e_.tree().readNode(ctx, dir.DirIndex->Addr, dir.TreeGeneration));
  VELMORFS_ASSIGN_OR_RETURN(namespace_::IndexPage page, namespace_::UnmarshalIndexPage(*p));
  // An error from the edit stops here, before any new page is written.
  VELMORFS_TRY(edit(page, *cle));
  // Must match the key used for the write below: the page was opened under the directory's
  // generation but is sealed under the formatter's.
  page.TreeGeneration = f.generation;
  VELMORFS_ASSIGN_OR_RETURN(base::Bytes plain, page.Marshal());
  return f.writeBlockClasse(ctx, std::move(plain), f.kTree.View(), kDirectoryClass);
}

// Only the new node is inserted into the table here; the parent's new address travels in
// `changes`, which commitFrom records with the child's.
base::Error namespaceOps::commitCreate(const base::Context& ctx, formatter& f, base::ByteView root,
                                       uint64_t nodeID, uint64_t parent, base::ByteView aInode,
                                       base::ByteView aParent) {
  VELMORFS_ASSIGN_OR_RETURN(const base::Bytes fresh, insertIntoTable(ctx, f, root, nodeID, aInode));
  e_.enAttente().poser(nodeID, aInode, f.generation);
  const commit::Writes changes{{parent, base::Bytes(aParent.begin(), aParent.end())},
                               {nodeID, base::Bytes(aInode.begin(), aInode.end())}};
  return e_.commitFrom(ctx, f, fresh, changes);
}

// Returns the root of a table that includes the node. The rewritten pages stay in memory, and the
// new root becomes current only when the caller passes it to recordChanges.
base::Result<base::Bytes> namespaceOps::insertIntoTable(const base::Context& ctx, formatter& f,
                                                        base::ByteView root, uint64_t nodeID,
                                                        base::ByteView aInode) {
  mesureInsertion measure(e_.horloge());
  const crypto::Suite& suite = *e_.cfg().Suite;
  auto lire = [&](base::ByteView a) -> base::Result<inode::Page> {
    measure.lecture();
    return e_.tree().readPage(ctx, a, f.generation);
  };
  // Kept in memory until a publication seals them (deferred_sealing.cc).
  e_.dropUnreachablePages();
  auto write = [&](inode::Page page) -> base::Result<base::Bytes> {
    page.TreeGeneration = f.generation;
    measure.ecriture();
    // The counter moves first, and the address below is made from the same value: after page 7,
    // this page is stored under 8 and its address is built from 8. Pages are stored as const, so a
    // later change makes a new one.
    e_.pub().waitingPages().insert_or_assign(++e_.pub().lastWaitingPage(),
                                             std::make_shared<const inode::Page>(std::move(page)));
    return deferredDirectories::pageAddress(e_.pub().lastWaitingPage());
  };
  const commit::Writes insertion{{nodeID, base::Bytes(aInode.begin(), aInode.end())}};
  base::Result<base::Bytes> fresh = commit::Insert(suite, root, insertion, lire, write);
  // Called before the error test, so failed insertions are measured as well.
  measure.rendre();
  if (!fresh) {
    return base::Fail(base::Errorf("volume: insertion du NodeID {}: {}", nodeID, fresh.error()));
  }
  return fresh;
}

}  // namespace velmorfs::volume
