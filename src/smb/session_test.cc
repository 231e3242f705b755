/*
 * Drives a Session with whole SMB2 messages built in memory and checks the frames it returns, byte
 * offset by byte offset. The fixture supplies a server with fixed random bytes, a manual clock and
 * a stub file service; its helpers pack requests into one message, have it served, and cut the
 * frame back into one Answer per member. Most tests must walk the protocol in order (negotiate,
 * two login rounds, tree connect) before the command under test gets past the gates. A derived
 * fixture adds a recording writer, which captures the completions that leave outside the returned
 * frame.
 */
#include "smb/session.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/endian.h"
#include "smb/example_client.h"
#include "smb/logged_in_test.h"
#include "smb/ntlm/utf16.h"
#include "testing/given_random.h"

namespace velmorfs::smb {
namespace {

using base::Bytes;
using base::ByteView;
using LE = base::LittleEndian;

// The parse result is dereferenced unchecked, so pass only well-formed hex.
Bytes hex(std::string_view h) { return *base::ParseHex(h); }
Bytes utf16(std::string_view s) { return ntlm::versUTF16(s); }
using example::Authenticate;
using example::Cat;
using example::InitialToken;
using example::Member;
using example::NegotiateBody;
using example::ResponseToken;
using example::SessionSetupBody;
using example::TreeConnectBody;
using Req = example::Request;

// One SMB2 answer: a 64-byte header, then the body. The accessors read fixed header offsets
// without a length check, so `bytes` needs at least 64 bytes. TreeID() has a meaning only in a
// synchronous answer: with kAsyncFlag set, the eight bytes from offset 32 hold the AsyncId, and
// its upper half lies where TreeID() reads.
struct Answer {
  Bytes bytes;
  uint32_t Status() const { return LE::U32(bytes, 8); }
  uint16_t Credits() const { return LE::U16(bytes, 14); }
  uint32_t Flags() const { return LE::U32(bytes, 16); }
  uint32_t Next() const { return LE::U32(bytes, 20); }
  uint64_t MessageID() const { return LE::U64(bytes, 24); }
  uint32_t TreeID() const { return LE::U32(bytes, 36); }
  uint64_t SessionID() const { return LE::U64(bytes, 40); }
  Bytes Body() const { return Bytes(bytes.begin() + 64, bytes.end()); }
  bool Signed() const { return (Flags() & kSignedFlag) != 0; }
};

// Follows the NextCommand offsets (header offset 20), each relative to its own member; zero marks
// the last one, which runs to the end of the frame. A member keeps its padding, because its
// signature covers those bytes too. An empty frame gives no answers.
std::vector<Answer> split(const Bytes& frame) {
  std::vector<Answer> out;
  size_t at = 0;
  while (at < frame.size()) {
    const uint32_t next = LE::U32(frame, at + 20);
    const size_t end = next == 0 ? frame.size() : at + next;
    out.push_back(
        {Bytes(frame.begin() + static_cast<long>(at), frame.begin() + static_cast<long>(end))});
    at = end;
  }
  return out;
}

// A file service that records what it served and answers from a script.
class StubService : public Handler, public FermeurDeConnexion {
 public:
  // The slot is recorded before CREATE writes it, so `slots` shows what each command found on
  // entry, not what it left behind. The default reply has a 9-byte body, hence answers of 64 + 9 =
  // 73 bytes before padding.
  Reply Servir(const base::Context& ctx, uint16_t command, EnTete req, ByteView) override {
    served.push_back(command);
    slots.push_back(lireEnchainement(ctx));
    if (command == kCreate) writeChaining(ctx, FileID{1, 2, 3});
    if (req.MessageID == pendingID) return Reply{{}, kPending};
    if (command == kIoctl) return Reply{{}, kNotSupported};
    return Reply{Bytes(9, 0x11), kSuccess};
  }
  void FermerConnexion(const base::Context&, uint64_t connection) override {
    closed.push_back(connection);
  }

