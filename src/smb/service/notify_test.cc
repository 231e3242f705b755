// Change notification through the connection engine and the file service,
// on the fixture's manual clock: which pending CHANGE_NOTIFY requests a
// change wakes, the 100 ms coalescing, watches that remember a change, and
// the completions by CLOSE, CANCEL and the end of a connection. Late
// completions are the frames each session writes through its writer.

#include <condition_variable>
#include <thread>

#include "base/thread_annotations.h"
#include "smb/example_client.h"
#include "smb/logged_in_test.h"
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

Bytes bodyNotify(const FileID& id, bool tree) {
  Bytes b(32, 0);
  LE::PutU16(b, 0, 32);
  LE::PutU16(b, 2, tree ? kWatchTree : 0);
  LE::PutU32(b, 4, 4096);
  std::copy(id.begin(), id.end(), b.begin() + 8);
  LE::PutU32(b, 24, 0x17);
  return b;
}

// One connection's session, what it wrote late, and its next MessageId.
struct Client {
  uint64_t connection = 0;
  std::shared_ptr<Session> session;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Bytes> late;  // guarded by mu
  // Answers and late completions in the order they left (commands only).
  std::vector<std::pair<uint16_t, uint32_t>> order;  // guarded by mu
  uint64_t next = 0;
};

class NotifyTest : public ServiceTest {
 protected:
  NotifyTest() : random_(Bytes(16, 0x47)) {
    srv_ = std::move(*NouveauServeur(example::ExampleConfig(&random_, &svc_, &f_.clock)));
    wake_ = std::make_unique<WakeUpScheduler>(f_.clock, [this] {
      std::scoped_lock lock(mu_);
      std::vector<std::shared_ptr<Session>> out;
      for (auto& c : clients_) {
        if (c->session) out.push_back(c->session);
      }
      return out;
    });
    svc_.ObserverMutations([this](const Mutation& m) { wake_->SignalerMutation(m); });
  }
  ~NotifyTest() override {
    svc_.ObserverMutations({});
    wake_.reset();
  }

  // A new connection, authenticated with the example exchange and with its
  // tree connected.
  Client& connect() {
    auto c = std::make_unique<Client>();
    Client* p = c.get();
    c->connection = 100 + clients_.size();
    c->session = std::make_shared<Session>(*srv_, c->connection, [p](base::ByteView m) {
      std::scoped_lock lock(p->mu);
      p->late.emplace_back(m.begin(), m.end());
      p->order.emplace_back(LE::U16(m, 12), LE::U32(m, 8));
      p->cv.notify_all();
      return base::Error{};
    });
    {
      std::scoped_lock lock(mu_);
      clients_.push_back(std::move(c));
    }
    EXPECT_EQ(status(*p, kNegotiate, ex::NegotiateBody({0x0210})), kSuccess);
    random_.Give(ex::Cat({ex::kServerChallenge, Bytes(8, static_cast<uint8_t>(p->connection))}));
    EXPECT_EQ(status(*p, kSessionSetup, ex::SessionSetupBody(ex::InitialToken())),
              kMoreProcessingRequired);
    EXPECT_EQ(
        status(*p, kSessionSetup, ex::SessionSetupBody(ex::ResponseToken(ex::Authenticate()))),
        kSuccess);
    EXPECT_EQ(status(*p, kTreeConnect, ex::TreeConnectBody(ntlm::versUTF16("partage"))), kSuccess);
    return *p;
  }

