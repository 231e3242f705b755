// Change notification through the connection engine and the file service,
// on the fixture's manual clock: which pending CHANGE_NOTIFY requests a
// change wakes, the 100 ms coalescing, watches that remember a change, and
// the completions by CLOSE, CANCEL and the end of a connection. Late
// completions are the frames each session writes through its writer.

#include <condition_variable>
#include <thread>

#include "base/thread_annotations.h"
#include "smb/example_client.h"
#include "smb/response.h"
#include "smb/service/service_fixture_test.h"
#include "smb/wake_up_scheduler.h"
#include "testing/given_random.h"

namespace velmorfs::smb {
namespace {

using namespace fixture;
using namespace std::chrono_literals;
namespace ex = example;

constexpr uint32_t kEnumDir = kNotifyEnumDir;

Bytes corpsNotify(const FileID& id, bool arbre) {
  Bytes b(32, 0);
  LE::PutU16(b, 0, 32);
  LE::PutU16(b, 2, arbre ? kWatchTree : 0);
  LE::PutU32(b, 4, 4096);
  std::copy(id.begin(), id.end(), b.begin() + 8);
  LE::PutU32(b, 24, 0x17);
  return b;
}

// One connection's session, what it wrote late, and its next MessageId.
struct Client {
  uint64_t connexion = 0;
  std::shared_ptr<Session> session;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Bytes> tardives;  // guarded by mu
  // Answers and late completions in the order they left (commands only).
  std::vector<std::pair<uint16_t, uint32_t>> ordre;  // guarded by mu
  uint64_t suivant = 0;
};

class NotifyTest : public ServiceTest {
 protected:
  NotifyTest() : alea_(Bytes(16, 0x47)) {
    Config cfg;
    cfg.NomPartage = "partage";
    cfg.NomServeur = "Server";
    cfg.Utilisateur = "user";
    cfg.Secret = base::Secret(base::AsBytes("Password"));
    cfg.Alea = &alea_;
    cfg.Service = &svc_;
    cfg.Horloge = &f_.clock;
    srv_ = std::move(*NouveauServeur(std::move(cfg)));
    reveil_ = std::make_unique<WakeUpScheduler>(f_.clock, [this] {
      std::scoped_lock lock(mu_);
      std::vector<std::shared_ptr<Session>> out;
      for (auto& c : clients_) {
        if (c->session) out.push_back(c->session);
      }
      return out;
    });
    svc_.ObserverMutations([this](const Mutation& m) { reveil_->SignalerMutation(m); });
  }
  ~NotifyTest() override {
    svc_.ObserverMutations({});
    reveil_.reset();
  }

  // A new connection, authenticated with the example exchange and with its
  // tree connected.
  Client& connecter() {
    auto c = std::make_unique<Client>();
    Client* p = c.get();
    c->connexion = 100 + clients_.size();
    c->session = std::make_shared<Session>(*srv_, c->connexion, [p](base::ByteView m) {
      std::scoped_lock lock(p->mu);
      p->tardives.emplace_back(m.begin(), m.end());
      p->ordre.emplace_back(LE::U16(m, 12), LE::U32(m, 8));
      p->cv.notify_all();
      return base::Error{};
    });
    {
      std::scoped_lock lock(mu_);
      clients_.push_back(std::move(c));
    }
    EXPECT_EQ(statut(*p, kNegotiate, ex::NegotiateBody({0x0210})), kSucces);
    alea_.Give(ex::Cat({ex::kServerChallenge, Bytes(8, static_cast<uint8_t>(p->connexion))}));
    EXPECT_EQ(statut(*p, kSessionSetup, ex::SessionSetupBody(ex::InitialToken())),
              kMoreProcessingRequired);
    EXPECT_EQ(
        statut(*p, kSessionSetup, ex::SessionSetupBody(ex::ResponseToken(ex::Authenticate()))),
        kSucces);
    EXPECT_EQ(statut(*p, kTreeConnect, ex::TreeConnectBody(ntlm::versUTF16("partage"))), kSucces);
    return *p;
  }

