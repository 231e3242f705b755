/*
 * Checks the NTLM server state against fixed vectors, against messages damaged one way at a time,
 * and against the impacket client run as a separate process. The random source is given the server
 * challenge in advance, so Defi draws known bytes and a response computed beforehand can be
 * accepted. Authenticate holds the fields of the client's message, which a test may change before
 * Build lays them out. Defi has to come before Authentifier, since the response is checked against
 * the last challenge; the session key and user name are read back afterwards.
 */
#include "smb/ntlm/ntlm.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "base/clock.h"
#include "base/endian.h"
#include "smb/ntlm/errors.h"
#include "smb/ntlm/utf16.h"
#include "smb/spnego/spnego.h"
#include "testing/fixed_random.h"
#include "testing/given_random.h"
#include "testing/testdata.h"

namespace velmorfs::smb::ntlm {
namespace {

using base::Bytes;
using base::ByteView;

// Text that does not parse fails the running test and yields no bytes, so the caller goes on
// without dereferencing an absent value.
Bytes hex(std::string_view h) {
  auto b = base::ParseHex(h);
  EXPECT_TRUE(b) << h;
  return b ? *b : Bytes{};
}

// Gives each byte a zero high byte, which is UTF-16LE for ASCII only. It does not go through
// versUTF16, so these expected bytes are independent of that conversion.
Bytes utf16(std::string_view ascii) {
  Bytes out;
  for (char c : ascii) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(0);
  }
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kNegotiate = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 1, 0, 0, 0, 0x35, 0x82, 0x88, 0xE0};

// The published NTLMv2 example exchange: the client's blob with time
// 0, client challenge aa×8 and the server's AV pairs, and the proof
// computed over it with server challenge 0123456789abcdef.
const Bytes kServerChallenge = hex("0123456789abcdef");
// Two AV pairs of 4 + 12 bytes, six letters taking 12 bytes in UTF-16, then the pair of id 0 that
// ends the list. Changing a byte here invalidates the proof in exampleResponse.
Bytes exampleBlob() {
  return cat({{1, 1, 0, 0, 0, 0, 0, 0},
              Bytes(8, 0),
              Bytes(8, 0xAA),
              Bytes(4, 0),
              {2, 0, 12, 0},
              utf16("Domain"),
              {1, 0, 12, 0},
              utf16("Server"),
              {0, 0, 0, 0},
              Bytes(4, 0)});
}
// The 16-byte proof comes first, so nt[3] lies in the proof and nt.back() in the blob.
Bytes exampleResponse() { return cat({hex("68cd0ab851e51c96aabc927bebef6a1c"), exampleBlob()}); }

// An AUTHENTICATE message written by hand: the 64-byte head with its six
// field references, then the fields in order.
struct Authenticate {
  Bytes lm = Bytes(24, 0);
  Bytes nt = exampleResponse();
  Bytes domain = utf16("Domain");
  Bytes user = utf16("User");
  Bytes workstation = utf16("COMPUTER");
  Bytes sessionKey = hex("c5dad2544fc9799094ce1ce90bc9d03e");
  uint32_t type = 3;

  // The references start at 12, after signature and type, and take eight bytes each: lm 12, nt 20,
  // domain 28, user 36, workstation 44, session key 52. The flags at 60 close the head at 64,
  // where the first field begins. With the defaults lm fills 64 to 87 and nt starts at 88.
  Bytes Build() const {
    Bytes head = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
    base::Appender<std::endian::little> a(head);
    a.U32(type);
    uint32_t offset = 64;
    // This order must match the concatenation below, because each offset is the sum of the sizes
    // before it.
    for (const Bytes* f : {&lm, &nt, &domain, &user, &workstation, &sessionKey}) {
      a.U16(static_cast<uint16_t>(f->size()));
      a.U16(static_cast<uint16_t>(f->size()));
      a.U32(offset);
      offset += static_cast<uint32_t>(f->size());
    }
    a.U32(0xE2888215);
    return cat({head, lm, nt, domain, user, workstation, sessionKey});
  }
};

// Starts each test with the account registered and the given challenge already drawn, so a test
// can send its AUTHENTICATE at once.
class NtlmTest : public ::testing::Test {
 protected:
  NtlmTest() : random_(kServerChallenge), srv_("Server", random_, clock_) {
    srv_.AjouterCompte("User", "Password");
    auto challenge = srv_.Defi(kNegotiate);
    EXPECT_TRUE(challenge) << challenge.error().Text();
  }

