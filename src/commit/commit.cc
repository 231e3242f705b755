/*
 * Turns a journal of inode writes, or a request for a range of NodeIDs, into a new signed
 * superblock and swaps the root reference to it. Commit and Reserver follow the same loop: read
 * the head, build a successor chained to it, queue the signed block, upload, then swap on the
 * sequence just read, starting again when the swap fails. Commit also rewrites the inode table and
 * notes each attempt in the journal before its swap, so that a lost answer can be recognised
 * later. The journal is cleared only on success; an unreadable head, a conflict or a failed write
 * ends the call with the writes still pending.
 */
#include "commit/commit.h"

#include <algorithm>
#include <limits>

#include "commit/errors.h"
#include "inode/errors.h"

namespace velmorfs::commit {
namespace {

using steady = std::chrono::steady_clock;

// Longest chain walked to recognise an attempt of ours.
constexpr int kMaxChainSteps = 16384;

// Adds the time since `start` to `total` when it goes out of scope.
class chrono {
 public:
  explicit chrono(base::Duration& total) : total_(total), start_(steady::now()) {}
  // Adds instead of assigning, so the attempts of one publication sum up: 3 ms and then 4 ms give
  // 7 ms. `total` must outlive this object.
  ~chrono() { total_ += std::chrono::duration_cast<base::Duration>(steady::now() - start_); }
  // A copy would add the same interval a second time.
  chrono(const chrono&) = delete;
  chrono& operator=(const chrono&) = delete;

