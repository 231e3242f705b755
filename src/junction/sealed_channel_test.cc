/*
 * Tests the sealed channel from the bottom up: parsing the 48-byte session, sealing and opening
 * frames in one direction, exchanging frames over a connected pair, then the handshake that turns
 * a session into two directional keys. Several expectations are rebuilt with the bare AES-256-GCM,
 * HMAC and HKDF primitives, so that a mistake shared by both halves still shows. Sender and
 * receiver each keep a counter that serves as the nonce, so frames open only in the order they
 * were sealed. In the handshake tests the daemon's half runs on another thread while the test
 * thread plays the application.
 */
#include "junction/sealed_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "base/endian.h"
#include "crypto/primitives.h"
#include "junction/errors.h"
#include "testing/fixed_random.h"
#include "testing/sequence.h"

namespace velmorfs::junction {
namespace {

using namespace std::chrono_literals;
using base::Bytes;
using base::ByteView;
using velmorfs::testing::Sequence;

Session testSession() {
  // Sequence counts up by one per byte, so the ID is bytes 1 to 16 and the secret 17 to 48. The
  // handshake tests rebuild them as Sequence(16, 1) and Sequence(32, 17).
  Bytes raw = Sequence(kSessionLen, 1);
  return *ParseSession(raw);
}

// Copies a view into an owned buffer, so that comparisons go by content.
Bytes toBytes(ByteView v) { return Bytes(v.begin(), v.end()); }

// --- Session ---

TEST(Session, ParseNeedsExactly48Bytes) {
  auto s = ParseSession(Sequence(48, 1));
  ASSERT_TRUE(s);
  EXPECT_EQ(toBytes(s->ID()), Sequence(16, 1));
  // The secret follows the 16-byte ID, so its first byte is 1 + 16 = 17.
  EXPECT_EQ(toBytes(s->Secret()), Sequence(32, 17));
  EXPECT_FALSE(s->Absent());
  // Empty, one byte short and one byte over; a longer input is refused, not cut to size.
  for (size_t n : {size_t{0}, size_t{47}, size_t{49}}) {
    SCOPED_TRACE(n);
    auto bad = ParseSession(Bytes(n, 1));
    ASSERT_FALSE(bad);
    EXPECT_TRUE(base::Is(bad.error(), ErrSessionLength));
  }
  EXPECT_EQ(ParseSession(Bytes(47, 1)).error().Text(),
            "junction: remise de session de longueur invalide: 47 octets, attendu 48");
}

TEST(Session, AbsentWhenNoneZeroSecretOrWiped) {
  EXPECT_TRUE(Session().Absent());
  Bytes raw(48, 0);
  raw[0] = 7;  // a non-zero ID does not make a secret
  EXPECT_TRUE(ParseSession(raw)->Absent());
  Session s = testSession();
  s.Wipe();
  EXPECT_TRUE(s.Absent());
  EXPECT_TRUE(s.Bytes().empty());
  Session none;
  none.Wipe();  // nothing to do
}

// --- Frames, one direction at a time ---

class DirectionTest : public ::testing::Test {
 protected:
  // Must stay declared before the two directions, which are initialised from it in declaration
  // order.
  const Bytes key_ = Sequence(32, 0x40);
  // Both ends share one key and start at counter 0, so a frame from sender_ opens in receiver_ as
  // long as the two stay in step.
  SealedConn::Direction sender_{base::Secret(key_)};
  SealedConn::Direction receiver_{base::Secret(key_)};

