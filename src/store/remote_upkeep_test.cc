// Quota, history, bring-back, the live-block listing and the conditional
// delete of the remote client against devstore.

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

#include "block/block.h"
#include "store/errors.h"
#include "testing/outcome.h"
#include "testing/store/mem_store.h"
#include "testing/store/remote_fixture.h"

namespace velmorfs::store {
namespace {

using namespace std::chrono_literals;
using velmorfs::testing::ErrorOf;
using velmorfs::testing::ErrorText;
using velmorfs::testing::MakeBlock;

// Builds expected instants from the raw seconds that the answers carry.
base::TimePoint at(int64_t s) { return base::TimePoint(std::chrono::seconds(s)); }

// A moment as the store counts them: whole seconds.
base::TimePoint nowSeconds() { return at(base::UnixSeconds(std::chrono::system_clock::now())); }

// Two clients share one store: manager_, which the store lets read the account's figures, bring
// blocks back and list them, and other_, a second device that is refused these. Several tests
// expect exact numbers of blocks or roots, so the environment must hold none from an earlier test.
class RemoteUpkeepTest : public ::testing::Test {
 protected:
  // The limit is 1 GiB, far above what the tests store, and QuotaCountedByTheStore compares it
  // literally.
  void SetUp() override {
    env_ = RemoteEnv::Shared(false, {.Quota = 1073741824});
    ASSERT_NE(env_, nullptr);
    manager_ = env_->Client(0);
    other_ = env_->Client(1);
  }

  // Answers the next request of this method and path prefix with a body.
  void answer(std::string_view method, std::string_view path, const std::string& body,
              int status = 200) {
    env_->Fault({{"method", method}, {"path", path}, {"status", status}, {"body", body}});
  }

