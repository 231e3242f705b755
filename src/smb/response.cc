#include "smb/response.h"

#include <algorithm>

#include "base/endian.h"
#include "crypto/primitives.h"
#include "smb/errors.h"

namespace velmorfs::smb {

using base::Bytes;
using base::ByteView;
using LE = base::LittleEndian;

base::Result<std::vector<Membre>> DecouperMembres(ByteView message) {
  std::vector<Membre> out;
  ByteView reste = message;
  for (;;) {
    VELMORFS_ASSIGN_OR_RETURN(EnTete h, LireEnTete(reste));
    if (h.Suivant == 0) {
      out.push_back({h, reste});
      return out;
    }
    if (h.Suivant < kTailleEnTete || h.Suivant > reste.size()) {
      return base::Fail(
          base::Errorf("{}: NextCommand {} pour {} octets", ErrEnTete, h.Suivant, reste.size()));
    }
    out.push_back({h, reste.first(h.Suivant)});
    reste = reste.subspan(h.Suivant);
  }
}

Bytes composerReponse(const Identite& id, uint32_t statut, ByteView corps, bool enchainee,
                      const EnTete& requete) {
  static constexpr uint8_t kCorpsErreur[8] = {9, 0, 0, 0, 0, 0, 0, 0};
  if (statut != kSucces && statut != kMoreProcessingRequired && corps.empty()) corps = kCorpsErreur;
  const size_t longueur = kTailleEnTete + corps.size();
  const size_t remplissage = enchainee ? (8 - longueur % 8) % 8 : 0;
  Bytes out(longueur + remplissage, 0);

  EnTete h = requete;
  h.CreditAccorde = id.credits;
  h.Statut = statut;
  h.Suivant = enchainee ? static_cast<uint32_t>(out.size()) : 0;
  h.TreeID = id.treeID;
  h.SessionID = id.sessionID;
  h.Drapeaux &= ~kDrapeauSigne;
  h.Signature = {};
  EcrireEnTete(out, h);
  std::copy(corps.begin(), corps.end(), out.begin() + kTailleEnTete);
  Signer(out, id.cle);
  return out;
}

void Signer(std::span<uint8_t> membre, ByteView cle) {
  if (membre.size() < kTailleEnTete || cle.empty()) return;
  LE::PutU32(membre, 16, LE::U32(membre, 16) | kDrapeauSigne);
  std::fill_n(membre.begin() + 48, 16, uint8_t{0});
  const auto mac = crypto::HMACSHA256(cle, membre);
  std::copy_n(mac.begin(), 16, membre.begin() + 48);
}

bool SignatureValide(ByteView membre, ByteView cle) {
  if (membre.size() < kTailleEnTete) return false;
  // The member as signed, its signature field zero, without copying its
  // (up to 64 KiB of) data.
  static constexpr std::array<uint8_t, 16> kZeros{};
  const auto mac =
      crypto::HMACSHA256Parts(cle, {membre.first(48), kZeros, membre.subspan(kTailleEnTete)});
  return crypto::ConstantTimeEqual(ByteView(mac).first(16), membre.subspan(48, 16));
}

}  // namespace velmorfs::smb