  // Associated data of a frame: the four magic bytes, then the sealed length in big-endian order.
  // For l = 32 the last four bytes are 0, 0, 0, 32.
  static std::array<uint8_t, 8> aad(uint32_t l) {
    std::array<uint8_t, 8> a{'V', 'L', 'J', '1'};
    base::BigEndian::PutU32(a, 4, l);
    return a;
  }
  // Four zero bytes, then the counter in big-endian order over bytes 4 to 11. Counter 1 gives
  // eleven zero bytes and a final 1.
  static std::array<uint8_t, 12> nonce(uint64_t counter) {
    std::array<uint8_t, 12> n{};
    base::BigEndian::PutU64(n, 4, counter);
    return n;
  }
};

TEST_F(DirectionTest, BoundsOfThePlaintext) {
  struct Case {
    size_t plain;
    bool ok;
  };
  // Both edges of the range, from each side. Sealing adds 16 bytes, so plaintexts of 16 to 8208
  // bytes give sealed lengths of 32 to 8224, the limits checked in LengthFieldBounds.
  const Case cases[] = {{15, false}, {16, true}, {8208, true}, {8209, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.plain);
    const uint64_t before = sender_.counter;
    auto frame = sender_.Seal(Bytes(c.plain, 0x5A));
    if (!c.ok) {
      ASSERT_FALSE(frame);
      EXPECT_TRUE(base::Is(frame.error(), ErrOutOfBounds));
      // A refused plaintext must not use up a counter: no frame goes out for it, so the receiver
      // would stay one behind and refuse what follows.
      EXPECT_EQ(sender_.counter, before);
      continue;
    }
    ASSERT_TRUE(frame);
    const uint32_t l = base::BigEndian::U32(*frame, 0);
    // The length field counts the sealed bytes but not its own four. A 16-byte plaintext gives l =
    // 32 and a frame of 36 bytes.
    EXPECT_EQ(l, c.plain + 16);
    EXPECT_EQ(frame->size(), 4 + l);
    // Open takes the sealed bytes without the length field. The 8208-byte case opens only because
    // the 16-byte one has already moved receiver_ on to counter 1.
    auto plain = receiver_.Open(ByteView(*frame).subspan(4), l);
    ASSERT_TRUE(plain) << plain.error().Text();
    EXPECT_EQ(toBytes(plain->View()), Bytes(c.plain, 0x5A));
  }
  EXPECT_EQ(sender_.Seal(Bytes(15)).error().Text(),
            "junction: trame scellee hors bornes: clair de 15 octets");
}

TEST_F(DirectionTest, LengthFieldBounds) {
  for (uint64_t l : {31u, 8225u, 0u}) {
    SCOPED_TRACE(l);
    EXPECT_TRUE(base::Is(checkSealedLen(l), ErrOutOfBounds));
  }
  // An empty error converts to false, so these lines expect the two limits themselves to be
  // accepted.
  EXPECT_FALSE(checkSealedLen(32));
  EXPECT_FALSE(checkSealedLen(8224));
  EXPECT_EQ(checkSealedLen(31).Text(),
            "junction: trame scellee hors bornes: 31 octets, bornes 32 a 8224");
  // An announced length within bounds is not enough; the number of bytes handed over has to match
  // it.
  auto err = receiver_.Open(Bytes(33), 32);
  EXPECT_TRUE(base::Is(err.error(), ErrOutOfBounds));
  EXPECT_EQ(err.error().Text(), "junction: trame scellee hors bornes: 33 octets lus, 32 annonces");
}

TEST_F(DirectionTest, NonceIsTheCounterAndDataIsMagicAndLength) {
  // Two sizes, so that the associated data differs as well: 16 + 16 = 32 for frame 0 and 20 + 16 =
  // 36 for frame 1.
  const Bytes p0 = Sequence(16, 0), p1 = Sequence(20, 100);
  auto f0 = sender_.Seal(p0);
  auto f1 = sender_.Seal(p1);
  ASSERT_TRUE(f0 && f1);
  // Opened with the bare primitive: frame 0 under 12 zero bytes, frame 1 under counter 1.
  auto o0 = crypto::AES256GCMOpen(key_, nonce(0), ByteView(*f0).subspan(4), aad(32));
  ASSERT_TRUE(o0);
  EXPECT_EQ(*o0, p0);
  auto o1 = crypto::AES256GCMOpen(key_, nonce(1), ByteView(*f1).subspan(4), aad(36));
  ASSERT_TRUE(o1);
  EXPECT_EQ(*o1, p1);
}

TEST_F(DirectionTest, EveryAlteredByteIsRefusedAndLeavesTheCounter) {
  auto frame = sender_.Seal(Sequence(16, 9));
  ASSERT_TRUE(frame);
  // Without the length field this is 16 bytes of ciphertext and 16 of tag, so the loop flips one
  // bit in each of the 32 bytes.
  const Bytes sealed(frame->begin() + 4, frame->end());
  for (size_t i = 0; i < sealed.size(); ++i) {
    SCOPED_TRACE(i);
    Bytes bad = sealed;
    bad[i] ^= 0x01;
    auto r = receiver_.Open(bad, 32);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrUnreadable));
    // Only a successful Open moves the counter. If a failure did, the untouched frame after the
    // loop would be tried under the wrong nonce.
    EXPECT_EQ(receiver_.counter, 0u);
  }
  EXPECT_TRUE(receiver_.Open(sealed, 32));
  EXPECT_EQ(receiver_.counter, 1u);
}

