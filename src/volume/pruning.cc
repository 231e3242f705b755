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
bool deClasse(const std::unordered_map<std::string, uint8_t>& candidats, const std::string& k,
              uint8_t classe) {
  auto it = candidats.find(k);
  return it != candidats.end() && it->second == classe;
}

}  // namespace

void publisher::elaguerFile(const base::Context& ctx, formatter& f, base::ByteView racine) {
  // Also puts back what an earlier attempt of this publication set aside.
  const candidatsFile candidats = e_.fileBlocs().candidats();
  if (candidats.empty() || racine.empty()) return;

  atteintsFile atteints;
  std::vector<base::Bytes> pile{base::Bytes(racine.begin(), racine.end())};
  while (!pile.empty()) {
    const base::Bytes a = std::move(pile.back());
    pile.pop_back();
    std::string k = base::ToString(a);
    // Pages already uploaded reach nothing queued.
    if (!deClasse(candidats, k, kClassePage) || atteints.contains(k)) continue;
    atteints.insert(std::move(k));
    base::Result<inode::Page> page = e_.tree().readPage(ctx, a, f.generation);
    if (!page) {
      tracerElagageAbandonne("page illisible");
      return;
    }
    for (const inode::Entry& e : page->Entries) {
      if (!page->IsLeaf()) {
        pile.push_back(e.Addr);
        continue;
      }
      std::string ki = base::ToString(e.Addr);
      if (!deClasse(candidats, ki, kClasseInode) || atteints.contains(ki)) continue;
      atteints.insert(std::move(ki));
      if (!atteindreSousInode(ctx, candidats, atteints, e.Addr, page->TreeGeneration)) {
        tracerElagageAbandonne("inode ou indirection");
        return;
      }
    }
  }

  const auto [n, octets] = e_.fileBlocs().mettreDeCote(
      [&atteints](base::ByteView a) { return atteints.contains(base::ToString(a)); });
  tracerElagage(n, octets);
}

bool publisher::atteindreSousInode(const base::Context& ctx, const candidatsFile& candidats,
                                   atteintsFile& atteints, base::ByteView adresse,
                                   uint64_t generation) {
  const base::Result<Plaintext> p = e_.tree().lireNoeud(ctx, adresse, generation, false);
  if (!p) return false;
  const base::Result<inode::Inode> ino = inode::Unmarshal(**p);
  if (!ino) return false;

  for (const base::Bytes& d : ino->Direct) {
    std::string k = base::ToString(d);
    if (deClasse(candidats, k, kClasseRepertoire) || deClasse(candidats, k, kClasseIndirect)) {
      atteints.insert(std::move(k));
    }
  }
  if (ino->DirIndex.has_value() && !ino->DirIndex->Addr.empty()) {
    // A deeper index has pages this walk does not follow.
    if (ino->DirIndex->Depth > 1) return false;
    std::string k = base::ToString(ino->DirIndex->Addr);
    if (deClasse(candidats, k, kClasseRepertoire)) atteints.insert(std::move(k));
  }
  // A kept section may name blocks that nothing here can see.
  if (!ino->Unknown.empty()) return false;

  const base::Bytes* indirects[] = {&ino->Indirect1, &ino->Indirect2, &ino->Indirect3};
  for (int niveau = 1; niveau <= 3; ++niveau) {
    if (!atteindreIndirect(ctx, candidats, atteints, *indirects[niveau - 1], niveau,
                           ino->TreeGeneration)) {
      return false;
    }
  }
  return true;
}

bool publisher::atteindreIndirect(const base::Context& ctx, const candidatsFile& candidats,
                                  atteintsFile& atteints, base::ByteView adresse, int niveau,
                                  uint64_t generation) {
  if (adresse.empty()) return true;
  std::string k = base::ToString(adresse);
  if (!deClasse(candidats, k, kClasseIndirect)) return true;
  atteints.insert(std::move(k));
  // A level-1 block points at data blocks, which are never set aside.
  if (niveau == 1) return true;

  const base::Result<Plaintext> p = e_.tree().lireNoeud(ctx, adresse, generation, false);
  if (!p) return false;
  const base::Result<extent::IndirectBlock> bloc = extent::UnmarshalIndirect(*e_.cfg().Suite, **p);
  if (!bloc) return false;
  const int64_t positions = extent::PointersPerBlock(*e_.cfg().Suite);
  for (int64_t i = 0; i < positions; ++i) {
    const base::Result<base::Bytes> enfant = bloc->Get(i);
    if (!enfant) {
      if (base::Is(enfant.error(), extent::ErrTrou)) continue;
      return false;
    }
    if (!atteindreIndirect(ctx, candidats, atteints, *enfant, niveau - 1, generation)) {
      return false;
    }
  }
  return true;
}

}  // namespace velmorfs::volume
