// A device's intent journal left by a crash (the volume dropped after a
// durability point, the store kept) and published again when the same
// device mounts, alone or after other devices published.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "commit/errors.h"
#include "store/errors.h"
#include "testing/store/mem_store.h"
#include "volume/devices_test.h"
#include "volume/errors.h"
#include "volume/internal.h"
#include "volume/rebase_test.h"
#include "volume/replay_test.h"
#include "volume/waits_test.h"

namespace velmorfs::volume {
namespace {

using base::Bytes;
using Op = testing::MemStore::Op;

constexpr std::string_view kReplayLine = "volume: reprise du journal d intention, ";
constexpr std::string_view kFallbackLine = "[velmorfs] reprise du journal : ";

bool logged(const base::LogCapture& c, std::string_view line) {
  return c.Text().find(line) != std::string::npos;
}

class ReplayTest : public ::testing::Test {
 protected:
  // Device i writes `content` into `name`, makes it durable in its journal
  // and crashes; gives the stored journal's address.
  Bytes journalThenCrash(size_t i, std::string_view name, std::string_view content) {
    Volume& v = bench_.mount(i);
    EXPECT_TRUE(putFile(v, bench_.ctx, name, content));
    EXPECT_FALSE(v.RendreDurable(bench_.ctx));
    EXPECT_GT(internals(v).publicationState().records, 0u);
    bench_.crash(i);
    std::optional<store::RefValue> ref = bench_.journalOf(i);
    EXPECT_TRUE(ref.has_value());
    return ref ? ref->Value : Bytes{};
  }
  // Device i publishes `content` into `name` and stays mounted.
  void publish(size_t i, std::string_view name, std::string_view content) {
    Volume& v = bench_.devices.at(i)->volume ? *bench_.devices.at(i)->volume : bench_.mount(i);
    ASSERT_TRUE(putFile(v, bench_.ctx, name, content));
    ASSERT_FALSE(v.Flush(bench_.ctx));
  }
  std::optional<std::string> text(Volume& v, std::string_view name) {
    auto t = fileText(v, bench_.ctx, name);
    EXPECT_TRUE(t) << t.error().Text();
    return t ? *t : std::nullopt;
  }
  // The journal stored at `addr`, read as a mount reads it.
  commit::Journal storedJournal(Volume& v, base::ByteView addr) {
    deviceSync::journalRead readBack = internals(v).sync().lireJournalPersiste(bench_.ctx, addr);
    EXPECT_FALSE(readBack.err) << readBack.err.Text();
    return readBack.journal;
  }
  // The chain analysis of that journal from volume v's point of view.
  etatReprise analysis(Volume& v, base::ByteView addr) {
    return analyserChaine(internals(v).sync().repriseReads(bench_.ctx), storedJournal(v, addr),
                          internals(v).etat().second);
  }

  // Device i mounted without its journal reference, so that nothing is
  // replayed: a view of the container under device i's identity.
  Volume& journalLessView(size_t i) {
    Config c = bench_.config(i);
    c.JournalRef = nullptr;
    Options o;
    o.ClockSource = &bench_.clock;
    auto v = Mount(bench_.ctx, c, o);
    if (!v) base::Fatal(v.error().Text());
    views_.push_back(std::move(*v));
    return *views_.back();
  }
  // The next deletion of device i's journal reference fails, as when the
  // process dies right after its publication.
  void failNextJournalDeletion(size_t i) {
    testing::MemDevice& view = *bench_[i].store;
    view.FailCall(Op::kDeleteWAL, view.Calls(Op::kDeleteWAL) + 1, store::ErrStoreClosed);
  }
  // Device 0 writes "bonjour" into lettre.txt, makes it durable in its
  // journal, then publishes it, but its journal reference stays; gives the
  // stored journal's address. The device stays mounted.
  Bytes publishKeepingTheJournal() {
    Volume& v0 = bench_.mount(0);
    EXPECT_TRUE(putFile(v0, bench_.ctx, "lettre.txt", "bonjour"));
    EXPECT_FALSE(v0.RendreDurable(bench_.ctx));
    failNextJournalDeletion(0);
    EXPECT_FALSE(v0.Flush(bench_.ctx));
    std::optional<store::RefValue> ref = bench_.journalOf(0);
    EXPECT_TRUE(ref.has_value());
    return ref ? ref->Value : Bytes{};
  }