TEST_F(DirectionTest, OtherCounterOtherLengthOrReplayRefused) {
  auto f0 = sender_.Seal(Sequence(16, 1));
  auto f1 = sender_.Seal(Sequence(16, 2));
  ASSERT_TRUE(f0 && f1);
  // Frame 1 presented first: sealed under another counter.
  EXPECT_TRUE(base::Is(receiver_.Open(ByteView(*f1).subspan(4), 32).error(), ErrUnreadable));
  // The refusal above left the receiver at counter 0, so frame 0 still opens.
  ASSERT_TRUE(receiver_.Open(ByteView(*f0).subspan(4), 32));
  // Frame 0 again: a replay.
  EXPECT_TRUE(base::Is(receiver_.Open(ByteView(*f0).subspan(4), 32).error(), ErrUnreadable));
  // The replay did not move the counter from 1 either, so the stream goes on with frame 1.
  ASSERT_TRUE(receiver_.Open(ByteView(*f1).subspan(4), 32));

  // Sealed with a length of 33 in its data but sent as a 32-byte frame.
  auto other = crypto::AES256GCMSeal(key_, nonce(2), Sequence(16, 3), aad(33));
  // The receiver has reached counter 2 after frames 0 and 1, so nonce(2) is the right one and the
  // length alone causes the refusal below.
  ASSERT_TRUE(other);
  EXPECT_TRUE(base::Is(receiver_.Open(*other, 32).error(), ErrUnreadable));
}

TEST_F(DirectionTest, CounterCapAfter2To32Frames) {
  // Setting the field by hand reaches the cap without sealing all the frames before it.
  sender_.counter = kMaxCounter;  // the last frame a direction may seal
  auto last = sender_.Seal(Sequence(16, 1));
  ASSERT_TRUE(last);
  // The counter ends one past the cap, and this is the state in which Seal refuses.
  EXPECT_EQ(sender_.counter, kMaxCounter + 1);
  EXPECT_TRUE(base::Is(sender_.Seal(Sequence(16, 1)).error(), ErrFrameCap));

  // The receiver has to stand at the same counter as the sender did, or the frame would be
  // unreadable.
  receiver_.counter = kMaxCounter;
  ASSERT_TRUE(receiver_.Open(ByteView(*last).subspan(4), 32));
  // The same frame again would be a replay, yet the answer is ErrFrameCap and not ErrUnreadable:
  // the cap takes precedence over the result of decryption.
  EXPECT_TRUE(base::Is(receiver_.Open(ByteView(*last).subspan(4), 32).error(), ErrFrameCap));
}

// --- Frames over a connection ---

struct ChannelPair {
  std::unique_ptr<SealedConn> a;
  std::unique_ptr<SealedConn> b;
};

