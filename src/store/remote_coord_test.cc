// Leases and wake-ups of the remote client against devstore.

#include <atomic>
#include <chrono>
#include <thread>

#include "store/errors.h"
#include "testing/outcome.h"
#include "testing/store/remote_fixture.h"

namespace velmorfs::store {
namespace {

using namespace std::chrono_literals;
using velmorfs::testing::ErrorOf;
using velmorfs::testing::ErrorText;

// Two clients of one devstore take, renew and release leases and wake each other through mailbox
// streams, a_ and b_ standing for different devices. Some tests rely on devstore's own behaviour;
// others plant an answer with Fault just before the call that must consume it, to see how the
// client reads statuses, bodies and streams. Request counts show which arguments are refused
// without a request. The number of open streams is polled, because the end of a stream reaches the
// server some time after the client's call.
class RemoteCoordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleartext, with a cap of three leases per holder that SharedLeasesAndTheHolderCap fills
    // exactly.
    env_ = RemoteEnv::Shared(false, {.LeasesPerHolder = 3});
    ASSERT_NE(env_, nullptr);
    a_ = env_->Client(0);
    b_ = env_->Client(1);
  }

  // Polls devstore until its open wake-up streams number n.
  bool openStreamsReach(int n) {
    // 200 tries 25 ms apart give the server about 5 s. The match is exact, so a caller that
    // expects a fall from 2 to 1 should first have seen the 2.
    for (int i = 0; i < 200; ++i) {
      if (env_->Count("abonnes") == n) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

  const base::Context ctx_ = base::Background();
  RemoteEnv* env_ = nullptr;
  std::unique_ptr<Remote> a_, b_;
  const Bytes token_ = Bytes(16, 0x7A);
  const Bytes mailbox_ = Bytes(32, 0x4D);
};

TEST_F(RemoteCoordTest, LeaseLifecycle) {
  auto l = a_->AcquireLease(ctx_, token_, "exclusive");
  ASSERT_TRUE(l) << l.error().Text();
  EXPECT_FALSE(l->Handle.empty());
  EXPECT_GT(l->ExpiresAt, std::chrono::system_clock::now());
  // The other device is refused while it is held, shared or not.
  EXPECT_TRUE(base::Is(ErrorOf(b_->AcquireLease(ctx_, token_, "exclusive")), ErrLeaseHeld));
  EXPECT_TRUE(base::Is(ErrorOf(b_->AcquireLease(ctx_, token_, "shared")), ErrLeaseHeld));
  // Only its holder renews or releases it.
  EXPECT_TRUE(base::Is(ErrorOf(b_->RenewLease(ctx_, l->Handle)), ErrLeaseLost));
  auto renewed = a_->RenewLease(ctx_, l->Handle);
  ASSERT_TRUE(renewed) << renewed.error().Text();
  EXPECT_EQ(renewed->Handle, l->Handle);
  // Not strictly greater: expiries come as whole seconds, so a renewal within the same second may
  // bring the same one.
  EXPECT_GE(renewed->ExpiresAt, l->ExpiresAt);
  // An Error tests true when it holds a failure, so ASSERT_FALSE here means that the release went
  // through.
  ASSERT_FALSE(a_->ReleaseLease(ctx_, l->Handle));
  // Gone: renewing it is a loss, releasing it again no error.
  EXPECT_TRUE(base::Is(ErrorOf(a_->RenewLease(ctx_, l->Handle)), ErrLeaseLost));
  EXPECT_FALSE(a_->ReleaseLease(ctx_, l->Handle));
  EXPECT_TRUE(b_->AcquireLease(ctx_, token_, "exclusive"));
}

TEST_F(RemoteCoordTest, SharedLeasesAndTheHolderCap) {
  ASSERT_TRUE(a_->AcquireLease(ctx_, token_, "shared"));
  ASSERT_TRUE(b_->AcquireLease(ctx_, token_, "shared"));
  // b's own shared lease does not help it: a still shares the token. The refusal must not count
  // towards b's cap either, or the second of the next two leases would already be one too many.
  EXPECT_TRUE(base::Is(ErrorOf(b_->AcquireLease(ctx_, token_, "exclusive")), ErrLeaseHeld));
  ASSERT_TRUE(b_->AcquireLease(ctx_, Bytes(16, 1), "exclusive"));
  ASSERT_TRUE(b_->AcquireLease(ctx_, Bytes(16, 2), "exclusive"));
  // devstore runs with -baux-max 3, counted per holder.
  EXPECT_TRUE(
      base::Is(ErrorOf(b_->AcquireLease(ctx_, Bytes(16, 3), "exclusive")), ErrTooManyLeases));
  // a holds only one lease so far, and b's refused attempt must have left nothing on this token.
  EXPECT_TRUE(a_->AcquireLease(ctx_, Bytes(16, 3), "exclusive"));
}

TEST_F(RemoteCoordTest, LeaseArgumentsCheckedBeforeSending) {
  // Modes are compared exactly, capitals included.
  EXPECT_EQ(ErrorText(ErrorOf(a_->AcquireLease(ctx_, token_, "Shared"))),
            "store: mode de bail \"Shared\"");
  // With both arguments wrong the mode is reported, since it is checked before the token.
  EXPECT_EQ(ErrorText(ErrorOf(a_->AcquireLease(ctx_, Bytes(), "Shared"))),
            "store: mode de bail \"Shared\"");
  EXPECT_TRUE(base::Is(ErrorOf(a_->AcquireLease(ctx_, Bytes(), "exclusive")), ErrEmptyToken));
  // An empty handle stands for no lease at all: there is nothing to renew, which is a loss, and
  // nothing to release, which is a success.
  EXPECT_TRUE(base::Is(ErrorOf(a_->RenewLease(ctx_, "")), ErrLeaseLost));
  EXPECT_FALSE(a_->ReleaseLease(ctx_, ""));
  // Zero counts prove that the client alone settled each call above.
  EXPECT_EQ(env_->Count("POST leases"), 0);
  EXPECT_EQ(env_->Count("PUT lease"), 0);
  EXPECT_EQ(env_->Count("DELETE lease"), 0);
}

TEST_F(RemoteCoordTest, LeaseAnswersAndStatuses) {
  struct Case {
    const char* name;
    nlohmann::json fault;
    const base::Error* is;  // null: success
    std::string text;
  };
  // A row with no sentinel is checked by its text alone, "success" being what ErrorText gives for
  // no error.
  const Case cases[] = {
      {"200 as 201",
       {{"status", 200}, {"body", R"({"handle":"h-1","expires_at":1700000000})"}},
       nullptr,
       "success"},
      {"409", {{"status", 409}}, &ErrLeaseHeld, "store: bail detenu par un autre"},
      {"429", {{"status", 429}}, &ErrTooManyLeases, "store: trop de baux detenus"},
      {"403", {{"status", 403}}, nullptr, "store: autorisation refusee"},
      {"not JSON",
       {{"status", 201}, {"body", "bail"}},
       nullptr,
       "store: reponse de bail: JSON illisible"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows are const, so each fault is completed in a copy with the method and path it applies
    // to.
    nlohmann::json f = c.fault;
    f["method"] = "POST";
    f["path"] = "/fs/v1/leases";
    env_->Fault(f);
    auto l = a_->AcquireLease(ctx_, token_, "exclusive");
    EXPECT_EQ(ErrorText(ErrorOf(l)), c.text);
    if (c.is != nullptr) {
      EXPECT_TRUE(base::Is(l.error(), *c.is));
    }
    // Only the first row gets here: the handle is kept as sent and 1700000000 is read as seconds
    // since the epoch.
    if (l) {
      EXPECT_EQ(*l, (Lease{"h-1", base::TimePoint(1700000000s)}));
    }
  }

  // The same status means different things by operation: 404 is a lost lease when renewing but a
  // finished job when releasing, and 409 on a release is not reported as a lease held by another,
  // as it is on acquisition.
  env_->Fault({{"method", "PUT"}, {"path", "/fs/v1/leases/"}, {"status", 404}});
  EXPECT_TRUE(base::Is(ErrorOf(a_->RenewLease(ctx_, "h-1")), ErrLeaseLost));
  env_->Fault({{"method", "DELETE"}, {"path", "/fs/v1/leases/"}, {"status", 404}});
  EXPECT_FALSE(a_->ReleaseLease(ctx_, "h-1"));
  env_->Fault({{"method", "DELETE"}, {"path", "/fs/v1/leases/"}, {"status", 409}});
  EXPECT_TRUE(base::Is(a_->ReleaseLease(ctx_, "h-1"), ErrSequenceExceeded));
}

TEST_F(RemoteCoordTest, LeaseHandlesThatAreNotOnePathSegment) {
  struct Case {
    std::string handle;
    bool taken;
  };
  // Each refused handle would change the path or its meaning once pasted into a URL. The last row
  // is empty and passes, because a check over no characters finds nothing wrong.
  const Case cases[] = {{"a/b", false}, {"..", false},  {".", false},       {"x?y", false},
                        {"%2e", false}, {"a b", false}, {"Ab-9_~.x", true}, {"", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.handle);
    const std::string body =
        nlohmann::json{{"handle", c.handle}, {"expires_at", 1700000000}}.dump();
    env_->Fault({{"method", "POST"}, {"path", "/fs/v1/leases"}, {"status", 201}, {"body", body}});
    auto l = a_->AcquireLease(ctx_, token_, "exclusive");
    env_->Fault({{"method", "PUT"}, {"path", "/fs/v1/leases/"}, {"status", 200}, {"body", body}});
    // "h" is a conforming handle, so the request does go out and a refusal can only come from the
    // handle in the answer.
    auto renewed = a_->RenewLease(ctx_, "h");
    // The renewal above sent a PUT. Without this reset the zero counts at the end of the loop
    // could not hold.
    env_->Reset();
    if (c.taken) {
      ASSERT_TRUE(l) << l.error().Text();
      EXPECT_EQ(l->Handle, c.handle);
      ASSERT_TRUE(renewed) << renewed.error().Text();
      continue;
    }
    ASSERT_FALSE(l);
    EXPECT_EQ(ErrorText(l.error()), "store: reponse de bail: store: poignee de bail non conforme");
    EXPECT_TRUE(base::Is(l.error(), ErrNonconformingHandle));
    ASSERT_FALSE(renewed);
    EXPECT_EQ(ErrorText(renewed.error()),
              "store: reponse de renouvellement: store: poignee de bail non conforme");
    // Given back by a caller, it is refused before anything is sent.
    EXPECT_TRUE(base::Is(ErrorOf(a_->RenewLease(ctx_, c.handle)), ErrNonconformingHandle));
    EXPECT_TRUE(base::Is(a_->ReleaseLease(ctx_, c.handle), ErrNonconformingHandle));
    EXPECT_EQ(env_->Count("PUT lease"), 0);
    EXPECT_EQ(env_->Count("DELETE lease"), 0);
  }
}

TEST_F(RemoteCoordTest, WakeReachesTheOtherSubscriberNotThePoster) {
  auto sa = a_->Subscribe(ctx_, mailbox_);
  ASSERT_TRUE(sa) << sa.error().Text();
  auto sb = b_->Subscribe(ctx_, mailbox_);
  ASSERT_TRUE(sb) << sb.error().Text();
  const uint64_t ida = (*sa)->SubscriberID(), idb = (*sb)->SubscriberID();
  EXPECT_NE(ida, 0u);
  EXPECT_NE(idb, 0u);
  EXPECT_NE(ida, idb);

  // The poster gives its own subscriber number, which is how the store knows which stream to leave
  // out.
  ASSERT_FALSE(a_->Wake(ctx_, mailbox_, ida));
  EXPECT_EQ((*sb)->Events().Wait(ctx_, 10s), WakeSignals::Recv::kSignal);
  // Both streams were written at once: a's would be there by now.
  EXPECT_EQ((*sa)->Events().Wait(ctx_, 200ms), WakeSignals::Recv::kTimeout);

  // Subscriber 0 names nobody: the poster is woken too.
  ASSERT_FALSE(a_->Wake(ctx_, mailbox_, 0));
  EXPECT_EQ((*sa)->Events().Wait(ctx_, 10s), WakeSignals::Recv::kSignal);
  EXPECT_EQ((*sb)->Events().Wait(ctx_, 10s), WakeSignals::Recv::kSignal);

  // Closing ends the stream at the store and closes the queue.
  ASSERT_TRUE(openStreamsReach(2));
  EXPECT_FALSE((*sa)->Close());
  // Closing twice is no error.
  EXPECT_FALSE((*sa)->Close());
  EXPECT_EQ((*sa)->Events().Wait(ctx_, 10s), WakeSignals::Recv::kClosed);
  EXPECT_TRUE(openStreamsReach(1));
  // So does the end of the caller's context.
  auto [sub, cancel] = base::WithCancel(ctx_);
  // b now has two streams on the mailbox. Cancelling the derived context must end this one only,
  // so the count returns to 1, not 0.
  auto sc = b_->Subscribe(sub, mailbox_);
  ASSERT_TRUE(sc) << sc.error().Text();
  cancel();
  EXPECT_EQ((*sc)->Events().Wait(ctx_, 10s), WakeSignals::Recv::kClosed);
  EXPECT_TRUE(openStreamsReach(1));
}

// A stream whose body is given, kept open after it.
void planStream(RemoteEnv& env, const std::string& body, bool keepOpen = true) {
  // The fault names the path without the mailbox that follows it. While the stream is kept open, a
  // reader with an empty queue sees kTimeout; once it has ended, kClosed.
  env.Fault({{"method", "GET"},
             {"path", "/fs/v1/wake/"},
             {"status", 200},
             {"body", body},
             {"keep_open", keepOpen}});
}

TEST_F(RemoteCoordTest, StreamsAsTheStoreWritesThem) {
  // The data of the "ready" event is the subscriber number, here 17.
  planStream(*env_, "event: ready\ndata: 17\n\n");
  auto s = a_->Subscribe(ctx_, mailbox_);
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ((*s)->SubscriberID(), 17u);

  // Nine wakes before anyone reads (here before "ready" even, so that all
  // are read when Subscribe returns): eight are kept.
  std::string nine;
  for (int i = 0; i < 9; ++i) nine += "event: wake\ndata: \n\n";
  planStream(*env_, nine + "event: ready\ndata: 5\n\n");
  // The new subscription is complete before the assignment drops the previous stream.
  s = a_->Subscribe(ctx_, mailbox_);
  ASSERT_TRUE(s) << s.error().Text();
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ((*s)->Events().Wait(ctx_, 10s), WakeSignals::Recv::kSignal) << i;
  }
  // The ninth wake was dropped, not held back, and the stream is still open: hence a timeout and
  // neither a signal nor a close.
  EXPECT_EQ((*s)->Events().Wait(ctx_, 100ms), WakeSignals::Recv::kTimeout);

  // A line of 5,000 bytes ends the stream: what came before it counts.
  planStream(*env_, "event: ready\ndata: 1\n\nevent: wake\ndata: \n\n" + std::string(5000, 'x') +
                        "\nevent: wake\ndata: \n\n");
  s = a_->Subscribe(ctx_, mailbox_);
  ASSERT_TRUE(s) << s.error().Text();
  // The wake queued before the overlong line is still delivered ahead of the close; the one
  // written after that line never shows up.
  EXPECT_EQ((*s)->Events().Wait(ctx_, 10s), WakeSignals::Recv::kSignal);
  EXPECT_EQ((*s)->Events().Wait(ctx_, 10s), WakeSignals::Recv::kClosed);
}

TEST_F(RemoteCoordTest, SubscriptionRefused) {
  struct Case {
    const char* name;
    nlohmann::json fault;
    std::string text;
  };
  // Only 200 opens a stream, so even other 2xx codes are refused. 429 is a rate cap here, whereas
  // on a lease acquisition it means too many leases.
  const Case cases[] = {
      {"204", {{"status", 204}}, "store: code inattendu 204"},
      {"201", {{"status", 201}}, "store: code inattendu 201"},
      {"403", {{"status", 403}}, "store: autorisation refusee"},
      {"429", {{"status", 429}}, "store: debit plafonne"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json f = c.fault;
    f["method"] = "GET";
    f["path"] = "/fs/v1/wake/";
    env_->Fault(f);
    EXPECT_EQ(ErrorText(ErrorOf(a_->Subscribe(ctx_, mailbox_))), c.text);
  }
  env_->StopServer();
  auto s = a_->Subscribe(ctx_, mailbox_);
  ASSERT_FALSE(s);
  // Only the prefix is compared, as the rest depends on how the connection failed.
  EXPECT_TRUE(s.error().Text().starts_with("store: ouverture du flux: ")) << s.error().Text();
}

TEST_F(RemoteCoordTest, NoReadyFailsAfterTenSecondsOnTheCallersClock) {
  struct Case {
    const char* name;
    nlohmann::json fault;
  };
  const Case cases[] = {
      {"open, never ready", {{"method", "GET"}, {"path", "/fs/v1/wake/"}, {"sans_ready", true}}},
      {"ended before ready",
       {{"method", "GET"}, {"path", "/fs/v1/wake/"}, {"status", 200}, {"body", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_->Fault(c.fault);
    // This clock moves only through Advance, so the ten seconds cost no real time and the deadline
    // can be met exactly.
    base::ManualClock clock;
    const base::Context ctx = base::Background(clock);
    std::atomic<bool> done{false};
    // A placeholder failure with an empty error, which cannot pass for ErrStreamNotConfirmed if
    // Subscribe never assigns its result.
    base::Result<std::unique_ptr<WakeStream>> got = base::Fail(base::Error());
    // Subscribe blocks until its deadline, so it needs a thread of its own while the test moves
    // the clock.
    std::jthread subscriber([&] {
      got = a_->Subscribe(ctx, mailbox_);
      done = true;
    });
    const base::TimePoint start = clock.Now();
    // The subscription waits for its confirmation until a deadline 10 s on,
    // and nothing else makes it give up.
    ASSERT_TRUE(clock.WaitForTimerAt(start + 10s)) << "no wait on a 10 s deadline";
    clock.Advance(9s);
    // At 9 s the deadline is still the one timer pending, even in the case where the stream has
    // already ended.
    EXPECT_EQ(clock.Pending(), 1u);
    EXPECT_FALSE(done);
    clock.Advance(1s);
    // The result is not atomic: it may be read only after the join.
    subscriber.join();
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrStreamNotConfirmed)) << got.error().Text();
    // Its request was cancelled.
    EXPECT_TRUE(openStreamsReach(0));
  }
}

}  // namespace
}  // namespace velmorfs::store