 private:
  base::Duration& total_;
  steady::time_point start_;
};

// Every publication writes a signed superblock and swaps the root; a
// commit also needs the journal and the table's pages. The other hooks are
// optional.
base::Error checkContext(const Context& ctx, bool table) {
  // Calling an empty std::function throws, so missing hooks become an error here, before the first
  // of them is needed.
  if (ctx.Suite == nullptr || ctx.Ref == nullptr || !ctx.WriteBlock || !ctx.Sign) {
    return ErrIncompleteContext;
  }
  // Reserver passes `table` as false: it keeps the head's table and never touches the journal or a
  // page.
  if (table && (ctx.Journal == nullptr || !ctx.ReadPage || !ctx.WritePage)) {
    return ErrIncompleteContext;
  }
  return {};
}

base::TimePoint now(const Context& ctx) { return ctx.Now ? ctx.Now() : base::SystemClock().Now(); }

// Without an allocator the floor is 0, which leaves the head's NextNodeID to win the std::max of
// the callers.
uint64_t allocatorFloor(const Context& ctx) {
  return ctx.Allocator != nullptr ? ctx.Allocator->Peek() : 0;
}

// The fields every new superblock takes from the one it follows.
Superblock successor(const Context& ctx, const Superblock& prev, base::ByteView prevAddr,
                     uint64_t compat) {
  Superblock sb;
  sb.TreeGeneration = prev.TreeGeneration;
  // Grows by one at each link of the chain; tentativePubliee relies on that order to stop its
  // walk.
  sb.CommitCounter = prev.CommitCounter + 1;
  const auto t = now(ctx).time_since_epoch();
  // floor, not truncation, keeps the nanoseconds between 0 and 999,999,999 even before the epoch:
  // -0.25 s gives -1 s and 750,000,000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  sb.TimestampSec = secs.count();
  sb.TimestampNsec =
      static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count());
  sb.PrevBlock = base::CopyOf(prevAddr);
  sb.PrevGeneration = prev.TreeGeneration;
  sb.Salt = ctx.Salt;
  // The restoration and reservation marks describe one superblock only, so they are not inherited;
  // the other bits are. A previous 0x106 with `compat` 0 leaves 0x100.
  sb.Features.Compat = (prev.Features.Compat & ~(kRestoreCompat | kCompatReservation)) | compat;
  sb.Features.Incompat = prev.Features.Incompat;
  sb.Features.RoCompat = prev.Features.RoCompat;
  return sb;
}

// Signs the superblock and queues its plaintext; gives its address.
base::Result<base::Bytes> signAndWrite(const Context& ctx, const Superblock& sb) {
  VELMORFS_ASSIGN_OR_RETURN(base::Bytes plaintext, MarshalSigned(sb, *ctx.Suite, ctx.Sign));
  auto addr = ctx.WriteBlock(plaintext);
  if (!addr) return base::Fail(base::Errorf("commit: ecriture du superbloc: {}", addr.error()));
  return std::move(*addr);
}

// Must succeed before the swap: once the reference names the new superblock, other devices follow
// it to blocks that have to be there already. An absent hook counts as success.
base::Error upload(const Context& ctx) {
  if (!ctx.AvantPublication) return {};
  if (base::Error err = ctx.AvantPublication()) {
    return base::Errorf("commit: envoi des blocs avant publication: {}", err);
  }
  return {};
}

// With `cached` the reference is not called at all. Callers allow that on their first attempt
// only; a later one needs a fresh sequence, or it would lose the swap again in the same way.
base::Result<RootValue> readHead(const Context& ctx, bool cached, base::ByteView cachedRoot,
                                 uint64_t cachedSeq) {
  if (cached) return RootValue{base::CopyOf(cachedRoot), cachedSeq};
  auto head = ctx.Ref->Read();
  if (!head) return base::Fail(base::Errorf("commit: lecture de racine: {}", head.error()));
  return std::move(*head);
}

// Calls ReadSuperblock without testing it, so the caller must have made sure that it is set.
base::Result<Superblock> readPublished(const Context& ctx, base::ByteView addr) {
  auto sb = ctx.ReadSuperblock(addr);
  if (!sb)
    return base::Fail(base::Errorf("commit: relecture de la racine publiee: {}", sb.error()));
  return std::move(*sb);
}

// The new table for `writes` on `root`. On a table that the writes were not
// made on, creations go in first; on their own table they normally are in
// already (the volume inserts them when it creates), so Ascend runs first
// and the creations only when it misses a NodeID.
base::Result<base::Bytes> buildTable(const Context& ctx, base::ByteView root, const Writes& writes,
                                     bool moved, Stats& stats) {
  if (!moved) {
    auto direct = Ascend(*ctx.Suite, root, writes, ctx.ReadPage, ctx.WritePage, &stats);
    // Success and every error but a missing NodeID are final; only that one falls through to the
    // insertion.
    if (direct || !base::Is(direct.error(), inode::ErrNodeIDNotFound)) return direct;
  }
  // With NodeID 5 in the table and 11 not, 11 is inserted first and Ascend then rewrites 5 on the
  // root that this gave.
  VELMORFS_ASSIGN_OR_RETURN(auto split, insererAbsentes(ctx, root, writes));
  return Ascend(*ctx.Suite, split.first, split.second, ctx.ReadPage, ctx.WritePage, &stats);
}

}  // namespace

// The first rule that matches gives the reason, so the order counts: an empty journal is never
// published, even when closing, and a forced close is reported as a close.
Decision ShouldCommit(const Journal& journal, base::Duration elapsed, bool forced, bool closing) {
  if (journal.IsEmpty()) return {false, kReasonNone};
  if (closing) return {true, kReasonClose};
  if (forced) return {true, kReasonForced};
  // Both limits are inclusive: the 1024th NodeID or byte 49,152 is enough.
  if (journal.PendingCount() >= kNodeIDThreshold || journal.TailleSerialisee() >= kByteThreshold) {
    return {true, kReasonSize};
  }
  if (elapsed >= kDurationThreshold) return {true, kReasonDuration};
  return {false, kReasonNone};
}

base::Result<std::pair<base::Bytes, Writes>> insererAbsentes(const Context& ctx,
                                                             base::ByteView root,
                                                             const Writes& writes) {
  Writes left;
  Writes creations;
  for (const auto& [id, addr] : writes) {
    VELMORFS_ASSIGN_OR_RETURN(std::optional<base::Bytes> entry,
                              chercherEntree(root, id, ctx.ReadPage));
    if (entry) {
      // A deletion of an entry that exists stays here too, for Ascend to apply.
      left.emplace(id, addr);
    } else if (!isAbsent(addr)) {
      creations.emplace(id, addr);
    }
    // Deleting what the table never had: nothing to do.
  }
  // With nothing to create, the root is given back unchanged and no page is written.
  if (creations.empty()) return std::pair{base::CopyOf(root), std::move(left)};
  auto newRoot = Insert(*ctx.Suite, root, creations, ctx.ReadPage, ctx.WritePage);
  if (!newRoot) {
    return base::Fail(base::Errorf("commit: insertion des creations: {}", newRoot.error()));
  }
  return std::pair{std::move(*newRoot), std::move(left)};
}

