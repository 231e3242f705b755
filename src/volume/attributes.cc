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

constexpr uint64_t kBloc = extent::kBlockSize;

using lecteurNoeud = std::function<base::Result<Plaintext>(base::ByteView, uint64_t)>;

// Makes every pointer of the indirect tree at `adresse` (depth `d` of a
// tree of `niveaux` levels) that covers a block at or past the local block
// `premier` a hole. Gives the new address, or `adresse` itself when nothing
// changed: a block is rewritten only when one of its pointers changes, and
// none is created.
base::Result<base::Bytes> effacerDepuis(const base::Context& ctx, formatter& f,
                                        const lecteurNoeud& lire, base::ByteView adresse,
                                        uint64_t generation, size_t d, size_t niveaux,
                                        uint64_t premier) {
  const crypto::Suite& suite = *f.cfg.Suite;
  const auto p = static_cast<uint64_t>(extent::PointersPerBlock(suite));
  uint64_t portee = 1;  // blocks under one pointer at this depth
  for (size_t i = d + 1; i < niveaux; ++i) portee *= p;

  // A sealed block never names one kept in memory.
  if (deferredDirectories::isProvisional(adresse)) {
    return base::Fail(errKeptIndirectUnsealed(d));
  }
  base::Result<Plaintext> clair = lire(adresse, generation);
  if (!clair) {
    return base::Fail(base::Errorf("volume: bloc d indirection niveau {}: {}", d, clair.error()));
  }
  VELMORFS_ASSIGN_OR_RETURN(extent::IndirectBlock bloc, extent::UnmarshalIndirect(suite, **clair));

  const auto k0 = static_cast<int64_t>(premier / portee);
  const uint64_t reste = premier % portee;
  bool change = false;
  // The pointer that covers `premier` keeps the blocks before it.
  if (reste != 0 && k0 < bloc.Count()) {
    if (base::Result<base::Bytes> enfant = bloc.Get(k0); enfant) {
      VELMORFS_ASSIGN_OR_RETURN(
          const base::Bytes nouveau,
          effacerDepuis(ctx, f, lire, *enfant, generation, d + 1, niveaux, reste));
      if (nouveau != *enfant) {
        VELMORFS_TRY(bloc.Set(suite, k0, nouveau));
        change = true;
      }
    } else if (!base::Is(enfant.error(), extent::ErrTrou)) {
      return base::Fail(enfant.error());
    }
  }
  for (int64_t k = reste != 0 ? k0 + 1 : k0; k < bloc.Count(); ++k) {
    if (!bloc.Get(k)) continue;  // already a hole
    VELMORFS_TRY(bloc.Set(suite, k, {}));
    change = true;
  }
  if (!change) return base::Bytes(adresse.begin(), adresse.end());
  VELMORFS_ASSIGN_OR_RETURN(const base::Bytes plein, bloc.Marshal(suite));
  return f.writeBlockClasse(ctx, plein, f.kTree.View(), kClasseIndirect);
}

