/*
 * Runs the server side of an NTLMv2 login. Defi answers a type 1 message with a new challenge kept
 * in defi_; Authentifier checks a type 3 message against that challenge and the accounts from
 * AjouterCompte, then stores the session key and user name; SignerMessage derives its keys from
 * that session key. One object therefore carries one exchange, called in that order, and another
 * Defi replaces the challenge that a pending answer was computed for.
 */
#include "smb/ntlm/ntlm.h"

#include "base/endian.h"
#include "crypto/primitives.h"
#include "smb/ntlm/errors.h"
#include "smb/ntlm/utf16.h"

namespace velmorfs::smb::ntlm {

using base::Bytes;
using base::ByteView;
using base::Fail;
using LE = base::LittleEndian;

namespace {

constexpr uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr size_t kChallengeHead = 48;
constexpr size_t kAuthenticationHead = 64;

// AV pair identifiers of the target information.
constexpr uint16_t kAvEnd = 0;
constexpr uint16_t kAvNetBIOSComputerName = 1;
constexpr uint16_t kAvNetBIOSDomainName = 2;
constexpr uint16_t kAvDNSComputerName = 3;
constexpr uint16_t kAvDNSDomainName = 4;
constexpr uint16_t kAvHorodatage = 7;

base::Error verifierType(ByteView m, uint32_t expected) {
  // 8 signature bytes and a 4-byte type; the size is tested first so that both reads stay in
  // range.
  if (m.size() < 12 || !std::equal(m.begin(), m.begin() + 8, kSignature)) return ErrMalformed;
  if (LE::U32(m, 8) != expected) return ErrUnexpectedType;
  return {};
}

// The field that the 8-byte reference at `at` points to.
base::Result<ByteView> extraireChamp(ByteView m, size_t at) {
  // A reference is a 2-byte length, a 2-byte maximum length and a 4-byte offset. The caller must
  // have checked that its 8 bytes lie inside the message; an empty field's offset is ignored.
  const uint16_t len = LE::U16(m, at);
  if (len == 0) return ByteView{};
  // Held in 64 bits so the sum below cannot wrap: 0xFFFFFFFF + 1 would be 0 in 32 bits and pass
  // the bound.
  const uint64_t offset = LE::U32(m, at + 4);
  if (offset + len > m.size()) return Fail(ErrMalformed);
  return m.subspan(offset, len);
}

void ajouterAttribut(Bytes& out, uint16_t id, ByteView valeur) {
  base::Appender<std::endian::little> a(out);
  a.U16(id);
  a.U16(static_cast<uint16_t>(valeur.size()));
  a.Append(valeur);
}

Bytes composerInfoCible(ByteView nom, base::TimePoint maintenant) {
  Bytes out;
  ajouterAttribut(out, kAvNetBIOSDomainName, nom);
  ajouterAttribut(out, kAvNetBIOSComputerName, nom);
  ajouterAttribut(out, kAvDNSDomainName, nom);
  ajouterAttribut(out, kAvDNSComputerName, nom);
  uint8_t horodatage[8];
  LE::Put(horodatage, versTempsWindows(maintenant));
  ajouterAttribut(out, kAvHorodatage, horodatage);
  // The end marker must come last, since readers stop there. With a 12-byte name the list takes 4
  // x 16 + 12 + 4 = 80 bytes.
  ajouterAttribut(out, kAvEnd, {});
  return out;
}

// Accounts are stored and looked up in upper case, so "user" and "User" are the same one.
std::string cleCompte(std::string_view nom) { return majuscules(nom); }

// A 16-byte MAC kept as a secret: it is key material here.
base::Secret hmacMD5(ByteView cle, ByteView donnees) {
  auto mac = crypto::HMACMD5(cle, donnees);
  base::Secret out(mac);
  base::Wipe(mac);
  return out;
}

// HMAC-MD5 keyed by MD4(UTF-16LE(password)) over UTF-16LE(USER + domain).
base::Secret ntowfV2(ByteView password, std::string_view utilisateur, std::string_view domain) {
  Bytes mdp16 = versUTF16(base::AsText(password));
  auto hash = crypto::MD4(mdp16);
  base::Wipe(mdp16);
  // Only the user name is upper-cased; the domain keeps the case the client sent, because the
  // client's hash covers it that way.
  Bytes identity = versUTF16(majuscules(utilisateur));
  const Bytes dom = versUTF16(domain);
  identity.insert(identity.end(), dom.begin(), dom.end());
  base::Secret out = hmacMD5(hash, identity);
  base::Wipe(hash);
  return out;
}

}  // namespace

uint64_t versTempsWindows(base::TimePoint t) {
  // Windows time counts 100 ns ticks from 1601: seconds are scaled to ticks, then shifted by those
  // elapsed up to 1970.
  return static_cast<uint64_t>(base::UnixSeconds(t)) * 10'000'000ULL + 116'444'736'000'000'000ULL;
}

Serveur::Serveur(std::string nom, crypto::Random& alea, base::Clock& horloge)
    : alea_(alea), horloge_(horloge), nom_(std::move(nom)) {}

std::unique_ptr<Serveur> NouveauServeur(std::string nom, crypto::Random& alea,
                                        base::Clock& horloge) {
  return std::make_unique<Serveur>(std::move(nom), alea, horloge);
}

void Serveur::AjouterCompte(std::string_view nom, std::string_view password) {
  comptes_.insert_or_assign(cleCompte(nom), base::Secret(base::AsBytes(password)));
}

base::Result<Bytes> Serveur::Defi(ByteView negotiation) {
  VELMORFS_TRY(verifierType(negotiation, 1));
  alea_.Nonce(defi_);
  const Bytes nom = versUTF16(nom_);
  infoCible_ = composerInfoCible(nom, horloge_.Now());

  Bytes out;
  out.reserve(kChallengeHead + nom.size() + infoCible_.size());
  base::Appender<std::endian::little> a(out);
  a.Append(kSignature);
  a.U32(2);
  // Length and maximum length carry the same value. The name starts at byte 48 and the target
  // information right after it, at 60 for a 12-byte name.
  a.U16(static_cast<uint16_t>(nom.size()));
  a.U16(static_cast<uint16_t>(nom.size()));
  a.U32(kChallengeHead);
  a.U32(kChallengeFlags);
  a.Append(defi_);
  a.Zeros(8);
  a.U16(static_cast<uint16_t>(infoCible_.size()));
  a.U16(static_cast<uint16_t>(infoCible_.size()));
  a.U32(static_cast<uint32_t>(kChallengeHead + nom.size()));
  a.Append(nom);
  a.Append(infoCible_);
  return out;
}

base::Error Serveur::Authentifier(ByteView m) {
  VELMORFS_TRY(verifierType(m, 3));
  // The type check guarantees just 12 bytes; the references read below reach up to byte 60.
  if (m.size() < kAuthenticationHead) return ErrMalformed;
  VELMORFS_ASSIGN_OR_RETURN(ByteView nt, extraireChamp(m, 20));
  VELMORFS_ASSIGN_OR_RETURN(ByteView rawDomain, extraireChamp(m, 28));
  VELMORFS_ASSIGN_OR_RETURN(ByteView rawUser, extraireChamp(m, 36));
  VELMORFS_ASSIGN_OR_RETURN(ByteView encryptedKey, extraireChamp(m, 52));

  std::string utilisateur = depuisUTF16(rawUser);
  // The response is a 16-byte proof followed by the client's blob, so a shorter one, even empty,
  // cannot prove anything.
  if (nt.size() < 16) return ErrRefused;
  const auto compte = comptes_.find(cleCompte(utilisateur));
  if (compte == comptes_.end()) return ErrRefused;
  const std::string domain = depuisUTF16(rawDomain);

  const base::Secret replyKey = ntowfV2(compte->second.View(), utilisateur, domain);
  // The proof covers this exchange's challenge followed by the blob, so a response computed for
  // another challenge fails.
  Bytes challengeAndBlob(defi_.begin(), defi_.end());
  challengeAndBlob.insert(challengeAndBlob.end(), nt.begin() + 16, nt.end());
  const base::Secret expectedValue = hmacMD5(replyKey.View(), challengeAndBlob);
  const ByteView proof = nt.first(16);
  // Compared in constant time, so timing does not tell how many leading bytes matched.
  if (!crypto::ConstantTimeEqual(expectedValue.View(), proof)) return ErrRefused;

  base::Secret keyBase = hmacMD5(replyKey.View(), proof);
  // A 16-byte field holds a session key chosen by the client, encrypted under the base key; with
  // any other size the base key itself serves.
  if (encryptedKey.size() == 16) {
    Bytes plain = crypto::RC4(keyBase.View(), encryptedKey);
    cleSession_ = base::Secret(plain);
    base::Wipe(plain);
  } else {
    cleSession_ = std::move(keyBase);
  }
  // Set after the proof has matched, so a refused attempt leaves the earlier user name and session
  // key in place.
  utilisateur_ = std::move(utilisateur);
  return {};
}

Bytes Serveur::SignerMessage(ByteView message, uint32_t seq) const {
  // The magic constants are hashed with their terminating zero.
  static constexpr char kSignature[] = "session key to server-to-client signing key magic constant";
  static constexpr char kSealing[] = "session key to server-to-client sealing key magic constant";
  auto derive = [&](std::string_view magic) {
    Bytes entry(cleSession_.View().begin(), cleSession_.View().end());
    entry.insert(entry.end(), magic.begin(), magic.end());
    auto d = crypto::MD5(entry);
    base::Wipe(entry);
    base::Secret out(d);
    base::Wipe(d);
    return out;
  };
  const base::Secret signingKey = derive(std::string_view(kSignature, sizeof kSignature));
  const base::Secret sealingKey = derive(std::string_view(kSealing, sizeof kSealing));
  // The sequence number leads the MAC input, so the same message under another number gets another
  // signature.
  Bytes entry(4);
  LE::PutU32(entry, 0, seq);
  entry.insert(entry.end(), message.begin(), message.end());
  const base::Secret mac = hmacMD5(signingKey.View(), entry);
  const Bytes sum = crypto::RC4(sealingKey.View(), mac.View().first(8));
  // Version 1 in little-endian, 8 encrypted MAC bytes, then the sequence number in clear: 4 + 8 +
  // 4 = 16 bytes.
  Bytes out = {1, 0, 0, 0};
  out.insert(out.end(), sum.begin(), sum.end());
  out.insert(out.end(), entry.begin(), entry.begin() + 4);
  return out;
}

}  // namespace velmorfs::smb::ntlm
