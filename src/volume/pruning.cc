// Pruning the write queue before a publication uploads it. Copy-on-write
// leaves every superseded version of a page, inode, directory block or
// indirect block in the queue; the walk from the tree about to be published
// through the queued blocks finds the ones still referenced, and the others
// are set aside instead of being uploaded. They stay readable (set aside,
// then in the graveyard for two more publications). Whatever cannot be read
// or understood on the way makes the pruning give up: setting aside a block
// that the tree still names would lose it.

#include <vector>

#include "extent/errors.h"
#include "extent/indirect.h"
#include "inode/inode.h"
#include "volume/internal.h"
#include "volume/trace.h"

namespace velmorfs::volume {

namespace {

// Whether the address is a candidate of that class.
bool ofClass(const std::unordered_map<std::string, uint8_t>& candidats, const std::string& k,
             uint8_t infoClass) {
  auto it = candidats.find(k);
  return it != candidats.end() && it->second == infoClass;
}

}  // namespace

void publisher::elaguerFile(const base::Context& ctx, formatter& f, base::ByteView root) {
  // Also puts back what an earlier attempt of this publication set aside.
  const candidateQueue candidats = e_.fileBlocs().candidats();
  if (candidats.empty() || root.empty()) return;

  reachedQueue reached;
  std::vector<base::Bytes> stack{base::Bytes(root.begin(), root.end())};
  while (!stack.empty()) {
    const base::Bytes a = std::move(stack.back());
    stack.pop_back();
    std::string k = base::ToString(a);
    // Pages already uploaded reach nothing queued.
    if (!ofClass(candidats, k, kClassPage) || reached.contains(k)) continue;
    reached.insert(std::move(k));
    base::Result<inode::Page> page = e_.tree().readPage(ctx, a, f.generation);
    if (!page) {
      traceAbandonedPruning("page illisible");
      return;
    }
    for (const inode::Entry& e : page->Entries) {
      if (!page->IsLeaf()) {
        stack.push_back(e.Addr);
        continue;
      }
      std::string ki = base::ToString(e.Addr);
      if (!ofClass(candidats, ki, kClassInode) || reached.contains(ki)) continue;
      reached.insert(std::move(ki));
      if (!atteindreSousInode(ctx, candidats, reached, e.Addr, page->TreeGeneration)) {
        traceAbandonedPruning("inode ou indirection");
        return;
      }
    }
  }

  const auto [n, octets] = e_.fileBlocs().mettreDeCote(
      [&reached](base::ByteView a) { return reached.contains(base::ToString(a)); });
  tracerElagage(n, octets);
}

bool publisher::atteindreSousInode(const base::Context& ctx, const candidateQueue& candidats,
                                   reachedQueue& reached, base::ByteView adresse,
                                   uint64_t generation) {
  const base::Result<Plaintext> p = e_.tree().lireNoeud(ctx, adresse, generation, false);
  if (!p) return false;
  const base::Result<inode::Inode> ino = inode::Unmarshal(**p);
  if (!ino) return false;

  for (const base::Bytes& d : ino->Direct) {
    std::string k = base::ToString(d);
    if (ofClass(candidats, k, kDirectoryClass) || ofClass(candidats, k, kClassIndirect)) {
      reached.insert(std::move(k));
    }
  }
  if (ino->DirIndex.has_value() && !ino->DirIndex->Addr.empty()) {
    // A deeper index has pages this walk does not follow.
    if (ino->DirIndex->Depth > 1) return false;
    std::string k = base::ToString(ino->DirIndex->Addr);
    if (ofClass(candidats, k, kDirectoryClass)) reached.insert(std::move(k));
  }
  // A kept section may name blocks that nothing here can see.
  if (!ino->Unknown.empty()) return false;

  const base::Bytes* indirect[] = {&ino->Indirect1, &ino->Indirect2, &ino->Indirect3};
  for (int niveau = 1; niveau <= 3; ++niveau) {
    if (!atteindreIndirect(ctx, candidats, reached, *indirect[niveau - 1], niveau,
                           ino->TreeGeneration)) {
      return false;
    }
  }
  return true;
}

bool publisher::atteindreIndirect(const base::Context& ctx, const candidateQueue& candidats,
                                  reachedQueue& reached, base::ByteView adresse, int niveau,
                                  uint64_t generation) {
  if (adresse.empty()) return true;
  std::string k = base::ToString(adresse);
  if (!ofClass(candidats, k, kClassIndirect)) return true;
  reached.insert(std::move(k));
  // A level-1 block points at data blocks, which are never set aside.
  if (niveau == 1) return true;

  const base::Result<Plaintext> p = e_.tree().lireNoeud(ctx, adresse, generation, false);
  if (!p) return false;
  const base::Result<extent::IndirectBlock> bloc = extent::UnmarshalIndirect(*e_.cfg().Suite, **p);
  if (!bloc) return false;
  const int64_t positions = extent::PointersPerBlock(*e_.cfg().Suite);
  for (int64_t i = 0; i < positions; ++i) {
    const base::Result<base::Bytes> child = bloc->Get(i);
    if (!child) {
      if (base::Is(child.error(), extent::ErrHole)) continue;
      return false;
    }
    if (!atteindreIndirect(ctx, candidats, reached, *child, niveau - 1, generation)) {
      return false;
    }
  }
  return true;
}

}  // namespace velmorfs::volume