  std::vector<uint16_t> served;
  std::vector<FileID> slots;
  std::vector<uint64_t> closed;
  // The default matches no MessageId used here, so nothing is left pending by the stub unless a
  // test sets it.
  uint64_t pendingID = ~0ULL;
};

class EngineTest : public ::testing::Test {
 protected:
  // Creating the server draws these 16 bytes; they come back as the server GUID in the NEGOTIATE
  // answer. The connection identifier 42 is what FermerConnexion later receives.
  EngineTest() : random_(Bytes(16, 0x47)) {
    srv_ = std::move(*NouveauServeur(example::ExampleConfig(&random_, &service_, &clock_)));
    session_ = std::make_unique<Session>(*srv_, 42);
  }

  // Every member but the last is built as followed by another, which sets its link and padding. A
  // message that ends the connection fails the test here and gives an empty list.
  std::vector<Answer> send(std::initializer_list<Req> reqs) {
    Bytes msg;
    size_t i = 0;
    for (const Req& r : reqs) msg = Cat({msg, Member(r, ++i < reqs.size())});
    auto got = session_->servirMessage(base::Background(), msg);
    EXPECT_TRUE(got) << got.error().Text();
    return got ? split(*got) : std::vector<Answer>{};
  }
  Answer one(const Req& r) {
    auto a = send({r});
    EXPECT_EQ(a.size(), 1u);
    // With no answer the size check has already failed; 64 zero bytes keep the accessors within
    // bounds while the test runs on.
    return a.empty() ? Answer{Bytes(64)} : a[0];
  }

  // ASSERT returns from this helper only: the failure is recorded, but the calling test continues.
  // The same holds for connect().
  void negotiate() { ASSERT_EQ(one({kNegotiate, NegotiateBody({0x0210})}).Status(), kSuccess); }
  // Runs both rounds and needs a negotiated session. The random bytes must be given before the
  // first round: the last eight, read as little-endian, become the session identifier
  // 0x0102030405060708. `good` chooses whether the client's proof is right; the answer to the
  // second round is returned for the caller to judge.
  Answer login(bool good = true) {
    random_.Give(Cat({hex("0123456789abcdef"), hex("0807060504030201")}));
    const Answer first = one({kSessionSetup, SessionSetupBody(InitialToken())});
    EXPECT_EQ(first.Status(), kMoreProcessingRequired);
    return one({kSessionSetup, SessionSetupBody(ResponseToken(Authenticate(good))), 2});
  }
  void connect() {
    negotiate();
    ASSERT_EQ(login().Status(), kSuccess);
    ASSERT_EQ(one({kTreeConnect, TreeConnectBody(utf16("\\\\VELMOR\\PARTAGE")), 3}).Status(),
              kSuccess);
  }

