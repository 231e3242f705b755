// Change notification through the listener over loopback TCP, on a manual
// clock: a wake-up reaches a pending CHANGE_NOTIFY as a signed asynchronous
// answer on its connection, and closing the listener while deliveries run
// waits for them (run under ThreadSanitizer).

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/clock.h"
#include "base/endian.h"
#include "smb/example_client.h"
#include "smb/listener.h"
#include "smb/logged_in_test.h"
#include "smb/ntlm/utf16.h"
#include "smb/response.h"

namespace velmorfs::smb {
namespace {

using base::Bytes;
using LE = base::LittleEndian;
namespace ex = example;
using namespace std::chrono_literals;

Bytes notifyBody() {
  Bytes b(32, 0);
  LE::PutU16(b, 0, 32);
  std::fill_n(b.begin() + 8, 16, uint8_t{0x42});
  return b;
}

class ListenerNotifyTest : public ex::ListenerFixture {
 protected:
  void SetUp() override {
    startListener(nullptr, &clock_);
    ASSERT_TRUE(ln_);
  }

  // A CHANGE_NOTIFY, answered at once by its interim answer and shown
  // still pending by the ECHO answered right after it; its AsyncId.
  uint64_t notifyPending(base::TcpConn& c, uint64_t id) {
    EXPECT_FALSE(
        EcrireMessage(base::Background(), c, ex::Member({kChangeNotify, notifyBody(), id})));
    auto interim = LireMessage(base::Background(), c);
    EXPECT_TRUE(interim);
    if (!interim) return 0;
    auto h = LireEnTete(*interim);
    EXPECT_TRUE(h);
    EXPECT_EQ(h->Statut, kPending);
    EXPECT_EQ(h->MessageID, id);
    EXPECT_NE(h->Drapeaux & kAsyncFlag, 0u);
    EXPECT_FALSE(
        EcrireMessage(base::Background(), c, ex::Member({kEcho, Bytes{4, 0, 0, 0}, id + 1})));
    auto a = LireMessage(base::Background(), c);
    EXPECT_TRUE(a);
    if (a) {
      EXPECT_EQ(LE::U16(*a, 12), kEcho);
    }
    return h->AsyncID;
  }

  // The next answer: the signed asynchronous completion of a CHANGE_NOTIFY.
  static void expectCompletion(base::TcpConn& c, uint64_t messageID, uint64_t asyncID,
                               uint32_t status) {
    auto a = LireMessage(base::Background(), c);
    ASSERT_TRUE(a) << a.error().Text();
    auto h = LireEnTete(*a);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->Commande, kChangeNotify);
    EXPECT_EQ(h->MessageID, messageID);
    EXPECT_EQ(h->Statut, status);
    EXPECT_NE(h->Drapeaux & kAsyncFlag, 0u);
    EXPECT_EQ(h->AsyncID, asyncID);
    EXPECT_TRUE(ValidSignature(*a, ex::kSessionKey));
  }

  base::ManualClock clock_;
};

TEST_F(ListenerNotifyTest, AWakeUpReachesThePendingRequestOnItsConnection) {
  auto c = connect();
  ASSERT_TRUE(c);
  const uint64_t asyncID = notifyPending(*c, 10);
  ln_->ReveillerNotifications();
  ln_->ReveillerNotifications();
  clock_.Advance(kWakeDelay);
  expectCompletion(*c, 10, asyncID, kNotifyEnumDir);
  // One delivery for both wake-ups: what comes next answers the next ECHO.
  ASSERT_FALSE(EcrireMessage(base::Background(), *c, ex::Member({kEcho, Bytes{4, 0, 0, 0}, 12})));
  auto e = LireMessage(base::Background(), *c);
  ASSERT_TRUE(e);
  EXPECT_EQ(LE::U16(*e, 12), kEcho);
}

TEST_F(ListenerNotifyTest, ACancelNamingTheAsyncIdOfTheInterimAnswerCompletesTheRequest) {
  auto c = connect();
  ASSERT_TRUE(c);
  const uint64_t asyncID = notifyPending(*c, 10);
  ASSERT_NE(asyncID, 0u);
  Bytes cancel = ex::Member({kCancel, Bytes{4, 0, 0, 0}, 0, 0, 0, kAsyncFlag});
  LE::PutU64(cancel, 32, asyncID);
  ASSERT_FALSE(EcrireMessage(base::Background(), *c, cancel));
  expectCompletion(*c, 10, asyncID, kCancelled);
}

TEST_F(ListenerNotifyTest, ClosingWhileDeliveriesRun) {
  std::vector<std::unique_ptr<base::TcpConn>> conns;
  for (int i = 0; i < 3; ++i) {
    conns.push_back(connect());
    ASSERT_TRUE(conns.back());
    notifyPending(*conns.back(), 10);
    notifyPending(*conns.back(), 20);
  }
  // A connection that ends with a request pending.
  EXPECT_FALSE(conns.back()->Close());
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread waker([&] {
    while (!stop.load()) {
      ln_->ReveillerNotifications();
      clock_.Advance(kWakeDelay);
      ++rounds;
      std::this_thread::yield();
    }
  });
  // Deliveries run when the close begins.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (rounds.load() < 20 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  EXPECT_GE(rounds.load(), 20) << "the waker never ran";
  ln_->Fermer();
  stop = true;
  waker.join();
  // After the close, a wake-up schedules nothing.
  ln_->ReveillerNotifications();
  EXPECT_EQ(clock_.Pending(), 0u);
}

}  // namespace
}  // namespace velmorfs::smb