// SealedConn takes the sending key first and the receiving key second, so the keys are crossed: a
// seals with Sequence(32, 1), which b opens with, and the other way round.
ChannelPair pairSealed() {
  auto p = base::UnixConn::Pair();
  EXPECT_TRUE(p);
  ChannelPair out;
  out.a = std::make_unique<SealedConn>(std::move(p->first), base::Secret(Sequence(32, 1)),
                                       base::Secret(Sequence(32, 2)));
  out.b = std::make_unique<SealedConn>(std::move(p->second), base::Secret(Sequence(32, 2)),
                                       base::Secret(Sequence(32, 1)));
  return out;
}

TEST(SealedConn, FramesBothWaysKeepTheirOwnCounters) {
  ChannelPair p = pairSealed();
  // All three frames are written before any is read, on one thread, so they must fit in the
  // sockets' buffers. The largest takes 4 + 8208 + 16 = 8228 bytes.
  ASSERT_FALSE(p.a->WriteFrame(base::Background(), Sequence(16, 1)));
  ASSERT_FALSE(p.a->WriteFrame(base::Background(), Sequence(8208, 2)));
  ASSERT_FALSE(p.b->WriteFrame(base::Background(), Sequence(17, 3)));
  auto r1 = p.b->ReadFrame(base::Background());
  auto r2 = p.b->ReadFrame(base::Background());
  auto r3 = p.a->ReadFrame(base::Background());
  ASSERT_TRUE(r1 && r2 && r3);
  EXPECT_EQ(toBytes(r1->View()), Sequence(16, 1));
  EXPECT_EQ(toBytes(r2->View()), Sequence(8208, 2));
  EXPECT_EQ(toBytes(r3->View()), Sequence(17, 3));
  // Sent and Received count frames, not bytes, and each direction has its own count: two from a to
  // b, one from b to a.
  EXPECT_EQ(p.a->Sent(), 2u);
  EXPECT_EQ(p.b->Received(), 2u);
  EXPECT_EQ(p.b->Sent(), 1u);
  EXPECT_EQ(p.a->Received(), 1u);
}

TEST(SealedConn, RefusedPlaintextWritesNothing) {
  ChannelPair p = pairSealed();
  EXPECT_TRUE(base::Is(p.a->WriteFrame(base::Background(), Bytes(15)), ErrOutOfBounds));
  EXPECT_TRUE(base::Is(p.a->WriteFrame(base::Background(), Bytes(8209)), ErrOutOfBounds));
  EXPECT_EQ(p.a->Sent(), 0u);
  // Had a refused write left bytes on the stream, b would take them for the start of this frame
  // and fail to read it.
  ASSERT_FALSE(p.a->WriteFrame(base::Background(), Sequence(16, 7)));
  auto r = p.b->ReadFrame(base::Background());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(toBytes(r->View()), Sequence(16, 7));
}

TEST(SealedConn, BadLengthFieldRefusedBeforeReadingTheRest) {
  for (uint32_t l : {31u, 8225u}) {
    SCOPED_TRACE(l);
    auto p = base::UnixConn::Pair();
    ASSERT_TRUE(p);
    // This end stays a plain connection, so the test can put bytes on the stream that no
    // SealedConn would write.
    base::UnixConn& raw = *p->first;
    SealedConn reader(std::move(p->second), base::Secret(Sequence(32, 1)),
                      base::Secret(Sequence(32, 2)));
    std::array<uint8_t, 4> head{};
    base::BigEndian::PutU32(head, 0, l);
    // Only the length travels: reading on for the rest would wait for ever.
    ASSERT_FALSE(raw.WriteAll(base::Background(), head));
    // A reader that did wait for the rest would run into this deadline and return another error,
    // so the test fails instead of hanging.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 2s);
    auto r = reader.ReadFrame(ctx);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrOutOfBounds)) << r.error().Text();
  }
}

