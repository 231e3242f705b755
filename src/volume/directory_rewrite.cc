// A directory keeps a slot for every name it ever held: a removal leaves a
// tombstone so that the index page's slot numbers stay right. A directory
// with much turnover would fill its one entry block with tombstones and
// refuse every new name with few live ones; before that, it is written
// anew from its live entries, in the same format.

#include <utility>

#include "block/block.h"
#include "crypto/derive.h"
#include "namespace/entries.h"
#include "namespace/index.h"
#include "volume/formatter.h"
#include "volume/internal.h"

namespace velmorfs::volume {

namespace {

bool holdsInOneBlock(const namespace_::EntryBlock& bloc) {
  size_t taille = namespace_::kEntryBlockHeaderSize;
  for (const namespace_::Entry& e : bloc.Entries) taille += e.size();
  return taille <= block::kPlaintextSize;
}

}  // namespace

base::Error namespaceOps::resumeDropped(const base::Context& ctx, formatter& f, inode::Inode& dir,
                                        namespace_::EntryBlock& bloc, uint64_t& slot) {
  if (holdsInOneBlock(bloc) || bloc.LiveCount() == bloc.Entries.size()) return {};
  const namespace_::Entry addition = bloc.Entries.at(slot);
  bloc.Entries.pop_back();

  // The live entries keep their order; the slot numbers are new, and the
  // index page is built again for them. Its keys are those of the
  // directory as it will be written: under the writer's generation.
  namespace_::EntryBlock fresh = namespace_::NewEntryBlock(f.generation);
  namespace_::IndexPage page = namespace_::NewIndexPage(f.generation);
  VELMORFS_ASSIGN_OR_RETURN(
      crypto::Derived kDir,
      crypto::DeriveDirIndexKey(*e_.cfg().Suite, f.kTree.View(), e_.cfg().Salt, dir.NodeID));
  const auto index = [&](const namespace_::Entry& e) -> base::Result<uint64_t> {
    VELMORFS_ASSIGN_OR_RETURN(const uint64_t n, fresh.Append(e.NodeID, e.Type, e.Name));
    VELMORFS_ASSIGN_OR_RETURN(const namespace_::IndexKey cle,
                              namespace_::DeriveIndexKey(kDir, e.Name));
    VELMORFS_TRY(page.Insert(cle, n));
    return n;
  };
  base::Error err;
  for (const namespace_::Entry& e : bloc.Live()) {
    if (auto n = index(e); !n) {
      err = n.error();
      break;
    }
  }
  base::Wipe(kDir);
  if (err) return err;

  VELMORFS_ASSIGN_OR_RETURN(const base::Bytes plain, page.Marshal());
  VELMORFS_ASSIGN_OR_RETURN(const store::Address aIndex,
                            f.writeBlockClasse(ctx, plain, f.kTree.View(), kDirectoryClass));
  dir.TreeGeneration = f.generation;
  dir.DirIndex = inode::DirIndexRoot{aIndex, 1};
  VELMORFS_ASSIGN_OR_RETURN(slot, fresh.Append(addition.NodeID, addition.Type, addition.Name));
  bloc = std::move(fresh);
  return {};
}

}  // namespace velmorfs::volume