  const base::Context ctx_ = base::Background();
  RemoteEnv* env_ = nullptr;
  std::unique_ptr<Remote> manager_, other_;
};

// The account uses what is live: a deleted block is set aside, reported
// apart, and no longer counted against the limit. The account's figures go
// to its manager only.
TEST_F(RemoteUpkeepTest, QuotaCountedByTheStore) {
  constexpr uint64_t kSealed = block::kSealedSize;
  ASSERT_FALSE(manager_->Put(ctx_, MakeBlock(1)));
  ASSERT_FALSE(manager_->Put(ctx_, MakeBlock(2)));
  // One of two equal-sized blocks is deleted, so the live and the set-aside figures must both be
  // exactly one sealed block.
  ASSERT_FALSE(manager_->Delete(ctx_, MakeBlock(2).Addr));
  // The second device reads the container's figures but gets neither the free space nor the
  // account's detail.
  auto q = other_->ReadQuota(ctx_, env_->Container());
  ASSERT_TRUE(q) << q.error().Text();
  EXPECT_EQ(q->Limit, 1073741824u);
  EXPECT_EQ(q->Used, kSealed);
  EXPECT_EQ(q->ConteneurVive, static_cast<int64_t>(kSealed));
  EXPECT_EQ(q->ConteneurDeCote, static_cast<int64_t>(kSealed));
  EXPECT_FALSE(q->AvecLibre);
  EXPECT_FALSE(q->AvecDetail);
  EXPECT_EQ(q->Etat, "actif");
  // The same request from the manager adds the detail. The account holds just this container, so
  // its figures equal the container's.
  auto m = manager_->ReadQuota(ctx_, env_->Container());
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_TRUE(m->AvecDetail);
  EXPECT_EQ(m->Vive, static_cast<int64_t>(kSealed));
  EXPECT_EQ(m->DeCote, static_cast<int64_t>(kSealed));
  EXPECT_EQ(m->Used, kSealed);
  // Another container's quota is not this device's to read.
  EXPECT_EQ(ErrorText(ErrorOf(manager_->ReadQuota(ctx_, Bytes(32, 1)))),
            "store: autorisation refusee");
}

// Over its limit, an account gets back under it by deleting.
TEST_F(RemoteUpkeepTest, QuotaLeftByDeleting) {
  constexpr uint64_t kSealed = block::kSealedSize;
  // One byte short of two sealed blocks: the first block fits, the second takes the account over
  // by a single byte. The clients made in SetUp stay in use, so this call has to give the same
  // store with a new limit.
  env_ = RemoteEnv::Shared(false, {.Quota = 2 * kSealed - 1});
  ASSERT_NE(env_, nullptr);
  ASSERT_FALSE(manager_->Put(ctx_, MakeBlock(1)));
  // The write that crosses the limit still succeeds; the excess shows in the state read next.
  ASSERT_FALSE(manager_->Put(ctx_, MakeBlock(2)));
  auto q = manager_->ReadQuota(ctx_, env_->Container());
  ASSERT_TRUE(q) << q.error().Text();
  EXPECT_EQ(q->Etat, "depassement");
  ASSERT_FALSE(manager_->Delete(ctx_, MakeBlock(2).Addr));
  // The deleted block no longer counts as used although it is still set aside, so Used drops to
  // one block and the state returns to "actif" without waiting for a purge.
  q = manager_->ReadQuota(ctx_, env_->Container());
  ASSERT_TRUE(q) << q.error().Text();
  EXPECT_EQ(q->Etat, "actif");
  EXPECT_EQ(q->Used, kSealed);
  EXPECT_EQ(q->DeCote, static_cast<int64_t>(kSealed));
}

// A block set aside is purged once the grace the store was started with
// has passed: no longer reported, no longer brought back.
TEST(RemoteQuarantine, PurgedAfterItsGrace) {
  const base::Context ctx = base::Background();
  // The grace is a start option of the store, so this test starts its own instead of taking the
  // shared one.
  auto env = RemoteEnv::Start(false, {"-quarantaine-duree", "1"});
  ASSERT_NE(env, nullptr);
  auto manager = env->Client(0);
  // An hour back puts the deletion well inside the period asked for below, so a count of 0 can
  // come just from the purge and not from a start instant that is too late.
  const base::TimePoint before = nowSeconds() - 1h;
  ASSERT_FALSE(manager->Put(ctx, MakeBlock(1)));
  ASSERT_FALSE(manager->Delete(ctx, MakeBlock(1).Addr));
  auto q = manager->ReadQuota(ctx, env->Container());
  ASSERT_TRUE(q) << q.error().Text();
  const auto limit = std::chrono::steady_clock::now() + 30s;
  // Polls until the store has purged. The loop also ends on a failed read or after 30 seconds, and
  // the two assertions after it tell those outcomes apart.
  while (q && q->ConteneurDeCote != 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(100ms);
    q = manager->ReadQuota(ctx, env->Container());
  }
  ASSERT_TRUE(q) << q.error().Text();
  ASSERT_EQ(q->ConteneurDeCote, 0) << "still set aside after 30 s";
  EXPECT_EQ(q->DeCote, 0);
  auto n = manager->BringBack(ctx, env->Container(), before);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 0);
  Bytes buf(block::kSealedSize);
  EXPECT_TRUE(base::Is(ErrorOf(manager->Get(ctx, MakeBlock(1).Addr, buf)), ErrBlockNotFound));
}

// Each case feeds a canned body to ReadQuota and compares the whole Quota, so a field that should
// have stayed at its default is checked as well.
TEST_F(RemoteUpkeepTest, QuotaFieldRules) {
  struct Case {
    const char* name;
    std::string body;
    Quota want;
    std::string err;  // empty: success
  };
  // The negative values show which fields are signed: ConteneurDeCote and Marge accept them, while
  // a negative "used" is an error in a case below.
  Quota full;
  full.Used = 10;
  full.Limit = 20;
  full.Libre = 5;
  full.AvecLibre = true;
  full.ConteneurVive = 3;
  full.ConteneurDeCote = -4;
  full.Vive = 7;
  full.DeCote = 8;
  full.AvecDetail = true;
  full.Marge = -2;
  full.JusquAu = at(1800000000);
  full.Etat = "depassement";
  // Differs from a default Quota in the flag alone, which is how a reported 0 is told from no
  // report.
  Quota freeZero;
  freeZero.AvecLibre = true;
  // The first body also has an unknown key, "autre", which must be ignored. In the last one the
  // spaces keep the JSON valid, so size alone can fail it: 9 bytes, 4194304 spaces and a brace
  // make 4194314, ten past the limit.
  const Case cases[] = {
      {"every field",
       R"({"used":10,"limit":20,"libre":5,"conteneur_vive":3,"conteneur_de_cote":-4,"vive":7,)"
       R"("de_cote":8,"marge":-2,"jusqu_au":1800000000,"etat":"depassement","autre":[1]})",
       full, ""},
      {"vive without de_cote", R"({"vive":7})", Quota{}, ""},
      {"de_cote null", R"({"vive":7,"de_cote":null})", Quota{}, ""},
      {"jusqu_au 0", R"({"jusqu_au":0})", Quota{}, ""},
      {"jusqu_au negative", R"({"jusqu_au":-5})", Quota{}, ""},
      {"libre 0", R"({"libre":0})", freeZero, ""},
      {"libre null", R"({"libre":null})", Quota{}, ""},
      {"empty", "{}", Quota{}, ""},
      {"negative used", R"({"used":-1})", Quota{},
       "store: reponse de quota: cle \"used\": entier positif attendu"},
      {"etat not text", R"({"etat":1})", Quota{},
       "store: reponse de quota: cle \"etat\": texte attendu"},
      {"not JSON", "quota", Quota{}, "store: reponse de quota: JSON illisible"},
      {"past 4 MiB", R"({"used":1)" + std::string(4 << 20, ' ') + "}", Quota{},
       "store: reponse de quota: store: reponse trop longue: plus de 4194304 octets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer("GET", "/fs/v1/quota/", c.body);
    auto q = manager_->ReadQuota(ctx_, env_->Container());
    if (!c.err.empty()) {
      // The full text is compared, which pins both the prefix added by ReadQuota and the key named
      // by the field reader.
      EXPECT_EQ(ErrorText(ErrorOf(q)), c.err);
      continue;
    }
    ASSERT_TRUE(q) << q.error().Text();
    EXPECT_EQ(*q, c.want);
  }
}

TEST_F(RemoteUpkeepTest, HistoryPagesNewestFirstWithTheirAuthors) {
  const ByteView c = env_->Container();
  const base::TimePoint before = nowSeconds();
  // Each swap names the sequence it expects to replace, starting from 0 for a container without a
  // root, so the three writes must stay in this order. The fill byte equals the resulting
  // sequence, which the loop below uses.
  ASSERT_TRUE(manager_->CompareAndSwap(ctx_, c, 0, Bytes(48, 1)));
  ASSERT_TRUE(other_->CompareAndSwap(ctx_, c, 1, Bytes(48, 2)));
  ASSERT_TRUE(manager_->CompareAndSwap(ctx_, c, 2, Bytes(48, 3)));

  // Zero for both parameters must give a path with no query string at all.
  auto all = other_->History(ctx_, c, 0, 0);
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(env_->Last("GET history")["path"], "/fs/v1/refs/" + base::Base64URL(c) + "/history");
  ASSERT_EQ(all->Entries.size(), 3u);
  EXPECT_EQ(all->Next, 0u);
  const Bytes authors[] = {Bytes(env_->Pseudonym(0).begin(), env_->Pseudonym(0).end()),
                           Bytes(env_->Pseudonym(1).begin(), env_->Pseudonym(1).end())};
  // Newest first: i = 0 is sequence 3 with bytes of 3 by the manager, i = 1 is sequence 2 by the
  // other client, i = 2 is sequence 1 by the manager again.
  for (size_t i = 0; i < 3; ++i) {
    const RacineConsignee& e = all->Entries[i];
    EXPECT_EQ(e.Sequence, 3 - i);
    EXPECT_EQ(e.Valeur, Bytes(48, static_cast<uint8_t>(3 - i)));
    EXPECT_EQ(e.Auteur, authors[i == 1 ? 1 : 0]);
    EXPECT_GE(e.PublieLe, before);
    EXPECT_LE(e.PublieLe, nowSeconds());
  }

  // Two of three roots come back, sequences 3 and 2, so the cursor is 2. The next page starts
  // strictly below it and holds sequence 1 alone.
  auto first = manager_->History(ctx_, c, 0, 2);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(env_->Last("GET history")["path"],
            "/fs/v1/refs/" + base::Base64URL(c) + "/history?limit=2");
  ASSERT_EQ(first->Entries.size(), 2u);
  ASSERT_EQ(first->Next, 2u);
  auto second = manager_->History(ctx_, c, first->Next, 500);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_EQ(env_->Last("GET history")["path"],
            "/fs/v1/refs/" + base::Base64URL(c) + "/history?avant=2&limit=500");
  ASSERT_EQ(second->Entries.size(), 1u);
  EXPECT_EQ(second->Entries[0], all->Entries[2]);
  EXPECT_EQ(second->Next, 0u);

  // A cursor above the newest sequence is accepted; this checks the query with a cursor and no
  // limit.
  auto cursorOnly = manager_->History(ctx_, c, 12, 0);
  ASSERT_TRUE(cursorOnly) << cursorOnly.error().Text();
  EXPECT_EQ(env_->Last("GET history")["path"],
            "/fs/v1/refs/" + base::Base64URL(c) + "/history?avant=12");

  // The empty container is refused before anything is sent, so the count stays at the four
  // listings above.
  EXPECT_TRUE(base::Is(ErrorOf(manager_->History(ctx_, Bytes(), 0, 0)), ErrEmptyContainer));
  EXPECT_EQ(env_->Count("GET history"), 4);
}

TEST_F(RemoteUpkeepTest, HistoryAnswers) {
  const std::string root = base::Base64URL(Bytes(48, 9));
  const std::string author = base::Base64URL(Bytes(32, 8));
  // Puts a valid entry in front of the one under test, so an error case also shows that a good
  // entry does not save the page. The helper supplies the braces around `fields`.
  const auto entry = [&](const std::string& fields) {
    return R"({"entries":[{"root":")" + root +
           R"(","sequence":4,"publie_le":1700000000,"auteur":")" + author + R"("},{)" + fields +
           R"(}],"suivant":3})";
  };
  struct Case {
    const char* name;
    std::string body;
    std::string err;  // empty: success
  };
  // Where the message ends in a colon and a space, the decoder's own text follows, so errors are
  // compared by their beginning.
  const Case cases[] = {
      {"empty auteur, publie_le 0", entry(R"("root":")" + root + R"(","sequence":3,"auteur":"")"),
       ""},
      {"padded root", entry(R"("root":"AA==","sequence":3)"),
       "store: racine d historique mal encodee: "},
      {"auteur not base64url", entry(R"("root":")" + root + R"(","auteur":"a+b")"),
       "store: auteur d historique mal encode: "},
      {"sequence not a number", entry(R"("root":")" + root + R"(","sequence":"3")"),
       "store: reponse d historique: cle \"sequence\": entier positif attendu"},
      {"entries not an array", R"({"entries":{}})",
       "store: reponse d historique: cle \"entries\": tableau attendu"},
      {"past 4 MiB", R"({"entries":[)" + std::string(4 << 20, ' ') + "]}",
       "store: reponse d historique: store: reponse trop longue: plus de 4194304 octets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer("GET", "/fs/v1/refs/", c.body);
    auto page = manager_->History(ctx_, env_->Container(), 0, 0);
    if (!c.err.empty()) {
      ASSERT_FALSE(page);
      EXPECT_TRUE(page.error().Text().starts_with(c.err)) << page.error().Text();
      continue;
    }
    ASSERT_TRUE(page) << page.error().Text();
    ASSERT_EQ(page->Entries.size(), 2u);
    EXPECT_EQ(page->Next, 3u);
    EXPECT_EQ(page->Entries[0].PublieLe, at(1700000000));
    EXPECT_EQ(page->Entries[1].Auteur, Bytes());
    // The second entry has no "publie_le" at all; it reads as 0, which is the default TimePoint.
    EXPECT_EQ(page->Entries[1].PublieLe, base::TimePoint{});
  }
}

TEST_F(RemoteUpkeepTest, BringBack) {
  const Block b = MakeBlock(3);
  ASSERT_FALSE(manager_->Put(ctx_, b));
  // Taken before the deletion, so that the block's set-aside time cannot fall earlier than the
  // start instant.
  const base::TimePoint before = nowSeconds();
  ASSERT_FALSE(manager_->Delete(ctx_, b.Addr));
  Bytes buf(block::kSealedSize);
  ASSERT_TRUE(base::Is(ErrorOf(manager_->Get(ctx_, b.Addr, buf)), ErrBlockNotFound));

  // The refusal must have no effect: the manager's call right after still finds the one block to
  // bring back.
  EXPECT_TRUE(
      base::Is(ErrorOf(other_->BringBack(ctx_, env_->Container(), before)), ErrRefusedForDevice));
  auto n = manager_->BringBack(ctx_, env_->Container(), before);
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 1);
  EXPECT_EQ(env_->Last("POST ramener")["body"],
            "{\"depuis\":" + std::to_string(base::UnixSeconds(before)) + "}");
  // The count alone would not prove the return; the block must be readable again at the same
  // address.
  EXPECT_TRUE(manager_->Get(ctx_, b.Addr, buf));