  // Clock and random source are declared ahead of the server, which keeps references to both:
  // members are built in this order and destroyed in reverse.
  base::ManualClock clock_;
  testing::GivenRandom random_;
  Serveur srv_;
};

TEST_F(NtlmTest, KnownAnswerWithKeyExchangeGivesTheRandomSessionKey) {
  // An error converts to true when it holds a failure, so ASSERT_FALSE demands acceptance.
  ASSERT_FALSE(srv_.Authentifier(Authenticate{}.Build()));
  EXPECT_EQ(Bytes(srv_.CleSession().begin(), srv_.CleSession().end()), Bytes(16, 0x55));
  EXPECT_EQ(srv_.Utilisateur(), "User");
}

// The flags word is the same as in the test above, so it is the empty field that makes the server
// keep the key derived from the proof.
TEST_F(NtlmTest, KnownAnswerWithoutKeyExchangeGivesTheSessionBaseKey) {
  Authenticate m;
  m.sessionKey.clear();
  ASSERT_FALSE(srv_.Authentifier(m.Build()));
  EXPECT_EQ(Bytes(srv_.CleSession().begin(), srv_.CleSession().end()),
            hex("8de40ccadbc14a82f15cb0ad0de95ca3"));
}

// The precomputed proof is reused for each spelling, so it can only match if the user name is
// hashed in capitals; Utilisateur still returns the spelling sent.
TEST_F(NtlmTest, AccountNameMatchesInAnyAsciiCase) {
  for (const char* name : {"USER", "uSeR", "user"}) {
    SCOPED_TRACE(name);
    Serveur srv("Server", random_, clock_);
    srv.AjouterCompte("user", "Password");
    // The fixture's own Defi used up the first challenge, and each new server draws from the same
    // source.
    random_.Give(kServerChallenge);
    ASSERT_TRUE(srv.Defi(kNegotiate));
    Authenticate m;
    m.user = utf16(name);
    EXPECT_FALSE(srv.Authentifier(m.Build()));
    EXPECT_EQ(srv.Utilisateur(), name);
  }
}

// Only a to z are raised, so the account is stored under USéR while the client asks for USÉR, and
// the lookup misses.
TEST_F(NtlmTest, NonAsciiCaseDifferenceFindsNoAccount) {
  Serveur srv("Server", random_, clock_);
  srv.AjouterCompte("usér", "Password");
  random_.Give(kServerChallenge);
  ASSERT_TRUE(srv.Defi(kNegotiate));
  Authenticate m;
  m.user = versUTF16("USÉR");
  EXPECT_TRUE(base::Is(srv.Authentifier(m.Build()), ErrRefused));
}

// The three spellings share the key USER. The refused attempt leaves the challenge in place, so
// the same message is accepted once the password is back, without a second Defi.
TEST_F(NtlmTest, ASecondRegistrationReplacesThePassword) {
  srv_.AjouterCompte("USER", "autre");
  EXPECT_TRUE(base::Is(srv_.Authentifier(Authenticate{}.Build()), ErrRefused));
  srv_.AjouterCompte("user", "Password");
  EXPECT_FALSE(srv_.Authentifier(Authenticate{}.Build()));
}

TEST_F(NtlmTest, RefusalsLeaveChallengeKeyAndUserAsTheyWere) {
  ASSERT_FALSE(srv_.Authentifier(Authenticate{}.Build()));
  // Copied, because CleSession returns a view into the state and would follow a change instead of
  // revealing it.
  const Bytes key(srv_.CleSession().begin(), srv_.CleSession().end());

  struct Case {
    const char* name;
    Bytes message;
    const base::Error* want;
  };
  std::vector<Case> cases;
  // Each case starts from a fresh valid message, so its one change is what causes the refusal.
  auto with = [](auto change) {
    Authenticate m;
    change(m);
    return m.Build();
  };
  cases.push_back(
      {"empty NtChallengeResponse", with([](Authenticate& m) { m.nt.clear(); }), &ErrRefused});
  cases.push_back(
      {"NTLMv1 response", with([](Authenticate& m) { m.nt = Bytes(24, 0x11); }), &ErrRefused});
  cases.push_back({"altered proof", with([](Authenticate& m) { m.nt[3] ^= 1; }), &ErrRefused});
  cases.push_back({"altered blob", with([](Authenticate& m) { m.nt.back() ^= 1; }), &ErrRefused});
  cases.push_back(
      {"other domain", with([](Authenticate& m) { m.domain = utf16("Autre"); }), &ErrRefused});
  cases.push_back(
      {"odd-length user name", with([](Authenticate& m) { m.user.push_back('x'); }), &ErrRefused});
  cases.push_back({"empty user name", with([](Authenticate& m) { m.user.clear(); }), &ErrRefused});
  cases.push_back(
      {"unknown user", with([](Authenticate& m) { m.user = utf16("Autre"); }), &ErrRefused});
  cases.push_back({"wrong type", with([](Authenticate& m) { m.type = 1; }), &ErrUnexpectedType});
  {
    Bytes m = Authenticate{}.Build();
    // The user field is 8 bytes long, so an offset of size - 7 makes it end at size + 1, a single
    // byte too far.
    base::LittleEndian::PutU32(m, 36 + 4,
                               static_cast<uint32_t>(m.size()) - 7);  // user runs past the end
    cases.push_back({"user name past the end", m, &ErrMalformed});
    Bytes sig = Authenticate{}.Build();
    sig[0] = 'X';
    cases.push_back({"bad signature", sig, &ErrMalformed});
    // 63 is one byte short of the fixed head; the 11 below is one short of signature and type.
    cases.push_back({"shorter than its head", Bytes(sig.begin(), sig.begin() + 63), &ErrMalformed});
    Bytes shortHead = Authenticate{}.Build();
    shortHead[0] = 'N';
    cases.push_back(
        {"eleven bytes", Bytes(shortHead.begin(), shortHead.begin() + 11), &ErrMalformed});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(base::Is(srv_.Authentifier(c.message), *c.want));
    EXPECT_EQ(Bytes(srv_.CleSession().begin(), srv_.CleSession().end()), key);
    EXPECT_EQ(srv_.Utilisateur(), "User");
  }
  // The challenge is still the one the good message answers.
  Authenticate noExchange;
  noExchange.sessionKey.clear();
  EXPECT_FALSE(srv_.Authentifier(noExchange.Build()));
}

TEST_F(NtlmTest, FieldOfLengthZeroIgnoresItsOffset) {
  Authenticate m;
  m.user.clear();
  Bytes b = m.Build();
  // The offset sits four bytes into the reference, after the two lengths. This value points far
  // outside the message, which would matter only if an empty field were bounds-checked.
  base::LittleEndian::PutU32(b, 36 + 4, 0xFFFFFFF0);
  EXPECT_TRUE(base::Is(srv_.Authentifier(b), ErrRefused));  // empty name, not malformed
}

TEST(Defi, ChallengeForVelmorByteForByte) {
  base::ManualClock clock;  // 1,700,000,000 s after 1970
  testing::GivenRandom random(hex("0123456789abcdef"));
  Serveur srv("VELMOR", random, clock);
  auto got = srv.Defi(kNegotiate);
  ASSERT_TRUE(got) << got.error().Text();
  const Bytes name = utf16("VELMOR");
  // One AV pair: id and length are 16-bit little-endian with the high bytes fixed at zero, so a
  // value must stay under 256 bytes.
  auto pair = [&](uint8_t id, const Bytes& v) {
    return cat({{id, 0, static_cast<uint8_t>(v.size()), 0}, v});
  };
  // 1,700,000,000 s plus the 11,644,473,600 s from 1601 to 1970 is 13,344,473,600 s, times 10^7.
  const Bytes filetime = hex("00006dc64717da01");  // 133,444,736,000,000,000 little-endian
  // Four name pairs of 4 + 12 bytes, the time pair of 4 + 8 and the 4-byte end make 80, the length
  // in the second reference. Its offset 60 is the 48-byte head plus the 12-byte name, and 60 + 80
  // gives the 140 expected below.
  const Bytes info = cat({pair(2, name),
                          pair(1, name),
                          pair(4, name),
                          pair(3, name),
                          pair(7, filetime),
                          {0, 0, 0, 0}});
  const Bytes want = cat({{'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 2, 0, 0, 0},
                          {12, 0, 12, 0, 48, 0, 0, 0},
                          {0x15, 0x82, 0x8A, 0xE0},  // signing offered: a signing client insists
                          hex("0123456789abcdef"),
                          Bytes(8, 0),
                          {80, 0, 80, 0, 60, 0, 0, 0},
                          name,
                          info});
  EXPECT_EQ(got->size(), 140u);
  EXPECT_EQ(*got, want);
  EXPECT_EQ(versTempsWindows(clock.Now()), 133444736000000000ULL);
}

TEST(Defi, RefusesOtherMessages) {
  base::ManualClock clock;
  testing::GivenRandom random;
  Serveur srv("VELMOR", random, clock);
  Bytes challenge = kNegotiate;
  // Byte 8 is the low byte of the little-endian type; the eleven-byte message below cuts that
  // field short.
  challenge[8] = 2;
  EXPECT_TRUE(base::Is(srv.Defi(challenge).error(), ErrUnexpectedType));
  challenge[8] = 3;
  EXPECT_TRUE(base::Is(srv.Defi(challenge).error(), ErrUnexpectedType));
  EXPECT_TRUE(
      base::Is(srv.Defi(Bytes(kNegotiate.begin(), kNegotiate.begin() + 11)).error(), ErrMalformed));
  EXPECT_EQ(random.Left(), 0u);  // nothing was drawn
}

// Runs the impacket helper under the system Python and returns its output.
std::string impacket(const std::string& args) {
  // Standard error is merged in so that a failing script's message shows in the pclose check; a
  // warning would therefore also land in the text the caller parses.
  const std::string cmd =
      "/usr/bin/python3 " + velmorfs::testdata::Path("smb/impacket_ntlm.py") + " " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  if (!p) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The server registers the same password in both runs and only the client's varies.
TEST(ImpacketPeer, AuthenticatesAndAgreesOnTheSessionKey) {
  struct Case {
    const char* password;
    bool accepted;
  };
  for (const Case& c : {Case{"s3cret-du-jour", true}, Case{"mauvais", false}}) {
    SCOPED_TRACE(c.password);
    testing::FixedRandom random;
    Serveur srv("VELMOR", random);
    srv.AjouterCompte("velmor-0a1b", "s3cret-du-jour");

    const Bytes initial = hex(impacket("negotiate"));
    // The helper's first message is a SPNEGO token, so the NTLM message is taken out of it before
    // Defi; the challenge goes back bare.
    auto negotiate = spnego::LireJetonInitial(initial);
    ASSERT_TRUE(negotiate) << negotiate.error().Text();
    auto challenge = srv.Defi(*negotiate);
    ASSERT_TRUE(challenge) << challenge.error().Text();

    std::istringstream answer(impacket("authenticate " + base::Hex(*challenge) + " velmor-0a1b " +
                                       c.password + " VELMOR"));
    // Two words come back: the AUTHENTICATE message and the key the client derived, which must
    // equal the server's.
    std::string authHex, keyHex;
    answer >> authHex >> keyHex;
    const base::Error err = srv.Authentifier(hex(authHex));
    if (c.accepted) {
      ASSERT_FALSE(err) << err.Text();
      EXPECT_EQ(base::Hex(srv.CleSession()), keyHex);
      EXPECT_EQ(srv.Utilisateur(), "velmor-0a1b");
    } else {
      EXPECT_TRUE(base::Is(err, ErrRefused));
      EXPECT_TRUE(srv.CleSession().empty());
    }
  }
}

}  // namespace
}  // namespace velmorfs::smb::ntlm
