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

constexpr uint64_t kNoeud = 5;

enum class Issue { kAccepte, kEcarte, kAbandonne };

void PrintTo(Issue i, std::ostream* os) {
  *os << (i == Issue::kAccepte ? "accepte" : i == Issue::kEcarte ? "ecarte" : "abandonne");
}

Issue issueDe(const base::Error& err) {
  if (!err) return Issue::kAccepte;
  if (base::Is(err, ErrVersionEnConflit)) return Issue::kEcarte;
  if (base::Is(err, ErrAbandonFautePlace)) return Issue::kAbandonne;
  ADD_FAILURE() << "unexpected error: " << err.Text();
  return Issue::kAccepte;
}

// Plays events on kNoeud: 'E' set aside, 'A' abandoned for lack of space.
void jouer(tablesEpoques& t, std::string_view evenements) {
  for (const char e : evenements) {
    if (e == 'E') t.marquerEcartes({kNoeud});
    if (e == 'A') t.marquerAbandonnes({kNoeud}, store::ErrQuotaDepasse);
  }
}

class WriteEpochsTest : public ::testing::Test {
 protected:
  base::Context ctx = base::Background();
  tablesEpoques t;
};

TEST_F(WriteEpochsTest, ClassificationOfDescriptors) {
  struct Case {
    const char* evenements;
    Epoque ouverture;
    Issue ecriture;   // verifierNonEcarte with the abandon flag
    Issue nommage;    // verifierNonEcarte without it (rename, unlink)
    Issue fermeture;  // verifierAbandon (flush, close)
  };
  constexpr Issue ok = Issue::kAccepte, ec = Issue::kEcarte, ab = Issue::kAbandonne;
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
    SCOPED_TRACE(::testing::Message() << c.evenements << " opened at " << c.ouverture);
    tablesEpoques table;
    jouer(table, c.evenements);
    const base::Context d = AvecEpoque(ctx, kNoeud, c.ouverture);
    EXPECT_EQ(issueDe(table.verifierNonEcarte(d, kNoeud, true)), c.ecriture);
    EXPECT_EQ(issueDe(table.verifierNonEcarte(d, kNoeud, false)), c.nommage);
    EXPECT_EQ(issueDe(table.verifierAbandon(d)), c.fermeture);
    EXPECT_EQ(table.passee(kNoeud, c.ouverture), c.ecriture == Issue::kEcarte);
  }
}

TEST_F(WriteEpochsTest, EpochsOnlyGrow) {
  EXPECT_EQ(t.courante(kNoeud), 0u);
  EXPECT_FALSE(t.passee(kNoeud, 0)) << "never set aside";
  t.marquerAbandonnes({kNoeud, 9}, store::ErrQuotaDepasse);
  t.marquerEcartes({kNoeud});
  t.marquerAbandonnes({}, store::ErrQuotaDepasse);
  t.marquerEcartes({});
  EXPECT_EQ(t.courante(kNoeud), 2u);
  EXPECT_EQ(t.courante(9), 1u);
  EXPECT_EQ(t.courante(10), 0u);
}

TEST_F(WriteEpochsTest, AContextWithoutDescriptorPassesEveryCheck) {
  jouer(t, "AEA");
  EXPECT_FALSE(t.verifierNonEcarte(ctx, kNoeud, true));
  EXPECT_FALSE(t.verifierNonEcarte(ctx, kNoeud, false));
  EXPECT_FALSE(t.verifierAbandon(ctx));
  EXPECT_FALSE(tablesEpoques::verifierCible(ctx, kNoeud));
}

TEST_F(WriteEpochsTest, AnotherNodeIsNotJudgedButItsNameIsRefused) {
  t.marquerEcartes({9});
  t.marquerAbandonnes({9}, store::ErrQuotaDepasse);
  const base::Context d = AvecEpoque(ctx, 7, 0);
  EXPECT_FALSE(t.verifierNonEcarte(d, 9, true));
  EXPECT_FALSE(t.verifierNonEcarte(d, 9, false));
  EXPECT_FALSE(tablesEpoques::verifierCible(d, 7));

  const base::Error err = tablesEpoques::verifierCible(d, 9);
  EXPECT_TRUE(base::Is(err, ErrNomNeDesignePlus));
  EXPECT_TRUE(base::Is(err, commit::ErrConflitInode));
  EXPECT_EQ(err.Text(),
            "NodeID 7 attendu, 9 trouve: commit: conflit sur un inode: le nom ne designe plus l "
            "objet du descripteur");
}

