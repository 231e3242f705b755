// File contents: reading a byte range through the direct and indirect
// pointers, and writing one cut along 64 KiB block boundaries, each block
// sealed under a key of its own and queued as data.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <optional>

#include "block/block.h"
#include "crypto/derive.h"
#include "crypto/errors.h"
#include "crypto/primitives.h"
#include "extent/errors.h"
#include "extent/indirect.h"
#include "extent/map.h"
#include "volume/errors.h"
#include "volume/fixed_draws.h"
#include "volume/internal.h"
#include "volume/trace.h"

namespace velmorfs::volume {

namespace {

// A derived block key, wiped when it goes.
struct cleBloc {
  crypto::Derived k{};
  ~cleBloc() { base::Wipe(k); }
};

base::Result<std::unique_ptr<cleBloc>> deriverCleBloc(const Config& cfg, base::ByteView kFile,
                                                      uint64_t nodeID, uint64_t index,
                                                      uint64_t blockGeneration) {
  auto cle = std::make_unique<cleBloc>();
  VELMORFS_ASSIGN_OR_RETURN(
      cle->k, crypto::DeriveBlockKey(*cfg.Suite, kFile, cfg.Salt, nodeID, index, blockGeneration));
  return cle;
}

base::Error niveauInconnu(extent::Level l) {
  return base::Errorf("volume: niveau d indirection {} inconnu", l);
}

base::Error indexDirectHorsBornes(int64_t i) {
  return base::Errorf("volume: index direct {} hors bornes", i);
}

// The top pointer of an indirect level; null for the direct level.
template <class I>
auto racineDuNiveau(I& ino, extent::Level l) -> decltype(&ino.Indirect1) {
  switch (l) {
    case extent::Level::Indirect1:
      return &ino.Indirect1;
    case extent::Level::Indirect2:
      return &ino.Indirect2;
    case extent::Level::Indirect3:
      return &ino.Indirect3;
    case extent::Level::Direct:
      break;
  }
  return nullptr;
}

}  // namespace

// The last indirect block parsed or written at each depth of a descent, so
// that the blocks of one read or one write that share an indirect block
// parse it once, and a write finds again the block it has just rewritten
// without reading it back.
struct fileContents::memoIndirect {
  struct niveau {
    base::Bytes adresse;
    std::optional<extent::IndirectBlock> bloc;             // a write's own
    std::shared_ptr<const extent::IndirectBlock> partage;  // a read's, from the parsed blocks
  };
  std::array<niveau, 3> niveaux;