TEST(SealedConn, StreamEndingInsideAFrameIsUnexpected) {
  auto p = base::UnixConn::Pair();
  ASSERT_TRUE(p);
  auto raw = std::move(p->first);
  SealedConn reader(std::move(p->second), base::Secret(Sequence(32, 1)),
                    base::Secret(Sequence(32, 2)));
  // The length field announces 32 sealed bytes, but only two of them follow.
  std::array<uint8_t, 6> partial{0, 0, 0, 32, 1, 2};
  ASSERT_FALSE(raw->WriteAll(base::Background(), partial));
  ASSERT_FALSE(raw->Close());
  EXPECT_TRUE(base::Is(reader.ReadFrame(base::Background()).error(), base::ErrUnexpectedEOF));
  // The first read consumed the partial frame, so the second meets the end of the stream between
  // frames, which is the plain end and not an unexpected one.
  EXPECT_TRUE(base::Is(reader.ReadFrame(base::Background()).error(), base::ErrEOF));
}

// --- Handshake ---

class HandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = base::UnixConn::Pair();
    ASSERT_TRUE(p);
    // startDaemon and the application's half move these ends out of the fixture, so each can be
    // used for one handshake per test.
    daemonEnd_ = std::move(p->first);
    app_ = std::move(p->second);
  }

  // Runs the daemon's half on its own thread.
  std::future<base::Result<std::unique_ptr<SealedConn>>> startDaemon(
      base::Context ctx, base::Duration limit = kHandshakeLimit) {
    // std::launch::async is needed: a deferred task would start only at get(), and readH1 would
    // wait for bytes nobody sends. The lambda uses the fixture through this, which holds because
    // the returned future's destructor waits for the thread.
    return std::async(std::launch::async, [this, ctx, limit] {
      return handshakeDaemon(ctx, std::move(daemonEnd_), session_, daemonNonces_, limit);
    });
  }

  // Once H1 has been read, the daemon is known to have begun and has only H2 to wait for.
  Bytes readH1() {
    Bytes h1(kH1Len);
    EXPECT_FALSE(app_->ReadFull(base::Background(), h1));
    return h1;
  }

  Session session_ = testSession();
  // The same seed gives the same nonces, so a test can work out the daemon's nonce for itself.
  testing::FixedRandom daemonNonces_{7};
  std::unique_ptr<base::UnixConn> daemonEnd_;
  std::unique_ptr<base::UnixConn> app_;
};

