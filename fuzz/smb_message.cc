// A run of SMB2 frames as a client sends them on one connection: each
// 4-byte prefix and its message, cut into compound members whose headers
// must write back the same, then served in order by one connection's
// engine over a file service that answers every tree command. Every answer
// cuts back into members, each flagged as an answer to a member sent.

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "base/clock.h"
#include "base/endian.h"
#include "fuzz.h"
#include "smb/ntlm/utf16.h"
#include "smb/reponse.h"
#include "smb/serveur.h"
#include "smb/session.h"
#include "smb/trame.h"

namespace velmorfs::fuzz {
namespace {

using base::Bytes;
using base::ByteView;
using LE = base::LittleEndian;

Bytes hex(std::string_view h) { return base::ParseHex(h).value_or(Bytes{}); }
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes tlv(uint8_t tag, const Bytes& c) {
  Bytes out{tag};
  if (c.size() >= 128) out.push_back(0x81);
  out.push_back(static_cast<uint8_t>(c.size()));
  return cat({out, c});
}

// Every draw reads the server challenge of the published NTLMv2 example
// again, so its AUTHENTICATE logs in whatever the input drew before.
class Alea final : public crypto::Random {
 public:
  void Key(std::span<uint8_t> b) override { remplir(b); }
  void Nonce(std::span<uint8_t> b) override { remplir(b); }
  void Padding(std::span<uint8_t> b) override { remplir(b); }

 private:
  static void remplir(std::span<uint8_t> b) {
    static constexpr uint8_t kDefi[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
    for (size_t i = 0; i < b.size(); ++i) b[i] = kDefi[i % 8];
  }
};

// Answers every command handed to it; CREATE fills the chain slot.
class Service final : public smb::Handler {
 public:
  smb::Reponse Servir(const base::Context& ctx, uint16_t commande, smb::EnTete, ByteView) override {
    if (commande == smb::kCreate) smb::ecrireEnchainement(ctx, smb::FileID{1, 2, 3});
    if (commande == smb::kIoctl) return {{}, smb::kNotSupported};
    return {Bytes(9, 0x11), smb::kSucces};
  }
};

struct Banc {
  Banc() {
    smb::Config cfg;
    cfg.NomPartage = "partage";
    cfg.NomServeur = "Server";
    cfg.Utilisateur = "user";
    cfg.Secret = base::Secret(base::AsBytes("Password"));
    cfg.Alea = &alea;
    cfg.Service = &service;
    cfg.Horloge = &horloge;
    srv = std::move(*smb::NouveauServeur(std::move(cfg)));
  }
  base::ManualClock horloge;
  Alea alea;
  Service service;
  std::unique_ptr<smb::Serveur> srv;
};

// The client's side of the example exchange (user "User", domain "Domain",
// password "Password"), whose session key is 55×16.
Bytes jetonInitial() {
  const Bytes negociation = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 1, 0, 0, 0, 0x35, 0x82, 0x88, 0xE0};
  return tlv(0x60, cat({hex("06062b0601050502"),
                        tlv(0xA0, tlv(0x30, cat({tlv(0xA0, tlv(0x30, hex("060a2b06010401823702020a"))),
                                                 tlv(0xA2, tlv(0x04, negociation))})))}));
}
Bytes jetonSuivant() {
  const auto u = [](std::string_view s) { return smb::ntlm::versUTF16(s); };
  const Bytes nt = cat({hex("68cd0ab851e51c96aabc927bebef6a1c"), hex("0101000000000000"), Bytes(8, 0),
                        Bytes(8, 0xAA), Bytes(4, 0), {2, 0, 12, 0}, u("Domain"), {1, 0, 12, 0}, u("Server"),
                        Bytes(8, 0)});
  const Bytes domaine = u("Domain"), utilisateur = u("User"), cle = hex("c5dad2544fc9799094ce1ce90bc9d03e");
  Bytes tete = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 3, 0, 0, 0};
  uint32_t offset = 64;
  const Bytes vide;
  for (const Bytes* f : {&vide, &nt, &domaine, &utilisateur, &vide, &cle}) {
    base::Appender<std::endian::little> a(tete);
    a.U16(static_cast<uint16_t>(f->size()));
    a.U16(static_cast<uint16_t>(f->size()));
    a.U32(offset);
    offset += static_cast<uint32_t>(f->size());
  }
  tete.resize(64, 0);
  return tlv(0xA1, tlv(0x30, tlv(0xA2, tlv(0x04, cat({tete, nt, domaine, utilisateur, cle})))));
}

Bytes membre(uint16_t commande, uint64_t id, const Bytes& corps, bool enchaine = false) {
  Bytes b(64, 0);
  b[0] = 0xFE, b[1] = 'S', b[2] = 'M', b[3] = 'B';
  LE::PutU16(b, 4, 64);
  LE::PutU16(b, 6, 1);
  LE::PutU16(b, 12, commande);
  LE::PutU16(b, 14, 8);
  LE::PutU64(b, 24, id);
  b.insert(b.end(), corps.begin(), corps.end());
  if (enchaine) {
    b.resize((b.size() + 7) / 8 * 8, 0);
    LE::PutU32(b, 20, static_cast<uint32_t>(b.size()));
  }
  return b;
}

Bytes trame(const Bytes& message) {
  const auto p = *smb::PrefixeMessage(message.size());
  return cat({Bytes(p.begin(), p.end()), message});
}

Bytes negociation() {
  Bytes b(36, 0);
  LE::PutU16(b, 0, 36);
  LE::PutU16(b, 2, 2);
  return cat({b, {0x02, 0x02, 0x10, 0x02}});
}
Bytes etablissement(const Bytes& jeton) {
  Bytes b(24, 0);
  LE::PutU16(b, 0, 25);
  LE::PutU16(b, 12, 64 + 24);
  LE::PutU16(b, 14, static_cast<uint16_t>(jeton.size()));
  return cat({b, jeton});
}
Bytes connexionArbre() {
  const Bytes chemin = smb::ntlm::versUTF16("\\\\VELMOR\\PARTAGE");
  Bytes b(8, 0);
  LE::PutU16(b, 0, 9);
  LE::PutU16(b, 4, 64 + 8);
  LE::PutU16(b, 6, static_cast<uint16_t>(chemin.size()));
  return cat({b, chemin});
}
Bytes echo() { return {4, 0, 0, 0}; }

// NEGOTIATE, both SESSION_SETUP rounds and TREE_CONNECT: a logged-in tree.
Bytes ouverture() {
  return cat({trame(membre(smb::kNegotiate, 0, negociation())),
              trame(membre(smb::kSessionSetup, 1, etablissement(jetonInitial()))),
              trame(membre(smb::kSessionSetup, 2, etablissement(jetonSuivant()))),
              trame(membre(smb::kTreeConnect, 3, connexionArbre()))});
}

// The frames of a stream, as far as they are whole.
std::vector<ByteView> trames(ByteView in) {
  std::vector<ByteView> out;
  while (in.size() >= 4) {
    const size_t n = (size_t{in[1]} << 16) | (size_t{in[2]} << 8) | in[3];
    if (in[0] != 0 || n > in.size() - 4) break;
    out.push_back(in.subspan(4, n));
    in = in.subspan(4 + n);
  }
  return out;
}

void verifierEnTetes(const std::vector<smb::Membre>& membres) {
  for (const smb::Membre& m : membres) {
    Bytes b(smb::kTailleEnTete);
    smb::EcrireEnTete(b, m.entete);
    auto relu = smb::LireEnTete(b);
    VELMORFS_FUZZ_CHECK(relu.has_value());
    smb::EnTete attendu = m.entete;
    attendu.Drapeaux |= smb::kDrapeauReponse;
    VELMORFS_FUZZ_CHECK(relu->Commande == attendu.Commande && relu->Drapeaux == attendu.Drapeaux &&
                        relu->MessageID == attendu.MessageID && relu->SessionID == attendu.SessionID &&
                        relu->TreeID == attendu.TreeID && relu->Statut == attendu.Statut &&
                        relu->Suivant == attendu.Suivant && relu->Signature == attendu.Signature);
  }
}

}  // namespace