  const extent::IndirectBlock* trouver(size_t d, base::ByteView adresse) const {
    if (d >= niveaux.size() || (!niveaux[d].bloc && !niveaux[d].partage)) return nullptr;
    if (!std::ranges::equal(niveaux[d].adresse, adresse)) return nullptr;
    return niveaux[d].bloc ? &*niveaux[d].bloc : niveaux[d].partage.get();
  }
  // Hands the block over: the caller is about to change it (a copy of a
  // shared parse).
  std::optional<extent::IndirectBlock> prendre(size_t d, base::ByteView adresse) {
    if (trouver(d, adresse) == nullptr) return std::nullopt;
    niveaux[d].adresse.clear();
    std::optional<extent::IndirectBlock> pris = std::exchange(niveaux[d].bloc, std::nullopt);
    if (!pris) pris.emplace(*std::exchange(niveaux[d].partage, nullptr));
    return pris;
  }
  void poser(size_t d, base::ByteView adresse, extent::IndirectBlock bloc) {
    if (d >= niveaux.size()) return;
    niveaux[d].adresse.assign(adresse.begin(), adresse.end());
    niveaux[d].bloc = std::move(bloc);
    niveaux[d].partage.reset();
  }
  void poser(size_t d, base::ByteView adresse, std::shared_ptr<const extent::IndirectBlock> bloc) {
    if (d >= niveaux.size()) return;
    niveaux[d].adresse.assign(adresse.begin(), adresse.end());
    niveaux[d].bloc.reset();
    niveaux[d].partage = std::move(bloc);
  }
};

// --- Reading ----------------------------------------------------------------

namespace {

// Blocks of one read fetched and opened side by side at a time: 4 MiB.
constexpr size_t kBlocsLusParLot = 64;
// Reads of a file started again when its kept blocks went meanwhile.
constexpr int kRelecturesKept = 4;

// One stored block of a read: where its bytes go and what opens it.
struct blocLu {
  size_t fait;      // bytes of the read before it
  size_t position;  // of the first byte wanted in the block
  std::span<uint8_t> dest;
  base::Bytes adresse;
  base::Error err;
};

}  // namespace

Compte fileContents::ReadAt(const base::Context& ctx, uint64_t nodeID, std::span<uint8_t> buf,
                            uint64_t offset) {
  mesureLecture mesure(e_.horloge());
  Compte c;
  for (int essai = 1;; ++essai) {
    const uint64_t version = e_.keptInodes().treeVersion(nodeID);
    bool gardes = false;  // the inode names kept indirect blocks
    if (base::Result<inode::Inode> ino = e_.tree().InodeOf(ctx, nodeID); !ino) {
      c = {0, ino.error()};
    } else {
      gardes = namesKeptIndirect(*ino);
      c = readAtInode(ctx, *ino, buf, offset);
    }
    // A long read may outlive the kept blocks of the inode it took: gone
    // after two publications or abandonments, or, once sealed, replaced
    // at the same addresses by a later version of the file (after a
    // truncation, one with holes there). A read that failed, or that went
    // down a kept tree, while they changed reads again from the current
    // state, a bounded number of times.
    if (essai >= kRelecturesKept || (!c.Err && !gardes) ||
        e_.keptInodes().treeVersion(nodeID) == version) {
      break;
    }
  }
  mesure.rendre("readat");
  return c;
}

Compte fileContents::readAtInode(const base::Context& ctx, const inode::Inode& ino,
                                 std::span<uint8_t> buf, uint64_t offset) {
  if (ino.Type != inode::Type::File) {
    return {0, base::Errorf("volume: NodeID {} n est pas un fichier", ino.NodeID)};
  }
  if (offset >= ino.RealSize) return {0, ErrFinDeFichier};
  const size_t n = static_cast<size_t>(std::min<uint64_t>(ino.RealSize - offset, buf.size()));
  base::Result<base::Secret> kFile = fileKey(ino);
  if (!kFile) return {0, kFile.error()};

  // By runs of at most kBlocsLusParLot blocks: the addresses are found in
  // order (the indirect blocks go through the structure cache), then the
  // blocks' keys are derived and the blocks fetched, verified and opened
  // side by side on the volume's block workers; the first failure in file
  // order decides the count, as in a block-by-block read.
  if (n == 0) return {0, {}};
  memoIndirect memo;
  std::vector<blocLu> blocs;
  // Noted from here, so that the window leaves this read's blocks to it.
  readAhead::reading lecture = e_.readAheadWindow().beginRead(
      ino.NodeID, offset / extent::kBlockSize, (offset + n - 1) / extent::kBlockSize);
  size_t fait = 0;
  while (fait < n) {
    blocs.clear();
    base::Error arret;
    size_t faitArret = 0;
    while (fait < n && blocs.size() < kBlocsLusParLot) {
      const uint64_t p = offset + fait;
      const uint64_t b = p / extent::kBlockSize;
      const size_t o = static_cast<size_t>(p % extent::kBlockSize);
      const size_t c = std::min(n - fait, static_cast<size_t>(extent::kBlockSize) - o);
      base::Result<base::Bytes> adresse = blockAddr(ctx, ino, b, &memo);
      if (!adresse) {
        arret = adresse.error();
        faitArret = fait;
        break;
      }
      const std::span<uint8_t> dest = buf.subspan(fait, c);
      if (adresse->empty()) {
        std::ranges::fill(dest, uint8_t{0});
      } else {
        blocs.push_back(blocLu{fait, o, dest, std::move(*adresse), {}});
      }
      fait += c;
    }
    e_.workers().run(blocs.size(), [&](size_t i) {
      blocLu& l = blocs[i];
      // A whole block opens straight into the caller's buffer; a part of
      // one through a buffer of this thread's own.
      thread_local base::Bytes entier(block::kPlaintextSize);
      const bool direct = l.dest.size() == block::kPlaintextSize;
      const std::span<uint8_t> clair = direct ? l.dest : std::span<uint8_t>(entier);
      const uint64_t b = (offset + l.fait) / extent::kBlockSize;
      const auto cle = deriverCleBloc(e_.cfg(), kFile->View(), ino.NodeID, b, ino.BlockGeneration);
      if (!cle) {
        l.err = cle.error();
      } else if (const base::SharedBytes avance =
                     e_.readAheadWindow().take(ctx, ino.NodeID, b, l.adresse, direct);
                 !avance.empty()) {
        if (base::Error err = block::OpenInto(avance, (*cle)->k, clair)) {
          l.err = base::Errorf("volume: dechiffrement du bloc: {}", err);
        }
      } else {
        l.err = readBlockInto(ctx, l.adresse, (*cle)->k, clair);
      }
      if (l.err || direct) return;
      std::copy_n(clair.begin() + static_cast<ptrdiff_t>(l.position), l.dest.size(),
                  l.dest.begin());
    });
    for (const blocLu& l : blocs) {
      if (l.err) return {l.fait, l.err};
    }
    if (arret) return {faitArret, arret};
  }
  // The next blocks of a sequential reader are fetched while it uses these.
  planReadAhead(ctx, ino, lecture, memo);
  return {n, {}};
}

void fileContents::planReadAhead(const base::Context& ctx, const inode::Inode& ino,
                                 readAhead::reading& lecture, memoIndirect& memo) {
  const uint64_t blocs = (ino.RealSize + extent::kBlockSize - 1) / extent::kBlockSize;
  std::optional<readAhead::plan> p = e_.readAheadWindow().afterRead(lecture, blocs);
  if (!p) return;
  std::vector<std::pair<uint64_t, base::Bytes>> aLire;
  for (uint64_t b = p->first; b < p->end; ++b) {
    base::Result<base::Bytes> adresse = blockAddr(ctx, ino, b, &memo);
    // A hole has nothing to fetch, a block still queued is read from
    // memory, and a pointer that cannot be followed is the read's to
    // report when it gets there.
    if (!adresse || adresse->empty() || e_.fileBlocs().chercher(*adresse)) continue;
    aLire.emplace_back(b, std::move(*adresse));
  }
  e_.readAheadWindow().fetchAhead(ctx, *p, std::move(aLire));
}

base::Result<base::Bytes> fileContents::blockAddr(const base::Context& ctx, const inode::Inode& ino,
                                                  uint64_t index, memoIndirect* memo) {
  VELMORFS_ASSIGN_OR_RETURN(const extent::Location loc,
                            extent::Locate(*e_.cfg().Suite, index * extent::kBlockSize));
  if (loc.Level == extent::Level::Direct) {
    const int64_t i = loc.Path.at(0);
    if (i < 0 || i >= static_cast<int64_t>(inode::kDirectPointers)) {
      return base::Fail(indexDirectHorsBornes(i));
    }
    return ino.Direct[static_cast<size_t>(i)];
  }
  const base::Bytes* racine = racineDuNiveau(ino, loc.Level);
  if (racine == nullptr) return base::Fail(niveauInconnu(loc.Level));
  base::Result<base::Bytes> a = followIndirect(ctx, *racine, ino.TreeGeneration, loc.Path, memo);
  // A hole below an indirect block reads as zeros, like an empty pointer.
  if (!a && base::Is(a.error(), extent::ErrTrou)) return base::Bytes{};
  return a;
}

base::Result<base::Bytes> fileContents::followIndirect(const base::Context& ctx,
                                                       base::ByteView racine, uint64_t generation,
                                                       std::span<const int64_t> chemin,
                                                       memoIndirect* memo) {
  base::Bytes courante(racine.begin(), racine.end());
  for (size_t d = 0; d < chemin.size(); ++d) {
    if (courante.empty()) return base::Bytes{};
    const extent::IndirectBlock* bloc = memo != nullptr ? memo->trouver(d, courante) : nullptr;
    std::shared_ptr<const extent::IndirectBlock> lu;
    if (bloc == nullptr) {
      base::Result<Plaintext> p = e_.tree().readNode(ctx, courante, generation);
      if (!p) {
        return base::Fail(base::Errorf("volume: bloc d indirection niveau {}: {}", d, p.error()));
      }
      // Parsed once per plaintext, not once per read that goes down it.
      VELMORFS_ASSIGN_OR_RETURN(lu, e_.parsedCache().indirect(*e_.cfg().Suite, courante, *p));
      bloc = lu.get();
    }
    base::Result<base::Bytes> suivante = bloc->Get(chemin[d]);
    if (lu && memo != nullptr) memo->poser(d, courante, std::move(lu));
    if (!suivante) return base::Fail(suivante.error());
    courante = std::move(*suivante);
  }
  return courante;
}

base::Result<base::Secret> fileContents::fileKey(const inode::Inode& ino) {
  VELMORFS_ASSIGN_OR_RETURN(const base::Secret kTree, e_.cfg().Keys->TreeKey(ino.TreeGeneration));
  VELMORFS_ASSIGN_OR_RETURN(
      crypto::Derived kWrap,
      crypto::DeriveFileWrapKey(*e_.cfg().Suite, kTree.View(), e_.cfg().Salt, ino.NodeID));
  const base::Secret enveloppe(kWrap);
  base::Wipe(kWrap);
  if (enveloppe.size() != crypto::kXChaChaKeyLen) {
    return base::Fail(base::Errorf("volume: enveloppe de cle: {}",
                                   base::Errorf("{}: {} octets, attendu {}", crypto::ErrLongueurCle,
                                                enveloppe.size(), crypto::kXChaChaKeyLen)));
  }
  const base::ByteView champ(ino.WrappedKey);
  const size_t nonce = std::min(static_cast<size_t>(e_.cfg().Suite->NonceLen), champ.size());
  base::Result<base::Bytes> k =
      crypto::XChaCha20Poly1305Open(enveloppe.View(), champ.first(nonce), champ.subspan(nonce), {});
  if (!k) return base::Fail(base::Errorf("volume: deballage de K_file: {}", k.error()));
  base::Secret kFile(*k);
  base::Wipe(*k);
  return kFile;
}

base::Result<base::Bytes> fileContents::readBlockWith(const base::Context& ctx,
                                                      base::ByteView adresse, base::ByteView cle) {
  base::Bytes clair(block::kPlaintextSize);
  VELMORFS_TRY(readBlockInto(ctx, adresse, cle, clair));
  return clair;
}

base::Error fileContents::readBlockInto(const base::Context& ctx, base::ByteView adresse,
                                        base::ByteView cle, std::span<uint8_t> plaintext) {
  // The file's own unpublished writes wait in the queue.
  if (const std::optional<base::SharedBytes> enFile = e_.fileBlocs().chercher(adresse)) {
    if (base::Error err = block::OpenInto(*enFile, cle, plaintext)) {
      return base::Errorf("volume: dechiffrement du bloc en attente: {}", err);
    }
    return {};
  }
  // Reused by every block this thread reads: nothing allocated or zeroed
  // per block.
  thread_local base::Bytes scelle(block::kSealedSize);
  if (base::Error err = e_.superblockReads().readStoredBlockInto(ctx, adresse, scelle)) {
    return base::Errorf("volume: lecture du bloc: {}", err);
  }
  if (base::Error err = block::OpenInto(scelle, cle, plaintext)) {
    return base::Errorf("volume: dechiffrement du bloc: {}", err);
  }
  return {};
}

// --- Writing ----------------------------------------------------------------

namespace {

// The creation time as the observer takes it; zero stays the zero time.
base::TimePoint dateCreation(const inode::Inode& ino) {
  if (ino.Created == inode::Timestamp{}) return base::TimePoint{};
  // A client may have set any time at all: one beyond the clock's range
  // (some 292 years either side of 1970) is held at its end.
  using D = base::TimePoint::duration;
  constexpr int64_t parSeconde = std::chrono::duration_cast<D>(std::chrono::seconds(1)).count();
  const int64_t reste = static_cast<int64_t>(ino.Created.Nanos) * parSeconde / 1'000'000'000;
  int64_t ticks = 0;
  if (__builtin_mul_overflow(ino.Created.Seconds, parSeconde, &ticks) ||
      __builtin_add_overflow(ticks, reste, &ticks)) {
    return ino.Created.Seconds < 0 ? base::TimePoint::min() : base::TimePoint::max();
  }
  return base::TimePoint(D(ticks));
}

constexpr size_t kTeteObservee = 4096;

// Blocks of one write prepared, sealed side by side, then queued, at a time:
// 4 MiB of plaintext and as much sealed.
constexpr size_t kPiecesParLot = 64;
// Sealed blocks hashed together for their addresses (the hash's lanes).
constexpr size_t kAddressedTogether = 8;

}  // namespace

// One write under way, cut into runs of at most kPiecesParLot blocks: each
// run is prepared in order (partial blocks completed, random bytes drawn in
// the order a block-by-block writer draws them), its keys derived and its
// blocks sealed and addressed side by side on the block workers, then
// queued in order, so the queue, the tree and the errors are those of a
// block-by-block write.
struct fileContents::writeJob {
  // One block of the write on its way to the queue.
  struct piece {
    uint64_t index = 0;
    size_t fait = 0;  // bytes of the write before it
    size_t longueur = 0;
    extent::Location loc;
    base::Bytes complete;  // the completed plaintext of a partial block
    base::ByteView clair;  // what is sealed: complete, or the caller's bytes
    tirageFige tirage;
    base::Result<store::Block> scelle = base::Fail(base::Error{});
  };