  // Bring-back requests were already sent above, so the record is cleared before checking that the
  // next two calls send none.
  env_->Reset();
  EXPECT_TRUE(
      base::Is(ErrorOf(manager_->BringBack(ctx_, env_->Container(), at(0))), ErrStartInstant));
  // Both arguments are bad here, which fixes the order of the checks: the container comes first.
  EXPECT_TRUE(base::Is(ErrorOf(manager_->BringBack(ctx_, Bytes(), at(0))), ErrEmptyContainer));
  EXPECT_EQ(env_->Count("POST ramener"), 0);

  // Valid JSON of 12 + 65536 + 1 = 65549 bytes, so it is the small limit of this call that refuses
  // it.
  answer("POST", "/fs/v1/quarantaine/", R"({"ramenes":2)" + std::string(64 << 10, ' ') + "}");
  EXPECT_EQ(ErrorText(ErrorOf(manager_->BringBack(ctx_, env_->Container(), before))),
            "store: reponse de retour de quarantaine: store: reponse trop longue: plus de 65536 "
            "octets");
  // The body would parse as a success; the status must win and the body go unread.
  answer("POST", "/fs/v1/quarantaine/", R"({"ramenes":2})", 401);
  EXPECT_TRUE(
      base::Is(ErrorOf(manager_->BringBack(ctx_, env_->Container(), before)), ErrRefusedForDevice));
}

