// A connection's READ, WRITE and QUERY_INFO served side by side, over
// loopback TCP: WRITE answers leave as each completes, READ answers in the
// order of their requests, any other command waits for those in flight,
// and the signature checks and answer signing that run on the workers hold
// as on the reading thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "base/cores.h"
#include "base/endian.h"
#include "smb/example_client.h"
#include "smb/listener.h"
#include "smb/logged_in_test.h"
#include "smb/response.h"
#include "testing/threads_asleep.h"

namespace velmorfs::smb {
namespace {

using base::Bytes;
using LE = base::LittleEndian;
namespace ex = example;
using namespace std::chrono_literals;

// A file service that records what it serves and holds the READs and
// WRITEs the test names until another has been served, or until the test
// lets them go.
class GatedHandler final : public Handler {
 public:
  Reply Servir(const base::Context&, uint16_t command, EnTete request, base::ByteView) override {
    std::unique_lock lock(mu_);
    threads_[request.MessageID] = std::this_thread::get_id();
    ++inFlight_;
    if (command == kCreate) inFlightAtCreate_ = inFlight_ - 1;
    if (command == kWrite || command == kRead) {
      if (auto it = after_.find(request.MessageID); it != after_.end()) {
        const uint64_t awaited = it->second;
        if (!changed_.wait_for(lock, 5s, [&] { return served_.contains(awaited); }))
          timedOut_ = true;
      }
      if (held_.contains(request.MessageID)) {
        started_.insert(request.MessageID);
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_.contains(request.MessageID); });
      }
    }
    served_.insert(request.MessageID);
    --inFlight_;
    changed_.notify_all();
    Bytes body(16, 0);
    LE::PutU16(body, 0, 17);
    return {body, kSuccess};
  }

  // READ or WRITE `id` is served only once `awaited` has been (at most 5 s).
  void ServeAfter(uint64_t id, uint64_t awaited) {
    std::scoped_lock lock(mu_);
    after_[id] = awaited;
  }
  // READ or WRITE `id` waits until Release.
  void Hold(uint64_t id) {
    std::scoped_lock lock(mu_);
    held_.insert(id);
  }
  void Release(uint64_t id) {
    std::scoped_lock lock(mu_);
    held_.erase(id);
    changed_.notify_all();
  }
  // Whether the held request `id` has started, within 10 s.
  bool WaitStarted(uint64_t id) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return started_.contains(id); });
  }
  // Whether request `id` has been served, within 10 s.
  bool WaitServed(uint64_t id) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return served_.contains(id); });
  }
  bool Served(uint64_t id) {
    std::scoped_lock lock(mu_);
    return served_.contains(id);
  }
  bool TimedOut() {
    std::scoped_lock lock(mu_);
    return timedOut_;
  }
  // The thread that served request `id` (none before it is served).
  std::thread::id ThreadOf(uint64_t id) {
    std::scoped_lock lock(mu_);
    auto it = threads_.find(id);
    return it == threads_.end() ? std::thread::id() : it->second;
  }
  // Requests in flight when the last CREATE started; -1 before any.
  int InFlightAtCreate() {
    std::scoped_lock lock(mu_);
    return inFlightAtCreate_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<uint64_t, uint64_t> after_;
  std::set<uint64_t> held_, started_, served_;
  std::map<uint64_t, std::thread::id> threads_;
  int inFlight_ = 0;
  int inFlightAtCreate_ = -1;
  bool timedOut_ = false;
};

// A request member signed with the session key.
Bytes signedMember(const ex::Request& r) {
  Bytes m = ex::Member(r);
  Signer(m, ex::kSessionKey);
  return m;
}

// Messages framed one after the other, to be written at once.
Bytes framesTogether(const std::vector<Bytes>& messages) {
  Bytes all;
  for (const Bytes& m : messages) {
    auto prefix = MessagePrefix(m.size());
    EXPECT_TRUE(prefix);
    if (prefix) all.insert(all.end(), prefix->begin(), prefix->end());
    all.insert(all.end(), m.begin(), m.end());
  }
  return all;
}

// A WRITE body and a READ body (the handler reads none of them).
Bytes writeBody() {
  Bytes b(49, 0);
  LE::PutU16(b, 0, 49);
  return b;
}
Bytes readBody() {
  Bytes b(49, 0);
  LE::PutU16(b, 0, 49);
  LE::PutU32(b, 4, 65536);
  return b;
}