// Drops the pointers of every block from `premier` on.
base::Error lacherDepuis(const base::Context& ctx, formatter& f, const lecteurNoeud& lire,
                         inode::Inode& ino, uint64_t premier) {
  for (uint64_t k = premier; k < inode::kDirectPointers; ++k) ino.Direct[k].clear();
  const auto p = static_cast<uint64_t>(extent::PointersPerBlock(*f.cfg.Suite));
  uint64_t debut = extent::kDirectBlocks;
  uint64_t taille = p;
  base::Bytes* sommets[] = {&ino.Indirect1, &ino.Indirect2, &ino.Indirect3};
  for (size_t niveaux = 1; niveaux <= 3; ++niveaux) {
    base::Bytes& sommet = *sommets[niveaux - 1];
    if (!sommet.empty()) {
      if (premier <= debut) {
        sommet.clear();
      } else if (premier < debut + taille) {
        VELMORFS_ASSIGN_OR_RETURN(sommet, effacerDepuis(ctx, f, lire, sommet, ino.TreeGeneration, 0,
                                                        niveaux, premier - debut));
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
    const std::function<base::Error(formatter&, inode::Inode&)>& changement) {
  // A change of size or contents: what was read ahead of it goes.
  e_.readAheadWindow().forget(nodeID);
  std::scoped_lock lock(e_.writeLock());
  VELMORFS_ASSIGN_OR_RETURN(const etatMutation m, e_.commencerMutation(ctx));
  // A directory waiting in memory is sealed before its inode is copied, and
  // so are a file's kept indirect blocks, which only writes change in
  // memory.
  VELMORFS_TRY(e_.sealDeferredDirectory(ctx, nodeID));
  e_.keptInodes().dropStaged(nodeID);
  VELMORFS_TRY(e_.sealKeptIndirect(ctx, nodeID));
  VELMORFS_ASSIGN_OR_RETURN(inode::Inode copie,
                            e_.tree().inodeOf(ctx, m.racine, m.generation, nodeID));
  VELMORFS_TRY(e_.ecartes().verifierNonEcarte(ctx, nodeID, true));
  VELMORFS_ASSIGN_OR_RETURN(base::Secret kTree, e_.cfg().Keys->TreeKey(m.generation));
  formatter f(e_.cfg(), std::move(kTree), m.generation, &e_.fileBlocs());
  copie.TreeGeneration = m.generation;
  VELMORFS_TRY(changement(f, copie));
  copie.Changed = inode::Timestamp::From(e_.horloge().Now());
  // A file's inode is sealed once, when something needs it
  // (deferred_inodes.h); a directory's at once.
  store::Address a;
  if (copie.Type == inode::Type::File) {
    // Refused now, as its sealing would refuse it (an attribute area that
    // no longer fits).
    if (base::Result<base::Bytes> p = copie.Marshal(); !p) return p.error();
    a = e_.keepFileInode(f, std::move(copie));
  } else {
    VELMORFS_ASSIGN_OR_RETURN(a, f.writeInode(ctx, copie));
  }
  return e_.commitFrom(ctx, f, m.racine, commit::Writes{{nodeID, a}});
}

base::Error fileContents::Setattr(const base::Context& ctx, uint64_t nodeID,
                                  ChangementsAttributs c) {
  if (c.AvecTaille) VELMORFS_TRY(e_.baux().VerifierLibre(ctx, nodeID));
  return mutateInode(ctx, nodeID, [&](formatter& f, inode::Inode& ino) -> base::Error {
    if (c.AvecTaille) {
      if (ino.Type != inode::Type::File) return ErrEstRepertoire;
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
    if (ino.Type != inode::Type::File) return ErrEstRepertoire;
    return resize(ctx, f, ino, nodeID, taille);
  });
}

base::Error fileContents::resize(const base::Context& ctx, formatter& f, inode::Inode& ino,
                                 uint64_t nodeID, uint64_t taille) {
  if (taille != 0 && !extent::Locate(*e_.cfg().Suite, taille - 1)) return ErrTailleMaximum;
  if (taille == ino.RealSize) return {};
  if (taille < ino.RealSize) {
    VELMORFS_TRY(zeroTail(ctx, f, ino, nodeID, taille));
    // Blocks from the first that starts at or past the new end become
    // holes, so that a later growth reads zeros there.
    const uint64_t premier = taille / kBloc + (taille % kBloc != 0 ? 1 : 0);
    const lecteurNoeud lire = [&](base::ByteView a, uint64_t g) {
      return e_.tree().readNode(ctx, a, g);
    };
    VELMORFS_TRY(lacherDepuis(ctx, f, lire, ino, premier));
  }
  ino.RealSize = taille;
  ino.Modified = inode::Timestamp::From(e_.horloge().Now());
  return {};
}

base::Error fileContents::zeroTail(const base::Context& ctx, formatter& f, inode::Inode& ino,
                                   uint64_t nodeID, uint64_t taille) {
  const size_t garde = static_cast<size_t>(taille % kBloc);
  if (garde == 0) return {};
  const uint64_t i = taille / kBloc;
  VELMORFS_ASSIGN_OR_RETURN(const base::Bytes adresse, blockAddr(ctx, ino, i));
  if (adresse.empty()) return {};
  VELMORFS_ASSIGN_OR_RETURN(const base::Secret kFile, fileKey(ino));
  VELMORFS_ASSIGN_OR_RETURN(crypto::Derived cle,
                            crypto::DeriveBlockKey(*e_.cfg().Suite, kFile.View(), e_.cfg().Salt,
                                                   nodeID, i, ino.BlockGeneration));
  base::Result<base::Bytes> ancien = readBlockWith(ctx, adresse, cle);
  if (!ancien) {
    base::Wipe(cle);
    return ancien.error();
  }
  base::Bytes clair(kBloc, 0);
  std::copy_n(ancien->begin(), std::min(garde, ancien->size()), clair.begin());
  // Under a block key the formatter stores the block at once.
  base::Result<store::Address> nouvelle = f.writeBlock(ctx, clair, cle);
  base::Wipe(cle);
  if (!nouvelle) return nouvelle.error();
  return setBlockAddr(ctx, f, ino, i, *nouvelle);
}

// --- Extended attributes ----------------------------------------------------

base::Result<base::Bytes> fileContents::Getxattr(const base::Context& ctx, uint64_t nodeID,
                                                 std::string_view nom) {
  if (e_.etat().first == nullptr) return base::Fail(ErrNonMonte);
  if (nom.empty()) return base::Fail(ErrNomAttributVide);
  VELMORFS_ASSIGN_OR_RETURN(const inode::Inode ino, e_.tree().InodeOf(ctx, nodeID));
  for (const inode::NamedBlob& x : ino.Xattrs) {
    if (x.Name == nom) return x.Value;
  }
  return base::Fail(ErrAttributAbsent);
}

base::Result<std::vector<std::string>> fileContents::Listxattr(const base::Context& ctx,
                                                               uint64_t nodeID) {
  if (e_.etat().first == nullptr) return base::Fail(ErrNonMonte);
  VELMORFS_ASSIGN_OR_RETURN(const inode::Inode ino, e_.tree().InodeOf(ctx, nodeID));
  std::vector<std::string> noms;
  noms.reserve(ino.Xattrs.size());
  for (const inode::NamedBlob& x : ino.Xattrs) noms.push_back(x.Name);
  return noms;
}

base::Error fileContents::Setxattr(const base::Context& ctx, uint64_t nodeID, std::string_view nom,
                                   base::ByteView valeur) {
  if (nom.empty()) return ErrNomAttributVide;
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
  if (nom.empty()) return ErrNomAttributVide;
  return mutateInode(ctx, nodeID, [&](formatter&, inode::Inode& ino) -> base::Error {
    const size_t retires =
        std::erase_if(ino.Xattrs, [&](const inode::NamedBlob& x) { return x.Name == nom; });
    if (retires == 0) return ErrAttributAbsent;
    return {};
  });
}

}  // namespace velmorfs::volume