  engine& e;
  const base::Context& ctx;
  const uint64_t nodeID;
  const base::ByteView data;
  const uint64_t offset;
  const inode::Inode& ino;
  formatter& f;
  const base::ByteView kFile;
  mesureEcriture& mesure;
  // The file's inode with the new pointers.
  inode::Inode copie;
  memoIndirect memo{};
  // Blocks under one indirect block have their pointers stored together,
  // so that each indirect block is rewritten once per write rather than
  // once per block; the resulting tree is the same. The pointers waiting
  // for their indirect block, the first from byte debutGroupe of the write.
  std::vector<extent::Location> groupe{};
  std::vector<base::Bytes> adresses{};
  size_t debutGroupe = 0;
  std::vector<piece> pieces{};
  size_t fait = 0;  // bytes of the write prepared

  // Every block of the write queued and its pointer stored in copie.
  Compte writeBlocks();
  // Prepares the next run; gives what stopped it early, with the bytes of
  // the write before the piece it stopped at (the pieces before it stand).
  Compte prepareRun();
  // Derives the run's keys and seals and addresses its blocks.
  void sealRun();
  // Queues the run's blocks in order and stores their pointers.
  Compte queueRun();
  // Stores the pointers waiting for their indirect block.
  base::Error storeGroup();
  // Tells the observer of the rewrite.
  void noteRewrite() const;
};

Compte fileContents::WriteAt(const base::Context& ctx, uint64_t nodeID, base::ByteView data,
                             uint64_t offset) {
  if (data.empty()) return {};
  e_.readAheadWindow().forget(nodeID);
  // Writes that come side by side (a client's requests in flight) run one
  // after another on the thread that holds muWrite.
  return e_.writeTurns().Run(e_.writeLock(),
                             [&] { return writeAtLocked(ctx, nodeID, data, offset); });
}

Compte fileContents::writeAtLocked(const base::Context& ctx, uint64_t nodeID, base::ByteView data,
                                   uint64_t offset) {
  // A write that failed before its record leaves nothing staged behind.
  e_.keptInodes().dropStaged(nodeID);
  if (base::Error err = e_.preambuleMutation(ctx)) return {0, err};
  if (base::Error err = e_.verifierPlace(offset, static_cast<int64_t>(data.size())))
    return {0, err};
  base::Result<etatMutation> m = e_.lireEtatMutation();
  if (!m) return {0, m.error()};
  mesureEcriture mesure(e_.horloge());

  base::Result<inode::Inode> trouve = e_.tree().inodeOf(ctx, m->racine, m->generation, nodeID);
  if (!trouve) return {0, trouve.error()};
  const inode::Inode& ino = *trouve;
  if (ino.Type != inode::Type::File) {
    return {0, base::Errorf("volume: NodeID {} n est pas un fichier", nodeID)};
  }
  if (base::Error err = e_.ecartes().verifierNonEcarte(ctx, nodeID, true)) return {0, err};
  base::Result<base::Secret> kTree = e_.cfg().Keys->TreeKey(m->generation);
  if (!kTree) return {0, kTree.error()};
  formatter f(e_.cfg(), std::move(*kTree), m->generation, &e_.fileBlocs());
  // A write refused midway (an upload refused for want of space, most
  // often) takes back every block it queued: retried, it would otherwise
  // add a mebibyte of orphans to the queue each time.
  repriseBlocs reprise(f);
  base::Result<base::Secret> kFile = fileKey(ino);
  if (!kFile) return {0, kFile.error()};

  writeJob job{.e = e_,
               .ctx = ctx,
               .nodeID = nodeID,
               .data = data,
               .offset = offset,
               .ino = ino,
               .f = f,
               .kFile = kFile->View(),
               .mesure = mesure,
               .copie = ino};
  if (Compte c = job.writeBlocks(); c.Err) return c;

  const uint64_t fin = offset + data.size();
  job.copie.TreeGeneration = m->generation;
  if (job.copie.RealSize < fin) job.copie.RealSize = fin;
  job.copie.Modified = job.copie.Changed = inode::Timestamp::From(e_.horloge().Now());

  mesure.top();
  // Sealed once, when something needs it (deferred_inodes.h).
  const store::Address aInode = e_.keepFileInode(f, std::move(job.copie));
  mesure.inode();
  mesure.top();
  reprise.garder();
  if (base::Error err = e_.commitFrom(ctx, f, m->racine, commit::Writes{{nodeID, aInode}})) {
    return {data.size(), err};
  }
  mesure.commit();
  mesure.rendre(static_cast<int64_t>(data.size()));
  job.noteRewrite();
  return {data.size(), {}};
}

void fileContents::writeJob::noteRewrite() const {
  std::shared_ptr<Observateur> o = e.notices().obs(ctx);
  if (o == nullptr) return;
  if (offset == 0) {
    o->Reecrit(nodeID, dateCreation(ino), data.first(std::min(data.size(), kTeteObservee)));
  } else if (offset < ino.RealSize) {
    o->Reecrit(nodeID, dateCreation(ino), {});
  }
}

Compte fileContents::writeJob::writeBlocks() {
  while (fait < data.size()) {
    mesure.top();
    const Compte arret = prepareRun();
    sealRun();
    if (Compte c = queueRun(); c.Err) return c;
    if (arret.Err) return arret;
  }
  mesure.top();
  if (base::Error err = storeGroup()) return {debutGroupe, err};
  mesure.bloc();
  return {data.size(), {}};
}

Compte fileContents::writeJob::prepareRun() {
  pieces.clear();
  while (fait < data.size() && pieces.size() < kPiecesParLot) {
    const uint64_t p = offset + fait;
    const size_t position = static_cast<size_t>(p & 0xFFFF);
    const uint64_t index = p >> 16;
    const size_t longueur =
        std::min(data.size() - fait, static_cast<size_t>(extent::kBlockSize) - position);
    const base::ByteView morceau = data.subspan(fait, longueur);
    piece pc;
    pc.index = index;
    pc.fait = fait;
    pc.longueur = longueur;
    base::Result<extent::Location> loc = extent::Locate(*e.cfg().Suite, index << 16);
    if (!loc) return {fait, loc.error()};
    pc.loc = std::move(*loc);
    // A block wholly covered is sealed straight from the caller's bytes.
    pc.clair = morceau;
    if (position != 0 || longueur != extent::kBlockSize) {
      base::Result<base::Bytes> b =
          e.files().blockPayload(ctx, ino, kFile, index, position, morceau);
      if (!b) return {fait, b.error()};
      pc.complete = std::move(*b);
      pc.clair = pc.complete;
    }
    pc.tirage.tirer(*e.cfg().Random, pc.clair.size(), static_cast<size_t>(e.cfg().Suite->NonceLen));
    pieces.push_back(std::move(pc));
    fait += longueur;
  }
  return {fait, {}};
}

void fileContents::writeJob::sealRun() {
  // Keys derived and blocks sealed side by side; the worker that seals
  // the last block of a group addresses the group, hashed together (much
  // faster than one by one), while the others go on sealing: one wait
  // for the whole run.
  const size_t groupes = (pieces.size() + kAddressedTogether - 1) / kAddressedTogether;
  std::vector<std::atomic<size_t>> aSceller(groupes);
  for (size_t g = 0; g < groupes; ++g) {
    aSceller[g] = std::min(kAddressedTogether, pieces.size() - g * kAddressedTogether);
  }
  e.workers().run(pieces.size(), [&](size_t i) {
    piece& pc = pieces[i];
    if (auto cle = deriverCleBloc(e.cfg(), kFile, nodeID, pc.index, ino.BlockGeneration)) {
      pc.scelle = f.sealUnaddressed(pc.clair, (*cle)->k, pc.tirage);
    } else {
      pc.scelle = base::Fail(cle.error());
    }
    const size_t g = i / kAddressedTogether;
    if (aSceller[g].fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    std::vector<base::Result<store::Block>*> group;
    for (size_t j = g * kAddressedTogether;
         j < std::min(pieces.size(), (g + 1) * kAddressedTogether); ++j) {
      group.push_back(&pieces[j].scelle);
    }
    formatter::addressSealed(group);
  });
}

Compte fileContents::writeJob::queueRun() {
  // Same level and same indirect block holding the pointer.
  const auto memeBloc = [](const extent::Location& a, const extent::Location& b) {
    return a.Level == b.Level &&
           std::equal(a.Path.begin(), a.Path.end() - 1, b.Path.begin(), b.Path.end() - 1);
  };
  for (piece& pc : pieces) {
    if (!pc.scelle) return {pc.fait, pc.scelle.error()};
    if (!groupe.empty() && !memeBloc(groupe.front(), pc.loc)) {
      if (base::Error err = storeGroup()) return {debutGroupe, err};
    }
    base::Result<store::Address> adresse = f.queueSealed(ctx, std::move(*pc.scelle), kGenreDonnee);
    if (!adresse) return {pc.fait, adresse.error()};
    if (pc.loc.Level == extent::Level::Direct) {
      if (base::Error err = e.files().setBlockAddr(ctx, f, copie, pc.index, *adresse)) {
        return {pc.fait, err};
      }
    } else {
      if (groupe.empty()) debutGroupe = pc.fait;
      groupe.push_back(std::move(pc.loc));
      adresses.push_back(std::move(*adresse));
    }
    mesure.bloc();
    mesure.top();
  }
  return {fait, {}};
}

base::Error fileContents::writeJob::storeGroup() {
  if (groupe.empty()) return {};
  std::vector<feuilleIndirecte> feuilles;
  feuilles.reserve(groupe.size());
  for (size_t i = 0; i < groupe.size(); ++i) feuilles.push_back({groupe[i].Path, adresses[i]});
  base::Bytes* racine = racineDuNiveau(copie, groupe.front().Level);
  if (racine == nullptr) return niveauInconnu(groupe.front().Level);
  // Kept in memory with the file's inode (deferred_inodes.h).
  const placeGardee place{nodeID, static_cast<uint8_t>(groupe.front().Level)};
  base::Result<base::Bytes> sommet =
      e.files().reecrireIndirect(ctx, f, *racine, copie.TreeGeneration, 0, feuilles, &memo, &place);
  if (!sommet) return sommet.error();
  *racine = std::move(*sommet);
  groupe.clear();
  adresses.clear();
  return {};
}

base::Result<base::Bytes> fileContents::blockPayload(const base::Context& ctx,
                                                     const inode::Inode& ino, base::ByteView kFile,
                                                     uint64_t index, size_t position,
                                                     base::ByteView morceau) {
  if (position > extent::kBlockSize || morceau.size() > extent::kBlockSize - position) {
    return base::Fail(base::Errorf("volume: morceau de {} octets a la position {} hors du bloc",
                                   morceau.size(), position));
  }
  base::Bytes clair;
  if (position != 0 || morceau.size() != extent::kBlockSize) {
    VELMORFS_ASSIGN_OR_RETURN(const base::Bytes adresse, blockAddr(ctx, ino, index));
    if (!adresse.empty()) {
      VELMORFS_ASSIGN_OR_RETURN(
          const auto cle, deriverCleBloc(e_.cfg(), kFile, ino.NodeID, index, ino.BlockGeneration));
      VELMORFS_ASSIGN_OR_RETURN(clair, readBlockWith(ctx, adresse, cle->k));
    }
  }
  // Completed with zeros: a hole, or a plaintext shorter than a block.
  clair.resize(extent::kBlockSize, 0);
  std::ranges::copy(morceau, clair.begin() + static_cast<ptrdiff_t>(position));
  return clair;
}

// Rewrites, copy-on-write, the indirect block at `sommet` (depth d of its
// tree) with every leaf below it, each changed block written once; leaves
// come in ascending order and share their first d indices.
base::Result<base::Bytes> fileContents::reecrireIndirect(
    const base::Context& ctx, formatter& f, base::ByteView sommet, uint64_t generation, size_t d,
    std::span<const feuilleIndirecte> feuilles, memoIndirect* memo, const placeGardee* garder) {
  const size_t nombre = feuilles.size();
  std::optional<extent::IndirectBlock> bloc;
  if (sommet.empty()) {
    bloc = extent::NewIndirect(f.generation, *e_.cfg().Suite);
  } else if (deferredDirectories::keptIndirectNumber(sommet)) {
    if (garder == nullptr) {
      return base::Fail(errKeptIndirectUnsealed(d));
    }
    bloc = e_.keptInodes().takeIndirect(sommet);
    if (!bloc) {
      return base::Fail(
          base::Errorf("volume: bloc d indirection niveau {} en attente introuvable", d));
    }
  } else {
    if (memo != nullptr) bloc = memo->prendre(d, sommet);
    if (!bloc) {
      base::Result<Plaintext> p = e_.tree().readNode(ctx, sommet, generation);
      if (!p) {
        return base::Fail(base::Errorf("volume: bloc d indirection niveau {}: {}", d, p.error()));
      }
      VELMORFS_ASSIGN_OR_RETURN(bloc, extent::UnmarshalIndirect(*e_.cfg().Suite, **p));
    }
  }
  for (size_t i = 0; i < nombre;) {
    const int64_t k = feuilles[i].chemin[d];
    size_t j = i + 1;
    while (j < nombre && feuilles[j].chemin[d] == k) ++j;
    if (d + 1 == feuilles[i].chemin.size()) {
      // The last leaf for a slot wins.
      VELMORFS_TRY(bloc->Set(*e_.cfg().Suite, k, feuilles[j - 1].adresse));
    } else {
      base::Bytes enfant;
      if (base::Result<base::Bytes> g = bloc->Get(k); g) {
        enfant = std::move(*g);
      } else if (!base::Is(g.error(), extent::ErrTrou)) {
        return base::Fail(g.error());
      }
      VELMORFS_ASSIGN_OR_RETURN(const base::Bytes nouveau,
                                reecrireIndirect(ctx, f, enfant, generation, d + 1,
                                                 feuilles.subspan(i, j - i), memo, garder));
      VELMORFS_TRY(bloc->Set(*e_.cfg().Suite, k, nouveau));
    }
    i = j;
  }
  if (garder != nullptr) {
    // Kept at its place in the file's tree: a later write changes it there,
    // and it is sealed once, when the file's inode is.
    base::Bytes adresse = deferredDirectories::keptIndirectAddress(
        garder->nodeID, garder->level, feuilles.front().chemin.first(d));
    e_.keptInodes().stageIndirect(garder->nodeID, adresse, f.generation, std::move(*bloc));
    return adresse;
  }
  VELMORFS_ASSIGN_OR_RETURN(base::Bytes clair, bloc->Marshal(*e_.cfg().Suite));
  VELMORFS_ASSIGN_OR_RETURN(
      base::Bytes adresse,
      f.writeBlockClasse(ctx, std::move(clair), f.kTree.View(), kClasseIndirect));
  if (memo != nullptr) memo->poser(d, adresse, std::move(*bloc));
  return adresse;
}

base::Result<base::Bytes> fileContents::setIndirect(const base::Context& ctx, formatter& f,
                                                    base::ByteView sommet, uint64_t generation,
                                                    std::span<const int64_t> chemin,
                                                    base::ByteView adresse) {
  if (chemin.empty()) return base::Fail(base::NewError("volume: chemin d indirection vide"));
  const feuilleIndirecte une{chemin, adresse};
  return reecrireIndirect(ctx, f, sommet, generation, 0, std::span(&une, 1), nullptr);
}

base::Error fileContents::setBlockAddr(const base::Context& ctx, formatter& f, inode::Inode& ino,
                                       uint64_t index, base::ByteView adresse) {
  VELMORFS_ASSIGN_OR_RETURN(const extent::Location loc,
                            extent::Locate(*e_.cfg().Suite, index * extent::kBlockSize));
  if (loc.Level == extent::Level::Direct) {
    const int64_t i = loc.Path.at(0);
    if (i < 0 || i >= static_cast<int64_t>(inode::kDirectPointers)) {
      return indexDirectHorsBornes(i);
    }
    ino.Direct[static_cast<size_t>(i)].assign(adresse.begin(), adresse.end());
    return {};
  }
  base::Bytes* racine = racineDuNiveau(ino, loc.Level);
  if (racine == nullptr) return niveauInconnu(loc.Level);
  VELMORFS_ASSIGN_OR_RETURN(*racine,
                            setIndirect(ctx, f, *racine, ino.TreeGeneration, loc.Path, adresse));
  return {};
}

}  // namespace velmorfs::volume