std::optional<tentative> tentativePubliee(const Context& ctx, base::ByteView headAddr,
                                          const Superblock& head) {
  const Journal& journal = *ctx.Journal;
  const std::vector<base::Bytes> addrs = journal.adressesTentatives();
  // The usual case: without a remembered attempt the chain is not read.
  if (addrs.empty()) return std::nullopt;
  uint64_t smallest = std::numeric_limits<uint64_t>::max();
  for (const base::Bytes& a : addrs) {
    if (auto t = journal.tentativeA(a)) smallest = std::min(smallest, t->superbloc.CommitCounter);
  }

  base::Bytes addr = base::CopyOf(headAddr);
  Superblock sb = head;
  // Goes from the newest superblock to the oldest, so when several attempts landed the latest one
  // is returned. The step limit bounds the reads on a long chain.
  for (int step = 0; step < kMaxChainSteps; ++step) {
    if (auto t = journal.tentativeA(addr)) return t;
    if (base::SameBytes(addr, journal.BaseRoot)) return std::nullopt;
    // A parsed genesis superblock has a PrevBlock of zeros.
    if (isAbsent(sb.PrevBlock)) return std::nullopt;
    // Looking at the previous address before reading its block saves a read: an attempt lying
    // directly under the head is found without calling ReadSuperblock.
    if (auto t = journal.tentativeA(sb.PrevBlock)) return t;
    if (base::SameBytes(sb.PrevBlock, journal.BaseRoot)) return std::nullopt;
    // Nothing older than our oldest attempt can be ours.
    if (sb.CommitCounter <= smallest) return std::nullopt;
    // No reader, or a block that cannot be read, gives the same answer as "not ours"; Commit then
    // treats the head as another device's work.
    if (!ctx.ReadSuperblock) return std::nullopt;
    auto prev = ctx.ReadSuperblock(sb.PrevBlock);
    if (!prev) return std::nullopt;
    // Taken out of `sb` first, because the next line overwrites it.
    addr = std::move(sb.PrevBlock);
    sb = std::move(*prev);
  }
  return std::nullopt;
}