  // The answers of one message, recorded in the order they leave.
  std::vector<CompoundMember> send(Client& c, const Bytes& message) {
    auto a = c.session->servirMessage(AvecConnexion(f_.ctx, c.connection), message);
    EXPECT_TRUE(a) << a.error().Text();
    replies_.push_back(a.value_or(Bytes{}));
    // As the listener does once the frame is written.
    c.session->replyWritten(replies_.back());
    auto members = SplitMembers(replies_.back());
    std::scoped_lock lock(c.mu);
    for (const CompoundMember& m : members.value_or(std::vector<CompoundMember>{})) {
      c.order.emplace_back(m.header.Commande, m.header.Statut);
    }
    return members.value_or(std::vector<CompoundMember>{});
  }
  // One request; its status, or kPending when nothing was answered.
  uint32_t status(Client& c, uint16_t command, const Bytes& body, Bytes* reply = nullptr) {
    const auto members = send(c, ex::Member({command, body, c.next++, 1, 1}));
    if (members.empty()) return kPending;
    if (reply != nullptr) *reply = Bytes(members[0].Body().begin(), members[0].Body().end());
    return members[0].header.Statut;
  }
  FileID openFile(Client& c, std::string_view path, uint32_t disposition = kOpen,
                  uint32_t options = kDirectory) {
    Bytes r;
    EXPECT_EQ(status(c, kCreate, bodyCreate(path, disposition, options), &r), kSuccess) << path;
    FileID id{};
    if (r.size() >= 80) std::copy_n(r.begin() + 64, 16, id.begin());
    return id;
  }
  void createFile(Client& c, std::string_view path) {
    EXPECT_EQ(status(c, kClose, bodyClose(openFile(c, path, kDispositionCreate, 0))), kSuccess)
        << path;
  }
  // A CHANGE_NOTIFY; the MessageId it went with.
  uint64_t notify(Client& c, const FileID& id, bool tree, uint32_t expected = kPending) {
    const uint64_t m = c.next;
    EXPECT_EQ(status(c, kChangeNotify, bodyNotify(id, tree)), expected);
    return m;
  }
  // The late completions written so far, once the deliveries under way ended.
  std::vector<Bytes> late(Client& c) {
    wake_->wait();
    std::scoped_lock lock(c.mu);
    return c.late;
  }
  // Waits for the n-th late completion (deliveries run on tasks).
  bool waitLate(Client& c, size_t n) {
    std::unique_lock lock(c.mu);
    return c.cv.wait_for(lock, 10s, [&] { return c.late.size() >= n; });
  }
  // The MessageIds and statuses of late completions, each checked for
  // what every completion carries.
  std::vector<std::pair<uint64_t, uint32_t>> completions(Client& c) {
    std::vector<std::pair<uint64_t, uint32_t>> out;
    for (const Bytes& b : late(c)) {
      auto h = LireEnTete(b);
      EXPECT_TRUE(h);
      EXPECT_EQ(h->Commande, kChangeNotify);
      EXPECT_EQ(h->Drapeaux & (kAsyncFlag | kReplyFlag), kAsyncFlag | kReplyFlag);
      EXPECT_TRUE(ValidSignature(b, ex::kSessionKey));
      EXPECT_EQ(Bytes(b.begin() + 64, b.end()), (Bytes{9, 0, 0, 0, 0, 0, 0, 0}));
      EXPECT_NE(h->AsyncID, 0u);
      EXPECT_EQ(LE::U16(b, 14), 0) << "the interim answer granted the credits";
      out.emplace_back(h->MessageID, h->Statut);
    }
    return out;
  }
  // Lets the pending wake-up's timer fire and its delivery end.
  void deliver() {
    f_.clock.Advance(kWakeDelay);
    wake_->wait();
  }

  testing::GivenRandom random_;
  std::unique_ptr<Serveur> srv_;
  std::mutex mu_;  // guards clients_
  std::vector<std::unique_ptr<Client>> clients_ VELMORFS_GUARDED_BY(mu_);
  std::vector<Bytes> replies_;  // keeps the answers the members point into
  std::unique_ptr<WakeUpScheduler> wake_;
};

using Completions = std::vector<std::pair<uint64_t, uint32_t>>;

TEST_F(NotifyTest, ABurstOfCreatesCompletesThePendingRequestOnce100msAfterTheFirst) {
  Client& a = connect();
  Client& b = connect();
  const FileID d = openFile(a, "d", kDispositionCreate);
  deliver();
  const uint64_t m = notify(a, d, false);
  for (int i = 0; i < 5; ++i) createFile(b, fmt::format("d\\f{}", i));
  f_.clock.Advance(50ms);
  for (int i = 5; i < 10; ++i) createFile(b, fmt::format("d\\f{}", i));
  f_.clock.Advance(49ms);
  EXPECT_TRUE(late(a).empty());
  f_.clock.Advance(1ms);
  ASSERT_TRUE(waitLate(a, 1));
  EXPECT_EQ(completions(a), (Completions{{m, kEnumDir}}));
  EXPECT_EQ(a.session->notificationsPending(), 0u);
  // The creates' own changes were all delivered at once.
  f_.clock.Advance(1s);
  EXPECT_EQ(late(a).size(), 1u);
  EXPECT_TRUE(late(b).empty());
}

TEST_F(NotifyTest, AWatchTreeRequestWakesForAChangeBelowAPlainOneDoesNot) {
  Client& a = connect();
  Client& b = connect();
  openFile(a, "p", kDispositionCreate);
  openFile(a, "p\\c", kDispositionCreate);
  deliver();
  const uint64_t tree = notify(a, openFile(a, "p"), true);
  const uint64_t flat = notify(a, openFile(a, "p"), false);
  createFile(b, "p\\c\\f");
  deliver();
  EXPECT_EQ(completions(a), (Completions{{tree, kEnumDir}}));
  EXPECT_EQ(a.session->notificationsPending(), 1u)
      << "the plain request " << flat << " stays pending";
}

