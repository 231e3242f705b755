/*
 * Exercises Commit, Reserver and ShouldCommit over pages and a root reference held in memory.
 * SetUp puts a first superblock `a0` with table `root0` at the head and starts an empty journal on
 * it; a test then records writes, may let otherPublished move the head or make `ref` fail or lose
 * an answer, and publishes through a context whose hooks note their calls. The checks read the
 * result back from the pages and count the calls on the reference, to prove which steps a path
 * skipped. Loops over cases call SetUp or reset for each row, since a publication changes the head
 * and the journal.
 */
#include "commit/commit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/endian.h"
#include "commit/addresses_test.h"
#include "commit/errors.h"
#include "store/errors.h"
#include "testing/store/mem_pages.h"
#include "testing/store/mem_root_ref.h"

namespace velmorfs::commit {
namespace {

using base::BigEndian;
using base::Bytes;
using base::ByteView;
using Op = testing::MemRootRef::Op;

// A static local gives one error object for the whole run, which base::Is can then find inside the
// wrapped errors.
const base::Error& network() {
  static const base::Error e = base::NewError("reseau: connexion perdue");
  return e;
}

// Has a part below the second, so that the split into TimestampSec and TimestampNsec is visible:
// 1,700,000,123 and 456.
const base::TimePoint kNow =
    base::TimePoint(std::chrono::seconds(1'700'000'123) + std::chrono::nanoseconds(456));

// A volume's view of publishing: an inode table of NodeIDs 3 to 10 under a
// first superblock at the head of the root reference, and a publication
// context whose hooks record their calls.
class CommitTest : public ::testing::Test {
 public:  // the tables of cases prepare the fixture through lambdas
  // Also called in the middle of tests to start over; reset replaces the reference, the journal
  // and the allocator.
  void SetUp() override {
    inode::Page leaf = inode::NewPage(1, 0);
    // Insert gives an error, so false means that the entry went in.
    for (uint64_t id = 3; id <= 10; ++id) ASSERT_FALSE(leaf.Insert(suite(), id, inodeAddr(id)));
    root0 = pages.WritePage(leaf).value();
    Superblock sb;
    sb.TreeGeneration = 1;
    sb.CommitCounter = 1;
    // The first NodeID after the table's last, and the allocator starts there too, so neither
    // raises the other unless a test changes one.
    sb.NextNodeID = 11;
    sb.InodeRoot = root0;
    sb.Salt = Bytes(32, 0x33);
    reset(sb, 11);
  }

  // Puts `sb` at the head of a new root reference, with an empty journal on
  // it and an allocator at `next`.
  void reset(const Superblock& sb, uint64_t next) {
    s0 = sb;
    a0 = writeSuperblock(sb);
    // The sequence starts at 1, so the first publication on a fresh reference gives 2.
    ref = std::make_unique<testing::MemRootRef>(a0, 1);
    // Call number 0 stands for every call; a positive number picks that one call.
    ref->BeforeCall(Op::kRead, 0, [this] { note("Read"); });
    ref->BeforeCall(Op::kCompareAndSwap, 0, [this] { note("CAS"); });
    journal = NewJournal(a0);
    alloc = std::make_unique<inode::Allocator>(next);
  }

  // Signs with zeros and writes straight to the pages, so preparing a superblock adds nothing to
  // `signatures` or `calls`.
  Bytes writeSuperblock(const Superblock& sb) {
    auto pt = MarshalSigned(sb, suite(), [](ByteView) -> base::Result<Bytes> {
      return Bytes(static_cast<size_t>(suite().SignatureLen), 0);
    });
    return pages.WriteBlock(pt.value()).value();
  }
  // Bypasses the context's reader, so checks made with it do not change `superblockReads`.
  Superblock readSB(ByteView addr) {
    return UnmarshalSuperblock(suite(), pages.ReadBlock(addr).value()).value();
  }
  // A failed lookup is reported and, like a NodeID the table lacks, gives empty bytes, so a
  // comparison with an expected address fails instead of throwing.
  Bytes lookup(ByteView root, uint64_t id) {
    auto a = adresseInode(root, id, pages.Reader());
    EXPECT_TRUE(a.has_value());
    return a.value_or(std::nullopt).value_or(Bytes{});
  }

  // Another device publishes on the current head: `changes` to NodeIDs the
  // table holds, `creations` of new ones. Gives the new head's address.
  Bytes otherPublished(const Writes& changes, const Writes& creations = {}, uint64_t next = 0) {
    // Peek is not counted as a Read, so the call counts of a test concern Commit and Reserver
    // alone.
    const RootValue head = ref->Peek();
    Superblock sb = readSB(head.Addr);
    Bytes r = sb.InodeRoot;
    // Creations go in first, because Ascend only rewrites NodeIDs that the table already holds.
    if (!creations.empty())
      r = Insert(suite(), r, creations, pages.Reader(), pages.Writer()).value();
    r = Ascend(suite(), r, changes, pages.Reader(), pages.Writer()).value();
    sb.CommitCounter++;
    sb.PrevBlock = head.Addr;
    sb.InodeRoot = r;
    // Zero keeps the head's NextNodeID.
    if (next != 0) sb.NextNodeID = next;
    const Bytes a = writeSuperblock(sb);
    // Moves the head and its sequence without a swap: Swapped() and the count of swaps still show
    // only what the code under test did.
    ref->Force(a);
    return a;
  }

  // Consecutive calls of the same hook are noted once.
  void note(const std::string& what) {
    // How many pages a rewrite touches is of no interest, so a run of reads and writes counts as a
    // single "page" in the expected order.
    if (calls.empty() || calls.back() != what) calls.push_back(what);
  }

  // Holds raw pointers to the current `ref` and `alloc`, so it has to be built again after each
  // SetUp or reset. RacineConnue is left empty, which makes the first attempt read the head.
  Context context() {
    Context ctx;
    ctx.Journal = &journal;
    ctx.Allocator = alloc.get();
    // Differs from the 0x33 of the first superblock, to show that a new one takes the salt of the
    // context and not that of its predecessor.
    ctx.Salt = Bytes(32, 0x44);
    ctx.ReadPage = [this](ByteView a) {
      note("page");
      return pages.ReadPage(a);
    };
    ctx.WritePage = [this](const inode::Page& p) {
      note("page");
      return pages.WritePage(p);
    };
    ctx.ReadSuperblock = [this](ByteView a) -> base::Result<Superblock> {
      note("ReadSuperblock");
      ++superblockReads;
      VELMORFS_ASSIGN_OR_RETURN(Bytes pt, pages.ReadBlock(a));
      return UnmarshalSuperblock(suite(), pt);
    };
    ctx.WriteBlock = [this](ByteView pt) {
      note("WriteBlock");
      return pages.WriteBlock(pt);
    };
    ctx.Sign = [this](ByteView b) -> base::Result<Bytes> {
      note("Sign");
      ++signatures;
      // Keeps the exact bytes handed over for signing, to be compared with the start of the
      // written block.
      signedBytes.assign(b.begin(), b.end());
      // Differs from the zeros of writeSuperblock, so a block signed through the context can be
      // told apart.
      return Bytes(static_cast<size_t>(suite().SignatureLen), 0x5A);
    };
    ctx.Ref = ref.get();
    ctx.Now = [] { return kNow; };
    return ctx;
  }
  // The context of a volume whose cached head is the journal's base.
  Context speculative() {
    Context ctx = context();
    ctx.RacineConnue = a0;
    ctx.SequenceConnue = 1;
    return ctx;
  }

  testing::MemPages pages;
  Bytes root0;
  Superblock s0;
  Bytes a0;
  std::unique_ptr<testing::MemRootRef> ref;
  Journal journal;
  std::unique_ptr<inode::Allocator> alloc;
  // SetUp and reset leave this list and the two counters below as they are, so only a test that
  // starts once can compare them with fixed values.
  std::vector<std::string> calls;
  int superblockReads = 0;
  int signatures = 0;
  Bytes signedBytes;
};

TEST_F(CommitTest, SpeculativePublicationReadsNoHead) {
  ASSERT_TRUE(journal.Record({{5, inodeAddr(5, 0x22)}}).has_value());
  auto result = Commit(speculative(), s0, a0, root0);
  ASSERT_TRUE(result.has_value()) << result.error().Text();

  // The first attempt uses the root and sequence of the context, so the whole publication costs
  // one swap and no read.
  EXPECT_EQ(ref->Calls(Op::kRead), 0u);
  EXPECT_EQ(ref->Calls(Op::kCompareAndSwap), 1u);
  EXPECT_EQ(superblockReads, 0);
  EXPECT_EQ(ref->Peek(), (RootValue{result->SuperblockAddr, 2}));
  EXPECT_EQ(result->Sequence, 2u);
  EXPECT_EQ(result->Retries, 0);
  EXPECT_EQ(result->Tentatives, std::vector<Bytes>{result->SuperblockAddr});
  EXPECT_FALSE(result->Reconnue || result->RienAPublier || result->Rebase);
  EXPECT_EQ(result->Stats, (Stats{1, 1, 0, 1}));

  // The journal starts again on the new superblock.
  EXPECT_TRUE(journal.IsEmpty());
  EXPECT_EQ(journal.BaseRoot, result->SuperblockAddr);
  // The attempt was noted before the swap; a success forgets it, and only the result still lists
  // it.
  EXPECT_EQ(journal.NombreTentatives(), 0u);

  // What was written: chained to the base, signed over its first 216 bytes.
  const Bytes pt = pages.ReadBlock(result->SuperblockAddr).value();
  // Compares what the signer received with the block as stored, which shows that nothing signed
  // changed between the two.
  EXPECT_EQ(signedBytes, Bytes(pt.begin(), pt.begin() + kSignedLen));
  Superblock sb = readSB(result->SuperblockAddr);
  EXPECT_EQ(sb.Signature, Bytes(static_cast<size_t>(suite().SignatureLen), 0x5A));
  EXPECT_EQ(sb.TreeGeneration, 1u);
  EXPECT_EQ(sb.CommitCounter, 2u);
  EXPECT_EQ(sb.NextNodeID, 11u);
  EXPECT_EQ(sb.TimestampSec, 1'700'000'123);
  EXPECT_EQ(sb.TimestampNsec, 456u);
  EXPECT_EQ(sb.PrevBlock, a0);
  EXPECT_EQ(sb.PrevGeneration, 1u);
  // The context's salt, not the 0x33 of the previous superblock.
  EXPECT_EQ(sb.Salt, Bytes(32, 0x44));
  EXPECT_EQ(lookup(sb.InodeRoot, 5), inodeAddr(5, 0x22));
  EXPECT_EQ(lookup(sb.InodeRoot, 6), inodeAddr(6));
  EXPECT_TRUE(result->Superblock.Signature.empty());
  // The record read back carries the signature while the one in the result does not; without this
  // the comparison below would fail.
  sb.Signature.clear();
  EXPECT_EQ(result->Superblock, sb);
}

// Knowing some root is not enough: unless it is the journal's base, the head is read once, found
// to be that base, and swapped in a single attempt.
TEST_F(CommitTest, OnlyTheJournalsBaseMakesASpeculativeAttempt) {
  struct Case {
    std::string name;
    Bytes known;
    uint64_t reads;
  };
  const Case cases[] = {
      {"racine inconnue", {}, 1},
      {"autre racine connue", inodeAddr(1, 0x99), 1},
      {"base du journal connue", {}, 0},  // a0, filled below
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ASSERT_TRUE(journal.Record({{5, inodeAddr(5, 0x22)}}).has_value());
    Context ctx = context();
    // The row that expects no read takes `a0` here, after SetUp has built it again.
    ctx.RacineConnue = c.reads == 0 ? a0 : c.known;
    ctx.SequenceConnue = 1;
    auto result = Commit(ctx, s0, a0, root0);
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    EXPECT_EQ(ref->Calls(Op::kRead), c.reads);
    EXPECT_EQ(ref->Calls(Op::kCompareAndSwap), 1u);
  }
}

TEST_F(CommitTest, HooksRunInOrder) {
  ASSERT_TRUE(journal.Record({{5, inodeAddr(5, 0x22)}}).has_value());
  // Moves the head before Commit runs, so that the path with a rebase and a proposal is taken.
  const Bytes head = otherPublished({{8, inodeAddr(8, 0x33)}});

  Context ctx = context();
  std::optional<Rebasage> received;
  std::optional<Proposition> proposed;
  Bytes pruned;
  size_t attemptsAtSwap = 0;
  ctx.Rebaser = [&](const Rebasage& r) -> base::Result<Writes> {
    note("Rebaser");
    // Copied, because Commit passes a local object that is gone once the hook returns.
    received = r;
    return r.Inodes;
  };
  ctx.SurProposition = [&](const Proposition& p) {
    note("SurProposition");
    proposed = p;
  };
  ctx.Elaguer = [&](ByteView root) {
    note("Elaguer");
    pruned.assign(root.begin(), root.end());
  };
  ctx.AvantPublication = [&] {
    note("AvantPublication");
    return base::Error{};
  };
  // Looks into the journal just before the first swap, the only moment that shows whether the
  // attempt was noted in time.
  ref->BeforeCall(Op::kCompareAndSwap, 1, [&] { attemptsAtSwap = journal.NombreTentatives(); });

  auto result = Commit(ctx, s0, a0, root0);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  // ReadSuperblock appears once, for the head: the journal's base is the current superblock, and
  // with no remembered attempt the chain is not walked. Pruning and upload follow WriteBlock
  // because the superblock is itself one of the queued blocks.
  EXPECT_EQ(calls,
            (std::vector<std::string>{"Read", "ReadSuperblock", "Rebaser", "page", "SurProposition",
                                      "Sign", "WriteBlock", "Elaguer", "AvantPublication", "CAS"}));
  EXPECT_EQ(attemptsAtSwap, 1u);  // remembered before the swap

  ASSERT_TRUE(received.has_value());
  // The base is the table our writes were made on, not the one at the head.
  EXPECT_EQ(received->Base, root0);
  EXPECT_EQ(received->AutreAddr, head);
  EXPECT_EQ(received->Autre.CommitCounter, 2u);
  EXPECT_EQ(received->Inodes, (Writes{{5, inodeAddr(5, 0x22)}}));
  // No earlier attempt of ours exists, so nothing is reported as already published.
  EXPECT_FALSE(received->Publiees.has_value());

  ASSERT_TRUE(proposed.has_value());
  EXPECT_EQ(proposed->AutreAddr, head);
  EXPECT_EQ(proposed->Racine, result->Superblock.InodeRoot);
  EXPECT_EQ(proposed->Inodes, received->Inodes);
  EXPECT_EQ(pruned, result->Superblock.InodeRoot);

  EXPECT_TRUE(result->Rebase);
  EXPECT_EQ(result->Retries, 0);
  EXPECT_EQ(result->Superblock.PrevBlock, head);
  // Counts on from the other device's superblock: 1 for ours, 2 for theirs, 3 for this one.
  EXPECT_EQ(result->Superblock.CommitCounter, 3u);
  EXPECT_EQ(lookup(result->Superblock.InodeRoot, 5), inodeAddr(5, 0x22));
  EXPECT_EQ(lookup(result->Superblock.InodeRoot, 8), inodeAddr(8, 0x33));
}

TEST_F(CommitTest, LostAnswerIsRecognisedNotPublishedTwice) {
  ASSERT_TRUE(journal.Record({{5, inodeAddr(5, 0x22)}}).has_value());
  // The swap takes effect and the caller still gets an error, so Commit cannot know that it
  // landed.
  ref->LoseAnswer(Op::kCompareAndSwap, 1, network());
  const size_t blocks = pages.BlockWrites();

  // The first attempt lands with sequence 2 but reports an error that proves nothing, so it stays
  // noted. The second reads the head, finds that address with the same writes and stops there.
  auto result = Commit(speculative(), s0, a0, root0);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  ASSERT_EQ(ref->Swapped().size(), 1u);
  const Bytes published = ref->Swapped()[0];
  EXPECT_TRUE(result->Reconnue);
  EXPECT_EQ(result->SuperblockAddr, published);
  EXPECT_EQ(result->Sequence, 2u);
  // The second attempt, number 1, was the one that found the head moved.
  EXPECT_EQ(result->Retries, 1);
  EXPECT_EQ(result->Superblock.CommitCounter, 2u);
  EXPECT_EQ(result->Tentatives, std::vector<Bytes>{published});
  EXPECT_EQ(ref->Calls(Op::kCompareAndSwap), 1u);
  // The recognised attempt is reused: nothing was built, signed or written for the second round.
  EXPECT_EQ(pages.BlockWrites(), blocks + 1);  // no second superblock
  EXPECT_TRUE(journal.IsEmpty());
  EXPECT_EQ(journal.BaseRoot, published);
}

// Our swap landed but its answer was lost, and the next head read failed:
// the publication failed with the attempt remembered. A new change follows.
class LostThenChangedTest : public CommitTest {
 protected:
  void SetUp() override {
    CommitTest::SetUp();
    ASSERT_TRUE(journal.Record({{5, inodeAddr(5, 0x22)}}).has_value());
    ref->LoseAnswer(Op::kCompareAndSwap, 1, network());
    // The speculative first attempt reads nothing, so the first Read is that of the second
    // attempt, the one that would have recognised the swap.
    ref->FailCall(Op::kRead, 1, network());
    auto first = Commit(speculative(), s0, a0, root0);
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().Text(), "commit: lecture de racine: reseau: connexion perdue");
    ASSERT_EQ(ref->Swapped().size(), 1u);
    landed = ref->Swapped()[0];
    EXPECT_EQ(journal.NombreTentatives(), 1u);
    // The journal now holds 5 and 6 while the landed attempt holds only 5, so the head can no
    // longer be taken for the complete publication.
    ASSERT_TRUE(journal.Record({{6, inodeAddr(6, 0x22)}}).has_value());
  }
  // Both changes must be in the table and the new superblock must follow the landed one, whichever
  // way the conflict check went.
  void checkPublishedOnTop(const Result& result) {
    EXPECT_FALSE(result.Reconnue);
    EXPECT_EQ(result.Superblock.PrevBlock, landed);
    EXPECT_EQ(lookup(result.Superblock.InodeRoot, 5), inodeAddr(5, 0x22));
    EXPECT_EQ(lookup(result.Superblock.InodeRoot, 6), inodeAddr(6, 0x22));
    // The landed attempt was never refused, so it is still remembered and comes first, being the
    // oldest.
    EXPECT_EQ(result.Tentatives, (std::vector<Bytes>{landed, result.SuperblockAddr}));
    EXPECT_EQ(ref->Swapped().size(), 2u);
  }
  Bytes landed;
};

TEST_F(LostThenChangedTest, RebaseReceivesThePublishedWrites) {
  Context ctx = context();
  std::optional<Writes> published;
  ctx.Rebaser = [&](const Rebasage& r) -> base::Result<Writes> {
    published = r.Publiees;
    return r.Inodes;
  };
  auto result = Commit(ctx, s0, a0, root0);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  // Only what the landed attempt carried; NodeID 6 was recorded after it.
  EXPECT_EQ(published, (Writes{{5, inodeAddr(5, 0x22)}}));
  EXPECT_TRUE(result->Rebase);
  checkPublishedOnTop(*result);
}

TEST_F(LostThenChangedTest, OurPublishedWritesAreNoConflict) {
  // No rebase hook here, so the check for disjoint writes runs. NodeID 5 differs between the base
  // and the head, and passes only because the attempt shows that the change is ours.
  auto result = Commit(context(), s0, a0, root0);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  checkPublishedOnTop(*result);
}

TEST_F(LostThenChangedTest, FoundDeeperInTheChain) {
  // Another device published on top of our landed attempt.
  const Bytes other = otherPublished({{8, inodeAddr(8, 0x33)}});
  // The chain is now the other superblock, then ours, then `a0`. The head's address is not one of
  // ours, but its PrevBlock is, and that is enough to know that the change to 5 is our own.
  auto result = Commit(context(), s0, a0, root0);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(result->Superblock.PrevBlock, other);
  EXPECT_EQ(lookup(result->Superblock.InodeRoot, 5), inodeAddr(5, 0x22));
  EXPECT_EQ(lookup(result->Superblock.InodeRoot, 6), inodeAddr(6, 0x22));
  EXPECT_EQ(lookup(result->Superblock.InodeRoot, 8), inodeAddr(8, 0x33));
}

// Another device wins each race, so all the attempts are used up. The rows vary how the refusal is
// worded and whether the context accepts it as proof that no swap happened.
TEST_F(CommitTest, AttemptBudgets) {
  struct Case {
    std::string name;
    bool speculative;
    base::Error refusal;
    bool certainRefusal;
    int budget;
    // How many attempts the journal still holds afterwards: none when each refusal is certain, all
    // four when the error might hide a swap that landed.
    size_t remembered;
  };
  const Case cases[] = {
      {"quatre refus", false, ErrModifiedRoot, false, 4, 0},
      {"cinq refus apres un essai sur la racine connue", true, ErrModifiedRoot, false, 5, 0},
      {"refus du magasin reconnu", false, store::ErrSequenceExceeded, true, 4, 0},
      {"refus du magasin non reconnu", false, store::ErrSequenceExceeded, false, 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ASSERT_TRUE(journal.Record({{5, inodeAddr(5, 0x22)}}).has_value());
    // Set after SetUp, which has just replaced the reference.
    ref->SetRefusal(c.refusal);
    // Another device wins every race, on NodeIDs other than ours.
    uint8_t v = 0x40;
    // Raising `v` gives NodeID 8 a new address each time, so every round finds a head that really
    // changed; NodeID 8 is not in our journal, so the check for conflicts lets each attempt go on.
    ref->BeforeCall(Op::kCompareAndSwap, 0, [&] { otherPublished({{8, inodeAddr(8, ++v)}}); });
    Context ctx = c.speculative ? speculative() : context();
    if (c.certainRefusal) {
      // Vouches for the store's own error, which Commit would otherwise treat as an unknown
      // outcome.
      ctx.RefusCertain = [](const base::Error& e) {
        return base::Is(e, store::ErrSequenceExceeded);
      };
    }
    auto result = Commit(ctx, s0, a0, root0);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(base::Is(result.error(), ErrAttemptsExhausted));
    EXPECT_EQ(result.error().Text(),
              fmt::format("commit: tentatives de rejeu epuisees: {} tentatives", c.budget));
    EXPECT_EQ(ref->Calls(Op::kCompareAndSwap), static_cast<uint64_t>(c.budget));
    // The speculative attempt swaps without reading: five swaps and four reads, against four of
    // each otherwise.
    EXPECT_EQ(ref->Calls(Op::kRead), static_cast<uint64_t>(c.budget - (c.speculative ? 1 : 0)));
    EXPECT_TRUE(ref->Swapped().empty());
    EXPECT_EQ(journal.NombreTentatives(), c.remembered);
    // Giving up leaves the journal as it was, writes and base, although Commit moved its own
    // working base on at each round.
    EXPECT_EQ(journal.PendingInodes(), (Writes{{5, inodeAddr(5, 0x22)}}));
    EXPECT_EQ(journal.BaseRoot, a0);
  }
}

TEST_F(CommitTest, FailedSwapsOfAnyKindAreRetried) {
  ASSERT_TRUE(journal.Record({{5, inodeAddr(5, 0x22)}}).has_value());
  // The first swap fails with an unknown outcome and stays noted, the second is a plain refusal
  // and is forgotten, the third lands: that leaves two attempts in the result.
  ref->FailCall(Op::kCompareAndSwap, 1, network());
  ref->FailCall(Op::kCompareAndSwap, 2, ErrModifiedRoot);
  auto result = Commit(context(), s0, a0, root0);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(ref->Calls(Op::kCompareAndSwap), 3u);
  EXPECT_EQ(result->Retries, 0);  // the head never moved
  // The attempt whose swap may have landed is reported with the published one.
  ASSERT_EQ(result->Tentatives.size(), 2u);
  EXPECT_EQ(result->Tentatives[1], result->SuperblockAddr);
}

TEST_F(CommitTest, UploadFailureEndsThePublication) {
  ASSERT_TRUE(journal.Record({{5, inodeAddr(5, 0x22)}}).has_value());
  Context ctx = speculative();
  // A failed upload is final: unlike a failed swap it is not tried again.
  ctx.AvantPublication = [] { return store::ErrQuotaExceeded; };
  auto result = Commit(ctx, s0, a0, root0);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(base::Is(result.error(), store::ErrQuotaExceeded));
  EXPECT_EQ(result.error().Text(),
            "commit: envoi des blocs avant publication: store: quota depasse");
  // The superblock was already signed and queued when the upload failed, but no swap was tried.
  EXPECT_EQ(signatures, 1);
  EXPECT_EQ(ref->Calls(Op::kCompareAndSwap), 0u);
  // An attempt is noted only after the upload, so there is none to recognise later.
  EXPECT_EQ(journal.NombreTentatives(), 0u);
  EXPECT_FALSE(journal.IsEmpty());
}

TEST_F(CommitTest, DisjointPublicationGoesOnTop) {
  // Ours: NodeID 5 changed and 11 created (already in our pending root).
  const Bytes pending =
      Insert(suite(), root0, {{11, inodeAddr(11)}}, pages.Reader(), pages.Writer()).value();
  ASSERT_TRUE(journal.Record({{5, inodeAddr(5, 0x22)}, {11, inodeAddr(11)}}).has_value());
  // Theirs: NodeID 8 changed and 20 created.
  const Bytes head = otherPublished({{8, inodeAddr(8, 0x33)}}, {{20, inodeAddr(20)}}, 21);

  // The head has moved, so the work starts from the other device's table and not from `pending`.
  // NodeID 11 is missing there and is inserted a second time before 5 is rewritten.
  auto result = Commit(context(), s0, a0, pending);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_FALSE(result->Rebase);
  EXPECT_EQ(result->Retries, 0);
  EXPECT_EQ(result->Superblock.PrevBlock, head);
  EXPECT_EQ(result->Superblock.CommitCounter, 3u);
  // The greater of the head's 21 and the allocator's 11.
  EXPECT_EQ(result->Superblock.NextNodeID, 21u);
  const Bytes& r = result->Superblock.InodeRoot;
  EXPECT_EQ(lookup(r, 5), inodeAddr(5, 0x22));
  EXPECT_EQ(lookup(r, 8), inodeAddr(8, 0x33));
  EXPECT_EQ(lookup(r, 11), inodeAddr(11));
  EXPECT_EQ(lookup(r, 20), inodeAddr(20));
  EXPECT_EQ(ref->Peek().Addr, result->SuperblockAddr);
}

TEST_F(CommitTest, ConflictingPublicationFails) {
  ASSERT_TRUE(journal.Record({{5, inodeAddr(5, 0x22)}}).has_value());
  // Both sides changed NodeID 5, to different addresses, and no hook is there to merge them.
  otherPublished({{5, inodeAddr(5, 0x33)}});
  auto result = Commit(context(), s0, a0, root0);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(base::Is(result.error(), ErrInodeConflict));
  EXPECT_EQ(result.error().Text(),
            "commit: conflit sur un inode: NodeID 5 modifie par un autre poste");
  // The conflict is found before the table is built, so no swap is tried.
  EXPECT_EQ(ref->Calls(Op::kCompareAndSwap), 0u);
  EXPECT_EQ(journal.PendingInodes(), (Writes{{5, inodeAddr(5, 0x22)}}));
}

TEST_F(CommitTest, CreationsMissingFromTheGivenRootAreInserted) {
  ASSERT_TRUE(journal.Record({{5, inodeAddr(5, 0x22)}, {11, inodeAddr(11)}}).has_value());
  // `root0` lacks 11, so the direct Ascend misses that NodeID; it is then inserted and Ascend runs
  // again with 5 alone.
  auto result = Commit(speculative(), s0, a0, root0);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(lookup(result->Superblock.InodeRoot, 5), inodeAddr(5, 0x22));
  EXPECT_EQ(lookup(result->Superblock.InodeRoot, 11), inodeAddr(11));
  // Only 5 counts as an update; 11 went in through Insert.
  EXPECT_EQ(result->Stats.InodesUpdated, 1);
}

TEST_F(CommitTest, NothingLeftToPublish) {
  ASSERT_TRUE(journal.Record({{5, inodeAddr(5, 0x22)}}).has_value());
  const Bytes head = otherPublished({{8, inodeAddr(8, 0x33)}});
  Context ctx = context();
  // An empty merge means that the other device's version already covers ours.
  ctx.Rebaser = [](const Rebasage&) -> base::Result<Writes> { return Writes{}; };
  auto result = Commit(ctx, s0, a0, root0);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_TRUE(result->RienAPublier);
  EXPECT_TRUE(result->Rebase);
  EXPECT_EQ(result->SuperblockAddr, head);
  // This record was read from the head and not built here, so it matches the stored one with its
  // signature included.
  EXPECT_EQ(result->Superblock, readSB(head));
  EXPECT_EQ(result->Sequence, 2u);
  EXPECT_EQ(ref->Calls(Op::kCompareAndSwap), 0u);
  EXPECT_EQ(signatures, 0);
  EXPECT_TRUE(journal.IsEmpty());
  // The journal starts again on the other device's superblock, although we published nothing.
  EXPECT_EQ(journal.BaseRoot, head);
}

TEST_F(CommitTest, RebaseBaseIsTheJournalsBaseTable) {
  // The journal was made on a0 while the volume has since installed a
  // newer superblock; the rebase is told the table of a0.
  ASSERT_TRUE(journal.Record({{5, inodeAddr(5, 0x22)}}).has_value());
  const Bytes head = otherPublished({{8, inodeAddr(8, 0x33)}});
  const Superblock current = readSB(head);
  Context ctx = context();
  std::optional<Bytes> receivedBase;
  ctx.Rebaser = [&](const Rebasage& r) -> base::Result<Writes> {
    receivedBase = r.Base;
    return r.Inodes;
  };
  // `current` is the head itself while the journal still stands on `a0`, so Commit has to read the
  // superblock of `a0` to find the base table.
  auto result = Commit(ctx, current, head, current.InodeRoot);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  ASSERT_TRUE(receivedBase.has_value());
  EXPECT_EQ(*receivedBase, root0);

  // Without a way to read that superblock the base is unknown.
  SetUp();
  ASSERT_TRUE(journal.Record({{5, inodeAddr(5, 0x22)}}).has_value());
  const Bytes head2 = otherPublished({{8, inodeAddr(8, 0x33)}});
  const Superblock current2 = readSB(head2);
  // SetUp replaced the reference and the allocator, so the old context would point at freed
  // objects.
  ctx = context();
  // Starts with a value, so that the empty optional at the end can only come from the hook.
  receivedBase = Bytes{1};
  bool called = false;
  ctx.ReadSuperblock = [&](ByteView a) -> base::Result<Superblock> {
    // Only the journal's base is unreadable; the head can still be read, so the publication goes
    // on without a base.
    if (Bytes(a.begin(), a.end()) == a0) return base::Fail(network());
    return readSB(a);
  };
  ctx.Rebaser = [&](const Rebasage& r) -> base::Result<Writes> {
    called = true;
    receivedBase = r.Base;
    return r.Inodes;
  };
  ASSERT_TRUE(Commit(ctx, current2, head2, current2.InodeRoot).has_value());
  EXPECT_TRUE(called);
  EXPECT_FALSE(receivedBase.has_value());
}

TEST_F(CommitTest, Failures) {
  const base::Error refusal = base::NewError("refus");
  struct Case {
    std::string name;
    // Runs after SetUp and after the context is built, and breaks one thing in either of them.
    std::function<void(CommitTest&, Context&)> prepare;
    base::Error is;
    // The full text is compared, to fix which step adds a prefix and which passes the error on as
    // it came.
    std::string text;
  };
  const Case cases[] = {
      {"journal vide", [](CommitTest& t, Context&) { t.journal.Clear(t.a0); }, ErrNothingToValidate,
       "commit: rien a valider"},
      {"contexte incomplet", [](CommitTest&, Context& c) { c.WriteBlock = nullptr; },
       ErrIncompleteContext, "commit: contexte de publication incomplet"},
      {"tete illisible", [](CommitTest& t, Context&) { t.ref->FailCall(Op::kRead, 1, network()); },
       network(), "commit: lecture de racine: reseau: connexion perdue"},
      {"pas de lecteur de superbloc",
       [](CommitTest& t, Context& c) {
         // The superblock reader is needed only when the head has moved, so the other device
         // publishes first.
         t.otherPublished({{8, inodeAddr(8, 0x33)}});
         c.ReadSuperblock = nullptr;
       },
       ErrNoReader, "commit: la racine a change et aucun lecteur de superbloc n est fourni"},
      {"superbloc publie illisible",
       [](CommitTest& t, Context& c) {
         t.otherPublished({{8, inodeAddr(8, 0x33)}});
         // Fails for every address, the head included, so the moved head cannot be followed.
         c.ReadSuperblock = [](ByteView) -> base::Result<Superblock> {
           return base::Fail(network());
         };
       },
       network(), "commit: relecture de la racine publiee: reseau: connexion perdue"},
      {"rebasage refuse",
       [&](CommitTest& t, Context& c) {
         t.otherPublished({{8, inodeAddr(8, 0x33)}});
         // The hook's error comes back without a prefix, so the expected text is its own.
         c.Rebaser = [&](const Rebasage&) -> base::Result<Writes> { return base::Fail(refusal); };
       },
       refusal, "refus"},
      {"signature refusee",
       [&](CommitTest&, Context& c) {
         // Fails while the superblock is being marshalled, before WriteBlock is called.
         c.Sign = [&](ByteView) -> base::Result<Bytes> { return base::Fail(refusal); };
       },
       refusal, "commit: signature: refus"},
      {"ecriture du superbloc refusee",
       [&](CommitTest&, Context& c) {
         // Signing succeeds here; it is the queueing of the signed block that fails.
         c.WriteBlock = [&](ByteView) -> base::Result<Bytes> { return base::Fail(refusal); };
       },
       refusal, "commit: ecriture du superbloc: refus"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ASSERT_TRUE(journal.Record({{5, inodeAddr(5, 0x22)}}).has_value());
    Context ctx = context();
    c.prepare(*this, ctx);
    // Taken after `prepare`, because the row with an empty journal clears what was just recorded.
    const Writes pending = journal.PendingInodes();
    auto result = Commit(ctx, s0, a0, root0);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(base::Is(result.error(), c.is));
    EXPECT_EQ(result.error().Text(), c.text);
    EXPECT_EQ(journal.PendingInodes(), pending);
    // No failure in this table may leave a new root behind.
    EXPECT_TRUE(ref->Swapped().empty());
  }
}

// Each row gives the previous Compat bits, the restoration mark and the two sources of NextNodeID.
// In the second, 0x5 loses its reservation bit 0x4 and gains 0x2, which gives 0x3, and the
// allocator's 500 beats the head's 11.
TEST_F(CommitTest, NewSuperblockFeaturesAndNextNodeID) {
  struct Case {
    uint64_t compat;
    bool mark;
    uint64_t baseNext, allocNext;
    uint64_t wantCompat, wantNext;
  };
  const Case cases[] = {
      {0x2 | 0x4 | 0x100, false, 11, 11, 0x100, 11},
      {0x4 | 0x1, true, 11, 500, 0x1 | 0x2, 500},
      {0, true, 900, 11, 0x2, 900},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.compat);
    Superblock sb = s0;
    // The other two feature words must come through unchanged, so they get values that are not
    // zero.
    sb.Features = {c.compat, 0x70, 0x80};
    sb.NextNodeID = c.baseNext;
    // Replaces `s0` and `a0` as well, so the Commit below starts from this row's superblock.
    reset(sb, c.allocNext);
    ASSERT_TRUE(journal.Record({{5, inodeAddr(5, 0x22)}}).has_value());
    Context ctx = speculative();
    ctx.MarquerRestauration = c.mark;
    auto result = Commit(ctx, s0, a0, root0);
    ASSERT_TRUE(result.has_value()) << result.error().Text();
    const Superblock got = readSB(result->SuperblockAddr);
    EXPECT_EQ(got.Features, (Features{c.wantCompat, 0x70, 0x80}));
    EXPECT_EQ(got.NextNodeID, c.wantNext);
  }
}

TEST_F(CommitTest, ReservationRaisesNextNodeIDOnly) {
  Superblock sb = s0;
  sb.NextNodeID = 4;
  // The restoration mark of the previous superblock, which the reservation must drop and not hand
  // on.
  sb.Features.Compat = 0x2;
  reset(sb, 4);
  // A pending change, there to show that the reservation neither publishes nor clears it.
  ASSERT_TRUE(journal.Record({{5, inodeAddr(5, 0x22)}}).has_value());

  auto result = Reserver(context(), 1024);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(result->First, 4u);
  const Superblock got = readSB(result->Result.SuperblockAddr);
  // 4 + 1024: the range handed out is 4 to 1027.
  EXPECT_EQ(got.NextNodeID, 1028u);
  EXPECT_EQ(got.Features.Compat, kCompatReservation);
  EXPECT_EQ(got.InodeRoot, root0);
  EXPECT_EQ(got.PrevBlock, a0);
  EXPECT_EQ(got.CommitCounter, 2u);
  EXPECT_EQ(result->Result.PrevAddr, a0);
  EXPECT_EQ(result->Result.Retries, 0);
  EXPECT_EQ(result->Result.Sequence, 2u);
  EXPECT_EQ(ref->Peek().Addr, result->Result.SuperblockAddr);
  // The journal is not touched.
  EXPECT_EQ(journal.BaseRoot, a0);
  EXPECT_EQ(journal.PendingInodes(), (Writes{{5, inodeAddr(5, 0x22)}}));
  EXPECT_EQ(journal.NombreTentatives(), 0u);
}

TEST_F(CommitTest, ReservationOnTheKnownHeadReadsNothing) {
  // Ahead of the head's 11, so the range must start at the allocator's value.
  alloc = std::make_unique<inode::Allocator>(2000);
  Context ctx = context();
  ctx.RacineConnue = a0;
  ctx.SequenceConnue = 1;
  // With the record at hand as well, not even the head's superblock is read.
  ctx.SuperblocConnu = s0;
  bool uploaded = false;
  ctx.AvantPublication = [&] {
    uploaded = true;
    return base::Error{};
  };
  auto result = Reserver(ctx, 1024);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(result->First, 2000u);
  EXPECT_EQ(result->Result.Superblock.NextNodeID, 3024u);
  EXPECT_EQ(ref->Calls(Op::kRead), 0u);
  EXPECT_EQ(superblockReads, 0);
  // The new superblock is a queued block like any other, so the upload has to run here too.
  EXPECT_TRUE(uploaded);
}

TEST_F(CommitTest, ReservationRetriesOnAMovedHead) {
  Bytes other;
  ref->FailCall(Op::kCompareAndSwap, 1, network());
  // The other device raises NextNodeID to 5000 just before our swap, which then fails. The second
  // attempt has to drop the range it had chosen and start again from 5000.
  ref->BeforeCall(Op::kCompareAndSwap, 1, [&] { other = otherPublished({}, {}, 5000); });
  auto result = Reserver(context(), 10);
  ASSERT_TRUE(result.has_value()) << result.error().Text();
  EXPECT_EQ(result->Result.Retries, 1);
  EXPECT_EQ(result->First, 5000u);
  // The head that the successful attempt was built on, not the one first read.
  EXPECT_EQ(result->Result.PrevAddr, other);
  EXPECT_EQ(result->Result.Superblock.PrevBlock, other);
  EXPECT_EQ(result->Result.Superblock.NextNodeID, 5010u);
}

TEST_F(CommitTest, ReservationBudgets) {
  for (bool known : {false, true}) {
    SCOPED_TRACE(known);
    SetUp();
    // Publishes no change, but each new superblock moves the sequence, and that is enough to make
    // our swap lose.
    ref->BeforeCall(Op::kCompareAndSwap, 0, [&] { otherPublished({}); });
    Context ctx = context();
    if (known) {
      ctx.RacineConnue = a0;
      ctx.SequenceConnue = 1;
    }
    auto result = Reserver(ctx, 1024);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(base::Is(result.error(), ErrAttemptsExhausted));
    EXPECT_EQ(result.error().Text(), "commit: tentatives de rejeu epuisees: reservation de NodeID");
    // As with Commit, the attempt on the known root comes on top of the four that read the head.
    EXPECT_EQ(ref->Calls(Op::kCompareAndSwap), known ? 5u : 4u);
  }
}

// From max - 1023 a count of 1023 ends exactly at the largest value, which is accepted as
// NextNodeID; one more would wrap round.
TEST_F(CommitTest, ReservationLimits) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::string name;
    uint64_t next, count;
    bool withReader;
    base::Error is;  // empty: succeeds
  };
  const Case cases[] = {
      {"sans taille", 11, 0, true, ErrInvalidReservation},
      {"sans lecteur", 11, 1024, false, ErrInvalidReservation},
      {"jusqu au dernier NodeID", kMax - 1023, 1023, true, {}},
      {"au-dela du dernier NodeID", kMax - 1023, 1024, true, ErrCounterExhausted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Superblock sb = s0;
    sb.NextNodeID = c.next;
    // The allocator stays at 11, so the head's NextNodeID decides where the range begins.
    reset(sb, 11);
    Context ctx = context();
    if (!c.withReader) ctx.ReadSuperblock = nullptr;
    auto result = Reserver(ctx, c.count);
    if (!c.is) {
      ASSERT_TRUE(result.has_value()) << result.error().Text();
      // Only one row succeeds, the one that reaches the limit exactly.
      EXPECT_EQ(result->Result.Superblock.NextNodeID, kMax);
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(base::Is(result.error(), c.is)) << result.error().Text();
    // Each refusal comes before anything is swapped.
    EXPECT_EQ(ref->Calls(Op::kCompareAndSwap), 0u);
  }
}

TEST(ShouldCommitTest, Rules) {
  using std::chrono::milliseconds;
  Journal small = NewJournal(inodeAddr(1));
  ASSERT_TRUE(small.Record({{5, inodeAddr(5)}}).has_value());
  Journal many = NewJournal(inodeAddr(1));
  Writes w;
  // Exactly the threshold, 1024 NodeIDs, to show that the limit itself counts as reached.
  for (uint64_t id = 100; id < 100 + kNodeIDThreshold; ++id) w[id] = inodeAddr(id);
  ASSERT_TRUE(many.Record(w).has_value());
  const Journal empty = NewJournal(inodeAddr(1));
  // Fewer NodeIDs, but a serialised journal at or just under 49,152 bytes.
  auto sized = [](uint64_t n) {
    Journal j = NewJournal(inodeAddr(1));
    Writes w;
    for (uint64_t id = 100; id < 100 + n; ++id) w[id] = inodeAddr(id);
    EXPECT_TRUE(j.Record(w).has_value());
    return j;
  };
  // Both stay under 1024 NodeIDs, so only the size in bytes can make the difference.
  const Journal big = sized(878), under = sized(876);
  // These two checks guard the rows below: if the serialised form changed size, they would fail
  // here and not as a puzzling wrong reason.
  ASSERT_GE(big.TailleSerialisee(), kByteThreshold);
  ASSERT_LT(under.TailleSerialisee(), kByteThreshold);

  struct Case {
    std::string name;
    const Journal* j;
    base::Duration elapsed;
    bool forced, closing;
    Decision want;
  };
  // The rows follow the order of the rules: empty beats everything, closing beats forced, and the
  // duration counts from exactly 2 s, so 1999 ms is not enough.
  const Case cases[] = {
      {"vide", &empty, milliseconds(5000), true, true, {false, kReasonNone}},
      {"fermeture avant force", &small, {}, true, true, {true, kReasonClose}},
      {"force", &small, {}, true, false, {true, kReasonForced}},
      {"nombre de NodeIDs", &many, {}, false, false, {true, kReasonSize}},
      {"octets", &big, {}, false, false, {true, kReasonSize}},
      {"sous les seuils", &under, milliseconds(1999), false, false, {false, kReasonNone}},
      {"juste avant 2 s", &small, milliseconds(1999), false, false, {false, kReasonNone}},
      {"2 s", &small, milliseconds(2000), false, false, {true, kReasonDuration}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ShouldCommit(*c.j, c.elapsed, c.forced, c.closing), c.want);
  }
}

}  // namespace
}  // namespace velmorfs::commit