base::Result<Result> Commit(const Context& ctx, const Superblock& current,
                            base::ByteView currentAddr, base::ByteView root) {
  VELMORFS_TRY(checkContext(ctx, true));
  Journal& journal = *ctx.Journal;
  if (journal.IsEmpty()) return base::Fail(ErrNothingToValidate);

  Result res;
  // A working copy. A rebase replaces this one, while the journal keeps the original writes until
  // finish clears it.
  Writes writes = journal.PendingInodes();

  // The table our writes were made on, against which another device's
  // changes are judged: the journal's base when the current superblock is
  // not it (a journal replayed over later publications).
  std::optional<base::Bytes> baseRoot =
      current.InodeRoot.empty() ? base::CopyOf(root) : current.InodeRoot;
  if (!journal.BaseRoot.empty() && !base::SameBytes(journal.BaseRoot, currentAddr)) {
    // Stays empty if that superblock cannot be read: the rebase hook is then told that the base is
    // unknown.
    baseRoot.reset();
    if (ctx.ReadSuperblock) {
      if (auto base = ctx.ReadSuperblock(journal.BaseRoot)) baseRoot = std::move(base->InodeRoot);
    }
  }
  Superblock baseSB = current;
  base::Bytes baseAddr = base::CopyOf(currentAddr);
  base::Bytes working = base::CopyOf(root);
  bool moved = false;

  // The known root must also be the journal's base; the first attempt then skips both the head
  // read and the whole branch for a moved head.
  const bool speculative =
      !ctx.RacineConnue.empty() && base::SameBytes(ctx.RacineConnue, journal.BaseRoot);
  // The attempt made without reading is an extra one, so four that read the head remain after it.
  const int budget = speculative ? 5 : 4;

  // Success of every kind ends here.
  auto finish = [&](base::ByteView addr) {
    // Copied before Clear, which forgets the attempts.
    res.Tentatives = journal.adressesTentatives();
    journal.Clear(addr);
    return std::move(res);
  };

  for (int attempt = 0; attempt < budget; ++attempt) {
    RootValue head;
    {
      chrono c(res.Timings.RefRead);
      VELMORFS_ASSIGN_OR_RETURN(
          head, readHead(ctx, attempt == 0 && speculative, ctx.RacineConnue, ctx.SequenceConnue));
    }

    // BaseRoot does not change inside the loop, so each attempt whose head differs from it comes
    // through here again, judged against `baseRoot`, the table of the head last taken.
    if (!base::SameBytes(head.Addr, journal.BaseRoot)) {
      // Another publication happened since the journal's base.
      res.Retries = attempt;
      if (!ctx.ReadSuperblock) return base::Fail(ErrNoReader);
      VELMORFS_ASSIGN_OR_RETURN(Superblock headSB, readPublished(ctx, head.Addr));

      std::optional<Writes> published;
      if (std::optional<tentative> t = tentativePubliee(ctx, head.Addr, headSB)) {
        // Both conditions matter: an attempt deeper in the chain has someone else's superblock
        // above it, and one with different writes lacks what was recorded or rebased since.
        if (base::SameBytes(t->adresse, head.Addr) && t->ecrits == writes) {
          // Our own swap landed and only its answer was lost.
          res.SuperblockAddr = base::CopyOf(head.Addr);
          res.Superblock = t->superbloc;
          res.Sequence = head.Sequence;
          res.Reconnue = true;
          return finish(head.Addr);
        }
        // Passed on so that changes we published ourselves are not taken for another device's.
        published = std::move(t->ecrits);
      }

      if (ctx.Rebaser) {
        Rebasage r{baseRoot, headSB, base::CopyOf(head.Addr), writes, published};
        VELMORFS_ASSIGN_OR_RETURN(writes, ctx.Rebaser(r));
        res.Rebase = true;
        if (writes.empty()) {
          res.SuperblockAddr = base::CopyOf(head.Addr);
          res.Superblock = headSB;
          res.Sequence = head.Sequence;
          res.RienAPublier = true;
          return finish(head.Addr);
        }
      } else {
        // Without a hook nothing can be merged, so the writes go on only if the other device
        // changed none of the same NodeIDs. An unknown base is passed as an empty root.
        VELMORFS_TRY(disjointSauf(*ctx.Suite, baseRoot.value_or(base::Bytes{}), headSB.InodeRoot,
                                  writes, ctx.ReadPage, published));
      }

      // The writes now stand on this head, so the next attempt is compared with it. Both copies of
      // InodeRoot are made before `headSB` is moved from.
      baseRoot = headSB.InodeRoot;
      working = headSB.InodeRoot;
      baseSB = std::move(headSB);
      baseAddr = base::CopyOf(head.Addr);
      moved = true;
    }

    base::Bytes newRoot;
    {
      chrono c(res.Timings.Ascend);
      VELMORFS_ASSIGN_OR_RETURN(newRoot, buildTable(ctx, working, writes, moved, res.Stats));
    }
    // Called before the swap, so the hook may also see trees whose attempt then fails.
    if (moved && ctx.SurProposition) {
      ctx.SurProposition(Proposition{base::CopyOf(head.Addr), baseSB, writes, newRoot});
    }

    Superblock sb;
    base::Bytes newAddr;
    {
      chrono c(res.Timings.Superblock);
      sb = successor(ctx, baseSB, baseAddr, ctx.MarquerRestauration ? kRestoreCompat : 0);
      // Never goes down: 900 at the head and 11 in the allocator give 900, while 11 and 500 give
      // 500.
      sb.NextNodeID = std::max(baseSB.NextNodeID, allocatorFloor(ctx));
      sb.InodeRoot = newRoot;
      VELMORFS_ASSIGN_OR_RETURN(newAddr, signAndWrite(ctx, sb));
    }

    base::Result<uint64_t> seq;
    {
      chrono c(res.Timings.CAS);
      // Pruning comes before the upload, so that blocks the new root does not need are not sent.
      if (ctx.Elaguer) ctx.Elaguer(newRoot);
      VELMORFS_TRY(upload(ctx));
      // Noted after the upload, since a failed upload means no swap was tried, and before the
      // swap, whose answer may be lost.
      journal.noterTentative(newAddr, sb, writes);
      seq = ctx.Ref->CompareAndSwap(head.Sequence, newAddr);
    }
    if (seq) {
      res.SuperblockAddr = newAddr;
      res.Superblock = std::move(sb);
      res.Sequence = *seq;
      return finish(newAddr);
    }
    // Only a refusal proves the swap did not happen; after any other error
    // it may have, and the next attempt must be able to recognise it.
    if (base::Is(seq.error(), ErrModifiedRoot) ||
        (ctx.RefusCertain && ctx.RefusCertain(seq.error()))) {
      journal.oublierTentative(newAddr);
    }
  }
  // Attempts whose swap may have landed are still in the journal here, beside the pending writes,
  // for the next Commit to recognise.
  return base::Fail(base::Errorf("{}: {} tentatives", ErrAttemptsExhausted, budget));
}

