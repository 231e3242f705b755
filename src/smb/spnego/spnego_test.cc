/*
 * Checks the readers and writers against tokens assembled here. tlv and cat build DER without
 * calling encoder, so that a mistake there cannot hide by being made on both sides; initial,
 * mechTypes and mechToken stack them into client tokens. The writers are compared byte for byte,
 * the readers by the message they find or, in a table, by the kind of error they give.
 */
#include "smb/spnego/spnego.h"

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "smb/spnego/der.h"
#include "smb/spnego/errors.h"

namespace velmorfs::smb::spnego {
namespace {

using base::Bytes;
using base::ByteView;

// Test-side DER, written apart from the code under test: short and
// two-byte long lengths only.
Bytes tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  if (content.size() < 128) {
    out.push_back(static_cast<uint8_t>(content.size()));
  } else {
    // Lengths from 128 to 255 get two bytes as well: 128 is 82 00 80 here and 81 80 from encoder,
    // and the reader takes both.
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(content.size() >> 8));
    out.push_back(static_cast<uint8_t>(content.size()));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kOidSpnego = {0x06, 0x06, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x02};
// 311 is the one arc here that needs two bytes: 2 * 128 + 55, hence 82 37.
const Bytes kOidNtlm = {0x06, 0x0A, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0A};
// 1.2.840.113554.1.2.2
const Bytes kOidKerberos = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02};
// The NTLMSSP signature and message type 1 in little-endian order; inside a token the readers hand
// these bytes on without looking at them.
const Bytes kNegotiate = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 1, 0, 0, 0, 0x97, 0x82, 0x08, 0xE2};

// A client's first token around the given NegTokenInit sequence content.
Bytes initial(const Bytes& sequenceContent, const Bytes& oid = kOidSpnego) {
  return tlv(0x60, cat({oid, tlv(0xA0, tlv(0x30, sequenceContent))}));
}

// Kerberos comes first on purpose of the tests below: the message is found whatever the list
// offers ahead of NTLMSSP.
Bytes mechTypes() { return tlv(0xA0, tlv(0x30, cat({kOidKerberos, kOidNtlm}))); }
Bytes mechToken(const Bytes& m) { return tlv(0xA2, tlv(0x04, m)); }

TEST(Writers, ServerTokensByteForByte) {
  // The second byte, 1C, counts 28: 8 bytes of SPNEGO OID and 20 of the A0 element.
  const Bytes initialToken = {0x60, 0x1C, 0x06, 0x06, 0x2B, 0x06, 0x01, 0x05, 0x05, 0x02,
                              0xA0, 0x12, 0x30, 0x10, 0xA0, 0x0E, 0x30, 0x0C, 0x06, 0x0A,
                              0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0A};
  EXPECT_EQ(EcrireJetonInitialServeur(), initialToken);
  EXPECT_EQ(EcrireAcceptation(), (Bytes{0xA1, 0x07, 0x30, 0x05, 0xA0, 0x03, 0x0A, 0x01, 0x00}));
}

TEST(Writers, ChallengeTokenUsesLongLengthsFromTheOctetStringOut) {
  // 140 bytes no longer fit the short form, and every layer around them adds 3: 143 (8F), then
  // 146. With 5 bytes of state and 14 of mechanism that makes 165 (A5), then 168 (A8), and 171 in
  // all.
  Bytes challenge(140);
  // Differing bytes make a shifted or cut copy show up in the comparison.
  for (size_t i = 0; i < challenge.size(); ++i) challenge[i] = static_cast<uint8_t>(i);
  const Bytes got = EcrireDefi(challenge);
  const Bytes want =
      cat({{0xA1, 0x81, 0xA8, 0x30, 0x81, 0xA5, 0xA0, 0x03, 0x0A, 0x01, 0x01, 0xA1, 0x0C},
           kOidNtlm,
           {0xA2, 0x81, 0x8F, 0x04, 0x81, 0x8C},
           challenge});
  EXPECT_EQ(got.size(), 171u);
  EXPECT_EQ(got, want);
  // And the server's own challenge token reads back as a response token.
  auto back = LireJetonSuivant(got);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(Bytes(back->begin(), back->end()), challenge);
}

TEST(Writers, ShortChallengeKeepsShortLengths) {
  const Bytes got = EcrireDefi(Bytes(10, 7));
  // 10 bytes grow to 12, then 14; with the 5 and 14 of the other fields that is 33, and the
  // SEQUENCE header makes 35, or 0x23.
  EXPECT_EQ(got[1], 0x23);  // one-byte lengths throughout
  EXPECT_EQ(got.size(), 37u);
}

TEST(LireJetonInitial, FindsTheMechTokenAfterMechTypesAndFlags) {
  // Field 1 stands between the list and the token, so the search has to step over two elements.
  const Bytes reqFlags = tlv(0xA1, {0x03, 0x02, 0x00, 0x00});
  const Bytes token = initial(cat({mechTypes(), reqFlags, mechToken(kNegotiate)}));
  auto got = LireJetonInitial(token);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(Bytes(got->begin(), got->end()), kNegotiate);
}

TEST(LireJetonSuivant, FindsTheResponseTokenWhereverItStands) {
  const Bytes negState = tlv(0xA0, {0x0A, 0x01, 0x01});
  // Field 3 placed ahead of field 2: the reader goes by the number and not by the position.
  const Bytes mic = tlv(0xA3, tlv(0x04, Bytes(16, 0xEE)));
  for (const Bytes& content :
       {cat({negState, mechToken(kNegotiate)}), cat({mic, mechToken(kNegotiate)})}) {
    const Bytes token = tlv(0xA1, tlv(0x30, content));
    auto got = LireJetonSuivant(token);
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(Bytes(got->begin(), got->end()), kNegotiate);
  }
}