  // The key that signed answers are checked with; a signature matches only if the login led the
  // session to this same key.
  const Bytes key_ = Bytes(16, 0x55);
  // Declaration order matters: the session keeps a reference to the server, which was configured
  // with pointers to the clock, the random source and the service. Members are destroyed in
  // reverse, so each of these outlives its user.
  base::ManualClock clock_;
  testing::GivenRandom random_;
  StubService service_;
  std::unique_ptr<Serveur> srv_;
  std::unique_ptr<Session> session_;
};

TEST_F(EngineTest, NegotiateDialects) {
  struct Case {
    const char* name;
    Bytes body;
    uint32_t status;
    uint16_t dialect;
  };
  Bytes seventeen = NegotiateBody(std::vector<uint16_t>(17, 0x0202));
  Bytes cutShort = NegotiateBody({0x0202, 0x0210});
  // The count still announces two dialects, but the second now has only one of its two bytes.
  cutShort.pop_back();
  const Case cases[] = {
      {"0x0202 then 0x0210", NegotiateBody({0x0202, 0x0210}), kSuccess, 0x0210},
      {"0x0202 and 0x0300", NegotiateBody({0x0202, 0x0300}), kSuccess, 0x0202},
      {"only SMB3", NegotiateBody({0x0300, 0x0311}), kNotSupported, 0},
      {"seventeen dialects", seventeen, kInvalidParameter, 0},
      {"structure size 35", NegotiateBody({0x0202}, 35), kInvalidParameter, 0},
      {"dialects cut short", cutShort, kInvalidParameter, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh session for each case, since the dialect is kept in the session: after a refusal it
    // must still read 0, not the choice of the case before.
    session_ = std::make_unique<Session>(*srv_, 1);
    const Answer a = one({kNegotiate, c.body});
    EXPECT_EQ(a.Status(), c.status);
    EXPECT_EQ(session_->dialecte(), c.dialect);
    if (c.status != kSuccess) {
      EXPECT_EQ(a.Body(), (Bytes{9, 0, 0, 0, 0, 0, 0, 0}));
    }
  }
}

TEST_F(EngineTest, NegotiateAnswerBody) {
  const Answer a = one({kNegotiate, NegotiateBody({0x0210})});
  const Bytes b = a.Body();
  ASSERT_EQ(b.size(), 94u);
  EXPECT_EQ(LE::U16(b, 0), 65);
  EXPECT_EQ(LE::U16(b, 2), 1);
  EXPECT_EQ(LE::U16(b, 4), 0x0210);
  EXPECT_EQ(Bytes(b.begin() + 8, b.begin() + 24), Bytes(16, 0x47));
  EXPECT_EQ(LE::U32(b, 24), 0u);
  for (size_t off : {28, 32, 36}) EXPECT_EQ(LE::U32(b, off), 65536u);
  EXPECT_EQ(LE::U64(b, 40), 133444736000000000ULL);  // ManualClock's time as a FILETIME
  EXPECT_EQ(LE::U64(b, 48), 133444736000000000ULL);
  // The security token starts at 128 from the header, that is 64 of header and 64 of fixed body,
  // so at b[64]. Its 30 bytes complete the 94 of the body.
  EXPECT_EQ(LE::U16(b, 56), 128);
  EXPECT_EQ(LE::U16(b, 58), 30);
  EXPECT_EQ(b[64], 0x60);
  EXPECT_EQ(a.Credits(), 1);  // asked 1
}

TEST_F(EngineTest, Smb1NegotiateThenSessionSetup) {
  // An SMB1 NEGOTIATE is answered with an SMB2 one that already settles the dialect, so the login
  // below follows with no second NEGOTIATE.
  Bytes smb1 = {0xFF, 'S', 'M', 'B', 0x72};
  smb1.resize(40, 0);
  auto got = session_->servirMessage(base::Background(), smb1);
  ASSERT_TRUE(got);
  const Answer a{*got};
  EXPECT_EQ(LE::U16(a.bytes, 12), kNegotiate);
  EXPECT_EQ(a.MessageID(), 0u);
  EXPECT_EQ(a.Credits(), 64);
  EXPECT_EQ(a.Flags(), kReplyFlag);
  EXPECT_EQ(LE::U16(a.bytes, 64 + 4), 0x0210);
  EXPECT_EQ(login().Status(), kSuccess);
}

TEST_F(EngineTest, SessionSetupBeforeNegotiateIsInvalid) {
  EXPECT_EQ(one({kSessionSetup, SessionSetupBody(InitialToken())}).Status(), kInvalidParameter);
}

TEST_F(EngineTest, LoginSignsFromTheSecondRoundOn) {
  negotiate();
  random_.Give(Cat({hex("0123456789abcdef"), hex("0807060504030201")}));
  const Answer first = one({kSessionSetup, SessionSetupBody(InitialToken())});
  EXPECT_EQ(first.Status(), kMoreProcessingRequired);
  EXPECT_EQ(first.SessionID(), 0x0102030405060708ULL);
  EXPECT_FALSE(first.Signed());
  // The token offset counts from the header: 64 + 8 bytes of fixed body = 72.
  EXPECT_EQ(LE::U16(first.Body(), 4), 72);

  const Answer refused =
      one({kSessionSetup, SessionSetupBody(ResponseToken(Authenticate(false))), 2});
  EXPECT_EQ(refused.Status(), kLogonFailure);
  EXPECT_FALSE(refused.Signed());
  EXPECT_FALSE(session_->authentifiee());

  // No new first round is needed: the refused attempt leaves the NTLM exchange in place, so a
  // right response to the same challenge still succeeds.
  const Answer ok = one({kSessionSetup, SessionSetupBody(ResponseToken(Authenticate(true))), 3});
  EXPECT_EQ(ok.Status(), kSuccess);
  EXPECT_TRUE(ok.Signed());
  EXPECT_TRUE(ValidSignature(ok.bytes, key_));
  EXPECT_EQ(ok.Body(), Cat({{9, 0, 0, 0, 72, 0, 9, 0}, hex("a1073005a0030a0100")}));
}

TEST_F(EngineTest, LogoffAnswerSignedWithTheKeyFromBefore) {
  negotiate();
  ASSERT_EQ(login().Status(), kSuccess);
  // Logging off clears the session identifier and the key, yet its answer must be signed with the
  // key the client still holds. The ECHO at the end shows that later answers go out unsigned.
  const Answer a = one({kLogoff, {4, 0, 0, 0}, 5});
  EXPECT_EQ(a.Status(), kSuccess);
  EXPECT_EQ(a.SessionID(), 0u);
  EXPECT_TRUE(a.Signed());
  EXPECT_TRUE(ValidSignature(a.bytes, key_));
  EXPECT_FALSE(session_->authentifiee());
  EXPECT_EQ(service_.closed, (std::vector<uint64_t>{42}));
  // The NTLM state stays: a new initial token is read as a second round.
  EXPECT_EQ(one({kSessionSetup, SessionSetupBody(InitialToken()), 6}).Status(), kInvalidParameter);
  const Answer echo = one({kEcho, {4, 0, 0, 0}, 7});
  EXPECT_FALSE(echo.Signed());
}

TEST_F(EngineTest, TreeConnect) {
  negotiate();
  EXPECT_EQ(one({kTreeConnect, TreeConnectBody(utf16("\\\\srv\\partage"))}).Status(),
            kAccessDenied);
  ASSERT_EQ(login().Status(), kSuccess);
  struct Case {
    const char* name;
    Bytes path;
    uint32_t status;
  };
  Bytes odd = utf16("\\\\srv\\partage");
  // One extra byte makes the length odd, so the path is not whole UTF-16 units.
  odd.push_back('x');
  const Case cases[] = {
      {"capitals", utf16("\\\\VELMOR\\PARTAGE"), kSuccess},
      {"slash", utf16("//x/Partage"), kSuccess},
      {"bare name", utf16("partage"), kSuccess},
      {"trailing backslash", utf16("\\\\srv\\partage\\"), kBadNetworkName},
      {"odd length", odd, kBadNetworkName},
      {"other share", utf16("\\\\srv\\IPC$"), kBadNetworkName},
      {"accented case", utf16("\\\\srv\\PARTAGÉ"), kBadNetworkName},
  };
  // The cases share one session, so a repeated connect gives TreeId 1 again. Only the part after
  // the last separator is compared, ignoring ASCII case, whatever the server name; a trailing
  // backslash leaves that part empty.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = one({kTreeConnect, TreeConnectBody(c.path), 9});
    EXPECT_EQ(a.Status(), c.status);
    if (c.status == kSuccess) {
      EXPECT_EQ(a.TreeID(), 1u);
      EXPECT_EQ(a.Body(), hex("100001000000000000000000ff011f00"));
    }
  }
  const Answer bye = one({kTreeDisconnect, {4, 0, 0, 0}, 10});
  EXPECT_EQ(bye.TreeID(), 0u);
  EXPECT_EQ(one({kCreate, Bytes(56), 11}).Status(), kUserSessionDeleted);
}

TEST_F(EngineTest, GatesBeforeTheFileService) {
  EXPECT_EQ(one({kEcho, {4, 0, 0, 0}}).Status(), kSuccess);  // even before NEGOTIATE
  negotiate();
  ASSERT_EQ(login().Status(), kSuccess);
  EXPECT_EQ(one({kCreate, Bytes(56), 3}).Status(), kUserSessionDeleted);
  EXPECT_EQ(one({kChangeNotify, Bytes(32), 4}).Status(), kUserSessionDeleted);
  // Both refusals came from the session's own gate. The IOCTL below gets its status from the stub,
  // as the record of served commands proves.
  EXPECT_TRUE(service_.served.empty());
  ASSERT_EQ(one({kTreeConnect, TreeConnectBody(utf16("partage")), 5}).Status(), kSuccess);
  EXPECT_EQ(one({kIoctl, Bytes(56), 6}).Status(), kNotSupported);
  EXPECT_EQ(service_.served, (std::vector<uint16_t>{kIoctl}));
}

TEST_F(EngineTest, NoServiceMeansNotSupported) {
  Config cfg = example::ExampleConfig(&random_, nullptr, nullptr);
  cfg.NomPartage = "p";
  // The second server draws its own 16 bytes when it is created.
  random_.Give(Bytes(16));
  auto srv = NouveauServeur(std::move(cfg));
  ASSERT_TRUE(srv);
  session_ = std::make_unique<Session>(**srv, 1);
  negotiate();
  ASSERT_EQ(login().Status(), kSuccess);
  ASSERT_EQ(one({kTreeConnect, TreeConnectBody(utf16("p")), 3}).Status(), kSuccess);
  EXPECT_EQ(one({kCreate, Bytes(56), 4}).Status(), kNotSupported);
}

TEST_F(EngineTest, CompoundSharesTheChainSlotAndLeavesInOneFrame) {
  connect();
  // The all-0xFF FileId, placed at body offset 8, stands for the handle opened earlier in the same
  // message.
  const Bytes ff(16, 0xFF);
  const auto a = send({{kCreate, Bytes(56), 20},
                       {0x10, Cat({Bytes(8), ff}), 21},
                       {kClose, Cat({Bytes(8), ff}), 22}});
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].bytes.size(), 80u);  // 73 padded
  EXPECT_EQ(a[0].Next(), 80u);
  EXPECT_EQ(a[1].Next(), 80u);
  EXPECT_EQ(a[2].Next(), 0u);
  EXPECT_EQ(a[2].bytes.size(), 73u);
  EXPECT_EQ(a[1].MessageID(), 21u);
  for (const Answer& x : a) EXPECT_TRUE(ValidSignature(x.bytes, key_));
  ASSERT_EQ(service_.slots.size(), 3u);
  EXPECT_EQ(service_.slots[0], FileID{});
  EXPECT_EQ(service_.slots[1], (FileID{1, 2, 3}));
  EXPECT_EQ(service_.slots[2], (FileID{1, 2, 3}));
  // A new message starts with a fresh slot.
  one({0x10, Bytes(24), 23});
  EXPECT_EQ(service_.slots.back(), FileID{});
}

