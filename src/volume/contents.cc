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
struct blockKey {
  crypto::Derived k{};
  ~blockKey() { base::Wipe(k); }
};

base::Result<std::unique_ptr<blockKey>> deriveBlockKey(const Config& cfg, base::ByteView kFile,
                                                       uint64_t nodeID, uint64_t index,
                                                       uint64_t blockGeneration) {
  auto cle = std::make_unique<blockKey>();
  VELMORFS_ASSIGN_OR_RETURN(
      cle->k, crypto::DeriveBlockKey(*cfg.Suite, kFile, cfg.Salt, nodeID, index, blockGeneration));
  return cle;
}

base::Error unknownLevel(extent::Level l) {
  return base::Errorf("volume: niveau d indirection {} inconnu", l);
}

base::Error indexDirectOutOfBounds(int64_t i) {
  return base::Errorf("volume: index direct {} hors bornes", i);
}

// The top pointer of an indirect level; null for the direct level.
template <class I>
auto levelRoot(I& ino, extent::Level l) -> decltype(&ino.Indirect1) {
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
    std::optional<extent::IndirectBlock> bloc;           // a write's own
    std::shared_ptr<const extent::IndirectBlock> share;  // a read's, from the parsed blocks
  };
  std::array<niveau, 3> levels;

  const extent::IndirectBlock* find(size_t d, base::ByteView adresse) const {
    if (d >= levels.size() || (!levels[d].bloc && !levels[d].share)) return nullptr;
    if (!std::ranges::equal(levels[d].adresse, adresse)) return nullptr;
    return levels[d].bloc ? &*levels[d].bloc : levels[d].share.get();
  }
  // Hands the block over: the caller is about to change it (a copy of a
  // shared parse).
  std::optional<extent::IndirectBlock> take(size_t d, base::ByteView adresse) {
    if (find(d, adresse) == nullptr) return std::nullopt;
    levels[d].adresse.clear();
    std::optional<extent::IndirectBlock> taken = std::exchange(levels[d].bloc, std::nullopt);
    if (!taken) taken.emplace(*std::exchange(levels[d].share, nullptr));
    return taken;
  }
  void poser(size_t d, base::ByteView adresse, extent::IndirectBlock bloc) {
    if (d >= levels.size()) return;
    levels[d].adresse.assign(adresse.begin(), adresse.end());
    levels[d].bloc = std::move(bloc);
    levels[d].share.reset();
  }
  void poser(size_t d, base::ByteView adresse, std::shared_ptr<const extent::IndirectBlock> bloc) {
    if (d >= levels.size()) return;
    levels[d].adresse.assign(adresse.begin(), adresse.end());
    levels[d].bloc.reset();
    levels[d].share = std::move(bloc);
  }
};

// --- Reading ----------------------------------------------------------------

namespace {

// Blocks of one read fetched and opened side by side at a time: 4 MiB.
constexpr size_t kBlocksReadPerBatch = 64;
// Reads of a file started again when its kept blocks went meanwhile.
constexpr int kRereadsKept = 4;

// One stored block of a read: where its bytes go and what opens it.
struct readBlock {
  size_t done;      // bytes of the read before it
  size_t position;  // of the first byte wanted in the block
  std::span<uint8_t> dest;
  base::Bytes adresse;
  base::Error err;
};

}  // namespace

IoCount fileContents::ReadAt(const base::Context& ctx, uint64_t nodeID, std::span<uint8_t> buf,
                             uint64_t offset) {
  mesureLecture measure(e_.horloge());
  IoCount c;
  for (int attempt = 1;; ++attempt) {
    const uint64_t version = e_.keptInodes().treeVersion(nodeID);
    bool kept = false;  // the inode names kept indirect blocks
    if (base::Result<inode::Inode> ino = e_.tree().InodeOf(ctx, nodeID); !ino) {
      c = {0, ino.error()};
    } else {
      kept = namesKeptIndirect(*ino);
      c = readAtInode(ctx, *ino, buf, offset);
    }
    // A long read may outlive the kept blocks of the inode it took: gone
    // after two publications or abandonments, or, once sealed, replaced
    // at the same addresses by a later version of the file (after a
    // truncation, one with holes there). A read that failed, or that went
    // down a kept tree, while they changed reads again from the current
    // state, a bounded number of times.
    if (attempt >= kRereadsKept || (!c.Err && !kept) ||
        e_.keptInodes().treeVersion(nodeID) == version) {
      break;
    }
  }
  measure.rendre("readat");
  return c;
}