TEST_F(RemoteUpkeepTest, LiveBlockListing) {
  std::vector<Address> addrs;
  const base::TimePoint before = nowSeconds();
  for (uint64_t i = 10; i < 13; ++i) {
    const Block b = MakeBlock(i);
    ASSERT_FALSE(manager_->Put(ctx_, b));
    addrs.push_back(b.Addr);
  }
  // The store lists by address, not by arrival, so the expected order is the sorted one.
  std::sort(addrs.begin(), addrs.end());

  // No cursor and no limit give an empty request object, and all three blocks fit in one page with
  // no cursor back.
  auto all = manager_->ListerBlocsVifs(ctx_, {}, 0);
  ASSERT_TRUE(all) << all.error().Text();
  EXPECT_EQ(env_->Last("POST blocs-vifs")["body"], "{}");
  ASSERT_EQ(all->Blocs.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(all->Blocs[i].Addr, addrs[i]);
    EXPECT_GE(all->Blocs[i].Arrive, before);
  }
  EXPECT_TRUE(all->Suite.empty());
  EXPECT_GE(all->Heure, before);

  auto first = manager_->ListerBlocsVifs(ctx_, {}, 2);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(env_->Last("POST blocs-vifs")["body"], "{\"limite\":2}");
  ASSERT_EQ(first->Blocs.size(), 2u);
  // The cursor is the last address of the page, and the next page starts after it, so addrs[1] is
  // not listed twice.
  EXPECT_EQ(first->Suite, addrs[1]);
  auto rest = manager_->ListerBlocsVifs(ctx_, first->Suite, 2);
  ASSERT_TRUE(rest) << rest.error().Text();
  EXPECT_EQ(env_->Last("POST blocs-vifs")["body"],
            "{\"apres\":\"" + base::Base64URL(addrs[1]) + "\",\"limite\":2}");
  ASSERT_EQ(rest->Blocs.size(), 1u);
  EXPECT_EQ(rest->Blocs[0].Addr, addrs[2]);
  EXPECT_TRUE(rest->Suite.empty());

  // Listing is for the manager; the second device is refused.
  EXPECT_TRUE(base::Is(ErrorOf(other_->ListerBlocsVifs(ctx_, {}, 0)), ErrRefusedForDevice));
}