TEST_F(EngineTest, PendingLastMemberEndsTheFrameWithItsInterimAnswer) {
  connect();
  service_.pendingID = 31;
  // Adding 0x100 keeps this from being CHANGE_NOTIFY, which the session handles itself; the
  // command reaches the stub, which leaves MessageId 31 pending.
  const auto a = send({{kCreate, Bytes(56), 30}, {kChangeNotify + 0x100, Bytes(32), 31}});
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].Next(), 80u);
  EXPECT_TRUE(ValidSignature(a[0].bytes, key_));
  EXPECT_EQ(a[1].Status(), kPending);
  EXPECT_EQ(a[1].MessageID(), 31u);
  EXPECT_EQ(a[1].Next(), 0u);
  EXPECT_NE(LE::U64(a[1].bytes, 32), 0u);
  EXPECT_FALSE(a[1].Signed());
}

// A request that waits gets an interim answer at once (asynchronous,
// unsigned, STATUS_PENDING, a non-zero AsyncId) and its completion later
// with the same AsyncId and no credits: a client that waits for the
// interim answer before it sends its CANCEL would otherwise wait forever.
class InterimTest : public EngineTest {
 protected:
  InterimTest() {
    // Replaces the base fixture's session, which has no writer, with one whose late completions
    // land in written_.
    session_ = std::make_unique<Session>(*srv_, 42, [this](ByteView m) {
      written_.push_back(Answer{Bytes(m.begin(), m.end())});
      return base::Error{};
    });
  }
  // Byte 8 is the first of the FileId, in a CHANGE_NOTIFY body as in a CLOSE body, so the same
  // `id` in both names the same open.
  static Bytes notifyBody(uint8_t id) {
    Bytes b(32, 0);
    LE::PutU16(b, 0, 32);
    b[8] = id;
    return b;
  }
  static uint64_t AsyncID(const Answer& a) { return LE::U64(a.bytes, 32); }
  static void expectInterim(const Answer& a, uint64_t messageID) {
    EXPECT_EQ(a.Status(), kPending);
    EXPECT_EQ(a.Flags() & (kAsyncFlag | kReplyFlag | kSignedFlag), kAsyncFlag | kReplyFlag);
    EXPECT_EQ(a.MessageID(), messageID);
    EXPECT_NE(AsyncID(a), 0u);
    EXPECT_GE(a.Credits(), 1) << "credits are granted in the interim answer";
  }
  void expectCompletion(const Answer& a, const Answer& interim, uint32_t status) const {
    EXPECT_EQ(a.Status(), status);
    EXPECT_EQ(LE::U16(a.bytes, 12), kChangeNotify);
    EXPECT_NE(a.Flags() & kAsyncFlag, 0u);
    EXPECT_EQ(a.MessageID(), interim.MessageID());
    EXPECT_EQ(AsyncID(a), AsyncID(interim));
    EXPECT_EQ(a.Credits(), 0) << "the interim answer granted them";
    EXPECT_TRUE(ValidSignature(a.bytes, key_));
  }