// A listener serving a file service of type `Handled` and one logged-in
// connection to it.
template <class Handled>
class ConnectedListener : public ex::ListenerFixture {
 protected:
  void SetUp() override {
    startListener(&handler_, nullptr);
    ASSERT_TRUE(ln_);
    c_ = connect();
    ASSERT_TRUE(c_);
  }
  void TearDown() override {
    c_.reset();
    ListenerFixture::TearDown();
  }

  Handled handler_;
  std::unique_ptr<base::TcpConn> c_;
};

class ListenerParallelTest : public ConnectedListener<GatedHandler> {
 protected:
  void send(const ex::Request& r) {
    ASSERT_FALSE(EcrireMessage(base::Background(), *c_, ex::Member(r)));
  }
  // Messages framed and written at once, so that each is on the socket
  // when the one before it is read: a request alone on its connection is
  // served on the reading thread.
  void sendTogether(const std::vector<Bytes>& messages) {
    ASSERT_FALSE(c_->WriteAll(base::Background(), framesTogether(messages)));
  }
  // The next answer's MessageId and status.
  std::pair<uint64_t, uint32_t> answer() {
    auto a = LireMessage(base::Background(), *c_);
    EXPECT_TRUE(a) << a.error().Text();
    if (!a) return {0, 0};
    return {LE::U64(*a, 24), LE::U32(*a, 8)};
  }
};

TEST_F(ListenerParallelTest, WritesOfOneConnectionAreServedSideBySide) {
  // WRITE 10 can only end after WRITE 11, sent after it, was served.
  handler_.ServeAfter(10, 11);
  sendTogether({ex::Member({kWrite, writeBody(), 10}), ex::Member({kWrite, writeBody(), 11})});
  std::set<uint64_t> answered;
  for (int i = 0; i < 2; ++i) {
    const auto [id, status] = answer();
    EXPECT_EQ(status, kSuccess);
    answered.insert(id);
  }
  EXPECT_EQ(answered, (std::set<uint64_t>{10, 11}));
  EXPECT_FALSE(handler_.TimedOut()) << "WRITE 11 was not served while WRITE 10 ran";
}

TEST_F(ListenerParallelTest, ReadsAreServedSideBySideAndAnsweredInTheirOrder) {
  // READ 10 can only end after READ 13, sent last, was served: the three
  // after it are served first, and wait for its answer to leave.
  handler_.ServeAfter(10, 13);
  std::vector<Bytes> reads;
  for (uint64_t id = 10; id <= 13; ++id) reads.push_back(ex::Member({kRead, readBody(), id}));
  sendTogether(reads);
  for (uint64_t id = 10; id <= 13; ++id) {
    const auto [answered, status] = answer();
    EXPECT_EQ(answered, id);
    EXPECT_EQ(status, kSuccess);
  }
  EXPECT_FALSE(handler_.TimedOut()) << "READ 13 was not served while READ 10 ran";
}

TEST_F(ListenerParallelTest, ReadsPastTheBoundWaitForRoomAndEveryAnswerLeavesInOrder) {
  // READ 100 is held: the 63 after it are served and their answers wait
  // for its own, so the connection holds 64 and takes no further READ.
  // Once it is let go, the answers leave together, signed and framed, and
  // the READs beyond the bound are taken and answered in their turn.
  constexpr uint64_t kFirst = 100, kBound = 64, kCount = 150;
  handler_.Hold(kFirst);
  std::vector<Bytes> reads;
  for (uint64_t id = kFirst; id < kFirst + kCount; ++id)
    reads.push_back(signedMember({kRead, readBody(), id}));
  sendTogether(reads);
  ASSERT_TRUE(handler_.WaitStarted(kFirst));
  ASSERT_TRUE(handler_.WaitServed(kFirst + kBound - 1));
  ASSERT_TRUE(testing::OtherThreadsAsleep());
  const bool beyond = handler_.Served(kFirst + kBound);
  handler_.Release(kFirst);
  EXPECT_FALSE(beyond) << "a READ beyond the bound was served while 64 were in flight";
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
  const base::CancelOnExit stop{cancel};
  for (uint64_t id = kFirst; id < kFirst + kCount; ++id) {
    auto a = LireMessage(ctx, *c_);
    ASSERT_TRUE(a) << "answer to READ " << id << ": " << a.error().Text();
    ASSERT_EQ(LE::U64(*a, 24), id);
    EXPECT_EQ(LE::U32(*a, 8), kSuccess);
    EXPECT_TRUE(ValidSignature(*a, ex::kSessionKey)) << "READ " << id;
  }
}