  devicesBench bench_{2};
  std::vector<std::shared_ptr<Volume>> views_;
};

TEST_F(ReplayTest, AJournalOnTheHeadIsPublishedWithoutAnalysis) {
  journalThenCrash(0, "lettre.txt", "bonjour");
  const uint64_t before = bench_.root()->Sequence;

  base::LogCapture capture;
  Volume& v = bench_.mount(0);
  EXPECT_TRUE(logged(capture, kReplayLine)) << capture.Text();
  EXPECT_FALSE(logged(capture, kFallbackLine));
  EXPECT_EQ(text(v, "lettre.txt"), "bonjour");
  EXPECT_FALSE(v.LectureSeule().first);
  EXPECT_FALSE(bench_.journalOf(0).has_value());
  EXPECT_EQ(internals(v).publicationState().journalSeq, 0u);
  EXPECT_EQ(internals(v).publicationState().records, 0u);
  EXPECT_EQ(bench_.root()->Sequence, before + 1);
  // Published for every device, not only served from memory.
  EXPECT_EQ(text(bench_.mount(1), "lettre.txt"), "bonjour");
}

TEST_F(ReplayTest, AJournalIsPublishedOverAnotherDevicesLaterPublication) {
  publish(0, "commun.txt", "v1");
  const Bytes stored = journalThenCrash(0, "lettre.txt", "bonjour");
  publish(1, "commun.txt", "v2");

  base::LogCapture capture;
  Volume& v = bench_.mount(0);
  EXPECT_TRUE(logged(capture, kReplayLine)) << capture.Text();
  EXPECT_FALSE(logged(capture, kFallbackLine)) << capture.Text();
  EXPECT_EQ(text(v, "lettre.txt"), "bonjour");
  EXPECT_EQ(text(v, "commun.txt"), "v2");
  EXPECT_FALSE(v.LectureSeule().first);
  EXPECT_FALSE(bench_.journalOf(0).has_value());
  EXPECT_NE(stored, internals(v).etat().second);
}

TEST_F(ReplayTest, AFileAnotherDeviceRewroteSinceKeepsTheJournalsVersionAsACopy) {
  const scopedTimeZone utc;
  publish(0, "lettre.txt", "avant");
  journalThenCrash(0, "lettre.txt", "bonjour");
  publish(1, "lettre.txt", "modifiee ailleurs");

  base::LogCapture capture;
  Volume& v = bench_.mount(0);
  auto notices = std::make_shared<conflictRecorder>();
  v.Observer(notices);
  EXPECT_TRUE(logged(capture, kReplayLine)) << capture.Text();
  EXPECT_FALSE(v.LectureSeule().first) << v.LectureSeule().second;
  EXPECT_FALSE(bench_.journalOf(0).has_value());
  EXPECT_EQ(treeEditor(v, bench_.ctx).list().contents,
            (std::map<std::string, std::string>{{"lettre.txt", "modifiee ailleurs"},
                                                {conflictName("lettre", ".txt"), "bonjour"}}));
  EXPECT_EQ(countsOf(notices->notices()), (noticeCounts{{"contenu", 1}}));
}

TEST_F(ReplayTest, AJournalAlreadyPublishedIsDeletedWithoutPublishing) {
  publishKeepingTheJournal();
  bench_.crash(0);
  const uint64_t before = bench_.root()->Sequence;

  base::LogCapture capture;
  Volume& v = bench_.mount(0);
  EXPECT_FALSE(logged(capture, kReplayLine)) << capture.Text();
  EXPECT_FALSE(bench_.journalOf(0).has_value());
  EXPECT_EQ(bench_.root()->Sequence, before);
  EXPECT_EQ(text(v, "lettre.txt"), "bonjour");
}

TEST_F(ReplayTest, OwnPublicationsInTheChainAreAttributedBySignature) {
  // Device 0 publishes its journal's changes but its reference stays; then
  // device 1 rewrites the same file.
  const Bytes stored = publishKeepingTheJournal();
  Volume& v0 = *bench_[0].volume;
  const Bytes ours = internals(v0).etat().second;
  publish(1, "lettre.txt", "modifiee ailleurs");
  ASSERT_TRUE(eventually([&] { return internals(v0).etat().second == bench_.root()->Value; }));

  const commit::Journal j = storedJournal(v0, stored);
  auto ourTable = internals(v0).superblockReads().readSuperblock(bench_.ctx, ours);
  ASSERT_TRUE(ourTable);
  std::map<uint64_t, Bytes> expected;
  for (const auto& [n, unused] : j.PendingInodes()) {
    auto a = internals(v0).tree().adresseDansArbre(bench_.ctx, ourTable->InodeRoot,
                                                   devicesBench::kGen, n);
    ASSERT_TRUE(a);
    expected[n] = *a;
  }

  base::LogCapture capture;
  const etatReprise mine = analysis(v0, stored);
  EXPECT_EQ(mine.repli, "");
  EXPECT_EQ(mine.bases, expected);
  EXPECT_FALSE(logged(capture, kFallbackLine));

  // Seen by a device whose key did not sign them, the same links are
  // another device's.
  const etatReprise theirs = analysis(*bench_[1].volume, stored);
  EXPECT_EQ(theirs.repli, "repli");
  EXPECT_TRUE(theirs.bases.empty());
  EXPECT_TRUE(logged(capture, "[velmorfs] reprise du journal : publication non attribuable"));
}

// Device 0 publishes its journal's changes, its reference stays, device 1
// rewrites the file on top, and device 0 mounts again. Its own publication
// in the chain, known by its signature, is no conflict: nothing is left to
// publish and nothing is copied. A device that cannot check its signature
// cannot attribute it and keeps its version as a copy.
class OwnPublicationReplayTest : public ReplayTest, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Replay, OwnPublicationReplayTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "SignatureChecked" : "SignatureUnchecked";
                         });