  std::vector<Answer> written_;
};

TEST_F(InterimTest, CancelNamingTheAsyncIdCompletesTheRequestAsCancelled) {
  connect();
  const Answer first = one({kChangeNotify, notifyBody(1), 70, 5});
  expectInterim(first, 70);
  const Answer second = one({kChangeNotify, notifyBody(2), 71, 5});
  expectInterim(second, 71);
  EXPECT_NE(AsyncID(first), AsyncID(second));
  EXPECT_TRUE(written_.empty());
  // Reports both interim answers as sent; otherwise the completions that the CANCELs cause would
  // be held and written_ would stay empty.
  session_->replyWritten(first.bytes);
  session_->replyWritten(second.bytes);

  // An asynchronous CANCEL names the request by its AsyncId alone.
  Bytes cancel = Member({kCancel, {4, 0, 0, 0}, 0, 0, 0, kAsyncFlag}, false);
  // The AsyncId takes the eight bytes from offset 32, over the TreeId field. The request is
  // unsigned, so it can be changed after it is built.
  LE::PutU64(cancel, 32, AsyncID(second));
  auto got = session_->servirMessage(base::Background(), cancel);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  ASSERT_EQ(written_.size(), 1u);
  expectCompletion(written_[0], second, kCancelled);

  // A synchronous one names it by its MessageId.
  got =
      session_->servirMessage(base::Background(), Member({kCancel, {4, 0, 0, 0}, 70, 0, 0}, false));
  ASSERT_TRUE(got);
  ASSERT_EQ(written_.size(), 2u);
  expectCompletion(written_[1], first, kCancelled);
  EXPECT_EQ(session_->notificationsPending(), 0u);
}