TEST_F(ListenerParallelTest, AWriteIsAnsweredWithoutWaitingForAnEarlierRead) {
  handler_.Hold(10);
  sendTogether({ex::Member({kRead, readBody(), 10}), ex::Member({kWrite, writeBody(), 11})});
  ASSERT_TRUE(handler_.WaitStarted(10));
  const bool served = handler_.WaitServed(11);
  EXPECT_TRUE(served) << "WRITE 11 was not served while READ 10 ran";
  if (!served) handler_.Release(10);
  // Its answer leaves before the READ's.
  const uint64_t first = answer().first;
  handler_.Release(10);
  EXPECT_EQ(first, 11u);
  EXPECT_EQ(answer().first, 10u);
}

TEST_F(ListenerParallelTest, ARequestAloneIsServedOnTheReadingThreadAndOneFollowedOnAWorker) {
  // A CREATE is always served on the connection's reading thread. A
  // request that may go to a worker is served there too when nothing is in
  // flight and nothing has come after it; otherwise by a worker. A long
  // WRITE's last receive fills what it asked for, so only the socket can
  // say whether another request follows it.
  const Bytes longWrite = [] {
    Bytes b = writeBody();
    b.resize(70000, 0x5A);
    return b;
  }();
  struct Case {
    const char* name;
    std::vector<std::pair<uint16_t, Bytes>> sent;  // written at once
    bool onReadingThread;                          // the first one's
  };
  const Case cases[] = {
      {"WRITE alone", {{kWrite, writeBody()}}, true},
      {"READ alone", {{kRead, readBody()}}, true},
      {"QUERY_INFO alone", {{kQueryInfo, Bytes(41, 0)}}, true},
      {"long WRITE alone", {{kWrite, longWrite}}, true},
      {"WRITE followed by a WRITE", {{kWrite, writeBody()}, {kWrite, writeBody()}}, false},
      {"READ followed by a CREATE", {{kRead, readBody()}, {kCreate, Bytes(57, 0)}}, false},
      {"long WRITE followed by a WRITE", {{kWrite, longWrite}, {kWrite, writeBody()}}, false},
  };
  uint64_t base = 1000;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    base += 100;
    auto c = connect();
    ASSERT_TRUE(c);
    const uint64_t reference = base, blocker = base + 1, first = base + 2;
    ASSERT_FALSE(
        EcrireMessage(base::Background(), *c, ex::Member({kCreate, Bytes(57, 0), reference})));
    ASSERT_TRUE(LireMessage(base::Background(), *c));
    size_t answers = k.sent.size();
    if (k.sent.size() > 1) {
      // A WRITE alone holds the reading thread until every request of the
      // case is in its socket.
      handler_.Hold(blocker);
      ASSERT_FALSE(
          EcrireMessage(base::Background(), *c, ex::Member({kWrite, writeBody(), blocker})));
      ASSERT_TRUE(handler_.WaitStarted(blocker));
      ++answers;
    }
    std::vector<Bytes> messages;
    for (size_t i = 0; i < k.sent.size(); ++i)
      messages.push_back(ex::Member({k.sent[i].first, k.sent[i].second, first + i}));
    ASSERT_FALSE(c->WriteAll(base::Background(), framesTogether(messages)));
    handler_.Release(blocker);
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
    const base::CancelOnExit stop{cancel};
    for (size_t i = 0; i < answers; ++i) {
      auto a = LireMessage(ctx, *c);
      ASSERT_TRUE(a) << "answer " << i << ": " << a.error().Text();
      EXPECT_EQ(LE::U32(*a, 8), kSuccess);
    }
    ASSERT_NE(handler_.ThreadOf(reference), std::thread::id());
    ASSERT_NE(handler_.ThreadOf(first), std::thread::id());
    EXPECT_EQ(handler_.ThreadOf(first) == handler_.ThreadOf(reference), k.onReadingThread);
  }
}

TEST_F(ListenerParallelTest, AnyOtherCommandWaitsForTheRequestsInFlight) {
  handler_.Hold(10);
  send({kWrite, writeBody(), 10});
  ASSERT_TRUE(handler_.WaitStarted(10));
  send({kCreate, Bytes(57, 0), 11});
  // Once the server has gone as far as it can, the CREATE is not served
  // beside the WRITE.
  ASSERT_TRUE(testing::OtherThreadsAsleep());
  EXPECT_FALSE(handler_.Served(11));
  handler_.Release(10);
  EXPECT_EQ(answer().first, 10u);
  EXPECT_EQ(answer().first, 11u);
  EXPECT_EQ(handler_.InFlightAtCreate(), 0);
}