  // The answers of one message, recorded in the order they leave.
  std::vector<Membre> envoyer(Client& c, const Bytes& message) {
    auto a = c.session->servirMessage(AvecConnexion(f_.ctx, c.connexion), message);
    EXPECT_TRUE(a) << a.error().Text();
    reponses_.push_back(a.value_or(Bytes{}));
    // As the listener does once the frame is written.
    c.session->replyWritten(reponses_.back());
    auto membres = DecouperMembres(reponses_.back());
    std::scoped_lock lock(c.mu);
    for (const Membre& m : membres.value_or(std::vector<Membre>{})) {
      c.ordre.emplace_back(m.entete.Commande, m.entete.Statut);
    }
    return membres.value_or(std::vector<Membre>{});
  }
  // One request; its status, or kPending when nothing was answered.
  uint32_t statut(Client& c, uint16_t commande, const Bytes& corps, Bytes* reponse = nullptr) {
    const auto membres = envoyer(c, ex::Member({commande, corps, c.suivant++, 1, 1}));
    if (membres.empty()) return kPending;
    if (reponse != nullptr) *reponse = Bytes(membres[0].Corps().begin(), membres[0].Corps().end());
    return membres[0].entete.Statut;
  }
  FileID ouvrir(Client& c, std::string_view chemin, uint32_t disposition = kOpen,
                uint32_t options = kRepertoire) {
    Bytes r;
    EXPECT_EQ(statut(c, kCreate, corpsCreate(chemin, disposition, options), &r), kSucces) << chemin;
    FileID id{};
    if (r.size() >= 80) std::copy_n(r.begin() + 64, 16, id.begin());
    return id;
  }
  void creerFichier(Client& c, std::string_view chemin) {
    EXPECT_EQ(statut(c, kClose, corpsClose(ouvrir(c, chemin, kCreer, 0))), kSucces) << chemin;
  }
  // A CHANGE_NOTIFY; the MessageId it went with.
  uint64_t notifier(Client& c, const FileID& id, bool arbre, uint32_t attendu = kPending) {
    const uint64_t m = c.suivant;
    EXPECT_EQ(statut(c, kChangeNotify, corpsNotify(id, arbre)), attendu);
    return m;
  }
  // The late completions written so far, once the deliveries under way ended.
  std::vector<Bytes> tardives(Client& c) {
    reveil_->attendre();
    std::scoped_lock lock(c.mu);
    return c.tardives;
  }
  // Waits for the n-th late completion (deliveries run on tasks).
  bool attendreTardives(Client& c, size_t n) {
    std::unique_lock lock(c.mu);
    return c.cv.wait_for(lock, 10s, [&] { return c.tardives.size() >= n; });
  }
  // The MessageIds and statuses of late completions, each checked for
  // what every completion carries.
  std::vector<std::pair<uint64_t, uint32_t>> completions(Client& c) {
    std::vector<std::pair<uint64_t, uint32_t>> out;
    for (const Bytes& b : tardives(c)) {
      auto h = LireEnTete(b);
      EXPECT_TRUE(h);
      EXPECT_EQ(h->Commande, kChangeNotify);
      EXPECT_EQ(h->Drapeaux & (kDrapeauAsynchrone | kDrapeauReponse),
                kDrapeauAsynchrone | kDrapeauReponse);
      EXPECT_TRUE(SignatureValide(b, ex::kSessionKey));
      EXPECT_EQ(Bytes(b.begin() + 64, b.end()), (Bytes{9, 0, 0, 0, 0, 0, 0, 0}));
      EXPECT_NE(h->AsyncID, 0u);
      EXPECT_EQ(LE::U16(b, 14), 0) << "the interim answer granted the credits";
      out.emplace_back(h->MessageID, h->Statut);
    }
    return out;
  }
  // Lets the pending wake-up's timer fire and its delivery end.
  void livrer() {
    f_.clock.Advance(kDelaiReveil);
    reveil_->attendre();
  }

