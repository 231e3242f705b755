// Lock-file witnesses: the collaborator over a directory the test writes,
// with two devices' node leases on one store; then the volume's creates,
// renames and unlinks calling into it.

#include "volume/witnesses.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/thread_annotations.h"
#include "crypto/derive.h"
#include "crypto/suite.h"
#include "inode/inode.h"
#include "namespace/errors.h"
#include "namespace/names.h"
#include "store/errors.h"
#include "testing/store/mem_device.h"
#include "testing/store/mem_store.h"
#include "testing/threads_asleep.h"
#include "testing/volume/volume_fixture.h"
#include "volume/devices_test.h"
#include "volume/errors.h"
#include "volume/samples_test.h"
#include "volume/waits_test.h"

namespace velmorfs::volume {
namespace {

using base::Bytes;
using std::chrono::seconds;
using Op = testing::MemStore::Op;

// The one directory that fakeDirectory serves; another id lists as empty and finds no name.
constexpr uint64_t kDir = 3;

// One directory whose entries the test sets, listed and looked up as the
// volume would (names compared folded).
class fakeDirectory {
 public:
  void add(std::string name, uint64_t node, namespace_::Type type = namespace_::kTypeFile) {
    std::scoped_lock lock(mu_);
    entries_.push_back({node, type, std::move(name)});
  }
  // Needs the exact spelling, unlike the finder, which compares folded names.
  void remove(std::string_view name) {
    std::scoped_lock lock(mu_);
    std::erase_if(entries_, [&](const namespace_::Entry& e) { return e.Name == name; });
  }
  // Makes listings and lookups fail with `err` until an empty error is set, which restores normal
  // answers.
  void fail(base::Error err) {
    std::scoped_lock lock(mu_);
    failure_ = std::move(err);
  }

  // The returned function keeps a pointer to this object, as does the one from finder(), so the
  // directory must outlive the witnesses built on it.
  lockWitnesses::listing lister() {
    return
        [this](const base::Context&, uint64_t dir) -> base::Result<std::vector<namespace_::Entry>> {
          std::scoped_lock lock(mu_);
          if (failure_) return base::Fail(failure_);
          if (dir != kDir) return std::vector<namespace_::Entry>{};
          return entries_;
        };
  }
  lockWitnesses::lookup finder() {
    return [this](const base::Context&, uint64_t dir,
                  std::string_view name) -> base::Result<uint64_t> {
      std::scoped_lock lock(mu_);
      if (failure_) return base::Fail(failure_);
      for (const namespace_::Entry& e : entries_) {
        if (dir == kDir && namespace_::SameName(e.Name, name)) return e.NodeID;
      }
      return base::Fail(namespace_::ErrNameNotFound);
    };
  }

 private:
  std::mutex mu_;  // guards entries_ and failure_
  std::vector<namespace_::Entry> entries_ VELMORFS_GUARDED_BY(mu_);
  base::Error failure_ VELMORFS_GUARDED_BY(mu_);
};

// Two devices share one store and one manual clock, so lease expiry and release delays move only
// when a test advances the clock. Only device A has witnesses; B plays the competitor.
class WitnessesTest : public ::testing::Test {
 protected:
  WitnessesTest() {
    store_.Leases().SetClock(clock_);
    // Long enough that no expiry depends on when renewals run.
    store_.Leases().SetDuration(seconds(300));
    leasesA_.initBaux(storeA_, crypto::DefaultSuite(), salt_);
    leasesB_.initBaux(storeB_, crypto::DefaultSuite(), salt_);
  }
  ~WitnessesTest() override {
    (void)leasesA_.fermer(ctx_);
    (void)leasesB_.fermer(ctx_);
  }

  size_t leasesOnNode(uint64_t node) {
    // Derives the token from the suite and salt that both devices were set up with, so it names
    // the lease they compete for. The count covers holders on either device.
    auto token = crypto::DeriveLeaseStable(crypto::DefaultSuite(), salt_, node);
    return store_.Leases().Holders(*token).size();
  }
  // Whether device B is refused the node because A holds it.
  bool heldByA(uint64_t node) {
    const base::Error err = leasesB_.AcquerirBail(ctx_, node);
    // A probe that unexpectedly succeeds gives its lease back, so that it doesn't disturb the
    // checks after it.
    if (!err) leasesB_.RelacherBail(node);
    // Both halves matter: the store refuses B, and A itself still believes that it holds the node.
    return base::Is(err, store::ErrLeaseHeld) && leasesA_.BailDetenu(node);
  }
  // Advances past the release delay and waits for the releases it starts.
  void afterReleaseDelay() { clock_.Advance(nodeLeases::kReleaseDelay); }