TEST_F(NotifyTest, AChangeOfUnknownAncestryWakesEveryWatchTreeRequestOfEveryConnection) {
  Client& a = connect();
  Client& b = connect();
  Client& c = connect();
  openFile(c, "u", kDispositionCreate);
  openFile(c, "v", kDispositionCreate);
  openFile(c, "x", kDispositionCreate);
  openFile(c, "x\\y", kDispositionCreate);
  deliver();
  const uint64_t ma = notify(a, openFile(a, "u"), true);
  const uint64_t mb = notify(b, openFile(b, "v"), true);
  notify(b, openFile(b, "v"), false);
  // Removing the folder y reports y itself, whose parent no walk passed.
  EXPECT_EQ(status(c, kClose, bodyClose(openFile(c, "x\\y", kOpen, kDirectory | kRemove))),
            kSuccess);
  ASSERT_EQ(node("y", node("x")), 0u);
  deliver();
  EXPECT_EQ(completions(a), (Completions{{ma, kEnumDir}}));
  EXPECT_EQ(completions(b), (Completions{{mb, kEnumDir}}));
  EXPECT_EQ(b.session->notificationsPending(), 1u);
}

TEST_F(NotifyTest, AChangeWhileNothingIsPendingCompletesTheNextRequestAtOnce) {
  Client& a = connect();
  Client& b = connect();
  const FileID d = openFile(a, "d", kDispositionCreate);
  const uint64_t m = notify(a, d, false);
  createFile(b, "d\\un");
  deliver();
  ASSERT_EQ(completions(a), (Completions{{m, kEnumDir}}));
  createFile(b, "d\\deux");
  deliver();
  ASSERT_EQ(late(a).size(), 1u);
  // The change is not lost: the next request answers at once (not late)...
  notify(a, d, false, kEnumDir);
  EXPECT_EQ(late(a).size(), 1u);
  // ... and the one after waits for the next change.
  const uint64_t after = notify(a, d, false);
  deliver();
  EXPECT_EQ(a.session->notificationsPending(), 1u);
  createFile(b, "d\\trois");
  deliver();
  EXPECT_EQ(completions(a), (Completions{{m, kEnumDir}, {after, kEnumDir}}));
}

TEST_F(NotifyTest, ARequestThroughAnUnknownIdentifierWakesOnAnyChange) {
  Client& a = connect();
  Client& b = connect();
  openFile(b, "ailleurs", kDispositionCreate);
  deliver();
  const uint64_t m = notify(a, FileID{0x42}, false);
  createFile(b, "ailleurs\\f");
  deliver();
  EXPECT_EQ(completions(a), (Completions{{m, kEnumDir}}));
}

TEST_F(NotifyTest, AReloadWakesEveryPendingRequestAndAVolumeChangeAloneWakesNothing) {
  Client& a = connect();
  Client& b = connect();
  const FileID d = openFile(a, "d", kDispositionCreate);
  const FileID e = openFile(b, "e", kDispositionCreate);
  deliver();
  const uint64_t ma = notify(a, d, false);
  const uint64_t mb = notify(b, e, true);
  // A change made beside SMB (the Adapter API, NFS) reports nothing.
  ASSERT_TRUE(vol_->Create(f_.ctx, node("d"), "hors-smb"));
  deliver();
  EXPECT_TRUE(late(a).empty());
  EXPECT_TRUE(late(b).empty());
  // What the volume's reload hook calls.
  wake_->ReveillerNotifications();
  f_.clock.Advance(99ms);
  EXPECT_TRUE(late(a).empty());
  deliver();
  EXPECT_EQ(completions(a), (Completions{{ma, kEnumDir}}));
  EXPECT_EQ(completions(b), (Completions{{mb, kEnumDir}}));
}

TEST_F(NotifyTest, CloseCompletesTheWatchedIdentifiersRequestsBeforeItsOwnAnswer) {
  Client& a = connect();
  // The chained identifier of a compound stands for the folder its CREATE
  // opened.
  const uint64_t m = a.next + 1;
  const auto members = send(
      a, ex::Compound({{kCreate, bodyCreate("d", kDispositionCreate, kDirectory), a.next, 1, 1},
                       {kChangeNotify, bodyNotify(kChainedFileID, false), m, 1, 1}}));
  a.next += 2;
  ASSERT_EQ(members.size(), 2u);
  EXPECT_EQ(members[1].header.Statut, kPending) << "the CHANGE_NOTIFY waits";
  FileID d{};
  std::copy_n(members[0].Body().begin() + 64, 16, d.begin());
  const uint64_t m2 = notify(a, d, true);
  // Only a change in d would wake them: the open was resolved.
  createFile(a, "ailleurs");
  deliver();
  EXPECT_TRUE(late(a).empty());

  {
    std::scoped_lock lock(a.mu);
    a.order.clear();
  }
  EXPECT_EQ(status(a, kClose, bodyClose(d)), kSuccess);
  EXPECT_EQ(completions(a), (Completions{{m, kNotifyCleanup}, {m2, kNotifyCleanup}}));
  std::scoped_lock lock(a.mu);
  using Order = std::vector<std::pair<uint16_t, uint32_t>>;
  EXPECT_EQ(a.order, (Order{{kChangeNotify, kNotifyCleanup},
                            {kChangeNotify, kNotifyCleanup},
                            {kClose, kSuccess}}));
}