IoCount fileContents::readAtInode(const base::Context& ctx, const inode::Inode& ino,
                                  std::span<uint8_t> buf, uint64_t offset) {
  if (ino.Type != inode::Type::File) {
    return {0, base::Errorf("volume: NodeID {} n est pas un fichier", ino.NodeID)};
  }
  if (offset >= ino.RealSize) return {0, ErrEndOfFile};
  const size_t n = static_cast<size_t>(std::min<uint64_t>(ino.RealSize - offset, buf.size()));
  base::Result<base::Secret> kFile = fileKey(ino);
  if (!kFile) return {0, kFile.error()};

  // By runs of at most kBlocksReadPerBatch blocks: the addresses are found in
  // order (the indirect blocks go through the structure cache), then the
  // blocks' keys are derived and the blocks fetched, verified and opened
  // side by side on the volume's block workers; the first failure in file
  // order decides the count, as in a block-by-block read.
  if (n == 0) return {0, {}};
  memoIndirect memo;
  std::vector<readBlock> blocs;
  // Noted from here, so that the window leaves this read's blocks to it.
  readAhead::reading lecture = e_.readAheadWindow().beginRead(
      ino.NodeID, offset / extent::kBlockSize, (offset + n - 1) / extent::kBlockSize);
  size_t done = 0;
  while (done < n) {
    blocs.clear();
    base::Error arret;
    size_t stopDone = 0;
    while (done < n && blocs.size() < kBlocksReadPerBatch) {
      const uint64_t p = offset + done;
      const uint64_t b = p / extent::kBlockSize;
      const size_t o = static_cast<size_t>(p % extent::kBlockSize);
      const size_t c = std::min(n - done, static_cast<size_t>(extent::kBlockSize) - o);
      base::Result<base::Bytes> adresse = blockAddr(ctx, ino, b, &memo);
      if (!adresse) {
        arret = adresse.error();
        stopDone = done;
        break;
      }
      const std::span<uint8_t> dest = buf.subspan(done, c);
      if (adresse->empty()) {
        std::ranges::fill(dest, uint8_t{0});
      } else {
        blocs.push_back(readBlock{done, o, dest, std::move(*adresse), {}});
      }
      done += c;
    }
    e_.workers().run(blocs.size(), [&](size_t i) {
      readBlock& l = blocs[i];
      // A whole block opens straight into the caller's buffer; a part of
      // one through a buffer of this thread's own.
      thread_local base::Bytes integer(block::kPlaintextSize);
      const bool direct = l.dest.size() == block::kPlaintextSize;
      const std::span<uint8_t> plain = direct ? l.dest : std::span<uint8_t>(integer);
      const uint64_t b = (offset + l.done) / extent::kBlockSize;
      const auto cle = deriveBlockKey(e_.cfg(), kFile->View(), ino.NodeID, b, ino.BlockGeneration);
      if (!cle) {
        l.err = cle.error();
      } else if (const base::SharedBytes advance =
                     e_.readAheadWindow().take(ctx, ino.NodeID, b, l.adresse, direct);
                 !advance.empty()) {
        if (base::Error err = block::OpenInto(advance, (*cle)->k, plain)) {
          l.err = base::Errorf("volume: dechiffrement du bloc: {}", err);
        }
      } else {
        l.err = readBlockInto(ctx, l.adresse, (*cle)->k, plain);
      }
      if (l.err || direct) return;
      std::copy_n(plain.begin() + static_cast<ptrdiff_t>(l.position), l.dest.size(),
                  l.dest.begin());
    });
    for (const readBlock& l : blocs) {
      if (l.err) return {l.done, l.err};
    }
    if (arret) return {stopDone, arret};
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
  std::vector<std::pair<uint64_t, base::Bytes>> aRead;
  for (uint64_t b = p->first; b < p->end; ++b) {
    base::Result<base::Bytes> adresse = blockAddr(ctx, ino, b, &memo);
    // A hole has nothing to fetch, a block still queued is read from
    // memory, and a pointer that cannot be followed is the read's to
    // report when it gets there.
    if (!adresse || adresse->empty() || e_.fileBlocs().chercher(*adresse)) continue;
    aRead.emplace_back(b, std::move(*adresse));
  }
  e_.readAheadWindow().fetchAhead(ctx, *p, std::move(aRead));
}

base::Result<base::Bytes> fileContents::blockAddr(const base::Context& ctx, const inode::Inode& ino,
                                                  uint64_t index, memoIndirect* memo) {
  VELMORFS_ASSIGN_OR_RETURN(const extent::Location loc,
                            extent::Locate(*e_.cfg().Suite, index * extent::kBlockSize));
  if (loc.Level == extent::Level::Direct) {
    const int64_t i = loc.Path.at(0);
    if (i < 0 || i >= static_cast<int64_t>(inode::kDirectPointers)) {
      return base::Fail(indexDirectOutOfBounds(i));
    }
    return ino.Direct[static_cast<size_t>(i)];
  }
  const base::Bytes* root = levelRoot(ino, loc.Level);
  if (root == nullptr) return base::Fail(unknownLevel(loc.Level));
  base::Result<base::Bytes> a = followIndirect(ctx, *root, ino.TreeGeneration, loc.Path, memo);
  // A hole below an indirect block reads as zeros, like an empty pointer.
  if (!a && base::Is(a.error(), extent::ErrHole)) return base::Bytes{};
  return a;
}

base::Result<base::Bytes> fileContents::followIndirect(const base::Context& ctx,
                                                       base::ByteView root, uint64_t generation,
                                                       std::span<const int64_t> chemin,
                                                       memoIndirect* memo) {
  base::Bytes courante(root.begin(), root.end());
  for (size_t d = 0; d < chemin.size(); ++d) {
    if (courante.empty()) return base::Bytes{};
    const extent::IndirectBlock* bloc = memo != nullptr ? memo->find(d, courante) : nullptr;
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
    base::Result<base::Bytes> next = bloc->Get(chemin[d]);
    if (lu && memo != nullptr) memo->poser(d, courante, std::move(lu));
    if (!next) return base::Fail(next.error());
    courante = std::move(*next);
  }
  return courante;
}

base::Result<base::Secret> fileContents::fileKey(const inode::Inode& ino) {
  VELMORFS_ASSIGN_OR_RETURN(const base::Secret kTree, e_.cfg().Keys->TreeKey(ino.TreeGeneration));
  VELMORFS_ASSIGN_OR_RETURN(
      crypto::Derived kWrap,
      crypto::DeriveFileWrapKey(*e_.cfg().Suite, kTree.View(), e_.cfg().Salt, ino.NodeID));
  const base::Secret envelope(kWrap);
  base::Wipe(kWrap);
  if (envelope.size() != crypto::kXChaChaKeyLen) {
    return base::Fail(base::Errorf("volume: enveloppe de cle: {}",
                                   base::Errorf("{}: {} octets, attendu {}", crypto::ErrKeyLength,
                                                envelope.size(), crypto::kXChaChaKeyLen)));
  }
  const base::ByteView field(ino.WrappedKey);
  const size_t nonce = std::min(static_cast<size_t>(e_.cfg().Suite->NonceLen), field.size());
  base::Result<base::Bytes> k =
      crypto::XChaCha20Poly1305Open(envelope.View(), field.first(nonce), field.subspan(nonce), {});
  if (!k) return base::Fail(base::Errorf("volume: deballage de K_file: {}", k.error()));
  base::Secret kFile(*k);
  base::Wipe(*k);
  return kFile;
}

base::Result<base::Bytes> fileContents::readBlockWith(const base::Context& ctx,
                                                      base::ByteView adresse, base::ByteView cle) {
  base::Bytes plain(block::kPlaintextSize);
  VELMORFS_TRY(readBlockInto(ctx, adresse, cle, plain));
  return plain;
}

base::Error fileContents::readBlockInto(const base::Context& ctx, base::ByteView adresse,
                                        base::ByteView cle, std::span<uint8_t> plaintext) {
  // The file's own unpublished writes wait in the queue.
  if (const std::optional<base::SharedBytes> queued = e_.fileBlocs().chercher(adresse)) {
    if (base::Error err = block::OpenInto(*queued, cle, plaintext)) {
      return base::Errorf("volume: dechiffrement du bloc en attente: {}", err);
    }
    return {};
  }
  // Reused by every block this thread reads: nothing allocated or zeroed
  // per block.
  thread_local base::Bytes sealed(block::kSealedSize);
  if (base::Error err = e_.superblockReads().readStoredBlockInto(ctx, adresse, sealed)) {
    return base::Errorf("volume: lecture du bloc: {}", err);
  }
  if (base::Error err = block::OpenInto(sealed, cle, plaintext)) {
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
  constexpr int64_t perSecond = std::chrono::duration_cast<D>(std::chrono::seconds(1)).count();
  const int64_t rest = static_cast<int64_t>(ino.Created.Nanos) * perSecond / 1'000'000'000;
  int64_t ticks = 0;
  if (__builtin_mul_overflow(ino.Created.Seconds, perSecond, &ticks) ||
      __builtin_add_overflow(ticks, rest, &ticks)) {
    return ino.Created.Seconds < 0 ? base::TimePoint::min() : base::TimePoint::max();
  }
  return base::TimePoint(D(ticks));
}

constexpr size_t kObservedHead = 4096;

// Blocks of one write prepared, sealed side by side, then queued, at a time:
// 4 MiB of plaintext and as much sealed.
constexpr size_t kPiecesPerBatch = 64;
// Sealed blocks hashed together for their addresses (the hash's lanes).
constexpr size_t kAddressedTogether = 8;
// The fewest the hash takes in its lanes (crypto::SHA384Each); below, it
// hashes them one by one.
constexpr size_t kLeastHashedTogether = 3;

}  // namespace

// One write under way, cut into runs of at most kPiecesPerBatch blocks: each
// run is prepared in order (partial blocks completed, random bytes drawn in
// the order a block-by-block writer draws them), its keys derived and its
// blocks sealed and addressed side by side on the block workers, then
// queued in order, so the queue, the tree and the errors are those of a
// block-by-block write.
struct fileContents::writeJob {
  // One block of the write on its way to the queue.
  struct piece {
    uint64_t index = 0;
    size_t done = 0;  // bytes of the write before it
    size_t longueur = 0;
    extent::Location loc;
    base::Bytes complete;  // the completed plaintext of a partial block
    base::ByteView plain;  // what is sealed: complete, or the caller's bytes
    frozenDraw draws;
    base::Result<store::Block> sealed = base::Fail(base::Error{});
    bool sealedAhead = false;  // before the write's turn
  };

  engine& e;
  const base::Context& ctx;
  const uint64_t nodeID;
  const base::ByteView data;
  const uint64_t offset;
  const inode::Inode& ino;
  formatter& f;
  const base::ByteView kFile;
  mesureEcriture& measure;
  // What was sealed for the write before its turn.
  sealingAhead::waiting& own;
  // The file's inode with the new pointers.
  inode::Inode copyBytes;
  memoIndirect memo{};
  // Blocks under one indirect block have their pointers stored together,
  // so that each indirect block is rewritten once per write rather than
  // once per block; the resulting tree is the same. The pointers waiting
  // for their indirect block, the first from byte groupStart of the write.
  std::vector<extent::Location> groupLocations{};
  std::vector<base::Bytes> adresses{};
  size_t groupStart = 0;
  std::vector<piece> pieces{};
  size_t done = 0;  // bytes of the write prepared

  // Every block of the write queued and its pointer stored in copyBytes.
  IoCount writeBlocks();
  // Prepares the next run; gives what stopped it early, with the bytes of
  // the write before the piece it stopped at (the pieces before it stand).
  IoCount prepareRun();
  // The block sealed for this piece before the write's turn, when its key
  // is still the one it was sealed under.
  bool takeSealedAhead(piece& pc);
  // Derives the run's keys and seals and addresses its blocks.
  void sealRun();
  // Queues the run's blocks in order and stores their pointers.
  IoCount queueRun();
  // Stores the pointers waiting for their indirect block.
  base::Error storeGroup();
  // Tells the observer of the rewrite.
  void noteRewrite() const;
};

IoCount fileContents::WriteAt(const base::Context& ctx, uint64_t nodeID, base::ByteView data,
                              uint64_t offset) {
  if (data.empty()) return {};
  e_.readAheadWindow().forget(nodeID);
  sealingAhead::waiting own(nodeID, data, offset);
  // A write of whole blocks, not longer than a run, is sealed before its
  // turn, with the writes that come together (sealing_ahead.h); the
  // writer at work meanwhile goes on with the earlier ones.
  if (offset % extent::kBlockSize == 0 && data.size() % extent::kBlockSize == 0 &&
      data.size() / extent::kBlockSize <= kPiecesPerBatch) {
    e_.sealAhead().sealTogether(own, kPiecesPerBatch,
                                [&](auto writes) { sealBeforeTurn(ctx, writes); });
  }
  // Writes that come side by side (a client's requests in flight) run one
  // after another on the thread that holds muWrite.
  return e_.writeTurns().Run(e_.writeLock(),
                             [&] { return writeAtLocked(ctx, nodeID, data, offset, own); });
}

void fileContents::sealBeforeTurn(const base::Context& ctx,
                                  std::span<sealingAhead::waiting* const> writes) {
  // One block of the round.
  struct roundBlock {
    sealingAhead::waiting* w;
    uint64_t index;
    base::ByteView plain;
    frozenDraw draws;
    base::Result<store::Block> sealed = base::Fail(base::Error{});
  };
  std::vector<roundBlock> blocks;
  for (sealingAhead::waiting* w : writes) {
    // A write whose file cannot be read here is sealed on its turn, where
    // the error shows.
    base::Result<inode::Inode> ino = e_.tree().InodeOf(ctx, w->nodeID);
    if (!ino || ino->Type != inode::Type::File) continue;
    base::Result<base::Secret> k = fileKey(*ino);
    if (!k) continue;
    w->kFile = std::move(*k);
    w->wrappedKey.assign(ino->WrappedKey.begin(), ino->WrappedKey.end());
    w->treeGeneration = ino->TreeGeneration;
    w->blockGeneration = ino->BlockGeneration;
    const sealingAhead::wholeBlocks whole = sealingAhead::wholeBlocksOf(w->offset, w->data.size());
    for (uint64_t index = whole.first; index < whole.end; ++index) {
      roundBlock& b = blocks.emplace_back(roundBlock{
          .w = w,
          .index = index,
          .plain = w->data.subspan(static_cast<size_t>(index * extent::kBlockSize - w->offset),
                                   extent::kBlockSize),
          .draws = {}});
      b.draws.draw(*e_.cfg().Random, b.plain.size(), static_cast<size_t>(e_.cfg().Suite->NonceLen));
    }
  }
  if (blocks.empty()) return;
  e_.sealAhead().countRound(blocks.size());
  sealSideBySide(
      blocks.size(), [&](size_t i) -> base::Result<store::Block>& { return blocks[i].sealed; },
      [&](size_t i) {
        roundBlock& b = blocks[i];
        if (auto cle = deriveBlockKey(e_.cfg(), b.w->kFile.View(), b.w->nodeID, b.index,
                                      b.w->blockGeneration)) {
          b.sealed =
              formatter::sealUnaddressed(e_.cfg(), &e_.fileBlocs(), b.plain, (*cle)->k, b.draws);
        } else {
          b.sealed = base::Fail(cle.error());
        }
      });
  for (roundBlock& b : blocks) {
    // A block that failed is sealed again on its turn, where the error shows.
    if (b.sealed) b.w->sealed.push_back({b.index, b.plain.data(), std::move(*b.sealed)});
  }
}

IoCount fileContents::writeAtLocked(const base::Context& ctx, uint64_t nodeID, base::ByteView data,
                                    uint64_t offset, sealingAhead::waiting& own) {
  // A write that failed before its record leaves nothing staged behind.
  e_.keptInodes().dropStaged(nodeID);
  if (base::Error err = e_.preambleMutation(ctx)) return {0, err};
  if (base::Error err = e_.verifierPlace(offset, static_cast<int64_t>(data.size())))
    return {0, err};
  base::Result<mutationState> m = e_.readMutationState();
  if (!m) return {0, m.error()};
  mesureEcriture measure(e_.horloge());

  base::Result<inode::Inode> found = e_.tree().inodeOf(ctx, m->root, m->generation, nodeID);
  if (!found) return {0, found.error()};
  const inode::Inode& ino = *found;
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
  repriseBlocks reprise(f);
  // Unwrapped before the turn when its blocks were sealed then, from the
  // same wrapped key under the same tree key.
  base::Result<base::Secret> kFile = own.kFile.size() != 0 &&
                                             own.treeGeneration == ino.TreeGeneration &&
                                             base::SameBytes(own.wrappedKey, ino.WrappedKey)
                                         ? own.kFile.Copy()
                                         : fileKey(ino);
  if (!kFile) return {0, kFile.error()};

  writeJob job{.e = e_,
               .ctx = ctx,
               .nodeID = nodeID,
               .data = data,
               .offset = offset,
               .ino = ino,
               .f = f,
               .kFile = kFile->View(),
               .measure = measure,
               .own = own,
               .copyBytes = ino};
  if (IoCount c = job.writeBlocks(); c.Err) return c;

  const uint64_t fin = offset + data.size();
  job.copyBytes.TreeGeneration = m->generation;
  if (job.copyBytes.RealSize < fin) job.copyBytes.RealSize = fin;
  job.copyBytes.Modified = job.copyBytes.Changed = inode::Timestamp::From(e_.horloge().Now());

  measure.top();
  // Sealed once, when something needs it (deferred_inodes.h).
  const store::Address aInode = e_.keepFileInode(f, std::move(job.copyBytes));
  measure.inode();
  measure.top();
  reprise.keep();
  if (base::Error err = e_.commitFrom(ctx, f, m->root, commit::Writes{{nodeID, aInode}})) {
    return {data.size(), err};
  }
  measure.commit();
  measure.rendre(static_cast<int64_t>(data.size()));
  job.noteRewrite();
  return {data.size(), {}};
}

void fileContents::writeJob::noteRewrite() const {
  std::shared_ptr<Observateur> o = e.notices().obs(ctx);
  if (o == nullptr) return;
  if (offset == 0) {
    o->Reecrit(nodeID, dateCreation(ino), data.first(std::min(data.size(), kObservedHead)));
  } else if (offset < ino.RealSize) {
    o->Reecrit(nodeID, dateCreation(ino), {});
  }
}

IoCount fileContents::writeJob::writeBlocks() {
  while (done < data.size()) {
    measure.top();
    const IoCount arret = prepareRun();
    sealRun();
    if (IoCount c = queueRun(); c.Err) return c;
    if (arret.Err) return arret;
  }
  measure.top();
  if (base::Error err = storeGroup()) return {groupStart, err};
  measure.bloc();
  return {data.size(), {}};
}

IoCount fileContents::writeJob::prepareRun() {
  pieces.clear();
  while (done < data.size() && pieces.size() < kPiecesPerBatch) {
    const uint64_t p = offset + done;
    const size_t position = static_cast<size_t>(p & 0xFFFF);
    const uint64_t index = p >> 16;
    const size_t longueur =
        std::min(data.size() - done, static_cast<size_t>(extent::kBlockSize) - position);
    const base::ByteView chunk = data.subspan(done, longueur);
    piece pc;
    pc.index = index;
    pc.done = done;
    pc.longueur = longueur;
    base::Result<extent::Location> loc = extent::Locate(*e.cfg().Suite, index << 16);
    if (!loc) return {done, loc.error()};
    pc.loc = std::move(*loc);
    // A block wholly covered is sealed straight from the caller's bytes.
    pc.plain = chunk;
    if (position != 0 || longueur != extent::kBlockSize) {
      base::Result<base::Bytes> b = e.files().blockPayload(ctx, ino, kFile, index, position, chunk);
      if (!b) return {done, b.error()};
      pc.complete = std::move(*b);
      pc.plain = pc.complete;
    } else if (takeSealedAhead(pc)) {
      pieces.push_back(std::move(pc));
      done += longueur;
      continue;
    }
    pc.draws.draw(*e.cfg().Random, pc.plain.size(), static_cast<size_t>(e.cfg().Suite->NonceLen));
    pieces.push_back(std::move(pc));
    done += longueur;
  }
  return {done, {}};
}

bool fileContents::writeJob::takeSealedAhead(piece& pc) {
  if (own.sealed.empty() || own.blockGeneration != ino.BlockGeneration ||
      !base::SameBytes(own.kFile.View(), kFile)) {
    return false;
  }
  for (sealingAhead::waiting::sealedBlock& s : own.sealed) {
    if (s.index != pc.index || s.plain != pc.plain.data() || s.block.Raw.empty()) continue;
    pc.sealed = std::move(s.block);
    pc.sealedAhead = true;
    e.sealAhead().countTaken();
    return true;
  }
  return false;
}

void fileContents::writeJob::sealRun() {
  std::vector<piece*> toSeal;
  for (piece& pc : pieces) {
    if (!pc.sealedAhead) toSeal.push_back(&pc);
  }
  if (toSeal.empty()) return;
  e.sealAhead().countRound(toSeal.size());
  e.files().sealSideBySide(
      toSeal.size(), [&](size_t i) -> base::Result<store::Block>& { return toSeal[i]->sealed; },
      [&](size_t i) {
        piece& pc = *toSeal[i];
        if (auto cle = deriveBlockKey(e.cfg(), kFile, nodeID, pc.index, ino.BlockGeneration)) {
          pc.sealed = f.sealUnaddressed(pc.plain, (*cle)->k, pc.draws);
        } else {
          pc.sealed = base::Fail(cle.error());
        }
      });
}

void fileContents::sealSideBySide(size_t n,
                                  const std::function<base::Result<store::Block>&(size_t)>& slot,
                                  const std::function<void(size_t)>& seal) {
  // Keys derived and blocks sealed side by side; the worker that seals
  // the last block of a group addresses the group, hashed together (much
  // faster than one by one), while the others go on sealing: one wait
  // for the whole run. Fewer blocks than the hash's lanes take are hashed
  // one by one anyway, so each by the worker that sealed it.
  const size_t together = n < kLeastHashedTogether ? 1 : kAddressedTogether;
  const size_t groups = (n + together - 1) / together;
  std::vector<std::atomic<size_t>> aSeal(groups);
  for (size_t g = 0; g < groups; ++g) aSeal[g] = std::min(together, n - g * together);
  e_.workers().run(n, [&](size_t i) {
    seal(i);
    const size_t g = i / together;
    if (aSeal[g].fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    std::vector<base::Result<store::Block>*> group;
    for (size_t j = g * together; j < std::min(n, (g + 1) * together); ++j) {
      group.push_back(&slot(j));
    }
    formatter::addressSealed(group);
  });
}

IoCount fileContents::writeJob::queueRun() {
  // Same level and same indirect block holding the pointer.
  const auto sameBlock = [](const extent::Location& a, const extent::Location& b) {
    return a.Level == b.Level &&
           std::equal(a.Path.begin(), a.Path.end() - 1, b.Path.begin(), b.Path.end() - 1);
  };
  for (piece& pc : pieces) {
    if (!pc.sealed) return {pc.done, pc.sealed.error()};
    if (!groupLocations.empty() && !sameBlock(groupLocations.front(), pc.loc)) {
      if (base::Error err = storeGroup()) return {groupStart, err};
    }
    base::Result<store::Address> adresse = f.queueSealed(ctx, std::move(*pc.sealed), kDataKind);
    if (!adresse) return {pc.done, adresse.error()};
    if (pc.loc.Level == extent::Level::Direct) {
      if (base::Error err = e.files().setBlockAddr(ctx, f, copyBytes, pc.index, *adresse)) {
        return {pc.done, err};
      }
    } else {
      if (groupLocations.empty()) groupStart = pc.done;
      groupLocations.push_back(std::move(pc.loc));
      adresses.push_back(std::move(*adresse));
    }
    measure.bloc();
    measure.top();
  }
  return {done, {}};
}

base::Error fileContents::writeJob::storeGroup() {
  if (groupLocations.empty()) return {};
  std::vector<indirectLeaf> leaves;
  leaves.reserve(groupLocations.size());
  for (size_t i = 0; i < groupLocations.size(); ++i)
    leaves.push_back({groupLocations[i].Path, adresses[i]});
  base::Bytes* root = levelRoot(copyBytes, groupLocations.front().Level);
  if (root == nullptr) return unknownLevel(groupLocations.front().Level);
  // Kept in memory with the file's inode (deferred_inodes.h).
  const keptPlace place{nodeID, static_cast<uint8_t>(groupLocations.front().Level)};
  base::Result<base::Bytes> topBlock =
      e.files().rewriteIndirect(ctx, f, *root, copyBytes.TreeGeneration, 0, leaves, &memo, &place);
  if (!topBlock) return topBlock.error();
  *root = std::move(*topBlock);
  groupLocations.clear();
  adresses.clear();
  return {};
}

base::Result<base::Bytes> fileContents::blockPayload(const base::Context& ctx,
                                                     const inode::Inode& ino, base::ByteView kFile,
                                                     uint64_t index, size_t position,
                                                     base::ByteView chunk) {
  if (position > extent::kBlockSize || chunk.size() > extent::kBlockSize - position) {
    return base::Fail(base::Errorf("volume: morceau de {} octets a la position {} hors du bloc",
                                   chunk.size(), position));
  }
  base::Bytes plain;
  if (position != 0 || chunk.size() != extent::kBlockSize) {
    VELMORFS_ASSIGN_OR_RETURN(const base::Bytes adresse, blockAddr(ctx, ino, index));
    if (!adresse.empty()) {
      VELMORFS_ASSIGN_OR_RETURN(
          const auto cle, deriveBlockKey(e_.cfg(), kFile, ino.NodeID, index, ino.BlockGeneration));
      VELMORFS_ASSIGN_OR_RETURN(plain, readBlockWith(ctx, adresse, cle->k));
    }
  }
  // Completed with zeros: a hole, or a plaintext shorter than a block.
  plain.resize(extent::kBlockSize, 0);
  std::ranges::copy(chunk, plain.begin() + static_cast<ptrdiff_t>(position));
  return plain;
}

// Rewrites, copy-on-write, the indirect block at `topBlock` (depth d of its
// tree) with every leaf below it, each changed block written once; leaves
// come in ascending order and share their first d indices.
base::Result<base::Bytes> fileContents::rewriteIndirect(const base::Context& ctx, formatter& f,
                                                        base::ByteView topBlock,
                                                        uint64_t generation, size_t d,
                                                        std::span<const indirectLeaf> leaves,
                                                        memoIndirect* memo, const keptPlace* keep) {
  const size_t count = leaves.size();
  std::optional<extent::IndirectBlock> bloc;
  if (topBlock.empty()) {
    bloc = extent::NewIndirect(f.generation, *e_.cfg().Suite);
  } else if (deferredDirectories::keptIndirectNumber(topBlock)) {
    if (keep == nullptr) {
      return base::Fail(errKeptIndirectUnsealed(d));
    }
    bloc = e_.keptInodes().takeIndirect(topBlock);
    if (!bloc) {
      return base::Fail(
          base::Errorf("volume: bloc d indirection niveau {} en attente introuvable", d));
    }
  } else {
    if (memo != nullptr) bloc = memo->take(d, topBlock);
    if (!bloc) {
      base::Result<Plaintext> p = e_.tree().readNode(ctx, topBlock, generation);
      if (!p) {
        return base::Fail(base::Errorf("volume: bloc d indirection niveau {}: {}", d, p.error()));
      }
      VELMORFS_ASSIGN_OR_RETURN(bloc, extent::UnmarshalIndirect(*e_.cfg().Suite, **p));
    }
  }
  for (size_t i = 0; i < count;) {
    const int64_t k = leaves[i].chemin[d];
    size_t j = i + 1;
    while (j < count && leaves[j].chemin[d] == k) ++j;
    if (d + 1 == leaves[i].chemin.size()) {
      // The last leaf for a slot wins.
      VELMORFS_TRY(bloc->Set(*e_.cfg().Suite, k, leaves[j - 1].adresse));
    } else {
      base::Bytes child;
      if (base::Result<base::Bytes> g = bloc->Get(k); g) {
        child = std::move(*g);
      } else if (!base::Is(g.error(), extent::ErrHole)) {
        return base::Fail(g.error());
      }
      VELMORFS_ASSIGN_OR_RETURN(
          const base::Bytes fresh,
          rewriteIndirect(ctx, f, child, generation, d + 1, leaves.subspan(i, j - i), memo, keep));
      VELMORFS_TRY(bloc->Set(*e_.cfg().Suite, k, fresh));
    }
    i = j;
  }
  if (keep != nullptr) {
    // Kept at its place in the file's tree: a later write changes it there,
    // and it is sealed once, when the file's inode is.
    base::Bytes adresse = deferredDirectories::keptIndirectAddress(keep->nodeID, keep->level,
                                                                   leaves.front().chemin.first(d));
    e_.keptInodes().stageIndirect(keep->nodeID, adresse, f.generation, std::move(*bloc));
    return adresse;
  }
  VELMORFS_ASSIGN_OR_RETURN(base::Bytes plain, bloc->Marshal(*e_.cfg().Suite));
  VELMORFS_ASSIGN_OR_RETURN(
      base::Bytes adresse,
      f.writeBlockClasse(ctx, std::move(plain), f.kTree.View(), kClassIndirect));
  if (memo != nullptr) memo->poser(d, adresse, std::move(*bloc));
  return adresse;
}

base::Result<base::Bytes> fileContents::setIndirect(const base::Context& ctx, formatter& f,
                                                    base::ByteView topBlock, uint64_t generation,
                                                    std::span<const int64_t> chemin,
                                                    base::ByteView adresse) {
  if (chemin.empty()) return base::Fail(base::NewError("volume: chemin d indirection vide"));
  const indirectLeaf one{chemin, adresse};
  return rewriteIndirect(ctx, f, topBlock, generation, 0, std::span(&one, 1), nullptr);
}

base::Error fileContents::setBlockAddr(const base::Context& ctx, formatter& f, inode::Inode& ino,
                                       uint64_t index, base::ByteView adresse) {
  VELMORFS_ASSIGN_OR_RETURN(const extent::Location loc,
                            extent::Locate(*e_.cfg().Suite, index * extent::kBlockSize));
  if (loc.Level == extent::Level::Direct) {
    const int64_t i = loc.Path.at(0);
    if (i < 0 || i >= static_cast<int64_t>(inode::kDirectPointers)) {
      return indexDirectOutOfBounds(i);
    }
    ino.Direct[static_cast<size_t>(i)].assign(adresse.begin(), adresse.end());
    return {};
  }
  base::Bytes* root = levelRoot(ino, loc.Level);
  if (root == nullptr) return unknownLevel(loc.Level);
  VELMORFS_ASSIGN_OR_RETURN(*root,
                            setIndirect(ctx, f, *root, ino.TreeGeneration, loc.Path, adresse));
  return {};
}

}  // namespace velmorfs::volume