  base::ManualClock clock_;
  const base::Context ctx_ = base::Background(clock_);
  const Bytes salt_ = Bytes(32, 0x3C);
  testing::MemStore store_;
  testing::MemDevice storeA_{store_, Bytes(32, 0xA1)};
  testing::MemDevice storeB_{store_, Bytes(32, 0xB2)};
  std::atomic<int32_t> aReturnA_{0}, aReturnB_{0};
  nodeLeases leasesA_{clock_, aReturnA_};
  nodeLeases leasesB_{clock_, aReturnB_};
  fakeDirectory dir_;
  // Declared after leasesA_ and dir_, which it refers to, so that it is destroyed before them.
  lockWitnesses a_{leasesA_, dir_.lister(), dir_.finder()};
};

TEST_F(WitnessesTest, ASeizureTakesTheDesignatedRegularFilesOfItsDirectory) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, namespace_::Type>> entries;  // NodeIDs from 100
    const char* witness;
    bool listingFails;
    bool wantSeized;
    std::vector<uint64_t> wantTaken;
  };
  // "~$port.docx" designates "port.docx" itself and names with up to two characters in front, such
  // as "Report.docx"; "Annual report.docx" has too many. "xport.docx" has a fitting name but is
  // not of the file type, and the lock file doesn't designate itself. The lock form wants the
  // whole name, so "Report.odt.bak" is left alone. A failed listing is a success that seizes
  // nothing.
  const Case cases[] = {
      {"office form",
       {{"Report.docx", 1},
        {"port.docx", 1},
        {"Annual report.docx", 1},
        {"~$port.docx", 1},
        {"xport.docx", 2}},
       "~$port.docx",
       false,
       true,
       {100, 101}},
      {"lock form, whatever the case",
       {{"report.ODT", 1}, {"Report.odt.bak", 1}, {".~lock.Report.odt#", 1}},
       ".~lock.Report.odt#",
       false,
       true,
       {100}},
      {"nothing designated", {{"Annual report.docx", 1}}, "~$port.docx", false, false, {}},
      {"not a witness", {{"notes.txt", 1}}, "notes.txt", false, false, {}},
      {"the listing fails", {{"Report.docx", 1}}, "~$port.docx", true, false, {}},
  };
  uint64_t base = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share leasesA_, and leases from an earlier one are still held. Separate id ranges
    // keep them apart: the second entry of the first case is node 1101, matched against wantTaken
    // as 1101 - 1000 = 101.
    base += 1000;
    fakeDirectory dir;
    if (c.listingFails) dir.fail(kCut);
    std::vector<uint64_t> nodes;
    for (const auto& [name, type] : c.entries) {
      nodes.push_back(base + 100 + nodes.size());
      dir.add(name, nodes.back(), type);
    }
    lockWitnesses w(leasesA_, dir.lister(), dir.finder());
    base::Result<bool> seized = w.SaisirTemoin(ctx_, kDir, c.witness);
    ASSERT_TRUE(seized) << seized.error().Text();
    EXPECT_EQ(*seized, c.wantSeized);
    // The witnesses are new for each case, so having any seized must agree with what this one call
    // reported.
    EXPECT_EQ(w.aDesTemoins(), c.wantSeized);
    for (const uint64_t n : nodes) {
      const bool want = std::ranges::find(c.wantTaken, n - base) != c.wantTaken.end();
      EXPECT_EQ(leasesA_.BailDetenu(n), want) << n - base;
    }
  }
}

TEST_F(WitnessesTest, AWitnessThatTookNothingIsNotRecordedAndALaterSeizureTriesAgain) {
  dir_.add("Annual report.docx", 10);
  ASSERT_FALSE(*a_.SaisirTemoin(ctx_, kDir, "~$port.docx"));
  EXPECT_FALSE(a_.aDesTemoins());
  // Had the first attempt been recorded, the next call would only renew an empty list and never
  // look at this new document.
  dir_.add("Report.docx", 11);
  ASSERT_TRUE(*a_.SaisirTemoin(ctx_, kDir, "~$port.docx"));
  EXPECT_TRUE(heldByA(11));
  EXPECT_FALSE(leasesA_.BailDetenu(10));
}

