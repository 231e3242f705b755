/*
 * Checks the framing, header, compound and signing code against bytes laid out by hand, so that
 * reading and writing are not merely tested against each other. request() builds the headers that
 * later tests alter, split or answer; their fields are little-endian, while the frame prefixes are
 * big-endian. The framing tests send through a Unix socket pair, and the others need no socket.
 * The signature test takes its expected value from a Python process run through the shell, so it
 * needs /usr/bin/python3 on the machine.
 */
#include "smb/frame.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <future>

#include "base/endian.h"
#include "base/unix_socket.h"
#include "smb/errors.h"
#include "smb/frame_reader.h"
#include "smb/response.h"

namespace velmorfs::smb {
namespace {

using base::Bytes;
using base::ByteView;
using LE = base::LittleEndian;

// A request header written by the test itself.
Bytes request(uint16_t command, uint32_t next = 0, uint64_t messageID = 7, size_t body = 0) {
  // The header takes 64 bytes and `body` zero bytes follow; fields not set here, among them the
  // signature at 48, stay zero.
  Bytes b(64 + body, 0);
  b[0] = 0xFE, b[1] = 'S', b[2] = 'M', b[3] = 'B';
  LE::PutU16(b, 4, 64);
  LE::PutU16(b, 6, 3);  // CreditCharge
  LE::PutU16(b, 12, command);
  LE::PutU16(b, 14, 10);          // CreditRequest
  LE::PutU32(b, 16, 0x0000000C);  // signed + related
  LE::PutU32(b, 20, next);
  LE::PutU64(b, 24, messageID);
  LE::PutU32(b, 36, 99);
  LE::PutU64(b, 40, 0x1122334455667788ULL);
  return b;
}

TEST(Frames, ReadTable) {
  struct Case {
    const char* name;
    Bytes stream;
    const base::Error* want;  // null: a message of `size` bytes
    size_t size;
  };
  // The prefix 80 00 00 is 8388608, the ceiling itself, which must still be accepted; the refused
  // case announces one more.
  Bytes big = {0, 0x80, 0, 0};
  big.resize(4 + kCapMessage, 0);
  const Case cases[] = {
      {"netbios keep-alive", {0x85, 0, 0, 0}, &ErrTypeMessage, 0},
      {"one byte past the ceiling", {0, 0x80, 0, 1}, &ErrCapMessage, 0},
      {"at the ceiling", big, nullptr, kCapMessage},
      {"empty message", {0, 0, 0, 0}, nullptr, 0},
      {"end before the prefix", {}, &base::ErrEOF, 0},
      {"end inside the prefix", {0, 0}, &base::ErrUnexpectedEOF, 0},
      {"end right after the prefix", {0, 0, 0, 5}, &base::ErrEOF, 0},
      {"end inside the message", {0, 0, 0, 5, 1, 2}, &base::ErrUnexpectedEOF, 0},
  };
  // The one-message read and the server's buffered reader.
  const std::pair<const char*, std::function<base::Result<Bytes>(base::StreamConn&)>> readers[] = {
      {"LireMessage", [](base::StreamConn& c) { return LireMessage(base::Background(), c); }},
      {"FrameReader",
       [](base::StreamConn& c) { return FrameReader().Read(base::Background(), c); }},
  };
  for (const auto& [reader, read] : readers)
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(reader);
      auto p = base::UnixConn::Pair();
      ASSERT_TRUE(p);
      // Written from another thread because the message at the ceiling may not fit in the socket,
      // so writing and reading have to overlap. Closing then gives the reader its end of stream.
      // The write's result is ignored, as a reader may refuse after the prefix alone.
      auto writer = std::async(std::launch::async, [&] {
        (void)p->first->WriteAll(base::Background(), c.stream);
        (void)p->first->Close();
      });
      auto got = read(*p->second);
      writer.get();
      if (c.want == nullptr) {
        ASSERT_TRUE(got) << got.error().Text();
        EXPECT_EQ(got->size(), c.size);
      } else {
        ASSERT_FALSE(got);
        EXPECT_TRUE(base::Is(got.error(), *c.want)) << got.error().Text();
      }
    }
}

TEST(Frames, WriteIsOnePrefixedFrameAndRefusesPastTheCeiling) {
  auto p = base::UnixConn::Pair();
  ASSERT_TRUE(p);
  ASSERT_FALSE(EcrireMessage(base::Background(), *p->first, Bytes{1, 2, 3}));
  Bytes got(7);
  ASSERT_FALSE(p->second->ReadFull(base::Background(), got));
  EXPECT_EQ(got, (Bytes{0, 0, 0, 3, 1, 2, 3}));
  EXPECT_TRUE(base::Is(EcrireMessage(base::Background(), *p->first, Bytes(kCapMessage + 1)),
                       ErrCapMessage));
}

TEST(Frames, SeveralWrittenTogetherAreReadBackOneByOneAndNoneWhenOneIsTooLong) {
  auto p = base::UnixConn::Pair();
  ASSERT_TRUE(p);
  // Lengths across the prefix's three bytes, and an empty one.
  const std::vector<Bytes> messages = {Bytes(70000, 7), Bytes{}, Bytes{1, 2, 3}, Bytes(256, 9)};
  // The views only point into `messages`, which must outlive the write. A length of 70000 is 01 11
  // 70 in the prefix and 256 is 00 01 00, so a swapped or dropped length byte would show.
  std::vector<ByteView> views(messages.begin(), messages.end());
  // The frames, 70275 bytes in all, go out before this thread reads any, so the socket has to hold
  // them.
  ASSERT_FALSE(WriteMessages(base::Background(), *p->first, views));
  // One too long: refused before anything leaves.
  const Bytes tooLong(kCapMessage + 1);
  const ByteView refused[] = {Bytes{5}, tooLong};
  EXPECT_TRUE(base::Is(WriteMessages(base::Background(), *p->first, refused), ErrCapMessage));
  ASSERT_FALSE(EcrireMessage(base::Background(), *p->first, Bytes{4, 4}));
  // Framed wrong, a read would wait for bytes that never come.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::seconds(10));
  const base::CancelOnExit stop{cancel};
  for (const Bytes& want : messages) {
    auto got = LireMessage(ctx, *p->second);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, want);
  }
  // This message was sent after the refused call; finding it right behind the four shows that the
  // refusal left nothing on the stream.
  auto last = LireMessage(ctx, *p->second);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, (Bytes{4, 4}));
}