TEST_P(OwnPublicationReplayTest, AttributedPublicationsGiveNoConflictCopy) {
  const bool checked = GetParam();
  publishKeepingTheJournal();
  bench_.crash(0);
  publish(1, "lettre.txt", "modifiee ailleurs");
  const uint64_t before = bench_.root()->Sequence;

  Config c = bench_.config(0);
  if (!checked) c.VerifierSuperbloc = nullptr;
  Options o;
  o.ClockSource = &bench_.clock;
  base::LogCapture capture;
  auto mounted = Mount(bench_.ctx, c, o);
  ASSERT_TRUE(mounted) << mounted.error().Text();
  bench_[0].volume = *mounted;
  Volume& v = *bench_[0].volume;
  auto notices = std::make_shared<conflictRecorder>();
  v.Observer(notices);

  EXPECT_TRUE(logged(capture, kReplayLine)) << capture.Text();
  EXPECT_FALSE(v.LectureSeule().first);
  EXPECT_FALSE(bench_.journalOf(0).has_value());
  std::map<std::string, std::string> files;
  for (const auto& [path, text] : treeEditor(v, bench_.ctx).list().contents) {
    // The conflict folder's name carries the date: "Conflits" stands for it.
    const std::string top = path.substr(0, path.find('/'));
    files[top.starts_with("Conflits ") ? "Conflits" + path.substr(top.size()) : path] = text;
  }
  if (checked) {
    EXPECT_FALSE(logged(capture, kFallbackLine)) << capture.Text();
    EXPECT_EQ(files, (std::map<std::string, std::string>{{"lettre.txt", "modifiee ailleurs"}}));
    EXPECT_TRUE(notices->notices().empty());
    EXPECT_EQ(bench_.root()->Sequence, before);
  } else {
    EXPECT_TRUE(logged(capture, "[velmorfs] reprise du journal : publication non attribuable"));
    EXPECT_EQ(files, (std::map<std::string, std::string>{{"lettre.txt", "modifiee ailleurs"},
                                                         {"Conflits", "/"},
                                                         {"Conflits/lettre.txt", "bonjour"}}));
    EXPECT_EQ(countsOf(notices->notices()), (noticeCounts{{"repli", 1}}));
  }
}

TEST_F(ReplayTest, ARestorationInTheChainGivesItsFallback) {
  const Bytes stored = journalThenCrash(0, "lettre.txt", "bonjour");
  Volume& v1 = bench_.mount(1);
  {
    auto [marked, end] = internals(v1).notices().debutRestauration(bench_.ctx);
    ASSERT_TRUE(putFile(v1, marked, "restaure.txt", "ancien"));
    ASSERT_FALSE(v1.Flush(marked));
    end();
  }
  base::LogCapture capture;
  const etatReprise e = analysis(journalLessView(0), stored);
  EXPECT_EQ(e.repli, "restauration");
  EXPECT_TRUE(e.bases.empty());
  EXPECT_TRUE(logged(capture, "[velmorfs] reprise du journal : restauration dans la chaine"));
}