  testing::GivenRandom alea_;
  std::unique_ptr<Serveur> srv_;
  std::mutex mu_;  // guards clients_
  std::vector<std::unique_ptr<Client>> clients_ VELMORFS_GUARDED_BY(mu_);
  std::vector<Bytes> reponses_;  // keeps the answers the members point into
  std::unique_ptr<WakeUpScheduler> reveil_;
};

using Completions = std::vector<std::pair<uint64_t, uint32_t>>;

TEST_F(NotifyTest, ABurstOfCreatesCompletesThePendingRequestOnce100msAfterTheFirst) {
  Client& a = connecter();
  Client& b = connecter();
  const FileID d = ouvrir(a, "d", kCreer);
  livrer();
  const uint64_t m = notifier(a, d, false);
  for (int i = 0; i < 5; ++i) creerFichier(b, fmt::format("d\\f{}", i));
  f_.clock.Advance(50ms);
  for (int i = 5; i < 10; ++i) creerFichier(b, fmt::format("d\\f{}", i));
  f_.clock.Advance(49ms);
  EXPECT_TRUE(tardives(a).empty());
  f_.clock.Advance(1ms);
  ASSERT_TRUE(attendreTardives(a, 1));
  EXPECT_EQ(completions(a), (Completions{{m, kEnumDir}}));
  EXPECT_EQ(a.session->notificationsEnAttente(), 0u);
  // The creates' own changes were all delivered at once.
  f_.clock.Advance(1s);
  EXPECT_EQ(tardives(a).size(), 1u);
  EXPECT_TRUE(tardives(b).empty());
}

TEST_F(NotifyTest, AWatchTreeRequestWakesForAChangeBelowAPlainOneDoesNot) {
  Client& a = connecter();
  Client& b = connecter();
  ouvrir(a, "p", kCreer);
  ouvrir(a, "p\\c", kCreer);
  livrer();
  const uint64_t arbre = notifier(a, ouvrir(a, "p"), true);
  const uint64_t plat = notifier(a, ouvrir(a, "p"), false);
  creerFichier(b, "p\\c\\f");
  livrer();
  EXPECT_EQ(completions(a), (Completions{{arbre, kEnumDir}}));
  EXPECT_EQ(a.session->notificationsEnAttente(), 1u)
      << "the plain request " << plat << " stays pending";
}

TEST_F(NotifyTest, AChangeOfUnknownAncestryWakesEveryWatchTreeRequestOfEveryConnection) {
  Client& a = connecter();
  Client& b = connecter();
  Client& c = connecter();
  ouvrir(c, "u", kCreer);
  ouvrir(c, "v", kCreer);
  ouvrir(c, "x", kCreer);
  ouvrir(c, "x\\y", kCreer);
  livrer();
  const uint64_t ma = notifier(a, ouvrir(a, "u"), true);
  const uint64_t mb = notifier(b, ouvrir(b, "v"), true);
  notifier(b, ouvrir(b, "v"), false);
  // Removing the folder y reports y itself, whose parent no walk passed.
  EXPECT_EQ(statut(c, kClose, corpsClose(ouvrir(c, "x\\y", kOpen, kRepertoire | kSupprimer))),
            kSucces);
  ASSERT_EQ(noeud("y", noeud("x")), 0u);
  livrer();
  EXPECT_EQ(completions(a), (Completions{{ma, kEnumDir}}));
  EXPECT_EQ(completions(b), (Completions{{mb, kEnumDir}}));
  EXPECT_EQ(b.session->notificationsEnAttente(), 1u);
}

TEST_F(NotifyTest, AChangeWhileNothingIsPendingCompletesTheNextRequestAtOnce) {
  Client& a = connecter();
  Client& b = connecter();
  const FileID d = ouvrir(a, "d", kCreer);
  const uint64_t m = notifier(a, d, false);
  creerFichier(b, "d\\un");
  livrer();
  ASSERT_EQ(completions(a), (Completions{{m, kEnumDir}}));
  creerFichier(b, "d\\deux");
  livrer();
  ASSERT_EQ(tardives(a).size(), 1u);
  // The change is not lost: the next request answers at once (not late)...
  notifier(a, d, false, kEnumDir);
  EXPECT_EQ(tardives(a).size(), 1u);
  // ... and the one after waits for the next change.
  const uint64_t apres = notifier(a, d, false);
  livrer();
  EXPECT_EQ(a.session->notificationsEnAttente(), 1u);
  creerFichier(b, "d\\trois");
  livrer();
  EXPECT_EQ(completions(a), (Completions{{m, kEnumDir}, {apres, kEnumDir}}));
}

TEST_F(NotifyTest, ARequestThroughAnUnknownIdentifierWakesOnAnyChange) {
  Client& a = connecter();
  Client& b = connecter();
  ouvrir(b, "ailleurs", kCreer);
  livrer();
  const uint64_t m = notifier(a, FileID{0x42}, false);
  creerFichier(b, "ailleurs\\f");
  livrer();
  EXPECT_EQ(completions(a), (Completions{{m, kEnumDir}}));
}

TEST_F(NotifyTest, AReloadWakesEveryPendingRequestAndAVolumeChangeAloneWakesNothing) {
  Client& a = connecter();
  Client& b = connecter();
  const FileID d = ouvrir(a, "d", kCreer);
  const FileID e = ouvrir(b, "e", kCreer);
  livrer();
  const uint64_t ma = notifier(a, d, false);
  const uint64_t mb = notifier(b, e, true);
  // A change made beside SMB (the Adapter API, NFS) reports nothing.
  ASSERT_TRUE(vol_->Create(f_.ctx, noeud("d"), "hors-smb"));
  livrer();
  EXPECT_TRUE(tardives(a).empty());
  EXPECT_TRUE(tardives(b).empty());
  // What the volume's reload hook calls.
  reveil_->ReveillerNotifications();
  f_.clock.Advance(99ms);
  EXPECT_TRUE(tardives(a).empty());
  livrer();
  EXPECT_EQ(completions(a), (Completions{{ma, kEnumDir}}));
  EXPECT_EQ(completions(b), (Completions{{mb, kEnumDir}}));
}

TEST_F(NotifyTest, CloseCompletesTheWatchedIdentifiersRequestsBeforeItsOwnAnswer) {
  Client& a = connecter();
  // The chained identifier of a compound stands for the folder its CREATE
  // opened.
  const uint64_t m = a.suivant + 1;
  const auto membres =
      envoyer(a, ex::Compound({{kCreate, corpsCreate("d", kCreer, kRepertoire), a.suivant, 1, 1},
                               {kChangeNotify, corpsNotify(kFileIDEnchaine, false), m, 1, 1}}));
  a.suivant += 2;
  ASSERT_EQ(membres.size(), 2u);
  EXPECT_EQ(membres[1].entete.Statut, kPending) << "the CHANGE_NOTIFY waits";
  FileID d{};
  std::copy_n(membres[0].Corps().begin() + 64, 16, d.begin());
  const uint64_t m2 = notifier(a, d, true);
  // Only a change in d would wake them: the open was resolved.
  creerFichier(a, "ailleurs");
  livrer();
  EXPECT_TRUE(tardives(a).empty());

  {
    std::scoped_lock lock(a.mu);
    a.ordre.clear();
  }
  EXPECT_EQ(statut(a, kClose, corpsClose(d)), kSucces);
  EXPECT_EQ(completions(a), (Completions{{m, kNotifyCleanup}, {m2, kNotifyCleanup}}));
  std::scoped_lock lock(a.mu);
  using Ordre = std::vector<std::pair<uint16_t, uint32_t>>;
  EXPECT_EQ(
      a.ordre,
      (Ordre{{kChangeNotify, kNotifyCleanup}, {kChangeNotify, kNotifyCleanup}, {kClose, kSucces}}));
}

TEST_F(NotifyTest, AClosedWatchIsForgottenAndAFailedCloseKeepsIt) {
  Client& a = connecter();
  Client& b = connecter();
  const FileID d = ouvrir(a, "d", kCreer);
  notifier(a, d, false);
  // An unknown identifier closes nothing.
  EXPECT_EQ(statut(a, kClose, corpsClose(FileID{0x99})), kFileClosed);
  EXPECT_EQ(a.session->notificationsEnAttente(), 1u);
  EXPECT_EQ(statut(a, kClose, corpsClose(d)), kSucces);
  ASSERT_EQ(tardives(a).size(), 1u);
  // The watch went with the identifier: a change now marks nothing dirty.
  creerFichier(b, "d\\f");
  livrer();
  const uint64_t m = notifier(a, d, false);
  EXPECT_EQ(a.session->notificationsEnAttente(), 1u) << m;
}

TEST_F(NotifyTest, CancelAndTheEndOfTheConnectionCompleteAsCancelled) {
  Client& a = connecter();
  const FileID d = ouvrir(a, "d", kCreer);
  const uint64_t m1 = notifier(a, d, false);
  const uint64_t m2 = notifier(a, ouvrir(a, "d"), true);
  // CANCEL has no answer of its own, and one naming nothing sends nothing.
  EXPECT_EQ(envoyer(a, ex::Member({kCancel, Bytes{4, 0, 0, 0}, 999, 0, 0})).size(), 0u);
  EXPECT_TRUE(tardives(a).empty());
  EXPECT_EQ(envoyer(a, ex::Member({kCancel, Bytes{4, 0, 0, 0}, m1, 0, 0})).size(), 0u);
  EXPECT_EQ(completions(a), (Completions{{m1, kCancelled}}));
  a.session->annulerNotifications();
  EXPECT_EQ(completions(a), (Completions{{m1, kCancelled}, {m2, kCancelled}}));
  EXPECT_EQ(a.session->notificationsEnAttente(), 0u);
}

TEST_F(NotifyTest, RefusalsOfChangeNotify) {
  Client& a = connecter();
  EXPECT_EQ(statut(a, kChangeNotify, Bytes(31, 0)), kInvalidParameter);
  EXPECT_EQ(statut(a, kTreeDisconnect, Bytes{4, 0, 0, 0}), kSucces);
  EXPECT_EQ(statut(a, kChangeNotify, corpsNotify(FileID{}, false)), kUserSessionDeleted);
  EXPECT_EQ(a.session->notificationsEnAttente(), 0u);
}

// Completions race the commands that end requests: each request is
// completed exactly once whoever takes it first (run under ThreadSanitizer).
TEST_F(NotifyTest, CompletionsRaceCloseCancelAndTheEndOfTheConnection) {
  constexpr int kTours = 40;
  Client& a = connecter();
  Client& b = connecter();
  ouvrir(a, "d", kCreer);
  std::atomic<bool> fini{false};
  std::thread horloge([&] {
    while (!fini.load()) {
      reveil_->ReveillerNotifications();
      f_.clock.Advance(kDelaiReveil);
      std::this_thread::yield();
    }
  });
  std::vector<uint64_t> enAttente, servisDeSuite;
  const auto demander = [&](const FileID& id, bool arbre) {
    const uint64_t m = a.suivant;
    (statut(a, kChangeNotify, corpsNotify(id, arbre)) == kPending ? enAttente : servisDeSuite)
        .push_back(m);
  };
  for (int i = 0; i < kTours; ++i) {
    const FileID d = ouvrir(a, "d");
    demander(d, i % 2 == 0);
    demander(ouvrir(a, "d"), false);
    creerFichier(b, fmt::format("d\\f{}", i));
    switch (i % 3) {
      case 0:
        statut(a, kClose, corpsClose(d));
        break;
      case 1:
        envoyer(a, ex::Member({kCancel, Bytes{4, 0, 0, 0}, a.suivant - 2, 0, 0}));
        break;
      default:
        a.session->annulerNotifications();
    }
  }
  a.session->annulerNotifications();
  fini = true;
  horloge.join();
  reveil_->attendre();
  std::map<uint64_t, int> vus;
  for (const auto& [m, s] : completions(a)) ++vus[m];
  for (uint64_t m : enAttente) EXPECT_EQ(vus[m], 1) << m;
  for (uint64_t m : servisDeSuite) EXPECT_EQ(vus[m], 0) << m;
  EXPECT_EQ(a.session->notificationsEnAttente(), 0u);
}

}  // namespace
}  // namespace velmorfs::smb
