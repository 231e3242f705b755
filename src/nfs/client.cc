#include "nfs/client.h"

#include <algorithm>
#include <mutex>

namespace velmorfs::nfs::client {

namespace {

// --- The client's XDR (RFC 4506), kept apart from the server's. ---

class Tampon {
 public:
  Tampon& mot(uint32_t v) {
    for (int decalage = 24; decalage >= 0; decalage -= 8) b_.push_back(uint8_t(v >> decalage));
    return *this;
  }
  Tampon& mot64(uint64_t v) { return mot(uint32_t(v >> 32)).mot(uint32_t(v)); }
  Tampon& fixe(base::ByteView o) {
    b_.insert(b_.end(), o.begin(), o.end());
    while (b_.size() % 4 != 0) b_.push_back(0);
    return *this;
  }
  Tampon& variable(base::ByteView o) { return mot(uint32_t(o.size())).fixe(o); }
  Tampon& texte(std::string_view s) { return variable(base::AsBytes(s)); }
  Tampon& masque(const std::vector<uint32_t>& mots) {
    mot(uint32_t(mots.size()));
    for (uint32_t m : mots) mot(m);
    return *this;
  }
  base::Bytes& octets() { return b_; }

 private:
  base::Bytes b_;
};

// Fails fast: the first short read makes every later read fail too.
class Curseur {
 public:
  explicit Curseur(base::ByteView b) : b_(b) {}
  bool ok() const { return ok_; }
  size_t position() const { return p_; }
  base::ByteView reste() const { return b_.subspan(p_); }

  uint32_t mot() {
    if (!avoir(4)) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | b_[p_++];
    return v;
  }
  uint64_t mot64() {
    const uint64_t haut = mot();
    return haut << 32 | mot();
  }
  bool booleen() {
    const uint32_t v = mot();
    if (v > 1) ok_ = false;
    return v == 1;
  }
  base::Bytes fixe(size_t n) {
    const size_t complet = (n + 3) / 4 * 4;
    if (!avoir(complet)) return {};
    base::Bytes out(b_.begin() + long(p_), b_.begin() + long(p_ + n));
    p_ += complet;
    return out;
  }
  base::Bytes variable() {
    const uint32_t n = mot();
    return ok_ ? fixe(n) : base::Bytes{};
  }
  std::string texte() {
    const base::Bytes b = variable();
    return std::string(b.begin(), b.end());
  }
  std::vector<uint32_t> masque() {
    const uint32_t n = mot();
    std::vector<uint32_t> mots;
    if (n > 64) ok_ = false;
    for (uint32_t i = 0; ok_ && i < n; ++i) mots.push_back(mot());
    return mots;
  }