TEST_F(ReplayTest, ASpaceRefusalLeavesTheVolumeReadOnlyAndTheJournalInTheStore) {
  journalThenCrash(0, "lettre.txt", "bonjour");
  const store::RefValue journalBefore = *bench_.journalOf(0);
  const store::RefValue rootBefore = *bench_.root();
  bench_.shared.RefuseBlocks([](const store::Block&) { return store::ErrQuotaExceeded; });

  Volume& v = bench_.mount(0);
  EXPECT_EQ(v.LectureSeule(), (std::pair<bool, std::string>{true, "quota-journal"}));
  EXPECT_TRUE(base::Is(v.Create(bench_.ctx, inode::kRootNodeID, "x").error(), ErrReadOnly));
  const std::optional<store::RefValue> journalAfter = bench_.journalOf(0);
  ASSERT_TRUE(journalAfter.has_value());
  EXPECT_EQ(journalAfter->Value, journalBefore.Value);
  EXPECT_EQ(journalAfter->Sequence, journalBefore.Sequence);
  EXPECT_EQ(bench_.root()->Value, rootBefore.Value);
  // The published tree is served, without the journal's changes.
  EXPECT_EQ(text(v, "lettre.txt"), std::nullopt);
  EXPECT_EQ(internals(v).publicationState().records, 0u);

  // A later mount with space publishes it.
  bench_.shared.RefuseBlocks(nullptr);
  bench_.crash(0);
  Volume& again = bench_.mount(0);
  EXPECT_FALSE(again.LectureSeule().first);
  EXPECT_EQ(text(again, "lettre.txt"), "bonjour");
}

TEST_F(ReplayTest, AJournalThatCanNeverBePublishedLeavesTheVolumeReadOnly) {
  journalThenCrash(0, "lettre.txt", "bonjour");
  const store::RefValue journalBefore = *bench_.journalOf(0);
  // The head's inode table is gone: no publication over it can succeed.
  Volume& reader = bench_.mount(1);
  const Bytes table = internals(reader).etat().first->InodeRoot;
  bench_.crash(1);
  ASSERT_FALSE(bench_.shared.Delete(bench_.ctx, table));

  base::LogCapture capture;
  base::Result<Volume*> v = bench_.tryMount(0);
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ((*v)->LectureSeule(), (std::pair<bool, std::string>{true, "journal-illisible"}));
  EXPECT_TRUE(logged(capture,
                     "[velmorfs] VOLUME EN LECTURE SEULE (journal-illisible) : "
                     "volume: reprise du journal: "))
      << capture.Text();
  const std::optional<store::RefValue> journalAfter = bench_.journalOf(0);
  ASSERT_TRUE(journalAfter.has_value());
  EXPECT_EQ(journalAfter->Value, journalBefore.Value);
  EXPECT_EQ(journalAfter->Sequence, journalBefore.Sequence);
  EXPECT_EQ(internals(**v).publicationState().records, 0u);
}

// Every swap of the root refused: the publication fails after its retries,
// and so does the mount. When another device had published since the
// journal was written, the rebased journal adopted on its head replaces the
// stored one, and the next mount publishes that.
class SwapRefusalTest : public ReplayTest, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(Replay, SwapRefusalTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return p.param ? "HeadMoved" : "OnTheHead";
                         });

TEST_P(SwapRefusalTest, FailsTheMountAndStoresAnAdoptedJournal) {
  const bool moved = GetParam();
  publish(0, "commun.txt", "v1");
  journalThenCrash(0, "lettre.txt", "bonjour");
  if (moved) publish(1, "commun.txt", "v2");
  const store::RefValue journalBefore = *bench_.journalOf(0);
  const store::RefValue rootBefore = *bench_.root();
  testing::MemDevice& view = *bench_[0].store;
  const uint64_t swaps = view.Calls(Op::kCompareAndSwap);
  for (uint64_t k = 1; k <= 5; ++k) {
    view.FailCall(Op::kCompareAndSwap, swaps + k, store::ErrSequenceExceeded);
  }

  base::Result<Volume*> failed = bench_.tryMount(0);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(base::Is(failed.error(), commit::ErrAttemptsExhausted)) << failed.error().Text();
  EXPECT_TRUE(failed.error().Text().starts_with("volume: reprise du journal: "))
      << failed.error().Text();
  EXPECT_EQ(bench_.root()->Value, rootBefore.Value);
  const std::optional<store::RefValue> journalAfter = bench_.journalOf(0);
  ASSERT_TRUE(journalAfter.has_value());
  EXPECT_EQ(journalAfter->Value != journalBefore.Value, moved);
  if (moved) {
    Volume& reader = bench_.mount(1);
    EXPECT_EQ(storedJournal(reader, journalAfter->Value).BaseRoot, rootBefore.Value);
  }

  base::LogCapture capture;
  Volume& v = bench_.mount(0);
  EXPECT_FALSE(logged(capture, kFallbackLine)) << capture.Text();
  EXPECT_EQ(text(v, "lettre.txt"), "bonjour");
  EXPECT_FALSE(bench_.journalOf(0).has_value());
}

}  // namespace
}  // namespace velmorfs::volume