TEST(Header, RefusalsNameWhatIsWrong) {
  Bytes badProtocol = request(kEcho);
  badProtocol[0] = 0xFF;
  Bytes badSize = request(kEcho);
  LE::PutU16(badSize, 4, 65);
  const std::pair<Bytes, std::string> cases[] = {
      {Bytes(40), "40 octets, requis 64"},
      {badProtocol, "signature ff534d42"},
      {badSize, "taille annoncee 65"},
  };
  for (const auto& [b, text] : cases) {
    SCOPED_TRACE(text);
    auto h = LireEnTete(b);
    ASSERT_FALSE(h);
    EXPECT_TRUE(base::Is(h.error(), ErrHeader));
    EXPECT_NE(h.error().Text().find(text), std::string::npos) << h.error().Text();
  }
}

TEST(Header, ReadCopiesEveryField) {
  auto h = LireEnTete(request(kCreate, 0, 0x0102030405060708ULL));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->CreditCharge, 3);
  EXPECT_EQ(h->CreditDemande, 10);
  // A request's bytes 14 and 15 are the credits asked for, so the 10 lands in CreditDemande and
  // nothing is granted.
  EXPECT_EQ(h->CreditAccorde, 0);
  EXPECT_EQ(h->Commande, kCreate);
  EXPECT_EQ(h->Drapeaux, 0x0Cu);
  EXPECT_EQ(h->MessageID, 0x0102030405060708ULL);
  EXPECT_EQ(h->TreeID, 99u);
  EXPECT_EQ(h->SessionID, 0x1122334455667788ULL);
}

