// Views of a version: listing, resolving a path, inodes and states in the
// version's tree, and reading a byte range of one of its files.

#include "versions/view.h"

#include <algorithm>

#include "inode/table.h"
#include "namespace/names.h"
#include "versions/catalog.h"
#include "volume/errors.h"

namespace velmorfs::versions {

namespace {

// Wraps volume::ErrPathMissingInVersion, so callers can test for it with base::Is while the text
// still tells which check refused the path.
base::Error missingPath(std::string_view detail) {
  return base::Errorf("{}: {}", volume::ErrPathMissingInVersion, detail);
}

}  // namespace

VueVersion::VueVersion(volume::PublishedTrees vol, base::Bytes inodeRoot, uint64_t treeGeneration,
                       base::TimePoint horodatage, base::Bytes adresse)
    : vol_(vol),
      inodeRoot_(std::move(inodeRoot)),
      treeGeneration_(treeGeneration),
      horodatage_(horodatage),
      adresse_(std::move(adresse)) {}

// The root and generation fixed at construction go with the lookup, so a later publication does
// not change which tree answers.
base::Result<inode::Inode> VueVersion::InodeOf(const base::Context& ctx, uint64_t nodeID) const {
  return vol_.inodeDansArbre(ctx, inodeRoot_, treeGeneration_, nodeID);
}

// Tells a deleted node from one the table never held, which InodeOf reports with the same error.
base::Result<volume::EtatInode> VueVersion::EtatDansVersion(const base::Context& ctx,
                                                            uint64_t nodeID) const {
  return vol_.EtatDansArbre(ctx, inodeRoot_, treeGeneration_, nodeID);
}

base::Result<std::vector<namespace_::Entry>> VueVersion::Readdir(const base::Context& ctx,
                                                                 uint64_t dir) const {
  VELMORFS_ASSIGN_OR_RETURN(std::vector<namespace_::Entry> entrees,
                            vol_.readdirFige(ctx, inodeRoot_, treeGeneration_, dir));
  // An entry block can still name a NodeID that its version's table marks
  // deleted; a state that cannot be read keeps the entry.
  std::erase_if(entrees, [&](const namespace_::Entry& e) {
    // One state lookup per entry. Deleted and absent both differ from EtatPresent and drop the
    // entry, while a failed lookup makes the test false.
    base::Result<volume::EtatInode> etat = EtatDansVersion(ctx, e.NodeID);
    return etat && *etat != volume::EtatPresent;
  });
  return entrees;
}

// Walks down one directory per component, listing each through Readdir, so a name whose node is
// deleted in this version is not found either.
base::Result<namespace_::Entry> VueVersion::Resoudre(
    const base::Context& ctx, const std::vector<std::string>& components) const {
  // A made-up entry for the root: only its NodeID serves, to list the first directory.
  namespace_::Entry current{.NodeID = inode::kRootNodeID, .Type = 0, .Name = {}};
  if (components.empty()) return namespace_::Entry{};
  for (size_t i = 0; i < components.size(); ++i) {
    const std::string& nom = components[i];
    VELMORFS_ASSIGN_OR_RETURN(const std::vector<namespace_::Entry> entrees,
                              Readdir(ctx, current.NodeID));
    auto it =
        std::ranges::find_if(entrees, [&](const namespace_::Entry& e) { return e.Name == nom; });
    if (it == entrees.end()) return base::Fail(missingPath(base::Quote(nom)));
    // Only components before the last must be directories. For "/f/a.txt", i is 0 of 2 and "f" is
    // a file, so the walk stops here; the last may be of either type.
    if (i + 1 < components.size() && it->Type != namespace_::kTypeDir) {
      return base::Fail(missingPath(base::Quote(nom) + " n est pas un dossier"));
    }
    // Copied because entrees, which the iterator points into, dies with this pass.
    current = *it;
  }
  return current;
}

base::Result<std::vector<std::string>> decouperChemin(std::string_view chemin) {
  if (!namespace_::ValidUTF8(chemin) || chemin.find('\0') != std::string_view::npos) {
    return base::Fail(missingPath("chemin invalide"));
  }
  std::vector<std::string> components;
  size_t debut = 0;
  // The bound includes the size, where substr is still valid and gives an empty piece. "a/" yields
  // "a", then an empty piece at 2 that is skipped, and debut becomes 3.
  while (debut <= chemin.size()) {
    size_t fin = chemin.find('/', debut);
    if (fin == std::string_view::npos) fin = chemin.size();
    const std::string_view c = chemin.substr(debut, fin - debut);
    // Compares the whole component, so ".b" and "..c" pass.
    if (c == "." || c == "..") return base::Fail(missingPath("composant " + base::Quote(c)));
    if (!c.empty()) components.emplace_back(c);
    debut = fin + 1;
  }
  return components;
}

base::Result<VueVersion> Catalog::OuvrirVersion(const base::Context& ctx, base::ByteView adresse,
                                                base::Duration retention) const {
  // An unknown or expired version fails here, and its error reaches the caller unchanged.
  VELMORFS_ASSIGN_OR_RETURN(RacineDatee r, resoudreVersion(ctx, adresse, retention));
  return VueVersion(trees_, std::move(r.InodeRoot), r.TreeGeneration, r.Horodatage,
                    std::move(r.Adresse));
}

base::Result<VersionRead> Catalog::LireVersion(const base::Context& ctx, base::ByteView adresse,
                                               std::string_view chemin, uint64_t offset,
                                               uint32_t longueur, base::Duration retention) const {
  VELMORFS_ASSIGN_OR_RETURN(const VueVersion view, OuvrirVersion(ctx, adresse, retention));
  VELMORFS_ASSIGN_OR_RETURN(const std::vector<std::string> components, decouperChemin(chemin));
  // Must come before Resoudre, which answers an empty list with NodeID 0 and no error.
  if (components.empty()) return base::Fail(missingPath("la racine n est pas un fichier"));
  VELMORFS_ASSIGN_OR_RETURN(const namespace_::Entry e, view.Resoudre(ctx, components));
  if (e.Type == namespace_::kTypeDir) {
    return base::Fail(missingPath(base::Quote(chemin) + " est un dossier"));
  }
  VersionRead out;
  VELMORFS_ASSIGN_OR_RETURN(out.Inode, view.InodeOf(ctx, e.NodeID));
  // Also guards the unsigned subtraction below, which would wrap for an offset past the size.
  if (offset >= out.Inode.RealSize) return out;
  if (longueur == 0 || longueur > kMaxReadVersion) longueur = kMaxReadVersion;
  // With 10 bytes left and longueur 4096, the buffer gets 10.
  out.Content.resize(
      static_cast<size_t>(std::min<uint64_t>(longueur, out.Inode.RealSize - offset)));
  const volume::IoCount c = trees_.readAtInode(ctx, out.Inode, out.Content, offset);
  // Reaching the end of the file is not a failure: the c.N bytes read before it are the answer.
  if (c.Err && !base::Is(c.Err, volume::ErrEndOfFile)) return base::Fail(c.Err);
  out.Content.resize(c.N);
  return out;
}

}  // namespace velmorfs::versions