TEST_F(ListenerParallelTest, SignaturesAreCheckedAndAnswersSignedOnTheWorkers) {
  struct Case {
    const char* name;
    uint16_t command;
    uint64_t id;
    bool altered;
    uint32_t status;
  };
  const Case cases[] = {
      {"WRITE signed with the session key", kWrite, 21, false, kSuccess},
      {"WRITE with its signature altered", kWrite, 22, true, kAccessDenied},
      {"READ signed with the session key", kRead, 23, false, kSuccess},
      {"READ with its signature altered", kRead, 24, true, kAccessDenied},
  };
  std::vector<Bytes> messages;
  for (const Case& c : cases) {
    Bytes m = ex::Member({c.command, c.command == kRead ? readBody() : writeBody(), c.id});
    Signer(m, ex::kSessionKey);
    if (c.altered) m[50] ^= 1;
    messages.push_back(std::move(m));
  }
  sendTogether(messages);
  std::map<uint64_t, Bytes> answers;
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto a = LireMessage(base::Background(), *c_);
    ASSERT_TRUE(a);
    answers[LE::U64(*a, 24)] = std::move(*a);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(answers.contains(c.id));
    const Bytes& a = answers[c.id];
    EXPECT_EQ(LE::U32(a, 8), c.status);
    EXPECT_NE(LE::U32(a, 16) & kSignedFlag, 0u);
    EXPECT_TRUE(ValidSignature(a, ex::kSessionKey));
    EXPECT_EQ(handler_.Served(c.id), !c.altered);
  }
}

TEST_F(ListenerParallelTest, WriteAnswersReadyTogetherAllLeaveBeforeTheNextCommandsAnswer) {
  // WRITE 100 is held while the others are served: their answers come
  // while it runs, and the thread that writes answers takes those that come
  // meanwhile. Each is counted served only once it has left, so the CREATE
  // after them, served alone, answers last.
  constexpr uint64_t kFirst = 100, kCount = 40, kCreateId = 500;
  handler_.Hold(kFirst);
  std::vector<Bytes> messages;
  for (uint64_t id = kFirst; id < kFirst + kCount; ++id)
    messages.push_back(signedMember({kWrite, writeBody(), id}));
  messages.push_back(signedMember({kCreate, Bytes(57, 0), kCreateId}));
  sendTogether(messages);
  ASSERT_TRUE(handler_.WaitStarted(kFirst));
  ASSERT_TRUE(handler_.WaitServed(kFirst + kCount - 1));
  handler_.Release(kFirst);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
  const base::CancelOnExit stop{cancel};
  std::set<uint64_t> writes;
  for (uint64_t i = 0; i <= kCount; ++i) {
    auto a = LireMessage(ctx, *c_);
    ASSERT_TRUE(a) << "answer " << i << ": " << a.error().Text();
    const uint64_t id = LE::U64(*a, 24);
    EXPECT_EQ(LE::U32(*a, 8), kSuccess) << id;
    EXPECT_TRUE(ValidSignature(*a, ex::kSessionKey)) << id;
    if (i < kCount) {
      EXPECT_TRUE(writes.insert(id).second) << "WRITE " << id << " answered twice";
    } else {
      EXPECT_EQ(id, kCreateId) << "the CREATE's answer came before every WRITE's";
    }
  }
  EXPECT_EQ(writes.size(), kCount);
  EXPECT_FALSE(writes.contains(kCreateId));
  EXPECT_EQ(handler_.InFlightAtCreate(), 0);
}