base::Result<Reservation> Reserver(const Context& ctx, uint64_t count) {
  // The reader is required even when the known superblock would spare the first read, because a
  // retry has to read the new head.
  if (count == 0 || !ctx.ReadSuperblock) return base::Fail(ErrInvalidReservation);
  VELMORFS_TRY(checkContext(ctx, false));

  const bool cached = !ctx.RacineConnue.empty();
  const int budget = cached ? 5 : 4;
  for (int attempt = 0; attempt < budget; ++attempt) {
    VELMORFS_ASSIGN_OR_RETURN(RootValue head, readHead(ctx, attempt == 0 && cached,
                                                       ctx.RacineConnue, ctx.SequenceConnue));
    Superblock headSB;
    // The record at hand fits only the known root, so any later attempt reads the head's
    // superblock instead.
    if (attempt == 0 && ctx.SuperblocConnu && base::SameBytes(head.Addr, ctx.RacineConnue)) {
      headSB = *ctx.SuperblocConnu;
    } else {
      VELMORFS_ASSIGN_OR_RETURN(headSB, readPublished(ctx, head.Addr));
    }

    // An allocator at 2000 over a head at 11 gives 2000; with a count of 1024 the new NextNodeID
    // is 3024.
    const uint64_t first = std::max(allocatorFloor(ctx), headSB.NextNodeID);
    // Written as a subtraction because first + count could wrap round. From max - 1023 a count of
    // 1023 passes and 1024 is refused.
    if (count > std::numeric_limits<uint64_t>::max() - first) {
      return base::Fail(ErrCounterExhausted);
    }
    Superblock sb = successor(ctx, headSB, head.Addr, kCompatReservation);
    sb.NextNodeID = first + count;
    sb.InodeRoot = headSB.InodeRoot;  // the table is unchanged
    VELMORFS_ASSIGN_OR_RETURN(base::Bytes newAddr, signAndWrite(ctx, sb));
    VELMORFS_TRY(upload(ctx));

    auto seq = ctx.Ref->CompareAndSwap(head.Sequence, newAddr);
    // If a swap landed but its answer was lost, the next attempt starts from the NextNodeID it
    // raised: that range stays unused and is not handed out twice.
    if (seq) {
      Reservation out;
      out.First = first;
      out.Result.SuperblockAddr = std::move(newAddr);
      out.Result.Superblock = std::move(sb);
      out.Result.Sequence = *seq;
      out.Result.Retries = attempt;
      out.Result.PrevAddr = std::move(head.Addr);
      return out;
    }
  }
  return base::Fail(base::Errorf("{}: reservation de NodeID", ErrAttemptsExhausted));
}

}  // namespace velmorfs::commit
