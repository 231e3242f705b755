// Write epochs: which descriptors are set aside or abandoned after which
// events, and what each check answers them.

#include "volume/write_epochs.h"

#include <gtest/gtest.h>

#include <string>

#include "commit/errors.h"
#include "crypto/suite.h"
#include "store/errors.h"
#include "testing/store/mem_store.h"
#include "volume/errors.h"
#include "volume/internal.h"
#include "volume/volume.h"

namespace velmorfs::volume {
namespace {

// Any nonzero value would do, as long as it differs from the other NodeIDs used below (7, 8, 9 and
// 10).
constexpr uint64_t kNode = 5;

enum class Outcome { kAccepted, kSetAside, kAbandoned };

// Lets gtest print an outcome by name when an expectation fails.
void PrintTo(Outcome i, std::ostream* os) {
  *os << (i == Outcome::kAccepted ? "accepte" : i == Outcome::kSetAside ? "ecarte" : "abandonne");
}

// Maps an error to its outcome by cause rather than by text. An unknown error fails the test at
// once, and the value returned after that only satisfies the signature.
Outcome outcomeOf(const base::Error& err) {
  if (!err) return Outcome::kAccepted;
  if (base::Is(err, ErrVersionInConflict)) return Outcome::kSetAside;
  if (base::Is(err, ErrAbandonNoSpace)) return Outcome::kAbandoned;
  ADD_FAILURE() << "unexpected error: " << err.Text();
  return Outcome::kAccepted;
}

// Plays events on kNode: 'E' set aside, 'A' abandoned for lack of space.
void play(epochTables& t, std::string_view events) {
  // Letters are played in order and each raises the epoch by one, so "EA" ends at epoch 2 with the
  // conflict epoch at 1.
  for (const char e : events) {
    if (e == 'E') t.marquerEcartes({kNode});
    if (e == 'A') t.marquerAbandonnes({kNode}, store::ErrQuotaExceeded);
  }
}

// gtest builds a new fixture for each test, so t starts with empty tables every time.
class WriteEpochsTest : public ::testing::Test {
 protected:
  base::Context ctx = base::Background();
  epochTables t;
};

TEST_F(WriteEpochsTest, ClassificationOfDescriptors) {
  struct Case {
    const char* events;
    Epoque opening;
    Outcome writing;  // verifierNonEcarte with the abandon flag
    Outcome naming;   // verifierNonEcarte without it (rename, unlink)
    Outcome closing;  // verifierAbandon (flush, close)
  };
  constexpr Outcome ok = Outcome::kAccepted, ec = Outcome::kSetAside, ab = Outcome::kAbandoned;
  // Each row gives the events, the epoch the descriptor opened at, and the answers of the three
  // checks. In "EA" the conflict epoch is 1 and the current one 2: opening at 0 is set aside, at 1
  // abandoned, at 2 accepted. In "AE" both are 2, so 0 and 1 are set aside alike.
  const Case cases[] = {
      {"", 0, ok, ok, ok},
      {"E", 0, ec, ec, ok},
      {"E", 1, ok, ok, ok},
      {"A", 0, ab, ok, ab},
      {"A", 1, ok, ok, ok},
      // A later set-aside turns an abandoned descriptor into a set-aside one.
      {"AE", 0, ec, ec, ok},
      {"AE", 1, ec, ec, ok},
      {"AE", 2, ok, ok, ok},
      {"EA", 0, ec, ec, ok},
      {"EA", 1, ab, ok, ab},
      {"EA", 2, ok, ok, ok},
      {"AA", 0, ab, ok, ab},
      {"AA", 1, ab, ok, ab},
      // An epoch from the future is current.
      {"A", 7, ok, ok, ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.events << " opened at " << c.opening);
    // A table of its own for each row, since epochs left by an earlier row would shift the next
    // one's.
    epochTables table;
    play(table, c.events);
    const base::Context d = AvecEpoque(ctx, kNode, c.opening);
    EXPECT_EQ(outcomeOf(table.verifierNonEcarte(d, kNode, true)), c.writing);
    EXPECT_EQ(outcomeOf(table.verifierNonEcarte(d, kNode, false)), c.naming);
    EXPECT_EQ(outcomeOf(table.verifierAbandon(d)), c.closing);
    // past must agree with the writing check on set-asides, and stay false for an abandoned
    // descriptor.
    EXPECT_EQ(table.past(kNode, c.opening), c.writing == Outcome::kSetAside);
  }
}

TEST_F(WriteEpochsTest, EpochsOnlyGrow) {
  EXPECT_EQ(t.courante(kNode), 0u);
  EXPECT_FALSE(t.past(kNode, 0)) << "never set aside";
  // Node 9 takes part in this event only, which shows that one call raises each listed node
  // separately.
  t.marquerAbandonnes({kNode, 9}, store::ErrQuotaExceeded);
  t.marquerEcartes({kNode});
  // Empty sets raise nothing: node 5 stays at 2, from one abandonment and one set-aside.
  t.marquerAbandonnes({}, store::ErrQuotaExceeded);
  t.marquerEcartes({});
  EXPECT_EQ(t.courante(kNode), 2u);
  EXPECT_EQ(t.courante(9), 1u);
  // A node that no event has named reads as 0.
  EXPECT_EQ(t.courante(10), 0u);
}

TEST_F(WriteEpochsTest, AContextWithoutDescriptorPassesEveryCheck) {
  // The events leave node 5 at epoch 3 with a conflict epoch of 2, so a descriptor opened at 0
  // would be refused here; only the lack of one lets the context through.
  play(t, "AEA");
  EXPECT_FALSE(t.verifierNonEcarte(ctx, kNode, true));
  EXPECT_FALSE(t.verifierNonEcarte(ctx, kNode, false));
  EXPECT_FALSE(t.verifierAbandon(ctx));
  EXPECT_FALSE(epochTables::verifierCible(ctx, kNode));
}

TEST_F(WriteEpochsTest, AnotherNodeIsNotJudgedButItsNameIsRefused) {
  t.marquerEcartes({9});
  t.marquerAbandonnes({9}, store::ErrQuotaExceeded);
  // Node 9 has been through both events, but the descriptor belongs to node 7, so its epoch 0 must
  // not be compared with the epochs of node 9.
  const base::Context d = AvecEpoque(ctx, 7, 0);
  EXPECT_FALSE(t.verifierNonEcarte(d, 9, true));
  EXPECT_FALSE(t.verifierNonEcarte(d, 9, false));
  EXPECT_FALSE(epochTables::verifierCible(d, 7));

  const base::Error err = epochTables::verifierCible(d, 9);
  EXPECT_TRUE(base::Is(err, ErrNameNoLongerDesignates));
  // The specific error also matches the general inode conflict, so a caller may test for either.
  EXPECT_TRUE(base::Is(err, commit::ErrInodeConflict));
  EXPECT_EQ(err.Text(),
            "NodeID 7 attendu, 9 trouve: commit: conflit sur un inode: le nom ne designe plus l "
            "objet du descripteur");
}

TEST_F(WriteEpochsTest, RefusalsNameTheNodeAndKeepTheirCauses) {
  play(t, "E");
  // The one set-aside puts the conflict epoch at 1, and the descriptor's 0 is below it.
  const base::Error setAside = t.verifierNonEcarte(AvecEpoque(ctx, kNode, 0), kNode, true);
  EXPECT_TRUE(base::Is(setAside, commit::ErrInodeConflict));
  EXPECT_EQ(setAside.Text(),
            "NodeID 5: commit: conflit sur un inode: version de ce poste publiee en copie de "
            "conflit");

  // Two abandonments in a row bring the epoch to 3 and keep a single cause, the second.
  t.marquerAbandonnes({kNode}, store::ErrQuotaExceeded);
  t.marquerAbandonnes({kNode}, base::Errorf("lot: {}", store::ErrStoreFull));
  // Epoch 1 is not below the conflict epoch 1 but is below the current 3, so the answer is the
  // abandonment and not the conflict.
  const base::Error abandon = t.verifierAbandon(AvecEpoque(ctx, kNode, 1));
  EXPECT_TRUE(base::Is(abandon, ErrAbandonNoSpace));
  EXPECT_TRUE(base::Is(abandon, store::ErrStoreFull)) << "the latest cause";
  EXPECT_FALSE(base::Is(abandon, store::ErrQuotaExceeded)) << "the older cause was replaced";
  EXPECT_EQ(abandon.Text(),
            "NodeID 5: volume: modifications non publiees abandonnees faute de place (lot: "
            "store: magasin plein)");
}

TEST_F(WriteEpochsTest, ALaterAttachmentHidesAnEarlierOne) {
  play(t, "E");
  // The inner attachment, at epoch 0, would be refused after the set-aside; acceptance shows that
  // the outer one, at epoch 1, is the one read.
  const base::Context d = AvecEpoque(AvecEpoque(ctx, kNode, 0), kNode, 1);
  EXPECT_FALSE(t.verifierNonEcarte(d, kNode, true));
  const std::optional<epoqueDescripteur> readBack = descriptorOf(d);
  ASSERT_TRUE(readBack.has_value());
  EXPECT_EQ(readBack->nodeID, kNode);
  EXPECT_EQ(readBack->epoque, 1u);
  EXPECT_FALSE(descriptorOf(ctx).has_value());
}

// The volume's public side reads the same tables as its internal checks.
TEST(VolumeEpochs, PublicOperationsFollowTheRaises) {
  testing::MemStore blockStore;
  Config cfg;
  cfg.Suite = &crypto::DefaultSuite();
  cfg.Store = &blockStore;
  auto v = Volume::build(std::move(cfg));
  const base::Context ctx = base::Background();

  EXPECT_EQ(v->EpoqueEcriture(kNode), 0u);
  // Stands for a descriptor opened before any event, at epoch 0.
  const Epoque open = v->EpoqueEcriture(kNode);
  internals(*v).ecartes().marquerAbandonnes({kNode}, store::ErrQuotaExceeded);
  EXPECT_EQ(v->EpoqueEcriture(kNode), 1u);
  // An abandonment does not make an epoch past; only a set-aside does.
  EXPECT_FALSE(v->EpoquePassee(kNode, open));
  const base::Error err = v->VerifierDescripteur(AvecEpoque(ctx, kNode, open));
  EXPECT_TRUE(base::Is(err, ErrAbandonNoSpace));
  EXPECT_TRUE(base::Is(err, store::ErrQuotaExceeded));
  EXPECT_TRUE(
      base::Is(internals(*v).ecartes().verifierNonEcarte(AvecEpoque(ctx, kNode, open), kNode, true),
               ErrAbandonNoSpace));

  // The second event brings the epoch and the conflict epoch to 2, which turns the descriptor
  // opened at 0 from abandoned into set aside.
  internals(*v).ecartes().marquerEcartes({kNode});
  EXPECT_TRUE(v->EpoquePassee(kNode, open));
  EXPECT_FALSE(v->EpoquePassee(kNode, v->EpoqueEcriture(kNode)));
  // The abandonment reported above is gone: a set-aside descriptor gets its refusal from
  // verifierNonEcarte instead.
  EXPECT_FALSE(v->VerifierDescripteur(AvecEpoque(ctx, kNode, open)));
  EXPECT_TRUE(base::Is(internals(*v).ecartes().verifierCible(AvecEpoque(ctx, kNode, 0), 8),
                       ErrNameNoLongerDesignates));
}

}  // namespace
}  // namespace velmorfs::volume