TEST_F(NotifyTest, AClosedWatchIsForgottenAndAFailedCloseKeepsIt) {
  Client& a = connect();
  Client& b = connect();
  const FileID d = openFile(a, "d", kDispositionCreate);
  notify(a, d, false);
  // An unknown identifier closes nothing.
  EXPECT_EQ(status(a, kClose, bodyClose(FileID{0x99})), kFileClosed);
  EXPECT_EQ(a.session->notificationsPending(), 1u);
  EXPECT_EQ(status(a, kClose, bodyClose(d)), kSuccess);
  ASSERT_EQ(late(a).size(), 1u);
  // The watch went with the identifier: a change now marks nothing dirty.
  createFile(b, "d\\f");
  deliver();
  const uint64_t m = notify(a, d, false);
  EXPECT_EQ(a.session->notificationsPending(), 1u) << m;
}

TEST_F(NotifyTest, CancelAndTheEndOfTheConnectionCompleteAsCancelled) {
  Client& a = connect();
  const FileID d = openFile(a, "d", kDispositionCreate);
  const uint64_t m1 = notify(a, d, false);
  const uint64_t m2 = notify(a, openFile(a, "d"), true);
  // CANCEL has no answer of its own, and one naming nothing sends nothing.
  EXPECT_EQ(send(a, ex::Member({kCancel, Bytes{4, 0, 0, 0}, 999, 0, 0})).size(), 0u);
  EXPECT_TRUE(late(a).empty());
  EXPECT_EQ(send(a, ex::Member({kCancel, Bytes{4, 0, 0, 0}, m1, 0, 0})).size(), 0u);
  EXPECT_EQ(completions(a), (Completions{{m1, kCancelled}}));
  a.session->annulerNotifications();
  EXPECT_EQ(completions(a), (Completions{{m1, kCancelled}, {m2, kCancelled}}));
  EXPECT_EQ(a.session->notificationsPending(), 0u);
}

TEST_F(NotifyTest, RefusalsOfChangeNotify) {
  Client& a = connect();
  EXPECT_EQ(status(a, kChangeNotify, Bytes(31, 0)), kInvalidParameter);
  EXPECT_EQ(status(a, kTreeDisconnect, Bytes{4, 0, 0, 0}), kSuccess);
  EXPECT_EQ(status(a, kChangeNotify, bodyNotify(FileID{}, false)), kUserSessionDeleted);
  EXPECT_EQ(a.session->notificationsPending(), 0u);
}

// Completions race the commands that end requests: each request is
// completed exactly once whoever takes it first (run under ThreadSanitizer).
TEST_F(NotifyTest, CompletionsRaceCloseCancelAndTheEndOfTheConnection) {
  constexpr int kTours = 40;
  Client& a = connect();
  Client& b = connect();
  openFile(a, "d", kDispositionCreate);
  std::atomic<bool> done{false};
  std::thread clock([&] {
    while (!done.load()) {
      wake_->ReveillerNotifications();
      f_.clock.Advance(kWakeDelay);
      std::this_thread::yield();
    }
  });
  std::vector<uint64_t> pending, servedInARow;
  const auto ask = [&](const FileID& id, bool tree) {
    const uint64_t m = a.next;
    (status(a, kChangeNotify, bodyNotify(id, tree)) == kPending ? pending : servedInARow)
        .push_back(m);
  };
  for (int i = 0; i < kTours; ++i) {
    const FileID d = openFile(a, "d");
    ask(d, i % 2 == 0);
    ask(openFile(a, "d"), false);
    createFile(b, fmt::format("d\\f{}", i));
    switch (i % 3) {
      case 0:
        status(a, kClose, bodyClose(d));
        break;
      case 1:
        send(a, ex::Member({kCancel, Bytes{4, 0, 0, 0}, a.next - 2, 0, 0}));
        break;
      default:
        a.session->annulerNotifications();
    }
  }
  a.session->annulerNotifications();
  done = true;
  clock.join();
  wake_->wait();
  std::map<uint64_t, int> seen;
  for (const auto& [m, s] : completions(a)) ++seen[m];
  for (uint64_t m : pending) EXPECT_EQ(seen[m], 1) << m;
  for (uint64_t m : servedInARow) EXPECT_EQ(seen[m], 0) << m;
  EXPECT_EQ(a.session->notificationsPending(), 0u);
}

}  // namespace
}  // namespace velmorfs::smb