TEST_F(WitnessesTest, ADocumentHeldElsewhereFailsTheSeizureAndGivesBackWhatItTook) {
  dir_.add("Report.docx", 10);
  dir_.add("port.docx", 11);
  // The directory lists entries in the order they were added, so A takes 10 before it is refused
  // 11 and does have something to give back.
  ASSERT_FALSE(leasesB_.AcquerirBail(ctx_, 11));
  base::Result<bool> seized = a_.SaisirTemoin(ctx_, kDir, "~$port.docx");
  ASSERT_FALSE(seized);
  EXPECT_TRUE(base::Is(seized.error(), ErrDocumentOpenElsewhere)) << seized.error().Text();
  EXPECT_TRUE(base::Is(seized.error(), store::ErrLeaseHeld)) << seized.error().Text();
  // Given back at once, not after the delay.
  EXPECT_EQ(leasesOnNode(10), 0u);
  EXPECT_FALSE(a_.aDesTemoins());
}

TEST_F(WitnessesTest, ASecondSeizureOfOneKeyWaitsForTheFirstAndCountsNothing) {
  dir_.add("Report.docx", 10);
  heldCall held;
  // Stops the first seizure inside its lease call, when its key is already marked as in progress
  // but nothing is recorded yet.
  storeA_.BeforeCall(Op::kAcquireLease, 1, held.hook());
  auto first =
      std::async(std::launch::async, [&] { return a_.SaisirTemoin(ctx_, kDir, "~$port.docx"); });
  ASSERT_TRUE(held.WaitEntered());
  // The same key under another case.
  auto second =
      std::async(std::launch::async, [&] { return a_.SaisirTemoin(ctx_, kDir, "~$PORT.docx"); });
  // The second has reached its wait (it is right whenever it gets there).
  ASSERT_TRUE(testing::OtherThreadsAsleep());
  held.Resume();
  base::Result<bool> r1 = first.get(), r2 = second.get();
  ASSERT_TRUE(r1 && r2);
  EXPECT_TRUE(*r1);
  EXPECT_FALSE(*r2);
  // The second call found the witness recorded and the lease already held, so it made no lease
  // call of its own.
  EXPECT_EQ(storeA_.Calls(Op::kAcquireLease), 1u);

  // One take only: one letting go releases the document.
  a_.LacherTemoin(kDir, "~$port.docx");
  // Letting go only starts the release delay; until the clock advances, B is still refused.
  EXPECT_TRUE(heldByA(10));
  afterReleaseDelay();
  EXPECT_TRUE(eventually([&] { return leasesOnNode(10) == 0; }));
}

TEST_F(WitnessesTest, TheWaitForAnotherSeizureEndsAfterTenSeconds) {
  dir_.add("Report.docx", 10);
  heldCall held;
  storeA_.BeforeCall(Op::kAcquireLease, 1, held.hook());
  auto first =
      std::async(std::launch::async, [&] { return a_.SaisirTemoin(ctx_, kDir, "~$port.docx"); });
  ASSERT_TRUE(held.WaitEntered());
  // Counted while the first seizure is held, so that one more pending timer can only be the second
  // one's limit.
  const size_t timers = clock_.Pending();
  auto second =
      std::async(std::launch::async, [&] { return a_.SaisirTemoin(ctx_, kDir, "~$port.docx"); });
  ASSERT_TRUE(clock_.WaitForPending(timers + 1));  // the second's limit is armed
  // Advancing before that timer was armed would put its deadline after the new time, and the
  // second call would wait on a clock that nobody moves.
  clock_.Advance(lockWitnesses::kLimit);
  base::Result<bool> r2 = second.get();
  ASSERT_FALSE(r2);
  EXPECT_TRUE(base::Is(r2.error(), ErrUnavailableExclusion)) << r2.error().Text();
  EXPECT_TRUE(base::Is(r2.error(), base::ErrDeadlineExceeded)) << r2.error().Text();
  // Lets the first call finish now instead of after the hook's patience. The advance also ran out
  // its own limit, so its outcome is not asserted.
  held.Resume();
  (void)first.get();
}

