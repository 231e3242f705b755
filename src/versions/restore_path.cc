// The restore of one path of a version into the current tree: each file
// put back in place, re-inserted under its NodeID, or copied under a new
// one; directories merged; a name held by another file leaves it alone and
// gives the restored file a restored name.

#include <algorithm>
#include <functional>

#include "base/log.h"
#include "inode/table.h"
#include "namespace/errors.h"
#include "versions/restore.h"
#include "versions/restored_names.h"
#include "volume/composed_names.h"
#include "volume/errors.h"
#include "volume/trace.h"

namespace velmorfs::versions {

namespace {

// The buffer of a copy and the chunk of a comparison.
constexpr size_t kPiece = 1'048'576;

using ReadFn = std::function<volume::IoCount(std::span<uint8_t> buf, uint64_t offset)>;

// Fills buf from offset, read after read, until it is full or the file
// ends; gives the count with the error that stopped it, if any.
volume::IoCount lirePlein(const base::Context& ctx, const ReadFn& lire, std::span<uint8_t> buf,
                          uint64_t offset) {
  // Reads may come back short, so the position in the file is offset plus what is already filled.
  // End of file is not passed on as an error: a file with 10 bytes left gives {10, no error}, and
  // the caller sees it from the short count.
  size_t n = 0;
  while (n < buf.size()) {
    if (base::Error err = ctx.Err()) return {n, err};
    const volume::IoCount c = lire(buf.subspan(n), offset + n);
    // Counted before the error is looked at, because a read can hand over its last bytes together
    // with the end-of-file error.
    n += c.N;
    if (c.Err) {
      if (base::Is(c.Err, volume::ErrEndOfFile)) break;
      return {n, c.Err};
    }
    // A read that gives no bytes and no error makes no progress; without this stop the loop would
    // spin.
    if (c.N == 0) break;
  }
  return {n, {}};
}

// The cause is attached only while a performance trace is active; otherwise the caller's context
// is handed back as it is.
base::Context withCauseRestore(const base::Context& ctx) {
  return volume::ActivePerf() ? volume::AvecCause(ctx, "restauration") : ctx;
}

}  // namespace

base::Result<ResultatRestauration> Restoration::RestaurerChemin(const base::Context& ctx,
                                                                base::ByteView adresse,
                                                                std::string_view chemin,
                                                                base::Duration retention,
                                                                bool ramener) {
  // The callback works with the marked context it is handed, not with the ctx of the caller, so
  // that the changes it makes carry the mark of a restore.
  return restaurer(ctx, adresse, retention, ramener,
                   [&](const base::Context& marked, const VueVersion& view, ResultatRestauration& r)
                       -> base::Error { return restorePathOf(marked, view, chemin, r); });
}

// Failures on single entries are counted in r and do not stop the rest. An error is returned only
// when the path is malformed, missing from the version or blocked by a file among its parents, or
// when a listing, a parent directory or the final publication fails.
base::Error Restoration::restorePathOf(const base::Context& ctx, const VueVersion& view,
                                       std::string_view chemin, ResultatRestauration& r) {
  VELMORFS_ASSIGN_OR_RETURN(const std::vector<std::string> components, decouperChemin(chemin));
  base::Bytes notedRoot;
  // The root is noted before the first change, since prevenirVues needs the one that was current
  // before the restore. It stays empty when there is no superblock.
  if (auto [sb, addr] = trees_.etat(); sb != nullptr) notedRoot = sb->InodeRoot;

  std::vector<uint64_t> ancetres;
  if (!components.empty()) {
    // Resolved in the version before any directory is made, so a path the version does not hold
    // leaves the current tree untouched.
    VELMORFS_ASSIGN_OR_RETURN(const namespace_::Entry e, view.Resoudre(ctx, components));
    const std::vector<std::string> parents(components.begin(), components.end() - 1);
    VELMORFS_ASSIGN_OR_RETURN(const uint64_t dossier, assurerDossiers(ctx, parents, r));
    restaurerEntree(ctx, view, dossier, e, ancetres, r);
  } else {
    VELMORFS_ASSIGN_OR_RETURN(const std::vector<namespace_::Entry> entrees,
                              view.Readdir(ctx, inode::kRootNodeID));
    // With the root on the list, an entry of the version that leads back to it is refused by
    // restaurerDossier.
    ancetres.push_back(inode::kRootNodeID);
    // This loop needs no early exit: once the limit is reached, restaurerEntree returns at once
    // for the entries that remain.
    for (const namespace_::Entry& e : entrees) {
      restaurerEntree(ctx, view, inode::kRootNodeID, e, ancetres, r);
    }
  }

  // The flush comes before the views are told, so that they hear of a tree that is already
  // published.
  if (base::Error err = vol_.Flush(withCauseRestore(ctx))) {
    return base::Errorf("volume: publication de la restauration: {}", err);
  }
  acces_.prevenirVues(notedRoot);
  base::Log(
      "volume: restauration de {} depuis la version du {} — {} a leur place, {} revenus, {} "
      "recopies, {} renommes, {} inchanges, {} dossiers recrees, {} echecs",
      base::Quote(chemin), horodatageRFC3339(view.Horodatage()), r.Restaures, r.Revenus, r.Copies,
      r.Renommes, r.Inchanges, r.DossiersCrees, r.Echecs);
  return {};
}

// Walks down from the root and gives the NodeID of the last directory, creating the missing ones
// on the way. With "d1/d2/f" and both parents gone, it makes d1, then d2 inside it, and counts 2.
// No parents gives the root itself.
base::Result<uint64_t> Restoration::assurerDossiers(const base::Context& ctx,
                                                    const std::vector<std::string>& parents,
                                                    ResultatRestauration& r) {
  uint64_t dossier = inode::kRootNodeID;
  for (const std::string& nom : parents) {
    VELMORFS_ASSIGN_OR_RETURN(const Courant c, chercherCourant(ctx, vol_, dossier, nom));
    if (c.found) {
      // A parent cannot take a restored name as an entry can: the asked path would no longer lead
      // to the file. The restore of the path ends here.
      if (!c.repertoire) {
        return base::Fail(base::Errorf("{}: {}", volume::ErrFileElement, base::Quote(nom)));
      }
      dossier = c.nodeID;
      continue;
    }
    base::Result<uint64_t> created = vol_.Mkdir(ctx, dossier, nom);
    if (!created) {
      return base::Fail(
          base::Errorf("volume: recreation du dossier {}: {}", base::Quote(nom), created.error()));
    }
    ++r.DossiersCrees;
    dossier = *created;
  }
  return dossier;
}

void Restoration::restaurerEntree(const base::Context& ctx, const VueVersion& view,
                                  uint64_t dossier, const namespace_::Entry& e,
                                  std::vector<uint64_t>& ancetres, ResultatRestauration& r) {
  // The limit is tested before the work, against the running count. With a limit of 3, one
  // recreated directory and two files use it up, and the next entry sets Tronque.
  if (r.traitees() >= limits_.RestoreEntries) {
    r.Tronque = true;
    return;
  }
  // After a cancellation the entries still to come are counted as failures instead of passing for
  // restored.
  if (ctx.Err()) {
    ++r.Echecs;
    return;
  }
  if (e.Type == namespace_::kTypeDir) {
    restaurerDossier(ctx, view, dossier, e, ancetres, r);
    return;
  }
  // The error stops here as a log line and a count, so the siblings of a file that fails are still
  // restored.
  if (base::Error err = restaurerFichier(ctx, view, dossier, e, r)) {
    base::Log("volume: restauration de {} impossible: {}", base::Quote(e.Name), err);
    ++r.Echecs;
  }
}

// Finds or makes the directory of the current tree that receives the children, then walks the
// version's listing into it. An existing directory is merged: files the version does not know stay
// where they are.
void Restoration::restaurerDossier(const base::Context& ctx, const VueVersion& view,
                                   uint64_t dossier, const namespace_::Entry& e,
                                   std::vector<uint64_t>& ancetres, ResultatRestauration& r) {
  // A damaged version whose directory contains itself would never end.
  if (std::ranges::find(ancetres, e.NodeID) != ancetres.end()) {
    base::Log("volume: dossier {} illisible dans la version: {}", base::Quote(e.Name),
              "dossier contenu dans lui-meme");
    ++r.Echecs;
    return;
  }
  base::Result<Courant> c = chercherCourant(ctx, vol_, dossier, e.Name);
  if (!c) {
    base::Log("volume: dossier {} illisible: {}", base::Quote(e.Name), c.error());
    ++r.Echecs;
    return;
  }

  uint64_t target = 0;
  if (!c->found) {
    base::Result<uint64_t> created = vol_.Mkdir(ctx, dossier, e.Name);
    if (!created) {
      base::Log("volume: recreation du dossier {}: {}", base::Quote(e.Name), created.error());
      ++r.Echecs;
      return;
    }
    ++r.DossiersCrees;
    target = *created;
  } else if (c->repertoire) {
    target = c->nodeID;
  } else {
    const std::string restored = nomRestaure(e.Name, view.Horodatage());
    // A directory made under the restored name by an earlier restore is used again. Without this,
    // restoring the same version twice would leave two of them.
    if (std::optional<uint64_t> already = dossierDejaRestaure(ctx, dossier, restored)) {
      target = *already;
    } else {
      // The restored name may itself be held, for instance by a file, hence the search for a free
      // one.
      base::Result<std::string> free = nomLibre(ctx, vol_, dossier, restored);
      if (!free) {
        base::Log("volume: dossier {} sans nom libre: {}", base::Quote(e.Name), free.error());
        ++r.Echecs;
        return;
      }
      base::Result<uint64_t> created = vol_.Mkdir(ctx, dossier, *free);
      if (!created) {
        base::Log("volume: recreation du dossier {}: {}", base::Quote(*free), created.error());
        ++r.Echecs;
        return;
      }
      ++r.DossiersCrees;
      ++r.Renommes;
      target = *created;
    }
  }

  base::Result<std::vector<namespace_::Entry>> entrees = view.Readdir(ctx, e.NodeID);
  if (!entrees) {
    base::Log("volume: dossier {} illisible dans la version: {}", base::Quote(e.Name),
              entrees.error());
    ++r.Echecs;
    return;
  }
  // The list holds the directories being walked, from the outermost to this one. The entry is
  // taken off after the children, so a directory met again in another branch is not mistaken for a
  // loop.
  ancetres.push_back(e.NodeID);
  for (const namespace_::Entry& child : *entrees) {
    restaurerEntree(ctx, view, target, child, ancetres, r);
    // Leaves the loop rather than the method, so that the pop below still runs.
    if (r.Tronque) break;
  }
  ancetres.pop_back();
}

// Tries three ways in order: put the inode back in place, re-insert it under its NodeID, copy its
// content to a new file. A way refused for a known reason leads to the next; another error ends
// the restore of this file.
base::Error Restoration::restaurerFichier(const base::Context& ctx, const VueVersion& view,
                                          uint64_t dossier, const namespace_::Entry& e,
                                          ResultatRestauration& r) {
  const uint64_t n = e.NodeID;
  VELMORFS_ASSIGN_OR_RETURN(
      const base::Bytes adresse,
      trees_.adresseDansArbre(ctx, view.InodeRoot(), view.TreeGeneration(), n));
  // An empty address means that the version's tree has no inode for this NodeID, although its
  // directory names one.
  if (adresse.empty()) return base::Errorf("inode {} absent de la version", n);
  // Whether the current holder of the name is a directory does not matter
  // to a file: its inode is not read here.
  Courant c;
  if (base::Result<uint64_t> found = vol_.Lookup(ctx, dossier, e.Name)) {
    c = Courant{*found, true, false};
  } else if (!base::Is(found.error(), namespace_::ErrNameNotFound)) {
    return found.error();
  }

  // In place, under its own NodeID.
  if (c.found && c.nodeID == n) {
    base::Result<volume::ReponseRestauration> rep =
        acces_.reposerInode(ctx, view.TreeGeneration(), n, adresse);
    if (rep) {
      if (*rep == volume::AlreadyInPlace) {
        ++r.Inchanges;
      } else {
        ++r.Restaures;
      }
      return {};
    }
    // A version of another generation cannot be put back in place. The file then counts as the
    // holder of its own name: if its content differs, the version comes back beside it under a
    // restored name.
    if (!base::Is(rep.error(), volume::ErrVersionOfOtherGeneration)) return rep.error();
  }

  // The name is taken: leave it alone.
  std::string target = e.Name;
  bool renomme = false;
  if (c.found) {
    // Compares with the holder and with the files earlier restores left under restored names, so a
    // second restore of the same version adds nothing.
    VELMORFS_ASSIGN_OR_RETURN(const bool identical,
                              dejaRestaure(ctx, view, dossier, n, e.Name, c.nodeID));
    if (identical) {
      ++r.Inchanges;
      return {};
    }
    VELMORFS_ASSIGN_OR_RETURN(target,
                              nomLibre(ctx, vol_, dossier, nomRestaure(e.Name, view.Horodatage())));
    // Remembered so that a copy which must change its name once more is not counted twice in
    // Renommes.
    renomme = true;
    ++r.Renommes;
  }

  // Back under its NodeID, when that NodeID lives nowhere.
  base::Result<volume::ReponseRestauration> rep =
      acces_.reinsererInode(ctx, view.TreeGeneration(), dossier, target, n, adresse);
  if (rep) {
    ++r.Revenus;
    return {};
  }
  // These two refusals lead to a copy: the NodeID belongs to another generation, or it is still in
  // use, as when the file was renamed since the version.
  if (!base::Is(rep.error(), volume::ErrVersionOfOtherGeneration) &&
      !base::Is(rep.error(), volume::ErrNodeIDLiveElsewhere)) {
    return rep.error();
  }

  // A copy under a new NodeID.
  VELMORFS_ASSIGN_OR_RETURN(const bool renamedCopy, recopier(ctx, view, dossier, target, n));
  ++r.Copies;
  if (renamedCopy && !renomme) ++r.Renommes;
  return {};
}

// Writes the content under a provisional name and renames it once complete, so the target name
// never shows a half-filled file. Gives true when the target was taken meanwhile and the copy went
// to another name.
base::Result<bool> Restoration::recopier(const base::Context& ctx, const VueVersion& view,
                                         uint64_t dossier, std::string_view target, uint64_t n) {
  VELMORFS_ASSIGN_OR_RETURN(const inode::Inode version, view.InodeOf(ctx, n));
  VELMORFS_ASSIGN_OR_RETURN(
      const std::string provisional,
      nomLibre(ctx, vol_, dossier,
               volume::composerNom("." + std::string(target), ".restauration-en-cours", "")));
  VELMORFS_ASSIGN_OR_RETURN(const uint64_t copy, acces_.creerFichier(ctx, dossier, provisional));
  if (base::Error err = remplirCopie(ctx, version, copy)) {
    retirerProvisoire(ctx, dossier, provisional);
    return base::Fail(err);
  }

  const base::Error errRename = vol_.Rename(ctx, dossier, provisional, dossier, target);
  if (!errRename) return false;
  // The rename is tried again only if the target is now held by something. For other causes a
  // different name would not help.
  base::Result<Courant> c = chercherCourant(ctx, vol_, dossier, target);
  if (c && c->found) {
    base::Result<std::string> free =
        nomLibre(ctx, vol_, dossier, nomRestaure(target, view.Horodatage()));
    if (free && !vol_.Rename(ctx, dossier, provisional, dossier, *free)) return true;
  }
  retirerProvisoire(ctx, dossier, provisional);
  // The first rename's error is the one returned, even when the second attempt failed too.
  return base::Fail(errRename);
}

void Restoration::retirerProvisoire(const base::Context& ctx, uint64_t dossier,
                                    std::string_view nom) {
  // Runs without the caller's cancellation, since a cancelled restore must still take its
  // provisional file away. A failure is only logged because the caller already has an error to
  // return.
  if (base::Error err = vol_.Unlink(base::WithoutCancel(ctx), dossier, nom)) {
    base::Log("volume: copie inachevee {} non retiree: {}", base::Quote(nom), err);
  }
}

// Copies by pieces through one buffer. A file of 1,179,648 bytes takes two passes: 1,048,576 bytes
// at offset 0, then 131,072 at offset 1,048,576. An empty file skips the loop and only gets its
// modification time.
base::Error Restoration::remplirCopie(const base::Context& ctx, const inode::Inode& version,
                                      uint64_t copy) {
  std::vector<uint8_t> buffer(kPiece);
  uint64_t offset = 0;
  while (offset < version.RealSize) {
    const volume::IoCount lu = trees_.readAtInode(ctx, version, buffer, offset);
    if (lu.Err && !base::Is(lu.Err, volume::ErrEndOfFile)) return lu.Err;
    if (lu.N == 0) break;
    const volume::IoCount ecrit =
        vol_.WriteAt(ctx, copy, base::ByteView(buffer.data(), lu.N), offset);
    if (ecrit.Err) return ecrit.Err;
    offset += lu.N;
    if (lu.Err) break;
  }
  // Set after the last write, so that the writes do not replace the version's time with their own.
  return acces_.fixerModification(ctx, copy, version.Modified);
}

std::optional<uint64_t> Restoration::dossierDejaRestaure(const base::Context& ctx, uint64_t dossier,
                                                         std::string_view restored) {
  std::optional<uint64_t> found;
  // The walk stops when the callback returns true, here at the first directory; files under such
  // names are passed over.
  const base::Error err = candidatsNom(ctx, vol_, dossier, restored, [&](uint64_t n, bool rep) {
    if (rep) found = n;
    return rep;
  });
  // A failed walk counts as nothing found. The caller then looks for a free name, which reports
  // its own error.
  if (err) return std::nullopt;
  return found;
}

base::Result<bool> Restoration::dejaRestaure(const base::Context& ctx, const VueVersion& view,
                                             uint64_t dossier, uint64_t n, std::string_view nom,
                                             uint64_t currentNode) {
  VELMORFS_ASSIGN_OR_RETURN(const inode::Inode version, view.InodeOf(ctx, n));
  VELMORFS_ASSIGN_OR_RETURN(const bool ici, contenuIdentique(ctx, version, currentNode));
  if (ici) return true;

  bool identical = false;
  base::Error errComparison;
  VELMORFS_TRY(candidatsNom(ctx, vol_, dossier, nomRestaure(nom, view.Horodatage()),
                            [&](uint64_t candidate, bool rep) {
                              // A directory can carry a restored name too; it has no content to
                              // compare, so the walk goes on.
                              if (rep) return false;
                              base::Result<bool> m = contenuIdentique(ctx, version, candidate);
                              if (!m) {
                                // The callback can only answer stop or go on, so the error leaves
                                // through this variable and is returned after the walk.
                                errComparison = m.error();
                                return true;
                              }
                              identical = *m;
                              return identical;
                            }));
  if (errComparison) return base::Fail(errComparison);
  return identical;
}

base::Result<bool> Restoration::contenuIdentique(const base::Context& ctx,
                                                 const inode::Inode& version,
                                                 uint64_t currentNode) {
  VELMORFS_ASSIGN_OR_RETURN(const inode::Inode current, vol_.InodeOf(ctx, currentNode));
  // Type and size settle most differences without reading content. Two empty files pass this test
  // and come out identical, since the loop below has nothing to read.
  if (current.Type != inode::Type::File || current.RealSize != version.RealSize) return false;

  const ReadFn readVersion = [&](std::span<uint8_t> buf, uint64_t offset) {
    return trees_.readAtInode(ctx, version, buf, offset);
  };
  const ReadFn readCurrent = [&](std::span<uint8_t> buf, uint64_t offset) {
    return vol_.ReadAt(ctx, currentNode, buf, offset);
  };
  std::vector<uint8_t> a(kPiece);
  std::vector<uint8_t> b(kPiece);
  uint64_t offset = 0;
  while (offset < version.RealSize) {
    VELMORFS_TRY(ctx.Err());
    // The last piece is cut to what remains: with 1,179,648 bytes, the second one is 131,072 long.
    const size_t longueur =
        static_cast<size_t>(std::min<uint64_t>(kPiece, version.RealSize - offset));
    // Both sides are filled as far as they go before being compared; with plain reads, a short one
    // on either side would look like a difference.
    const volume::IoCount la = lirePlein(ctx, readVersion, std::span(a).first(longueur), offset);
    if (la.Err) return base::Fail(la.Err);
    const volume::IoCount lb = lirePlein(ctx, readCurrent, std::span(b).first(longueur), offset);
    if (lb.Err) return base::Fail(lb.Err);
    // The counts are compared first, which keeps std::equal inside the bytes read on both sides.
    if (la.N != lb.N ||
        !std::equal(a.begin(), a.begin() + static_cast<ptrdiff_t>(la.N), b.begin())) {
      return false;
    }
    // Neither side gave a byte before the recorded size was reached. The offset would no longer
    // move, and equality is not proved.
    if (la.N == 0) return false;
    offset += la.N;
  }
  return true;
}

}  // namespace velmorfs::versions