TEST_F(InterimTest, ACompletionWaitsForTheInterimAnswerToLeave) {
  connect();
  // The CLOSE in the same message completes the request before the frame
  // holding its interim answer is written: the completion is held.
  const auto a = send({{kChangeNotify, notifyBody(7), 80}, {kClose, notifyBody(7), 81}});
  ASSERT_EQ(a.size(), 2u);
  expectInterim(a[0], 80);
  EXPECT_EQ(a[0].Next(), 72u);  // 64 + 8, already a multiple of 8
  EXPECT_EQ(a[1].Status(), kSuccess);
  EXPECT_TRUE(written_.empty());
  // Rejoining the split answers restores the exact frame, in which replyWritten finds the interim
  // answer and releases the completion held for it.
  session_->replyWritten(Cat({a[0].bytes, a[1].bytes}));
  ASSERT_EQ(written_.size(), 1u);
  expectCompletion(written_[0], a[0], kNotifyCleanup);
}

TEST_F(EngineTest, CancelHasNoAnswer) {
  connect();
  auto got =
      session_->servirMessage(base::Background(), Member({kCancel, {4, 0, 0, 0}, 40}, false));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

TEST_F(EngineTest, AlteredSignatureIsDeniedAndNotServed) {
  connect();
  Bytes signedReq = Member({kCreate, Bytes(56), 50, 1, 1, kSignedFlag}, false);
  Signer(signedReq, key_);
  auto good = session_->servirMessage(base::Background(), signedReq);
  ASSERT_TRUE(good);
  EXPECT_EQ(split(*good)[0].Status(), kSuccess);
  // Offset 50 lies in the signature field (48 to 63), so the command itself is unchanged and only
  // the check can refuse it.
  signedReq[50] ^= 1;
  auto bad = session_->servirMessage(base::Background(), signedReq);
  ASSERT_TRUE(bad);
  EXPECT_EQ(split(*bad)[0].Status(), kAccessDenied);
  EXPECT_EQ(service_.served.size(), 1u);
  EXPECT_EQ(one({kCreate, Bytes(56), 51}).Status(), kSuccess);  // unsigned: served
}

TEST_F(EngineTest, FaultyMemberRefusesTheWholeMessage) {
  connect();
  Bytes msg =
      Cat({Member({kEcho, {4, 0, 0, 0}, 60}, true), Member({kEcho, {4, 0, 0, 0}, 61}, false)});
  // The first ECHO takes 64 + 4 bytes, padded to 72, where the second header starts. The fault
  // must yield an error for the whole message, with no answer even for the valid first member.
  LE::PutU16(msg, 72 + 4, 63);  // second member's StructureSize
  EXPECT_FALSE(session_->servirMessage(base::Background(), msg));
}

TEST_F(EngineTest, CreditsGrantWhatIsAskedUpToFiveHundredTwelveOutstanding) {
  EXPECT_EQ(one({kEcho, {4, 0, 0, 0}, 1, 0}).Credits(), 1);    // asked 0
  EXPECT_EQ(one({kEcho, {4, 0, 0, 0}, 2, 10}).Credits(), 10);  // asked 10
  // Outstanding now 10. Each request charges 1 and asks 200.
  std::vector<uint16_t> grants;
  for (int i = 0; i < 5; ++i)
    grants.push_back(one({kEcho, {4, 0, 0, 0}, uint64_t(3 + i), 200}).Credits());
  // Outstanding credits: 10 - 1 + 200 = 209, then 208 + 200 = 408, then 407 + 105 = 512, the
  // ceiling. From there each request frees one credit and gets one back. The next request charges
  // 8, leaving 504 and room for 8 of the 200 asked.
  EXPECT_EQ(grants, (std::vector<uint16_t>{200, 200, 105, 1, 1}));
  // A charge of 8 makes room again.
  EXPECT_EQ(one({kEcho, {4, 0, 0, 0}, 8, 200, 8}).Credits(), 8);
}

}  // namespace
}  // namespace velmorfs::smb