TEST_F(WitnessesTest, SeizingAKnownWitnessHoldsItsDocumentsAgainWithoutATake) {
  dir_.add("Report.docx", 10);
  ASSERT_TRUE(*a_.SaisirTemoin(ctx_, kDir, "~$port.docx"));
  // The document's take goes (as a lost lease would) and another device
  // holds it: the witness cannot hold it again.
  leasesA_.Rendre(10, true);
  // B's lease counts no take, so nothing has to release it: it goes by itself once the delay has
  // passed.
  ASSERT_FALSE(leasesB_.AcquerirBail(ctx_, 10));
  base::Result<bool> seized = a_.SaisirTemoin(ctx_, kDir, "~$port.docx");
  ASSERT_FALSE(seized);
  EXPECT_TRUE(base::Is(seized.error(), ErrDocumentOpenElsewhere)) << seized.error().Text();
  EXPECT_TRUE(base::Is(seized.error(), store::ErrLeaseHeld)) << seized.error().Text();

  // Once it is free again the lease comes back here, counting no take: it
  // goes after the delay.
  afterReleaseDelay();
  ASSERT_TRUE(eventually([&] { return leasesOnNode(10) == 0; }));
  seized = a_.SaisirTemoin(ctx_, kDir, "~$port.docx");
  ASSERT_TRUE(seized) << seized.error().Text();
  // False although the lease came back: the witness was already recorded, and this call seized
  // nothing new.
  EXPECT_FALSE(*seized);
  EXPECT_TRUE(heldByA(10));
  afterReleaseDelay();
  EXPECT_TRUE(eventually([&] { return leasesOnNode(10) == 0; }));
}

TEST_F(WitnessesTest, ADocumentOfTwoWitnessesGoesWhenBothAreLetGo) {
  dir_.add("Report.docx", 10);
  ASSERT_TRUE(*a_.SaisirTemoin(ctx_, kDir, "~$port.docx"));
  ASSERT_TRUE(*a_.SaisirTemoin(ctx_, kDir, ".~lock.Report.docx#"));
  // Two seizures made two takes of node 10, and this gives back one. The remaining take keeps the
  // lease past the delay that follows; only the second letting go brings the count to zero.
  a_.LacherTemoin(kDir, "~$port.docx");
  afterReleaseDelay();
  EXPECT_TRUE(heldByA(10));
  a_.LacherTemoin(kDir, ".~lock.Report.docx#");
  EXPECT_TRUE(heldByA(10));
  afterReleaseDelay();
  EXPECT_TRUE(eventually([&] { return leasesOnNode(10) == 0; }));
  EXPECT_FALSE(a_.aDesTemoins());
}