std::vector<Seed> Seeds() {
  Bytes smb1 = {0xFF, 'S', 'M', 'B', 0x72};
  smb1.resize(40, 0);
  return {
      {"login-echo", cat({ouverture(), trame(membre(smb::kEcho, 4, echo()))})},
      {"compound-create-close",
       cat({ouverture(), trame(cat({membre(smb::kCreate, 4, Bytes(57, 0), true),
                                    membre(smb::kClose, 5, Bytes(24, 0xFF), true),
                                    membre(smb::kEcho, 6, echo())}))})},
      {"smb1-negotiate", trame(smb1)},
      {"logoff", cat({ouverture(), trame(membre(smb::kLogoff, 4, {4, 0, 0, 0}))})},
  };
}

}  // namespace velmorfs::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmorfs;
  static const fuzz::Banc banc;
  smb::Session session(*banc.srv, 1);
  for (base::ByteView message : fuzz::trames({data, size})) {
    if (message.empty()) continue;
    const bool smb2 = message.size() >= 4 && message[0] == 0xFE;
    auto membres = smb::DecouperMembres(message);
    if (membres) fuzz::verifierEnTetes(*membres);
    auto reponse = session.servirMessage(base::Background(), message);
    if (!reponse) break;  // the connection ends
    fuzz::Accept();
    if (reponse->empty()) continue;
    auto parts = smb::DecouperMembres(*reponse);
    VELMORFS_FUZZ_CHECK(parts.has_value() && !parts->empty());
    for (const smb::Membre& p : *parts) {
      VELMORFS_FUZZ_CHECK(p.entete.Drapeaux & smb::kDrapeauReponse);
      if (smb2) {
        VELMORFS_FUZZ_CHECK(membres && std::any_of(membres->begin(), membres->end(), [&](const smb::Membre& m) {
                              return m.entete.MessageID == p.entete.MessageID;
                            }));
      }
    }
  }
  return 0;
}
