/*
 * Unwraps the client's SPNEGO tokens down to the NTLM message and wraps the server's answers. The
 * two LireJeton readers check the outer layers one by one, then share tokenNumber2 to find the
 * message; the writers nest encoder calls from the inside out, so each length is known when its
 * header is written. ReadMechanismTypes and CarriesMIC look for optional parts and answer with
 * nothing or false where the readers give an error. The views handed back point into the token,
 * which must outlive them.
 */
#include "smb/spnego/spnego.h"

#include <optional>

#include "smb/spnego/der.h"
#include "smb/spnego/errors.h"

namespace velmorfs::smb::spnego {

using base::Bytes;
using base::ByteView;
using base::Errorf;
using base::Fail;

namespace {

constexpr std::string_view kOIDSpnego = "1.3.6.1.5.5.2";
constexpr std::string_view kOIDNtlmssp = "1.3.6.1.4.1.311.2.2.10";

Bytes concat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The content of the OCTET STRING in the first context element numbered 2
// of a SEQUENCE's content; `absent` names what is missing when none is.
base::Result<ByteView> tokenNumber2(ByteView sequence, std::string_view absent) {
  ByteView rest = sequence;
  while (!rest.empty()) {
    VELMORFS_ASSIGN_OR_RETURN(Element e, lireElement(rest));
    // Moving on before the test lets continue skip the element; an element takes at least two
    // bytes, so the loop ends.
    rest = e.suite;
    if (e.infoClass != kContext || e.tag != 2) continue;
    VELMORFS_ASSIGN_OR_RETURN(Element octets, lireElement(e.content));
    if (octets.tag != kTagBytes) return Fail(Errorf("{}: OCTET STRING attendue", ErrStructure));
    return octets.content;
  }
  return Fail(Errorf("{}: {}", ErrStructure, absent));
}

}  // namespace

base::Result<ByteView> LireJetonInitial(ByteView token) {
  VELMORFS_ASSIGN_OR_RETURN(Element gss, lireElement(token));
  if (gss.infoClass != kApplication || !gss.built || gss.tag != 0) {
    return Fail(Errorf("{}: enveloppe GSS-API attendue", ErrStructure));
  }
  VELMORFS_ASSIGN_OR_RETURN(OID oid, lireOID(gss.content));
  // ErrForm and not ErrStructure: the envelope is well formed but names another mechanism.
  if (oid.pointed != kOIDSpnego) return Fail(Errorf("{}: OID {}", ErrForm, oid.pointed));
  VELMORFS_ASSIGN_OR_RETURN(Element init, lireElement(oid.suite));
  if (init.infoClass != kContext || init.tag != 0) {
    return Fail(Errorf("{}: NegTokenInit attendu", ErrStructure));
  }
  VELMORFS_ASSIGN_OR_RETURN(Element seq, lireElement(init.content));
  if (seq.tag != kTagSequence) return Fail(Errorf("{}: SEQUENCE attendue", ErrStructure));
  return tokenNumber2(seq.content, "aucun jeton de mecanisme");
}

base::Result<ByteView> LireJetonSuivant(ByteView token) {
  VELMORFS_ASSIGN_OR_RETURN(Element resp, lireElement(token));
  if (resp.infoClass != kContext || resp.tag != 1) {
    return Fail(Errorf("{}: NegTokenResp attendu", ErrStructure));
  }
  VELMORFS_ASSIGN_OR_RETURN(Element seq, lireElement(resp.content));
  if (seq.tag != kTagSequence) return Fail(Errorf("{}: SEQUENCE attendue", ErrStructure));
  return tokenNumber2(seq.content, "aucun jeton de reponse");
}

Bytes EcrireJetonInitialServeur() {
  // The 12-byte OID grows to 14 in its SEQUENCE and 16 in A0; two more layers make 20, and with
  // the 8-byte SPNEGO OID and the header 60 1C the token has 30 bytes.
  const Bytes mechTypes = encoder(0xA0, encoder(0x30, encoderOID(kOIDNtlmssp)));
  const Bytes negTokenInit = encoder(0xA0, encoder(0x30, mechTypes));
  return encoder(0x60, concat(encoderOID(kOIDSpnego), negTokenInit));
}

Bytes EcrireDefi(ByteView defi) {
  // An ENUMERATED of value 1, the state accept-incomplete. The fields that follow must stand in
  // the order of their numbers: 0, 1, 2.
  const uint8_t incomplet[] = {0x0A, 0x01, 0x01};
  Bytes seq = encoder(0xA0, incomplet);
  seq = concat(seq, encoder(0xA1, encoderOID(kOIDNtlmssp)));
  seq = concat(seq, encoder(0xA2, encoder(0x04, defi)));
  return encoder(0xA1, encoder(0x30, seq));
}

Bytes EcrireAcceptation(ByteView mic) {
  const uint8_t complete[] = {0x0A, 0x01, 0x00};
  Bytes seq = encoder(0xA0, complete);
  // A 16-byte MIC takes 20 bytes as field 3, and the token grows from 9 bytes to 29.
  if (!mic.empty()) seq = concat(seq, encoder(0xA3, encoder(0x04, mic)));
  return encoder(0xA1, encoder(0x30, seq));
}

namespace {

// The elements of the SEQUENCE inside a token's outer choice, or nothing.
std::optional<ByteView> sequenceOf(ByteView choice) {
  auto seq = lireElement(choice);
  if (!seq || seq->tag != kTagSequence) return std::nullopt;
  return seq->content;
}

// The first context element numbered `n` of a SEQUENCE's content.
std::optional<Element> context(ByteView sequence, uint32_t n) {
  ByteView rest = sequence;
  while (!rest.empty()) {
    auto e = lireElement(rest);
    // An unreadable element ahead of the one sought ends the search with nothing, as if it were
    // absent.
    if (!e) return std::nullopt;
    if (e->infoClass == kContext && e->tag == n) return *e;
    rest = e->suite;
  }
  return std::nullopt;
}

}  // namespace

ByteView ReadMechanismTypes(ByteView token) {
  auto gss = lireElement(token);
  if (!gss) return {};
  auto oid = lireOID(gss->content);
  if (!oid) return {};
  auto init = lireElement(oid->suite);
  if (!init) return {};
  auto seq = sequenceOf(init->content);
  if (!seq) return {};
  // The content of field 0 is the whole list element, its SEQUENCE tag and length included, since
  // the MIC is computed over those bytes too.
  auto types = context(*seq, 0);
  return types ? types->content : ByteView{};
}

bool CarriesMIC(ByteView token) {
  auto resp = lireElement(token);
  if (!resp) return false;
  auto seq = sequenceOf(resp->content);
  return seq && context(*seq, 3).has_value();
}

}  // namespace velmorfs::smb::spnego