TEST_F(RemoteUpkeepTest, LiveBlockListingAnswers) {
  // 48 bytes is the length an address must have; the 47-byte case below is one short.
  const std::string a48 = base::Base64URL(Bytes(48, 5));
  // The first block is valid in each listing, so the errors come from the second block or from the
  // fields appended in `rest`.
  const auto listing = [&](const std::string& block, const std::string& rest) {
    return R"({"blocs":[{"a":")" + a48 + R"(","t":5},)" + block + "]" + rest + "}";
  };
  const std::string good = R"({"a":")" + a48 + R"(","t":6})";
  struct Case {
    const char* name;
    int status;
    std::string body;
    const base::Error* is;  // null: success
  };
  // A missing time and a time of 0 must fail alike. 404 and 405 both mean that the service does
  // not offer the listing, which callers can tell from a refusal of the device, 401.
  const Case cases[] = {
      {"valid", 200, listing(good, R"(,"suite":")" + a48 + R"(","maintenant":7)"), nullptr},
      {"maintenant 0", 200, listing(good, R"(,"maintenant":0)"), &ErrNoTime},
      {"maintenant absent", 200, listing(good, ""), &ErrNoTime},
      {"47-byte address", 200,
       listing(R"({"a":")" + base::Base64URL(Bytes(47, 5)) + R"(","t":6})", R"(,"maintenant":7)"),
       &ErrAddressLength},
      {"address not base64url", 200, listing(R"({"a":"a/b","t":6})", R"(,"maintenant":7)"),
       &ErrUnreadableAddress},
      {"suite not base64url", 200, listing(good, R"(,"suite":"==","maintenant":7)"),
       &ErrUnreadableSuite},
      {"404", 404, "", &ErrLiveBlocksNotServed},
      {"405", 405, "", &ErrLiveBlocksNotServed},
      {"401", 401, "", &ErrRefusedForDevice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer("POST", "/fs/v1/blocs-vifs", c.body, c.status);
    auto page = manager_->ListerBlocsVifs(ctx_, {}, 0);
    if (c.is != nullptr) {
      ASSERT_FALSE(page);
      // Compared by identity of the error and not by text, since callers branch on these values.
      EXPECT_TRUE(base::Is(page.error(), *c.is)) << page.error().Text();
      continue;
    }
    ASSERT_TRUE(page) << page.error().Text();
    ASSERT_EQ(page->Blocs.size(), 2u);
    EXPECT_EQ(page->Blocs[1], (BlocVif{Bytes(48, 5), at(6)}));
    EXPECT_EQ(page->Suite, Bytes(48, 5));
    EXPECT_EQ(page->Heure, at(7));
  }
}

TEST_F(RemoteUpkeepTest, ConditionalDelete) {
  const Block b = MakeBlock(20);
  ASSERT_FALSE(manager_->Put(ctx_, b));
  auto listed = manager_->ListerBlocsVifs(ctx_, {}, 0);
  ASSERT_TRUE(listed) << listed.error().Text();
  ASSERT_EQ(listed->Blocs.size(), 1u);
  // The instant comes from the store's own listing, not from the local clock, so the checks on
  // either side of it are exact.
  const base::TimePoint arrived = listed->Blocs[0].Arrive;

  // Arrived at the instant: kept.
  EXPECT_TRUE(base::Is(manager_->SupprimerSiAvant(ctx_, b.Addr, arrived), ErrBlockArrivedSince));
  Bytes buf(block::kSealedSize);
  // The refused deletion must have left the block readable.
  EXPECT_TRUE(manager_->Get(ctx_, b.Addr, buf));
  // Another device may not; its plain Delete refused 403 is retention.
  EXPECT_TRUE(base::Is(other_->SupprimerSiAvant(ctx_, b.Addr, arrived + 1s), ErrRefusedForDevice));
  // The same status means different things by call: a 403 on a plain Delete gives ErrHeldBlock,
  // whereas the conditional delete just above gave ErrRefusedForDevice.
  env_->Fault({{"method", "DELETE"}, {"path", "/fs/v1/blocks/"}, {"status", 403}});
  EXPECT_TRUE(base::Is(other_->Delete(ctx_, b.Addr), ErrHeldBlock));
  // Arrived before: deleted.
  ASSERT_FALSE(manager_->SupprimerSiAvant(ctx_, b.Addr, arrived + 1s));
  EXPECT_TRUE(base::Is(ErrorOf(manager_->Get(ctx_, b.Addr, buf)), ErrBlockNotFound));
  // Repeating the delete reports the block as missing, not as arrived since.
  EXPECT_TRUE(base::Is(manager_->SupprimerSiAvant(ctx_, b.Addr, arrived + 1s), ErrBlockNotFound));

  // Clears the deletions recorded so far, so that a count of 0 proves both bad arguments were
  // stopped in the client.
  env_->Reset();
  EXPECT_TRUE(base::Is(manager_->SupprimerSiAvant(ctx_, b.Addr, at(0)), ErrInstantSuppression));
  EXPECT_TRUE(base::Is(manager_->SupprimerSiAvant(ctx_, Bytes(47, 1), arrived), ErrAddressLength));
  EXPECT_EQ(env_->Count("DELETE blocks"), 0);
  // A 400 gets a message of its own for the conditional delete.
  answer("DELETE", "/fs/v1/blocks/", "", 400);
  EXPECT_EQ(ErrorText(manager_->SupprimerSiAvant(ctx_, b.Addr, arrived)),
            "store: suppression conditionnelle refusee");
}

// A batch of 64 blocks (a body the store writes off its main thread): each
// block is listed once, and the same batch stored again in a later second
// makes each block arrive again, as the orphan sweep relies on.
TEST_F(RemoteUpkeepTest, ABatchStoredAgainArrivesAgain) {
  std::vector<Block> blocks;
  for (uint64_t i = 0; i < 64; ++i) blocks.push_back(MakeBlock(5000 + i));
  // ASSERT macros return from the enclosing function, here just the lambda, which therefore
  // returns nothing. A failure is recorded but does not stop the test by itself.
  const auto storeAll = [&] {
    const PutBatchResult res = manager_->PutBatch(ctx_, blocks);
    ASSERT_FALSE(res.Err) << res.Err.Text();
    for (const base::Error& e : res.Entries) ASSERT_FALSE(e) << e.Text();
  };
  // This lambda returns a value, so it cannot use ASSERT. A failed listing gives an empty map,
  // which the size checks at the call sites then catch.
  const auto arrivals = [&] {
    auto listed = manager_->ListerBlocsVifs(ctx_, {}, 0);
    EXPECT_TRUE(listed) << listed.error().Text();
    std::map<Bytes, base::TimePoint> out;
    if (!listed) return out;
    for (const BlocVif& b : listed->Blocs) {
      // emplace refuses an address already present, which exposes a duplicate that the map would
      // otherwise hide.
      EXPECT_TRUE(out.emplace(b.Addr, b.Arrive).second) << "a block listed twice";
    }
    return out;
  };
  storeAll();
  const std::map<Bytes, base::TimePoint> first = arrivals();
  ASSERT_EQ(first.size(), blocks.size());
  // The blocks of one batch may fall in different seconds, so the wait has to go past the latest
  // arrival, not the first.
  const base::TimePoint latest =
      std::max_element(first.begin(), first.end(), [](const auto& a, const auto& b) {
        return a.second < b.second;
      })->second;
  // The store counts whole seconds: wait for the next one, at most 3 s.
  const auto limit = std::chrono::steady_clock::now() + 3s;
  // Equal seconds must keep waiting, or the second arrival could equal the first. With the latest
  // arrival at second 100, a clock at 100.9 counts as 100 and waits on; at 101 the loop ends.
  while (nowSeconds() <= latest) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the clock's second did not turn";
    std::this_thread::sleep_for(10ms);
  }
  // Nothing was deleted in between: the blocks are still live, and storing them again must renew
  // their arrival without adding entries.
  storeAll();
  const std::map<Bytes, base::TimePoint> second = arrivals();
  ASSERT_EQ(second.size(), blocks.size());
  for (const Block& b : blocks) {
    ASSERT_TRUE(second.contains(b.Addr));
    // Strictly later for each block, since a sweep that deletes what arrived before an instant
    // would otherwise take a block that was just stored again.
    EXPECT_GT(second.at(b.Addr), first.at(b.Addr)) << "a block stored again did not arrive again";
  }
}

}  // namespace
}  // namespace velmorfs::store
