/*
 * Collects conflict copies in an in-memory tree of folders, then writes that tree as new
 * directories. ajouterAuxConflits is called for each copy and creates the folders on its path;
 * ecrireConflits then writes the finished tree, sub-folders before the folder that lists them.
 * Each folder's inode address goes into the plan under its NodeID, while the top folder's entry is
 * returned for the caller to place. Name clashes inside a folder are settled only at writing, by
 * ecrireDossierNeuf.
 */
#include "volume/conflict_folder.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "crypto/derive.h"
#include "inode/inode.h"
#include "namespace/index.h"
#include "namespace/names.h"
#include "volume/composed_names.h"
#include "volume/conflict_names.h"
#include "volume/write_queue.h"

namespace velmorfs::volume {
namespace {

// A name that cannot be folded is its own key.
std::string folderKey(std::string_view nom) {
  base::Result<std::string> pli = namespace_::Fold(nom);
  return pli ? std::move(*pli) : std::string(nom);
}

// Writes `dossier` and its sub-folders; gives its NodeID and inode address.
base::Result<std::pair<uint64_t, store::Address>> ecrireNoeud(const base::Context& ctx,
                                                              formatter& f,
                                                              const nodeIDReserve& take,
                                                              const noeudConflits& dossier,
                                                              planRebase& plan) {
  // Taken before any sub-folder's, so a folder's NodeID is below theirs.
  VELMORFS_ASSIGN_OR_RETURN(const uint64_t n, take());
  // Files come before sub-folders, so when a file and a sub-folder clash, the file keeps its name
  // and the sub-folder is numbered.
  std::vector<namespace_::Entry> entrees = dossier.fichiers;
  for (const std::string& cle : dossier.ordre) {
    const noeudConflits& inner = *dossier.enfants.at(cle);
    VELMORFS_ASSIGN_OR_RETURN(auto ecrit, ecrireNoeud(ctx, f, take, inner, plan));
    plan[ecrit.first] = ecrit.second;
    entrees.push_back(namespace_::Entry{ecrit.first, namespace_::kTypeDir, inner.nom});
  }
  VELMORFS_ASSIGN_OR_RETURN(store::Address addr, ecrireDossierNeuf(ctx, f, n, entrees));
  return std::pair{n, std::move(addr)};
}

}  // namespace

void ajouterAuxConflits(std::unique_ptr<noeudConflits>& root,
                        const std::vector<std::string>& dossiers, std::string_view nom,
                        uint64_t copy) {
  // The root appears with the first copy, so a null root means that nothing was added.
  if (!root) root = std::make_unique<noeudConflits>();
  noeudConflits* ici = root.get();
  for (const std::string& d : dossiers) {
    // Folder names that fold alike share one node, which keeps the first spelling met.
    const std::string cle = folderKey(d);
    auto [it, fresh] = ici->enfants.try_emplace(cle);
    if (fresh) {
      it->second = std::make_unique<noeudConflits>();
      it->second->nom = d;
      // ecrireNoeud reaches children only through this list; a child missing from it would never
      // be written.
      ici->ordre.push_back(cle);
    }
    ici = it->second.get();
  }
  ici->fichiers.push_back(namespace_::Entry{copy, namespace_::kTypeFile, std::string(nom)});
}

base::Result<entreeAjoutee> ecrireConflits(const base::Context& ctx, formatter& f,
                                           const nodeIDReserve& take, const noeudConflits& root,
                                           base::TimePoint le, planRebase& plan) {
  VELMORFS_ASSIGN_OR_RETURN(auto ecrit, ecrireNoeud(ctx, f, take, root, plan));
  // ecrireNoeud records the sub-folders but not the folder it was called for, so the top one is
  // added here.
  plan[ecrit.first] = ecrit.second;
  // The entry carries the name of rank 1; the function gives the names of other ranks for the same
  // date, should that one be taken.
  return entreeAjoutee{
      namespace_::Entry{ecrit.first, namespace_::kTypeDir, nomDossierConflits(le, 1)},
      [le](int rang) { return nomDossierConflits(le, rang); }};
}

base::Result<store::Address> ecrireDossierNeuf(const base::Context& ctx, formatter& f, uint64_t n,
                                               const std::vector<namespace_::Entry>& entrees) {
  VELMORFS_ASSIGN_OR_RETURN(crypto::Derived kDir,
                            crypto::DeriveDirIndexKey(*f.cfg.Suite, f.kTree.View(), f.cfg.Salt, n));
  // Wipes the index key on every way out, including the early returns hidden in the macros below.
  const struct erase {
    crypto::Derived& k;
    ~erase() { base::Wipe(k); }
  } keyErased{kDir};

  namespace_::EntryBlock bloc = namespace_::NewEntryBlock(f.generation);
  namespace_::IndexPage page = namespace_::NewIndexPage(f.generation);
  std::set<std::string> taken;  // folded names used in this folder
  const auto isTaken = [&taken](const std::string& candidate) {
    base::Result<std::string> pli = namespace_::Fold(candidate);
    return !pli || taken.contains(*pli);
  };
  for (const namespace_::Entry& e : entrees) {
    const std::string nom = nomLibreParmi(
        [&e](int rang) {
          // Rank 1 is the name as it stands. The number goes after the extension: "a.txt" at rank
          // 2 gives "a.txt 2".
          return rang == 1 ? e.Name : composerNom(e.Name, fmt::format(" {}", rang), "");
        },
        isTaken);
    VELMORFS_ASSIGN_OR_RETURN(std::string pli, namespace_::Fold(nom));
    taken.insert(std::move(pli));
    // Checked before the append, so that no entry is added without room to index it. Nothing of
    // this folder has been written yet at this point.
    if (page.IsFull()) return base::Fail(mergeRefusal(n, std::string(kIndexFullMotive)));
    VELMORFS_ASSIGN_OR_RETURN(const uint64_t slot, bloc.Append(e.NodeID, e.Type, nom));
    VELMORFS_ASSIGN_OR_RETURN(const namespace_::IndexKey cle,
                              namespace_::DeriveIndexKey(kDir, nom));
    VELMORFS_TRY(page.Insert(cle, slot));
  }

  // The entry block and the index page go first, because the inode must hold their addresses. An
  // empty folder still gets both.
  VELMORFS_ASSIGN_OR_RETURN(const base::Bytes plainBlock, bloc.Marshal());
  VELMORFS_ASSIGN_OR_RETURN(const store::Address aBlock,
                            f.writeBlockClasse(ctx, plainBlock, f.kTree.View(), kNoClass));
  VELMORFS_ASSIGN_OR_RETURN(const base::Bytes plainPage, page.Marshal());
  VELMORFS_ASSIGN_OR_RETURN(const store::Address aPage,
                            f.writeBlockClasse(ctx, plainPage, f.kTree.View(), kNoClass));

  inode::Inode dossier = inode::New(f.generation, n, inode::Type::Directory,
                                    inode::Timestamp::From(ctx.GetClock().Now()));
  // A directory has no file key: the field holds padding.
  f.cfg.Random->Padding(dossier.WrappedKey);
  dossier.Direct[0] = aBlock;
  dossier.DirIndex = inode::DirIndexRoot{aPage, 1};
  return f.writeInode(ctx, dossier);
}

}  // namespace velmorfs::volume
