// Changes that rewrite one inode and nothing else: attributes, truncation
// and extension, extended attributes; and reading extended attributes.

#include <algorithm>
#include <chrono>

#include "crypto/derive.h"
#include "extent/errors.h"
#include "extent/indirect.h"
#include "extent/map.h"
#include "volume/errors.h"
#include "volume/internal.h"

namespace velmorfs::volume {

namespace {

constexpr uint64_t kBlock = extent::kBlockSize;

using nodeReader = std::function<base::Result<Plaintext>(base::ByteView, uint64_t)>;

// Makes every pointer of the indirect tree at `adresse` (depth `d` of a
// tree of `levels` levels) that covers a block at or past the local block
// `first` a hole. Gives the new address, or `adresse` itself when nothing
// changed: a block is rewritten only when one of its pointers changes, and
// none is created.
base::Result<base::Bytes> eraseSince(const base::Context& ctx, formatter& f, const nodeReader& lire,
                                     base::ByteView adresse, uint64_t generation, size_t d,
                                     size_t levels, uint64_t first) {
  const crypto::Suite& suite = *f.cfg.Suite;
  const auto p = static_cast<uint64_t>(extent::PointersPerBlock(suite));
  uint64_t scope = 1;  // blocks under one pointer at this depth
  for (size_t i = d + 1; i < levels; ++i) scope *= p;

  // A sealed block never names one kept in memory.
  if (deferredDirectories::isProvisional(adresse)) {
    return base::Fail(errKeptIndirectUnsealed(d));
  }
  base::Result<Plaintext> plain = lire(adresse, generation);
  if (!plain) {
    return base::Fail(base::Errorf("volume: bloc d indirection niveau {}: {}", d, plain.error()));
  }
  VELMORFS_ASSIGN_OR_RETURN(extent::IndirectBlock bloc, extent::UnmarshalIndirect(suite, **plain));

  const auto k0 = static_cast<int64_t>(first / scope);
  const uint64_t rest = first % scope;
  bool change = false;
  // The pointer that covers `first` keeps the blocks before it.
  if (rest != 0 && k0 < bloc.Count()) {
    if (base::Result<base::Bytes> child = bloc.Get(k0); child) {
      VELMORFS_ASSIGN_OR_RETURN(const base::Bytes updated,
                                eraseSince(ctx, f, lire, *child, generation, d + 1, levels, rest));
      if (updated != *child) {
        VELMORFS_TRY(bloc.Set(suite, k0, updated));
        change = true;
      }
    } else if (!base::Is(child.error(), extent::ErrHole)) {
      return base::Fail(child.error());
    }
  }
  for (int64_t k = rest != 0 ? k0 + 1 : k0; k < bloc.Count(); ++k) {
    if (!bloc.Get(k)) continue;  // already a hole
    VELMORFS_TRY(bloc.Set(suite, k, {}));
    change = true;
  }
  if (!change) return base::Bytes(adresse.begin(), adresse.end());
  VELMORFS_ASSIGN_OR_RETURN(const base::Bytes full, bloc.Marshal(suite));
  return f.writeBlockClasse(ctx, full, f.kTree.View(), kClassIndirect);
}

// Drops the pointers of every block from `first` on.
base::Error releaseSince(const base::Context& ctx, formatter& f, const nodeReader& lire,
                         inode::Inode& ino, uint64_t first) {
  for (uint64_t k = first; k < inode::kDirectPointers; ++k) ino.Direct[k].clear();
  const auto p = static_cast<uint64_t>(extent::PointersPerBlock(*f.cfg.Suite));
  uint64_t debut = extent::kDirectBlocks;
  uint64_t taille = p;
  base::Bytes* tops[] = {&ino.Indirect1, &ino.Indirect2, &ino.Indirect3};
  for (size_t levels = 1; levels <= 3; ++levels) {
    base::Bytes& top = *tops[levels - 1];
    if (!top.empty()) {
      if (first <= debut) {
        top.clear();
      } else if (first < debut + taille) {
        VELMORFS_ASSIGN_OR_RETURN(
            top, eraseSince(ctx, f, lire, top, ino.TreeGeneration, 0, levels, first - debut));
      }
    }
    debut += taille;
    taille *= p;
  }
  return {};
}

}  // namespace

// --- Inode mutation ---------------------------------------------------------

base::Error fileContents::mutateInode(
    const base::Context& ctx, uint64_t nodeID,
    const std::function<base::Error(formatter&, inode::Inode&)>& applyChange) {
  // A change of size or contents: what was read ahead of it goes.
  e_.readAheadWindow().forget(nodeID);
  std::scoped_lock lock(e_.writeLock());
  VELMORFS_ASSIGN_OR_RETURN(const mutationState m, e_.startMutation(ctx));
  // A directory waiting in memory is sealed before its inode is copied, and
  // so are a file's kept indirect blocks, which only writes change in
  // memory.
  VELMORFS_TRY(e_.sealDeferredDirectory(ctx, nodeID));
  e_.keptInodes().dropStaged(nodeID);
  VELMORFS_TRY(e_.sealKeptIndirect(ctx, nodeID));
  VELMORFS_ASSIGN_OR_RETURN(inode::Inode copy,
                            e_.tree().inodeOf(ctx, m.root, m.generation, nodeID));
  VELMORFS_TRY(e_.ecartes().verifierNonEcarte(ctx, nodeID, true));
  VELMORFS_ASSIGN_OR_RETURN(base::Secret kTree, e_.cfg().Keys->TreeKey(m.generation));
  formatter f(e_.cfg(), std::move(kTree), m.generation, &e_.fileBlocs());
  copy.TreeGeneration = m.generation;
  VELMORFS_TRY(applyChange(f, copy));
  copy.Changed = inode::Timestamp::From(e_.horloge().Now());
  // A file's inode is sealed once, when something needs it
  // (deferred_inodes.h); a directory's at once.
  store::Address a;
  if (copy.Type == inode::Type::File) {
    // Refused now, as its sealing would refuse it (an attribute area that
    // no longer fits).
    if (base::Result<base::Bytes> p = copy.Marshal(); !p) return p.error();
    a = e_.keepFileInode(f, std::move(copy));
  } else {
    VELMORFS_ASSIGN_OR_RETURN(a, f.writeInode(ctx, copy));
  }
  return e_.commitFrom(ctx, f, m.root, commit::Writes{{nodeID, a}});
}

base::Error fileContents::Setattr(const base::Context& ctx, uint64_t nodeID,
                                  ChangementsAttributs c) {
  if (c.AvecTaille) VELMORFS_TRY(e_.baux().VerifierLibre(ctx, nodeID));
  return mutateInode(ctx, nodeID, [&](formatter& f, inode::Inode& ino) -> base::Error {
    if (c.AvecTaille) {
      if (ino.Type != inode::Type::File) return ErrIsDirectory;
      VELMORFS_TRY(resize(ctx, f, ino, nodeID, c.Taille));
    }
    if (c.AvecMode) ino.ModePOSIX = c.Mode;
    if (c.AvecAttributs) ino.WindowsAtt = c.Attributs;
    if (c.AvecModification) ino.Modified = c.Modification;
    if (c.AvecAcces) ino.Accessed = c.Acces;
    if (c.AvecCreation) ino.Created = c.Creation;
    return {};
  });
}

base::Error fileContents::Truncate(const base::Context& ctx, uint64_t nodeID, uint64_t taille) {
  VELMORFS_TRY(e_.baux().VerifierLibre(ctx, nodeID));
  return mutateInode(ctx, nodeID, [&](formatter& f, inode::Inode& ino) -> base::Error {
    if (ino.Type != inode::Type::File) return ErrIsDirectory;
    return resize(ctx, f, ino, nodeID, taille);
  });
}

base::Error fileContents::resize(const base::Context& ctx, formatter& f, inode::Inode& ino,
                                 uint64_t nodeID, uint64_t taille) {
  if (taille != 0 && !extent::Locate(*e_.cfg().Suite, taille - 1)) return ErrMaximumSize;
  if (taille == ino.RealSize) return {};
  if (taille < ino.RealSize) {
    VELMORFS_TRY(zeroTail(ctx, f, ino, nodeID, taille));
    // Blocks from the first that starts at or past the new end become
    // holes, so that a later growth reads zeros there.
    const uint64_t first = taille / kBlock + (taille % kBlock != 0 ? 1 : 0);
    const nodeReader lire = [&](base::ByteView a, uint64_t g) {
      return e_.tree().readNode(ctx, a, g);
    };
    VELMORFS_TRY(releaseSince(ctx, f, lire, ino, first));
  }
  ino.RealSize = taille;
  ino.Modified = inode::Timestamp::From(e_.horloge().Now());
  return {};
}

base::Error fileContents::zeroTail(const base::Context& ctx, formatter& f, inode::Inode& ino,
                                   uint64_t nodeID, uint64_t taille) {
  const size_t kept = static_cast<size_t>(taille % kBlock);
  if (kept == 0) return {};
  const uint64_t i = taille / kBlock;
  VELMORFS_ASSIGN_OR_RETURN(const base::Bytes adresse, blockAddr(ctx, ino, i));
  if (adresse.empty()) return {};
  VELMORFS_ASSIGN_OR_RETURN(const base::Secret kFile, fileKey(ino));
  VELMORFS_ASSIGN_OR_RETURN(crypto::Derived cle,
                            crypto::DeriveBlockKey(*e_.cfg().Suite, kFile.View(), e_.cfg().Salt,
                                                   nodeID, i, ino.BlockGeneration));
  base::Result<base::Bytes> old = readBlockWith(ctx, adresse, cle);
  if (!old) {
    base::Wipe(cle);
    return old.error();
  }
  base::Bytes plain(kBlock, 0);
  std::copy_n(old->begin(), std::min(kept, old->size()), plain.begin());
  // Under a block key the formatter stores the block at once.
  base::Result<store::Address> fresh = f.writeBlock(ctx, plain, cle);
  base::Wipe(cle);
  if (!fresh) return fresh.error();
  return setBlockAddr(ctx, f, ino, i, *fresh);
}

// --- Extended attributes ----------------------------------------------------

base::Result<base::Bytes> fileContents::Getxattr(const base::Context& ctx, uint64_t nodeID,
                                                 std::string_view nom) {
  if (e_.etat().first == nullptr) return base::Fail(ErrNotMounted);
  if (nom.empty()) return base::Fail(ErrEmptyAttributeName);
  VELMORFS_ASSIGN_OR_RETURN(const inode::Inode ino, e_.tree().InodeOf(ctx, nodeID));
  for (const inode::NamedBlob& x : ino.Xattrs) {
    if (x.Name == nom) return x.Value;
  }
  return base::Fail(ErrAttributeAbsent);
}

base::Result<std::vector<std::string>> fileContents::Listxattr(const base::Context& ctx,
                                                               uint64_t nodeID) {
  if (e_.etat().first == nullptr) return base::Fail(ErrNotMounted);
  VELMORFS_ASSIGN_OR_RETURN(const inode::Inode ino, e_.tree().InodeOf(ctx, nodeID));
  std::vector<std::string> names;
  names.reserve(ino.Xattrs.size());
  for (const inode::NamedBlob& x : ino.Xattrs) names.push_back(x.Name);
  return names;
}

base::Error fileContents::Setxattr(const base::Context& ctx, uint64_t nodeID, std::string_view nom,
                                   base::ByteView valeur) {
  if (nom.empty()) return ErrEmptyAttributeName;
  return mutateInode(ctx, nodeID, [&](formatter&, inode::Inode& ino) -> base::Error {
    // A replaced attribute keeps its place; the value is always copied.
    bool remplace = false;
    for (inode::NamedBlob& x : ino.Xattrs) {
      if (x.Name != nom) continue;
      x.Value.assign(valeur.begin(), valeur.end());
      remplace = true;
    }
    if (!remplace) {
      ino.Xattrs.push_back(
          inode::NamedBlob{std::string(nom), base::Bytes(valeur.begin(), valeur.end())});
    }
    return {};
  });
}

base::Error fileContents::Removexattr(const base::Context& ctx, uint64_t nodeID,
                                      std::string_view nom) {
  if (nom.empty()) return ErrEmptyAttributeName;
  return mutateInode(ctx, nodeID, [&](formatter&, inode::Inode& ino) -> base::Error {
    const size_t retires =
        std::erase_if(ino.Xattrs, [&](const inode::NamedBlob& x) { return x.Name == nom; });
    if (retires == 0) return ErrAttributeAbsent;
    return {};
  });
}

}  // namespace velmorfs::volume