TEST(Header, TheAsynchronousFormCarriesAnAsyncIdInPlaceOfTheTreeId) {
  Bytes b = request(kCancel, 0, 5);
  LE::PutU32(b, 16, kAsyncFlag);
  LE::PutU64(b, 32, 0xA1A2A3A4A5A6A7A8ULL);
  auto h = LireEnTete(b);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->AsyncID, 0xA1A2A3A4A5A6A7A8ULL);
  // Written back, the AsyncId wins over the TreeId; without the flag the
  // AsyncId is neither read nor written.
  h->TreeID = 7;
  Bytes out(kHeaderSize);
  EcrireEnTete(out, *h);
  EXPECT_EQ(LE::U64(out, 32), 0xA1A2A3A4A5A6A7A8ULL);
  h->Drapeaux = 0;
  EcrireEnTete(out, *h);
  EXPECT_EQ(LE::U32(out, 32), 0u);
  EXPECT_EQ(LE::U32(out, 36), 7u);
  // The eight AsyncId bytes are still in `b`; only the cleared flag makes the reader leave them
  // out.
  LE::PutU32(b, 16, 0);
  EXPECT_EQ(LireEnTete(b)->AsyncID, 0u);
}

TEST(Compound, CutAndRefusals) {
  const Bytes a = request(kCreate, 72, 1, 8);  // 72: not a multiple of 8
  const Bytes b = request(kClose, 0, 2, 24);
  Bytes both = a;
  both.insert(both.end(), b.begin(), b.end());
  // The first member's next field, 72, is its 64 header bytes and 8 of body; the second's is 0, so
  // it runs to the end, 160 - 72 = 88 bytes.
  auto m = SplitMembers(both);
  ASSERT_TRUE(m) << m.error().Text();
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ((*m)[0].octets.size(), 72u);
  EXPECT_EQ((*m)[0].Body().size(), 8u);
  EXPECT_EQ((*m)[1].header.MessageID, 2u);
  EXPECT_EQ((*m)[1].Body().size(), 24u);

  // 40 and 63 would put the second header inside the first one's 64 bytes, and 161 lies one past
  // the end of the 160.
  for (uint32_t next : {40u, 63u, static_cast<uint32_t>(both.size() + 1)}) {
    SCOPED_TRACE(next);
    Bytes bad = both;
    LE::PutU32(bad, 20, next);
    auto got = SplitMembers(bad);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), ErrHeader));
  }
}

TEST(Compose, ErrorBodyPaddingAndHeaderFields) {
  // The request has a next offset of 200 so that an answer copying it, instead of working out its
  // own, would fail.
  const EnTete req = *LireEnTete(request(kCreate, 200));
  const Identity id{.sessionID = 5, .treeID = 1, .credits = 17, .cle = {}};
  struct Case {
    const char* name;
    uint32_t status;
    Bytes body;
    bool chained;
    Bytes wantBody;
    size_t wantSize;
  };
  const Bytes nine(9, 0xAB);
  Bytes ninePadded = nine;
  ninePadded.resize(16, 0);
  // An error without a body gets one of 8 bytes that starts with 9, so 64 + 8 = 72.
  // More-processing is exempt and stays at 64, as success does. Nine bytes give 73, padded to 80
  // only when chained.
  const Case cases[] = {
      {"error without body", kNotSupported, {}, false, {9, 0, 0, 0, 0, 0, 0, 0}, 72},
      {"error with body", kNotSupported, {1, 2}, false, {1, 2}, 66},
      {"more processing stays empty", kMoreProcessingRequired, {}, false, {}, 64},
      {"success stays empty", kSuccess, {}, false, {}, 64},
      {"chained nine bytes pad to 80", kSuccess, nine, true, ninePadded, 80},
      {"unchained nine bytes", kSuccess, nine, false, nine, 73},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes got = composerReponse(id, c.status, c.body, c.chained, req);
    ASSERT_EQ(got.size(), c.wantSize);
    EXPECT_EQ(Bytes(got.begin() + 64, got.end()), c.wantBody);
    EXPECT_EQ(LE::U32(got, 8), c.status);
    EXPECT_EQ(LE::U16(got, 6), 3);       // CreditCharge kept
    EXPECT_EQ(LE::U16(got, 14), 17);     // credits granted
    // The request's 0x0C is signed 8 and related 4; the answer keeps 4, adds 1 and, with no key in
    // `id`, drops 8.
    EXPECT_EQ(LE::U32(got, 16), 0x05u);  // response + related, signed bit gone
    EXPECT_EQ(LE::U32(got, 20), c.chained ? got.size() : 0u);
    EXPECT_EQ(LE::U64(got, 24), req.MessageID);
    EXPECT_EQ(LE::U32(got, 36), 1u);
    EXPECT_EQ(LE::U64(got, 40), 5u);
    EXPECT_EQ(Bytes(got.begin() + 48, got.begin() + 64), Bytes(16, 0));
  }
}