// One token a reader must refuse, with the error value it must match; initial is true for
// LireJetonInitial and false for LireJetonSuivant.
struct Refusal {
  const char* name;
  bool initial;  // which reader
  Bytes token;
  const base::Error* want;
};

TEST(Readers, Refusals) {
  const Bytes bigMech = mechToken(Bytes(20, 1));
  // In the bare message 'N' reads as an identifier and 'T' as a length of 84 with 14 bytes left,
  // hence ErrStructure. In the 65,537 case the cap is tested before the bytes are found missing,
  // hence ErrCap.
  const Refusal cases[] = {
      {"bare NTLMSSP message", true, kNegotiate, &ErrStructure},
      {"empty", true, {}, &ErrStructure},
      {"one byte", true, {0x60}, &ErrStructure},
      {"other mechanism", true, initial(cat({mechTypes(), mechToken(kNegotiate)}), kOidKerberos),
       &ErrForm},
      {"no mechToken", true, initial(mechTypes()), &ErrStructure},
      {"mechToken without OCTET STRING", true, initial(tlv(0xA2, tlv(0x30, kNegotiate))),
       &ErrStructure},
      {"negTokenResp where init expected", true,
       tlv(0x60, cat({kOidSpnego, tlv(0xA1, tlv(0x30, bigMech))})), &ErrStructure},
      {"not a SEQUENCE", true, tlv(0x60, cat({kOidSpnego, tlv(0xA0, tlv(0x31, bigMech))})),
       &ErrStructure},
      {"primitive GSS-API envelope", true, tlv(0x40, cat({kOidSpnego})), &ErrStructure},
      {"integer where the OID stands", true, tlv(0x60, cat({{0x02, 0x01, 0x05}, tlv(0xA0, {})})),
       &ErrStructure},
      {"OID longer than 127 bytes", true, tlv(0x60, tlv(0x06, Bytes(128, 0x01))), &ErrStructure},
      {"OID not minimal", true, tlv(0x60, tlv(0x06, {0x2B, 0x80, 0x01})), &ErrStructure},
      {"indefinite length", true, {0x60, 0x80, 0x06, 0x00}, &ErrForm},
      {"high tag number", true, {0x7F, 0x01, 0x00}, &ErrForm},
      {"length 65,537", true, {0x60, 0x83, 0x01, 0x00, 0x01}, &ErrCap},
      {"length of five bytes", true, {0x60, 0x85, 0, 0, 0, 0, 1}, &ErrStructure},
      {"length bytes missing", true, {0x60, 0x82, 0x01}, &ErrStructure},
      {"length past the end", true, {0x60, 0x05, 0x06}, &ErrStructure},
      {"response without responseToken", false, tlv(0xA1, tlv(0x30, tlv(0xA0, {0x0A, 0x01, 0x01}))),
       &ErrStructure},
      {"initial token given as response", false, initial(mechToken(kNegotiate)), &ErrStructure},
      {"response not a SEQUENCE", false, tlv(0xA1, tlv(0x04, bigMech)), &ErrStructure},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = c.initial ? LireJetonInitial(c.token) : LireJetonSuivant(c.token);
    ASSERT_FALSE(got);
    // The kind is compared through base::Is, as several refusals wrap it in a longer text.
    EXPECT_TRUE(base::Is(got.error(), *c.want)) << got.error().Text();
  }
}

TEST(Readers, OtherMechanismNamesItsIdentifier) {
  const Bytes token = initial(mechToken(kNegotiate), kOidKerberos);
  auto got = LireJetonInitial(token);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Text().find("1.2.840.113554.1.2.2"), std::string::npos)
      << got.error().Text();
}

TEST(Der, LengthOf65536IsAcceptedWhenTheBytesAreThere) {
  // 83 01 00 00 announces 65,536, exactly the cap. The 0x99 added behind the content must end up
  // in suite.
  Bytes b = {0x04, 0x83, 0x01, 0x00, 0x00};
  b.resize(b.size() + 65536, 0xAB);
  b.push_back(0x99);
  auto e = lireElement(b);
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(e->content.size(), 65536u);
  EXPECT_EQ(e->suite.size(), 1u);
  // A non-minimal long form is read too.
  auto shortOne = lireElement(Bytes{0x04, 0x81, 0x01, 0x2A});
  ASSERT_TRUE(shortOne);
  // Only the size is looked at: the temporary bytes behind the view are gone once the call above
  // is over.
  EXPECT_EQ(shortOne->content.size(), 1u);
}

TEST(Der, EncoderLengthForms) {
  // 127 and 128 stand on either side of the end of the short form, with headers of 2 and 3 bytes;
  // 300 is 0x012C and takes 4.
  EXPECT_EQ(encoder(0x04, Bytes(127)).size(), 129u);
  const Bytes mid = encoder(0x04, Bytes(128));
  EXPECT_EQ(Bytes(mid.begin(), mid.begin() + 3), (Bytes{0x04, 0x81, 0x80}));
  const Bytes big = encoder(0x04, Bytes(300));
  EXPECT_EQ(Bytes(big.begin(), big.begin() + 4), (Bytes{0x04, 0x82, 0x01, 0x2C}));
  // The arc 113554 takes three bytes: 6 * 16384 + 119 * 128 + 18 gives 86 F7 12.
  EXPECT_EQ(encoderOID("1.2.840.113554.1.2.2"), kOidKerberos);
}

}  // namespace
}  // namespace velmorfs::smb::spnego