// The application's half written with the bare primitives, so that the
// daemon's half is checked against the channel's definition rather than
// against itself.
TEST_F(HandshakeTest, DaemonHalfAgainstTheDefinition) {
  auto daemon = startDaemon(base::Background());
  const Bytes h1 = readH1();
  testing::FixedRandom same{7};
  std::array<uint8_t, 32> nd{};
  same.Nonce(nd);
  // H1 is the 4-byte magic, the 16-byte session ID and the daemon's 32-byte nonce, 52 bytes in
  // all.
  EXPECT_EQ(Bytes(h1.begin(), h1.begin() + 4), base::ToBytes("VLJ1"));
  EXPECT_EQ(Bytes(h1.begin() + 4, h1.begin() + 20), Sequence(16, 1));
  EXPECT_EQ(Bytes(h1.begin() + 20, h1.end()), Bytes(nd.begin(), nd.end()));

  const Bytes secret = Sequence(32, 17), id = Sequence(16, 1), na = Sequence(32, 0x90);
  // The key for the proofs is derived without a salt, unlike the frame keys, which are salted with
  // both nonces.
  const Bytes kAuth = *crypto::HKDFSHA256(secret, {}, base::AsBytes(kLabelAuth), 32);
  auto cat = [](std::initializer_list<ByteView> parts) {
    Bytes out;
    for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Each proof covers its own label, the session ID and both nonces, with the other side's nonce
  // first: Nd then Na here, Na then Nd in the daemon's proof.
  const auto appProof =
      crypto::HMACSHA256(kAuth, cat({base::AsBytes(kLabelApplicationProof), id, nd, na}));
  // H2 is the application's nonce followed by its proof, 32 + 32 = 64 bytes.
  ASSERT_FALSE(app_->WriteAll(base::Background(), cat({na, appProof})));

  Bytes h3(kH3Len);
  ASSERT_FALSE(app_->ReadFull(base::Background(), h3));
  const auto daemonProof =
      crypto::HMACSHA256(kAuth, cat({base::AsBytes(kLabelDaemonProof), id, na, nd}));
  EXPECT_EQ(h3, Bytes(daemonProof.begin(), daemonProof.end()));

  auto sealed = daemon.get();
  ASSERT_TRUE(sealed) << sealed.error().Text();

  // The daemon seals with K_d2a and opens with K_a2d, both salted with Nd | Na.
  const Bytes salt = cat({nd, na});
  const Bytes kD2A = *crypto::HKDFSHA256(secret, salt, base::AsBytes(kLabelD2A), 32);
  const Bytes kA2D = *crypto::HKDFSHA256(secret, salt, base::AsBytes(kLabelA2D), 32);
  // The application's side takes the keys in the reverse order: it seals with K_a2d and opens with
  // K_d2a.
  SealedConn appSide(std::move(app_), base::Secret(kA2D), base::Secret(kD2A));
  ASSERT_FALSE((*sealed)->WriteFrame(base::Background(), Sequence(16, 1)));
  auto got = appSide.ReadFrame(base::Background());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(toBytes(got->View()), Sequence(16, 1));
  ASSERT_FALSE(appSide.WriteFrame(base::Background(), Sequence(40, 2)));
  auto back = (*sealed)->ReadFrame(base::Background());
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(toBytes(back->View()), Sequence(40, 2));
}

TEST_F(HandshakeTest, WrongProofGetsNoH3) {
  auto daemon = startDaemon(base::Background());
  readH1();
  // The right length for H2, but its second half is no valid proof, so the refusal comes from the
  // check and not from a short read.
  Bytes h2 = Sequence(64, 3);
  ASSERT_FALSE(app_->WriteAll(base::Background(), h2));
  auto r = daemon.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrApplicationProof));
  EXPECT_EQ(r.error().Text(), "junction: l application n a pas prouve son identite");
  // The daemon closed its end without a word.
  Bytes h3(kH3Len);
  // ErrEOF, as opposed to ErrUnexpectedEOF, means that not a single byte of H3 arrived.
  EXPECT_TRUE(base::Is(app_->ReadFull(base::Background(), h3), base::ErrEOF));
}

TEST_F(HandshakeTest, ShortH2) {
  auto daemon = startDaemon(base::Background());
  readH1();
  // One byte less than H2; the close that follows makes the daemon's read end instead of waiting
  // for the last one.
  ASSERT_FALSE(app_->WriteAll(base::Background(), Sequence(63, 3)));
  ASSERT_FALSE(app_->Close());
  auto r = daemon.get();
  ASSERT_FALSE(r);
  // The error matches both the handshake failure and its cause, so callers can test for either.
  EXPECT_TRUE(base::Is(r.error(), ErrHandshake));
  EXPECT_TRUE(base::Is(r.error(), base::ErrUnexpectedEOF));
  EXPECT_EQ(r.error().Text(), "junction: poignee de main en echec: lecture de H2: unexpected EOF");
}