TEST_F(WitnessesTest, DocumentsComingIntoTheDirectoryAreAttachedAndUnlinkedOnesGiveBackAtOnce) {
  // Captures the log from the start so that the lines for seizing, attaching and letting go can be
  // checked together at the end.
  base::LogCapture log;
  dir_.add("Report.docx", 10);
  ASSERT_TRUE(*a_.SaisirTemoin(ctx_, kDir, "~$port.docx"));
  a_.RattacherAuxTemoins(ctx_, kDir, "port.docx", 11);
  a_.RattacherAuxTemoins(ctx_, kDir, "port.docx", 11);  // already counted
  a_.RattacherAuxTemoins(ctx_, kDir, "Annual report.docx", 12);
  a_.RattacherAuxTemoins(ctx_, 4, "port.docx", 13);     // another directory
  a_.RattacherAuxTemoins(ctx_, kDir, "~$rt.docx", 14);  // a witness is no document
  EXPECT_TRUE(heldByA(11));
  EXPECT_FALSE(leasesA_.BailDetenu(12));
  EXPECT_FALSE(leasesA_.BailDetenu(13));
  EXPECT_FALSE(leasesA_.BailDetenu(14));
  // B holds node 15 before it arrives, so attaching it fails. "xport.docx" is designated, with one
  // character before "port.docx"; otherwise no lease would be tried and nothing logged.
  ASSERT_FALSE(leasesB_.AcquerirBail(ctx_, 15));
  a_.RattacherAuxTemoins(ctx_, kDir, "xport.docx", 15);  // held elsewhere: only logged

  a_.RetirerDesTemoins(11);
  EXPECT_EQ(leasesOnNode(11), 0u);  // at once
  EXPECT_TRUE(heldByA(10));
  a_.LacherTemoin(kDir, "~$port.docx");
  afterReleaseDelay();
  EXPECT_TRUE(eventually([&] { return leasesOnNode(10) == 0; }));

  const std::string text = log.Text();
  // The lengths are in characters: 11 for "~$port.docx", 10 for "xport.docx". Attaching node 11
  // brings the list from one document to two, and its unlinking leaves one, node 10, for the
  // letting go.
  for (const char* line : {"[volume] temoin saisi (11 caracteres) : 1 document(s)",
                           "[volume] temoin rattache (11 caracteres) : 2 document(s)",
                           "[volume] temoin non rattache (10 caracteres) : 0 document(s)",
                           "[volume] temoin lache (11 caracteres) : 1 document(s)"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // Each name that was logged about contains "port", so this one search shows that none of them
  // reached the log.
  EXPECT_EQ(text.find("port"), std::string::npos) << text;
}

TEST_F(WitnessesTest, TheCheckLetsGoConfirmedWitnessesThatVanished) {
  dir_.add("Report.docx", 10);
  dir_.add("notes.odt", 20);
  dir_.add("plan.odt", 30);
  ASSERT_TRUE(*a_.SaisirTemoin(ctx_, kDir, "~$port.docx"));  // never written: unconfirmed
  ASSERT_TRUE(*a_.SaisirTemoin(ctx_, kDir, ".~lock.notes.odt#"));
  a_.ConfirmerTemoin(kDir, ".~lock.notes.odt#");
  // This lock file exists but is never confirmed by a call; the check has to confirm it by finding
  // it.
  dir_.add(".~lock.plan.odt#", 31);
  ASSERT_TRUE(*a_.SaisirTemoin(ctx_, kDir, ".~lock.plan.odt#"));

  // Any other lookup failure lets nothing go.
  dir_.fail(kCut);
  // The confirmed witness of node 20 has no file in the directory, so only the kind of lookup
  // error keeps it from being let go here.
  a_.verifierTemoins(ctx_);
  dir_.fail({});
  // A release wrongly started by the failed check would take effect during this advance and show
  // in the next line.
  afterReleaseDelay();
  EXPECT_TRUE(heldByA(20));

  // The confirmed witness is gone, the unconfirmed one stays, the present
  // one is confirmed by being found.
  a_.verifierTemoins(ctx_);
  afterReleaseDelay();
  EXPECT_TRUE(eventually([&] { return leasesOnNode(20) == 0; }));
  EXPECT_TRUE(heldByA(10));
  EXPECT_TRUE(heldByA(30));
  // The previous check found this file and confirmed its witness, so its absence now counts as a
  // deletion.
  dir_.remove(".~lock.plan.odt#");
  a_.verifierTemoins(ctx_);
  afterReleaseDelay();
  EXPECT_TRUE(eventually([&] { return leasesOnNode(30) == 0; }));
  // Its witness was never confirmed, so its absence may just mean that it isn't written yet,
  // however many checks run.
  EXPECT_TRUE(heldByA(10));
}

// --- The volume's operations ---------------------------------------------------------

TEST(VolumeWitnessesTest, CreatingAWitnessTakesItsDocumentUntilTheWitnessIsUnlinked) {
  base::LogCapture log;
  devicesBench bench(2);
  bench.shared.Leases().SetDuration(seconds(300));
  Volume& a = bench.mount(0);
  Volume& b = bench.mount(1);
  auto doc = a.Create(bench.ctx, inode::kRootNodeID, "Report.docx");
  ASSERT_TRUE(doc) << doc.error().Text();
  // Creating the lock file is what seizes the document: nothing in this test asks for a lease on A
  // directly.
  auto witness = a.Create(bench.ctx, inode::kRootNodeID, "~$port.docx");
  ASSERT_TRUE(witness) << witness.error().Text();

  // B's open of the document is refused, with both causes.
  auto refusedToB = [&] {
    base::Result<bool> taken = b.OuvrirEnEcriture(bench.ctx, *doc);
    return !taken && base::Is(taken.error(), ErrDocumentOpenElsewhere) &&
           base::Is(taken.error(), store::ErrLeaseHeld);
  };
  EXPECT_TRUE(refusedToB());
  // Only the designated document is taken; the lock file itself stays free.
  EXPECT_FALSE(a.BailDetenu(*witness));

  // Another case than at creation: the unlink must find both the directory entry and the seized
  // witness by folded name.
  ASSERT_FALSE(a.Unlink(bench.ctx, inode::kRootNodeID, "~$PORT.docx"));
  EXPECT_TRUE(refusedToB());
  bench.clock.Advance(nodeLeases::kReleaseDelay);
  // The release runs on another task once the clock has moved, so B retries until its open takes
  // the document.
  EXPECT_TRUE(eventually([&] {
    base::Result<bool> taken = b.OuvrirEnEcriture(bench.ctx, *doc);
    return taken && *taken;
  }));
  EXPECT_FALSE(a.BailDetenu(*doc));
  EXPECT_EQ(log.Text().find("port"), std::string::npos) << log.Text();
}

TEST(VolumeWitnessesTest, UnlinkingATakenDocumentGivesItBackAtOnce) {
  devicesBench bench(2);
  bench.shared.Leases().SetDuration(seconds(300));
  Volume& a = bench.mount(0);
  Volume& b = bench.mount(1);
  auto doc = a.Create(bench.ctx, inode::kRootNodeID, "Report.docx");
  ASSERT_TRUE(doc) << doc.error().Text();
  ASSERT_TRUE(a.Create(bench.ctx, inode::kRootNodeID, "~$port.docx"));
  ASSERT_TRUE(a.BailDetenu(*doc));
  // No observer is installed: the witnesses alone make the unlink look
  // the node up.
  ASSERT_FALSE(a.Unlink(bench.ctx, inode::kRootNodeID, "report.docx"));
  // The clock never advances in this test, so the lease can only have gone at once.
  EXPECT_FALSE(a.BailDetenu(*doc));
  // B gets the lease on its first try, which shows that the store released it and not just A's own
  // record.
  EXPECT_FALSE(b.AcquerirBail(bench.ctx, *doc));
}

TEST(VolumeWitnessesTest, ADocumentRenamedUnderADesignatedNameIsAttached) {
  devicesBench bench(2);
  bench.shared.Leases().SetDuration(seconds(300));
  Volume& a = bench.mount(0);
  Volume& b = bench.mount(1);
  ASSERT_TRUE(a.Create(bench.ctx, inode::kRootNodeID, "Report.docx"));
  ASSERT_TRUE(a.Create(bench.ctx, inode::kRootNodeID, "~$port.docx"));
  auto draft = a.Create(bench.ctx, inode::kRootNodeID, "draft.tmp");
  ASSERT_TRUE(draft) << draft.error().Text();
  // No witness designates "draft.tmp", so creating it next to a seized one takes nothing.
  EXPECT_FALSE(a.BailDetenu(*draft));
  ASSERT_FALSE(
      a.Rename(bench.ctx, inode::kRootNodeID, "draft.tmp", inode::kRootNodeID, "port.docx"));
  // The rename keeps the node and changes only its name, so the existing node is attached under
  // the name that is now designated.
  EXPECT_TRUE(a.BailDetenu(*draft));
  EXPECT_TRUE(base::Is(b.AcquerirBail(bench.ctx, *draft), store::ErrLeaseHeld));

  // Renaming the witness away lets its documents go.
  ASSERT_FALSE(
      a.Rename(bench.ctx, inode::kRootNodeID, "~$port.docx", inode::kRootNodeID, "old.tmp"));
  // Renaming the lock file away acts like unlinking it: its documents go after the delay, the one
  // attached by the rename included.
  bench.clock.Advance(nodeLeases::kReleaseDelay);
  EXPECT_TRUE(eventually([&] { return !b.AcquerirBail(bench.ctx, *draft); }));
}

TEST(VolumeWitnessesTest, OnTheLocalStoreNothingIsTakenAndWitnessesAreOrdinaryFiles) {
  testing::VolumeFixture fixture({.store = testing::StoreKind::kLocal});
  auto v = fixture.Mount();
  auto doc = v->Create(fixture.ctx, inode::kRootNodeID, "Report.docx");
  ASSERT_TRUE(doc) << doc.error().Text();
  // This store has no leases. Opening for writing still succeeds and reports that nothing was
  // taken, so editing goes on without exclusion.
  base::Result<bool> taken = v->OuvrirEnEcriture(fixture.ctx, *doc);
  ASSERT_TRUE(taken) << taken.error().Text();
  EXPECT_FALSE(*taken);
  // Asking for the exclusion outright is different: it fails, and the error carries both the
  // volume's refusal and the store's reason.
  const base::Error err = v->Prendre(fixture.ctx, *doc);
  EXPECT_TRUE(base::Is(err, ErrUnavailableExclusion)) << err.Text();
  EXPECT_TRUE(base::Is(err, store::ErrNotSupported)) << err.Text();
  // Creating and unlinking the lock file must succeed even though seizing its document is
  // impossible here.
  ASSERT_TRUE(v->Create(fixture.ctx, inode::kRootNodeID, "~$port.docx"));
  ASSERT_FALSE(v->Unlink(fixture.ctx, inode::kRootNodeID, "~$port.docx"));
  EXPECT_FALSE(v->Close(fixture.ctx));
}

}  // namespace
}  // namespace velmorfs::volume