TEST_F(WriteEpochsTest, RefusalsNameTheNodeAndKeepTheirCauses) {
  jouer(t, "E");
  const base::Error ecarte = t.verifierNonEcarte(AvecEpoque(ctx, kNoeud, 0), kNoeud, true);
  EXPECT_TRUE(base::Is(ecarte, commit::ErrConflitInode));
  EXPECT_EQ(ecarte.Text(),
            "NodeID 5: commit: conflit sur un inode: version de ce poste publiee en copie de "
            "conflit");

  t.marquerAbandonnes({kNoeud}, store::ErrQuotaDepasse);
  t.marquerAbandonnes({kNoeud}, base::Errorf("lot: {}", store::ErrMagasinPlein));
  const base::Error abandon = t.verifierAbandon(AvecEpoque(ctx, kNoeud, 1));
  EXPECT_TRUE(base::Is(abandon, ErrAbandonFautePlace));
  EXPECT_TRUE(base::Is(abandon, store::ErrMagasinPlein)) << "the latest cause";
  EXPECT_FALSE(base::Is(abandon, store::ErrQuotaDepasse)) << "the older cause was replaced";
  EXPECT_EQ(abandon.Text(),
            "NodeID 5: volume: modifications non publiees abandonnees faute de place (lot: "
            "store: magasin plein)");
}

TEST_F(WriteEpochsTest, ALaterAttachmentHidesAnEarlierOne) {
  jouer(t, "E");
  const base::Context d = AvecEpoque(AvecEpoque(ctx, kNoeud, 0), kNoeud, 1);
  EXPECT_FALSE(t.verifierNonEcarte(d, kNoeud, true));
  const std::optional<epoqueDescripteur> lu = descripteurDe(d);
  ASSERT_TRUE(lu.has_value());
  EXPECT_EQ(lu->nodeID, kNoeud);
  EXPECT_EQ(lu->epoque, 1u);
  EXPECT_FALSE(descripteurDe(ctx).has_value());
}

// The volume's public side reads the same tables as its internal checks.
TEST(VolumeEpochs, PublicOperationsFollowTheRaises) {
  testing::MemStore magasin;
  Config cfg;
  cfg.Suite = &crypto::DefaultSuite();
  cfg.Store = &magasin;
  auto v = Volume::construire(std::move(cfg));
  const base::Context ctx = base::Background();

  EXPECT_EQ(v->EpoqueEcriture(kNoeud), 0u);
  const Epoque ouverte = v->EpoqueEcriture(kNoeud);
  internals(*v).ecartes().marquerAbandonnes({kNoeud}, store::ErrQuotaDepasse);
  EXPECT_EQ(v->EpoqueEcriture(kNoeud), 1u);
  EXPECT_FALSE(v->EpoquePassee(kNoeud, ouverte));
  const base::Error err = v->VerifierDescripteur(AvecEpoque(ctx, kNoeud, ouverte));
  EXPECT_TRUE(base::Is(err, ErrAbandonFautePlace));
  EXPECT_TRUE(base::Is(err, store::ErrQuotaDepasse));
  EXPECT_TRUE(base::Is(
      internals(*v).ecartes().verifierNonEcarte(AvecEpoque(ctx, kNoeud, ouverte), kNoeud, true),
      ErrAbandonFautePlace));

  internals(*v).ecartes().marquerEcartes({kNoeud});
  EXPECT_TRUE(v->EpoquePassee(kNoeud, ouverte));
  EXPECT_FALSE(v->EpoquePassee(kNoeud, v->EpoqueEcriture(kNoeud)));
  EXPECT_FALSE(v->VerifierDescripteur(AvecEpoque(ctx, kNoeud, ouverte)));
  EXPECT_TRUE(base::Is(internals(*v).ecartes().verifierCible(AvecEpoque(ctx, kNoeud, 0), 8),
                       ErrNomNeDesignePlus));
}

}  // namespace
}  // namespace velmorfs::volume