TEST_F(HandshakeTest, SilentPeerCutOffAtTheLimit) {
  // A clock moved by hand lets the test check the limit to the nanosecond without waiting five
  // seconds.
  base::ManualClock clock;
  auto daemon = startDaemon(base::Background(clock), 5s);
  readH1();
  // The clock may move only once the handshake's timer is pending; time advanced earlier would not
  // count towards the limit.
  ASSERT_TRUE(clock.WaitForPending(1));
  clock.Advance(5s - 1ns);
  // One nanosecond short of the limit the handshake must still be running. These 50 ms are real
  // time, since the future knows nothing of the manual clock.
  EXPECT_EQ(daemon.wait_for(50ms), std::future_status::timeout);
  clock.Advance(1ns);
  auto r = daemon.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrHandshake));
  EXPECT_TRUE(base::Is(r.error(), base::ErrDeadlineExceeded));
  // The message names the step that was cut off, here reading H2.
  EXPECT_NE(r.error().Text().find("lecture de H2"), std::string::npos);
}

TEST_F(HandshakeTest, StopContextEndsTheHandshake) {
  auto [ctx, cancel] = base::WithCancel(base::Background());
  auto daemon = startDaemon(ctx);
  readH1();
  // H2 is never sent, so the cancellation has to end the wait; running into the time limit would
  // give a deadline error instead.
  cancel();
  auto r = daemon.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::ErrCanceled));
}

TEST_F(HandshakeTest, BothHalvesAgree) {
  auto daemon = startDaemon(base::Background());
  // Another seed than the daemon's 7, so that the two nonces differ.
  testing::FixedRandom appNonces{8};
  // Each half waits for messages from the other, so this one runs on the test thread while the
  // daemon's runs on its own.
  auto app = handshakeApplication(base::Background(), std::move(app_), session_, appNonces);
  ASSERT_TRUE(app) << app.error().Text();
  auto d = daemon.get();
  ASSERT_TRUE(d) << d.error().Text();
  ASSERT_FALSE((*d)->WriteFrame(base::Background(), Sequence(16, 5)));
  auto got = (*app)->ReadFrame(base::Background());
  ASSERT_TRUE(got);
  EXPECT_EQ(toBytes(got->View()), Sequence(16, 5));
}

TEST_F(HandshakeTest, ApplicationRefusesAnotherSession) {
  Bytes other = Sequence(48, 1);
  // Offset 3 lies within the 16-byte ID, so the secret is still the same and the ID alone causes
  // the refusal.
  other[3] ^= 1;  // another ID
  auto daemon = std::async(std::launch::async, [&] {
    testing::FixedRandom n{3};
    return handshakeDaemon(base::Background(), std::move(daemonEnd_), *ParseSession(other), n);
  });
  testing::FixedRandom appNonces{8};
  auto app = handshakeApplication(base::Background(), std::move(app_), session_, appNonces);
  ASSERT_FALSE(app);
  EXPECT_TRUE(base::Is(app.error(), ErrUnknownSession));
  auto d = daemon.get();
  ASSERT_FALSE(d);
  // The application gave up after H1, so the daemon's half gets no valid H2 and ends in an error
  // too.
  EXPECT_TRUE(base::Is(d.error(), ErrHandshake));
}

TEST(Proofs, DifferEvenForEqualNonces) {
  const base::Secret k = deriveAuthKey(Sequence(32, 17));
  const Bytes id = Sequence(16, 1), n = Sequence(32, 5);
  // With equal nonces their order cannot tell the proofs apart, so the labels must. Were the
  // results equal, one side's proof could be sent back to it as the other's.
  EXPECT_NE(macApplication(k.View(), id, n, n), macDemon(k.View(), id, n, n));
  // The nonce order matters to each proof.
  const Bytes m = Sequence(32, 6);
  EXPECT_NE(macApplication(k.View(), id, n, m), macApplication(k.View(), id, m, n));
  // Both keys come from the same secret and nonces, yet must differ: each direction counts from 0,
  // and a shared key would repeat nonces.
  auto [a2d, d2a] = deriveDirectionKeys(Sequence(32, 17), n, m);
  EXPECT_NE(toBytes(a2d.View()), toBytes(d2a.View()));
  EXPECT_EQ(a2d.size(), 32u);
}

}  // namespace
}  // namespace velmorfs::junction