 private:
  bool avoir(size_t n) {
    if (!ok_ || b_.size() - p_ < n) ok_ = false;
    return ok_;
  }
  base::ByteView b_;
  size_t p_ = 0;
  bool ok_ = true;
};

base::Error illisible(std::string_view quoi) {
  return base::Errorf("{}: {}", ErrReponse, quoi);
}

Horodatage horodatage(Curseur& c) {
  Horodatage h;
  h.secondes = int64_t(c.mot64());
  h.nanos = c.mot();
  return h;
}

uint64_t handleVersNodeID(const base::Bytes& h) {
  uint64_t v = 0;
  for (uint8_t b : h) v = v << 8 | b;
  return h.size() == 8 ? v : 0;
}

// One attribute's value, by the types of RFC 7530; false for an attribute
// this client does not know (its size is then unknown).
bool lireAttribut(uint32_t n, Curseur& c, Attributs& a) {
  switch (n) {
    case 0: a.supportes = c.masque(); return true;
    case 1: a.type = c.mot(); return true;
    case 2: a.fhExpire = c.mot(); return true;
    case 3: a.change = c.mot64(); return true;
    case 4: a.taille = c.mot64(); return true;
    case 5: a.liens = c.booleen(); return true;
    case 6: a.liensSymboliques = c.booleen(); return true;
    case 7: a.attributsNommes = c.booleen(); return true;
    case 8: {
      const uint64_t majeur = c.mot64();
      a.fsid = std::pair{majeur, c.mot64()};
      return true;
    }
    case 9: a.handlesUniques = c.booleen(); return true;
    case 10: a.bail = c.mot(); return true;
    case 11: a.erreurLecture = c.mot(); return true;
    case 19: a.handle = handleVersNodeID(c.variable()); return true;
    case 20: a.fileid = c.mot64(); return true;
    case 27: a.tailleMax = c.mot64(); return true;
    case 28: a.liensMax = c.mot(); return true;
    case 29: a.nomMax = c.mot(); return true;
    case 30: a.lectureMax = c.mot64(); return true;
    case 31: a.ecritureMax = c.mot64(); return true;
    case 33: a.mode = c.mot(); return true;
    case 35: a.nombreLiens = c.mot(); return true;
    case 47: a.acces = horodatage(c); return true;
    case 50: a.creation = horodatage(c); return true;
    case 53: a.modification = horodatage(c); return true;
    default: return false;
  }
}

base::Result<Attributs> attributs(Curseur& c) {
  Attributs a;
  a.masque = c.masque();
  const base::Bytes valeurs = c.variable();
  if (!c.ok()) return base::Fail(illisible("attributs tronques"));
  Curseur v(valeurs);
  for (size_t mot = 0; mot < a.masque.size(); ++mot) {
    for (uint32_t bit = 0; bit < 32; ++bit) {
      if ((a.masque[mot] >> bit & 1) == 0) continue;
      const uint32_t n = uint32_t(mot * 32 + bit);
      if (!lireAttribut(n, v, a)) return base::Fail(illisible(fmt::format("attribut {} inconnu", n)));
    }
  }
  if (!v.ok() || !v.reste().empty()) return base::Fail(illisible("valeurs d attributs"));
  return a;
}

ChangeInfo changeInfo(Curseur& c) {
  ChangeInfo ci;
  ci.atomique = c.booleen();
  ci.avant = c.mot64();
  ci.apres = c.mot64();
  return ci;
}

// The body of a successful result (or a described refusal), by operation.
base::Error corps(Curseur& c, Resultat& r) {
  switch (r.op) {
    case 3:
      r.accesSupporte = c.mot();
      r.accesAccorde = c.mot();
      break;
    case 6:
      r.changements.push_back(changeInfo(c));
      r.attributsPoses = c.masque();
      break;
    case 9: {
      VELMORFS_ASSIGN_OR_RETURN(r.attributs, attributs(c));
      break;
    }
    case 10: r.handle = c.variable(); break;
    case 15: case 16: case 22: case 24: case 31: case 32: break;
    case 26: {
      const base::Bytes v = c.fixe(8);
      if (c.ok()) std::copy(v.begin(), v.end(), r.verificateur.begin());
      while (c.ok() && c.booleen()) {
        Entree e;
        e.cookie = c.mot64();
        e.nom = c.texte();
        VELMORFS_ASSIGN_OR_RETURN(e.attributs, attributs(c));
        r.entrees.push_back(std::move(e));
      }
      r.finDeListe = c.booleen();
      break;
    }
    case 28: r.changements.push_back(changeInfo(c)); break;
    case 29:
      r.changements.push_back(changeInfo(c));
      r.changements.push_back(changeInfo(c));
      break;
    case 30: case 36: break;
    case 35: {
      r.clientID = c.mot64();
      const base::Bytes v = c.fixe(8);
      if (c.ok()) std::copy(v.begin(), v.end(), r.verificateur.begin());
      break;
    }
    case 33: {
      const uint32_t n = c.mot();
      for (uint32_t i = 0; c.ok() && i < n; ++i) {
        r.saveurs.push_back(c.mot());
        if (r.saveurs.back() == 6) return illisible("RPCSEC_GSS");
      }
      break;
    }
    default: return illisible(fmt::format("resultat de l operation {}", r.op));
  }
  return c.ok() ? base::Error() : illisible(fmt::format("corps de l operation {}", r.op));
}

}  // namespace

std::vector<uint32_t> MasqueDe(const std::vector<uint32_t>& attributs) {
  std::vector<uint32_t> mots;
  for (uint32_t n : attributs) {
    if (mots.size() <= n / 32) mots.resize(n / 32 + 1);
    mots[n / 32] |= 1u << (n % 32);
  }
  return mots;
}

base::Result<Attributs> DecoderAttributs(base::ByteView fattr, size_t* lus) {
  Curseur c(fattr);
  VELMORFS_ASSIGN_OR_RETURN(Attributs a, attributs(c));
  if (lus != nullptr) *lus = c.position();
  return a;
}

base::Result<Reponse> DecoderReponse(base::ByteView octets) {
  Curseur c(octets);
  Reponse r;
  r.statut = c.mot();
  r.tag = c.texte();
  const uint32_t n = c.mot();
  if (!c.ok()) return base::Fail(illisible("en-tete COMPOUND"));
  for (uint32_t i = 0; i < n; ++i) {
    Resultat res;
    res.op = c.mot();
    res.statut = c.mot();
    if (!c.ok()) return base::Fail(illisible("resultat tronque"));
    const bool decrit = res.statut == 10010 && (res.op == 12 || res.op == 13);
    if (res.statut == 0 || decrit) VELMORFS_TRY(corps(c, res));
    r.resultats.push_back(std::move(res));
  }
  if (!c.reste().empty()) return base::Fail(illisible("octets en trop"));
  return r;
}

// --- The builder ---

Compound& Compound::PutRootFH() { return Brut(24, {}); }
Compound& Compound::PutFH(uint64_t nodeID) {
  Tampon h;
  h.mot64(nodeID);
  return PutFHBrut(h.octets());
}
Compound& Compound::PutFHBrut(base::ByteView handle) {
  Tampon t;
  return Brut(22, t.variable(handle).octets());
}
Compound& Compound::GetFH() { return Brut(10, {}); }
Compound& Compound::SaveFH() { return Brut(32, {}); }
Compound& Compound::RestoreFH() { return Brut(31, {}); }
Compound& Compound::Lookup(std::string_view nom) {
  Tampon t;
  return Brut(15, t.texte(nom).octets());
}
Compound& Compound::LookupP() { return Brut(16, {}); }
Compound& Compound::Access(uint32_t bits) {
  Tampon t;
  return Brut(3, t.mot(bits).octets());
}
Compound& Compound::Getattr(const std::vector<uint32_t>& a) {
  Tampon t;
  return Brut(9, t.masque(MasqueDe(a)).octets());
}
Compound& Compound::Secinfo(std::string_view nom) {
  Tampon t;
  return Brut(33, t.texte(nom).octets());
}
Compound& Compound::Readdir(uint64_t cookie, std::array<uint8_t, 8> v, uint32_t octetsRepertoire,
                            uint32_t maximum, const std::vector<uint32_t>& a) {
  Tampon t;
  t.mot64(cookie).fixe(v).mot(octetsRepertoire).mot(maximum).masque(MasqueDe(a));
  return Brut(26, t.octets());
}
Compound& Compound::Create(std::string_view nom, uint32_t type) {
  Tampon t;
  t.mot(type);
  if (type == 5) t.texte("cible");  // a link's text
  if (type == 3 || type == 4) t.mot(1).mot(2);  // a device's numbers
  t.texte(nom).masque({}).variable({});
  return Brut(6, t.octets());
}
Compound& Compound::Remove(std::string_view nom) {
  Tampon t;
  return Brut(28, t.texte(nom).octets());
}
Compound& Compound::Rename(std::string_view ancien, std::string_view nouveau) {
  Tampon t;
  return Brut(29, t.texte(ancien).texte(nouveau).octets());
}
Compound& Compound::SetClientID(const std::array<uint8_t, 8>& verificateur,
                                std::string_view identifiant) {
  Tampon t;
  t.fixe(verificateur).texte(identifiant);
  t.mot(0x40000000).texte("tcp").texte("127.0.0.1.3.255").mot(1);  // a callback never used
  return Brut(35, t.octets());
}
Compound& Compound::SetClientIDConfirm(uint64_t clientID, const std::array<uint8_t, 8>& verificateur) {
  Tampon t;
  return Brut(36, t.mot64(clientID).fixe(verificateur).octets());
}
Compound& Compound::Renew(uint64_t clientID) {
  Tampon t;
  return Brut(30, t.mot64(clientID).octets());
}
Compound& Compound::Brut(uint32_t numero, base::ByteView arguments) {
  Tampon t;
  t.mot(numero).fixe(arguments);
  ops_.insert(ops_.end(), t.octets().begin(), t.octets().end());
  ++nombre_;
  return *this;
}

base::Bytes Compound::ArgumentsAvecCompte(uint32_t compte) const {
  Tampon t;
  t.texte(tag_).mot(0).mot(compte);
  t.octets().insert(t.octets().end(), ops_.begin(), ops_.end());
  return std::move(t.octets());
}

base::Bytes Compound::Arguments(uint32_t mineure) const {
  Tampon t;
  t.texte(tag_).mot(mineure).mot(nombre_);
  t.octets().insert(t.octets().end(), ops_.begin(), ops_.end());
  return std::move(t.octets());
}

// --- Calls ---

base::Result<std::pair<uint32_t, base::Bytes>> Client::Appeler(const base::Context& ctx,
                                                               uint32_t programme, uint32_t version,
                                                               uint32_t procedure,
                                                               base::ByteView arguments) {
  const uint32_t xid = ++xid_;
  Tampon cred;
  cred.mot(0).texte("velmorfs-test").mot(0).mot(0).mot(0);  // stamp, machine, uid, gid, no groups
  Tampon t;
  t.mot(xid).mot(0).mot(2).mot(programme).mot(version).mot(procedure);
  t.mot(1).variable(cred.octets());  // AUTH_SYS
  t.mot(0).mot(0);                   // null verifier
  t.octets().insert(t.octets().end(), arguments.begin(), arguments.end());
  VELMORFS_ASSIGN_OR_RETURN(const base::Bytes reponse, transport_(ctx, t.octets()));

  Curseur c(reponse);
  const uint32_t x = c.mot();
  const uint32_t type = c.mot();
  const uint32_t etat = c.mot();
  if (!c.ok() || x != xid || type != 1) return base::Fail(illisible("en-tete de reponse"));
  if (etat != 0) return base::Fail(illisible(fmt::format("appel refuse, etat {}", etat)));
  (void)c.mot();
  (void)c.variable();  // verifier
  const uint32_t accepte = c.mot();
  if (!c.ok()) return base::Fail(illisible("reponse acceptee tronquee"));
  const base::ByteView reste = c.reste();
  return std::pair{accepte, base::Bytes(reste.begin(), reste.end())};
}

base::Error Client::Null(const base::Context& ctx) {
  VELMORFS_ASSIGN_OR_RETURN(auto r, Appeler(ctx, 100003, 4, 0, {}));
  if (r.first != 0 || !r.second.empty()) return illisible("NULL");
  return {};
}

base::Result<Reponse> Client::ExecuterBrut(const base::Context& ctx, base::ByteView arguments) {
  VELMORFS_ASSIGN_OR_RETURN(auto r, Appeler(ctx, 100003, 4, 1, arguments));
  if (r.first != 0) return base::Fail(illisible(fmt::format("COMPOUND, etat d acceptation {}", r.first)));
  return DecoderReponse(r.second);
}

base::Result<Reponse> Client::Executer(const base::Context& ctx, const Compound& c) {
  return ExecuterBrut(ctx, c.Arguments());
}

namespace {
std::mutex muStatuts;  // guards statuts(); leaf
std::map<uint32_t, base::Error>& statuts() {
  static std::map<uint32_t, base::Error> m;
  return m;
}
}  // namespace

const base::Error& ErreurDeStatut(uint32_t statut) {
  std::scoped_lock lock(muStatuts);
  auto [it, nouveau] = statuts().try_emplace(statut);
  if (nouveau) it->second = base::Errorf("{} {}", ErrStatut, statut);
  return it->second;
}

std::optional<uint32_t> StatutDe(const base::Error& err) {
  std::scoped_lock lock(muStatuts);
  for (const auto& [statut, e] : statuts()) {
    if (base::Is(err, e)) return statut;
  }
  return std::nullopt;
}

base::Result<Reponse> Client::reussir(const base::Context& ctx, const Compound& c) {
  VELMORFS_ASSIGN_OR_RETURN(Reponse r, Executer(ctx, c));
  if (r.statut != 0) return base::Fail(ErreurDeStatut(r.statut));
  return r;
}

base::Result<std::pair<uint64_t, Attributs>> Client::Parcourir(const base::Context& ctx,
                                                               std::string_view chemin,
                                                               const std::vector<uint32_t>& a) {
  Compound c;
  c.PutRootFH();
  while (!chemin.empty()) {
    const size_t barre = chemin.find('/');
    const std::string_view nom = chemin.substr(0, barre);
    if (!nom.empty()) c.Lookup(nom);
    chemin = barre == std::string_view::npos ? std::string_view() : chemin.substr(barre + 1);
  }
  c.GetFH().Getattr(a);
  VELMORFS_ASSIGN_OR_RETURN(Reponse r, reussir(ctx, c));
  const Resultat& fh = r.resultats[r.resultats.size() - 2];
  return std::pair{handleVersNodeID(fh.handle), r.resultats.back().attributs};
}

base::Result<std::vector<Entree>> Client::Lister(const base::Context& ctx, uint64_t dir,
                                                 uint32_t maximum, const std::vector<uint32_t>& a) {
  std::vector<Entree> toutes;
  uint64_t cookie = 0;
  std::array<uint8_t, 8> verificateur{};
  for (;;) {
    VELMORFS_ASSIGN_OR_RETURN(Reponse r, reussir(ctx, Compound().PutFH(dir).Readdir(cookie, verificateur, 0, maximum, a)));
    Resultat& page = r.resultats.back();
    verificateur = page.verificateur;
    for (Entree& e : page.entrees) {
      cookie = e.cookie;
      toutes.push_back(std::move(e));
    }
    if (page.finDeListe) return toutes;
    if (page.entrees.empty()) return base::Fail(illisible("page vide avant la fin"));
  }
}

base::Result<uint64_t> Client::CreerRepertoire(const base::Context& ctx, uint64_t parent,
                                               std::string_view nom) {
  VELMORFS_ASSIGN_OR_RETURN(Reponse r, reussir(ctx, Compound().PutFH(parent).Create(nom).GetFH()));
  return handleVersNodeID(r.resultats.back().handle);
}

base::Result<uint64_t> Client::EtablirClient(const base::Context& ctx, std::string_view identifiant,
                                             const std::array<uint8_t, 8>& verificateur) {
  VELMORFS_ASSIGN_OR_RETURN(Reponse r, reussir(ctx, Compound().SetClientID(verificateur, identifiant)));
  const Resultat res = r.resultats.back();
  if (base::Error err = base::internal::asError(
          reussir(ctx, Compound().SetClientIDConfirm(res.clientID, res.verificateur)))) {
    return base::Fail(std::move(err));
  }
  return res.clientID;
}

base::Error Client::Supprimer(const base::Context& ctx, uint64_t parent, std::string_view nom) {
  return base::internal::asError(reussir(ctx, Compound().PutFH(parent).Remove(nom)));
}

base::Error Client::Renommer(const base::Context& ctx, uint64_t source, std::string_view ancien,
                             uint64_t cible, std::string_view nouveau) {
  return base::internal::asError(
      reussir(ctx, Compound().PutFH(source).SaveFH().PutFH(cible).Rename(ancien, nouveau)));
}

}  // namespace velmorfs::nfs::client