// A file service that writes WRITEs together: each WriteAll call is
// recorded as the offsets its bodies carry (the test's numbers), and
// answers each write a count equal to that number. READs wait until the
// test lets them go.
class GroupingHandler final : public Handler, public GroupedWriter {
 public:
  Reply Servir(const base::Context&, uint16_t command, EnTete, base::ByteView) override {
    std::unique_lock lock(mu_);
    if (command == kRead) {
      ++readsWaiting_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return readsGo_; });
    }
    Bytes body(16, 0);
    LE::PutU16(body, 0, 17);
    return {body, kSuccess};
  }
  std::vector<Reply> WriteAll(const base::Context&,
                              std::span<const base::ByteView> bodies) override {
    std::vector<Reply> out;
    std::vector<uint64_t> numbers;
    for (base::ByteView b : bodies) {
      numbers.push_back(LE::U64(b, 8));
      Bytes body(16, 0);
      LE::PutU16(body, 0, 17);
      LE::PutU32(body, 4, static_cast<uint32_t>(numbers.back()));
      out.push_back({body, kSuccess});
    }
    std::scoped_lock lock(mu_);
    calls_.push_back(std::move(numbers));
    return out;
  }

  // Whether `n` READs wait in Servir, within 10 s.
  bool WaitReads(size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return readsWaiting_ >= n; });
  }
  void LetReadsGo() {
    std::scoped_lock lock(mu_);
    readsGo_ = true;
    changed_.notify_all();
  }
  std::vector<std::vector<uint64_t>> Calls() {
    std::scoped_lock lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  size_t readsWaiting_ = 0;
  bool readsGo_ = false;
  std::vector<std::vector<uint64_t>> calls_;
};

class ListenerGroupingTest : public ConnectedListener<GroupingHandler> {
 protected:
  void TearDown() override {
    handler_.LetReadsGo();
    ConnectedListener::TearDown();
  }
};

TEST_F(ListenerGroupingTest, WritesThatComeWhileEveryWorkerIsBusyAreServedTogetherInOrder) {
  // Every worker held by a READ; the WRITEs that come meanwhile wait, then
  // go to the file service sixteen at most at a time, each in the order
  // sent, and each gets its own answer.
  const size_t workers = std::max<size_t>(2, base::UsableCores());
  constexpr uint64_t kWrites = 40, kFirstWrite = 1000;
  ASSERT_LE(workers + kWrites, 64u) << "more than a connection has in flight";
  std::vector<Bytes> reads;
  for (uint64_t id = 10; id < 10 + workers; ++id)
    reads.push_back(signedMember({kRead, readBody(), id}));
  ASSERT_FALSE(c_->WriteAll(base::Background(), framesTogether(reads)));
  ASSERT_TRUE(handler_.WaitReads(workers)) << "the READs did not take every worker";
  std::vector<Bytes> writes;
  for (uint64_t id = kFirstWrite; id < kFirstWrite + kWrites; ++id) {
    Bytes body = writeBody();
    LE::PutU64(body, 8, id);
    writes.push_back(signedMember({kWrite, body, id}));
  }
  ASSERT_FALSE(c_->WriteAll(base::Background(), framesTogether(writes)));
  ASSERT_TRUE(testing::OtherThreadsAsleep());
  EXPECT_TRUE(handler_.Calls().empty()) << "a WRITE was served while every worker was busy";
  handler_.LetReadsGo();

  auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
  const base::CancelOnExit stop{cancel};
  std::set<uint64_t> answered;
  for (size_t i = 0; i < workers + kWrites; ++i) {
    auto a = LireMessage(ctx, *c_);
    ASSERT_TRUE(a) << "answer " << i << ": " << a.error().Text();
    const uint64_t id = LE::U64(*a, 24);
    EXPECT_EQ(LE::U32(*a, 8), kSuccess) << id;
    EXPECT_TRUE(ValidSignature(*a, ex::kSessionKey)) << id;
    EXPECT_TRUE(answered.insert(id).second) << id << " answered twice";
    if (id >= kFirstWrite) {
      ASSERT_GE(a->size(), 64u + 8u);
      EXPECT_EQ(LE::U32(*a, 64 + 4), id) << "the count of another WRITE";
    }
  }
  EXPECT_EQ(answered.size(), workers + kWrites);
  // Sixteen, sixteen and eight, each run in the order sent.
  std::multiset<size_t> sizes;
  std::set<uint64_t> served;
  for (const std::vector<uint64_t>& call : handler_.Calls()) {
    sizes.insert(call.size());
    EXPECT_TRUE(std::is_sorted(call.begin(), call.end()));
    EXPECT_EQ(call.back() - call.front() + 1, call.size()) << "not a run of the writes sent";
    served.insert(call.begin(), call.end());
  }
  EXPECT_EQ(sizes, (std::multiset<size_t>{8, 16, 16}));
  EXPECT_EQ(served.size(), kWrites);
}

}  // namespace
}  // namespace velmorfs::smb