// HMAC-SHA-256 computed by Python's own library, apart from ours.
std::string pythonSignature(ByteView member, ByteView key) {
  // The signature is taken over the member with its own field, bytes 48 to 63, set to zero; the 32
  // hex digits kept are its first 16 bytes.
  Bytes zeroed(member.begin(), member.end());
  std::fill_n(zeroed.begin() + 48, 16, 0);
  const std::string cmd =
      "/usr/bin/python3 -c 'import hmac,hashlib,sys; print(hmac.new(bytes.fromhex(sys.argv[1]), "
      "bytes.fromhex(sys.argv[2]), hashlib.sha256).hexdigest()[:32])' " +
      base::Hex(key) + " " + base::Hex(zeroed);
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[128] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  std::string out(buf, n);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(Sign, SignaturesAgreeWithPythonPaddingIncluded) {
  const EnTete req = *LireEnTete(request(kRead, 1000));
  const Bytes key = base::ToBytes("0123456789abcdef");
  const Identity id{.sessionID = 5,
                    .treeID = 1,
                    .credits = 1,
                    .cle = std::make_shared<const crypto::HMACSHA256Key>(key)};
  for (bool chained : {true, false}) {
    SCOPED_TRACE(chained);
    const Bytes got = composerReponse(id, kSuccess, Bytes(9, 0x42), chained, req);
    EXPECT_EQ(got.size(), chained ? 80u : 73u);
    EXPECT_EQ(LE::U32(got, 16) & kSignedFlag, kSignedFlag);
    EXPECT_EQ(base::Hex(ByteView(got).subspan(48, 16)), pythonSignature(got, key));
    EXPECT_TRUE(ValidSignature(got, key));
    Bytes altered = got;
    // In the chained pass the last byte is padding, so this also proves that the signature covers
    // the seven bytes added after 73.
    altered.back() ^= 1;
    EXPECT_FALSE(ValidSignature(altered, key));
  }
}

TEST(Sign, NothingWithoutKeyOrBelowAHeader) {
  // 63 bytes are one short of a header, so the signature field is not whole and the buffer must
  // stay as it was.
  Bytes shortOne(63, 1);
  Signer(shortOne, base::ToBytes("k"));
  EXPECT_EQ(shortOne, Bytes(63, 1));
  Bytes member = request(kEcho);
  const Bytes before = member;
  Signer(member, {});
  EXPECT_EQ(member, before);
}

TEST(Names, CommandsAndStatusesWithFallbacks) {
  EXPECT_EQ(DescriptionCommande(0x0000), "NEGOTIATE");
  EXPECT_EQ(DescriptionCommande(0x0012), "OPLOCK_BREAK");
  // 0x0013 comes right after the last command named here and falls back to its number; statuses
  // without a name print eight lower-case hex digits.
  EXPECT_EQ(DescriptionCommande(0x0013), "cmd0x0013");
  EXPECT_EQ(DescriptionStatut(0xC0000016), "MORE_PROCESSING_REQUIRED");
  EXPECT_EQ(DescriptionStatut(0x80000006), "NO_MORE_FILES");
  EXPECT_EQ(DescriptionStatut(0x00000103), "statut 0x00000103");
  EXPECT_EQ(DescriptionStatut(0xC0000203), "statut 0xc0000203");
}

}  // namespace
}  // namespace velmorfs::smb
