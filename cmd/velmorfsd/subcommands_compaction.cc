// compact-plan, compact, compact-demarrer, compact-etat, compact-arreter and
// quota: the daemon's compaction and the store's quota.

#include <fmt/format.h>

#include <filesystem>

#include "velmorfsd/subcommands.h"

namespace velmorfs::velmorfsd {

namespace {

// A plan counts a block's plaintext; a run and the supervisor's figures
// count a sealed block as the store holds it.
constexpr uint64_t kPlanBlock = 65'536;
// 41 bytes more than kPlanBlock, so the same number of blocks reads slightly larger after a run
// than in a plan: 10000 blocks are 625.00 Mio in a plan and 625.39 Mio here.
constexpr uint64_t kSealedBlock = 65'577;

const char* const kSocketHelp = "canal d administration — vide pour chercher dans ~/.velmor";
const char* const kConfirmHelp = "confirmer la suppression — sans ce drapeau, rien n est fait";

std::string baseName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// Some quota figures are signed while tailleLisible takes an unsigned count. Cast directly, -1
// would print as some 17 billion Gio, so negative values are shown as 0.
uint64_t positive(int64_t n) { return n < 0 ? 0 : static_cast<uint64_t>(n); }

// A subcommand with only -socket: the socket's path, or the exit status.
struct SocketOnly {
  // Set when the subcommand must stop, including with 0 after -h. Test it before using chemin,
  // which is then empty.
  std::optional<int> fin{};
  std::string chemin{};
};
// Flags are parsed before the socket is looked for, so -h and a malformed flag are answered even
// when no volume is mounted. Whichever step fails has already written its message, and the caller
// has just the status to return.
SocketOnly socketOnly(const Arguments& args, Terminal& t, const char* nom) {
  std::string socket;
  Drapeaux f(nom);
  f.Text(&socket, "socket", "chemin", "", kSocketHelp);
  if (auto fin = parseFlags(f, args, t)) return {.fin = fin};
  auto chemin = cheminAdminOuQuitter(t, nom, socket);
  if (!chemin) return {.fin = chemin.error().status};
  return {.chemin = std::move(*chemin)};
}

}  // namespace

// Builds the text without printing it. Byte figures count every block as full: 3 live blocks show
// as 192.00 Kio.
std::string afficherPlan(const std::string& chemin, const api::CompactPlanResponse& p) {
  std::string r = volumeHeader(chemin);
  r += "  AUCUNE SUPPRESSION N A EU LIEU. Ce plan dit ce qui\n";
  r += "  serait recuperable, non ce qui a ete fait.\n\n";
  r += fmt::format("  blocs vivants          {} — {}\n", p.LiveBlocks,
                   tailleLisible(p.LiveBlocks * kPlanBlock));
  r += fmt::format("  blocs recuperables     {} — {}\n\n", p.ReclaimableBlocks,
                   tailleLisible(p.ReclaimableBlocks * kPlanBlock));
  r += fmt::format("  versions retenues      {}\n", p.RootsKept);
  r += fmt::format("  versions expirees      {}\n\n", p.RootsExpired);
  // FirstSec decides for both dates. Without this test, a 0 would be printed as a date around 1
  // January 1970.
  if (p.FirstSec > 0) {
    r += fmt::format("  premier enregistrement {}\n", dateLocale(p.FirstSec));
    r += fmt::format("  dernier enregistrement {}\n\n", dateLocale(p.LastSec));
  }
  r += fmt::format("  duree du calcul        {} ms\n", p.DurationMs);
  // The figures above stay in the report even when the chain is incomplete; this warning is what
  // tells the reader not to rely on them.
  if (!p.ChainComplete) {
    r += "\n  CHAINE INCOMPLETE — le plan ne doit pas etre execute.\n";
    r += "  Des versions n ont pas ete vues, et leurs blocs\n";
    r += "  seraient comptes recuperables a tort.\n";
  }
  r += "\n";
  return r;
}

// present says whether the answer carried these fields, lists whether a listing of the store took
// place. A list read to its end gives the figures. Otherwise a line appears only if there was a
// listing: "inconnue" when the fields are present, "non rapporte" when they are not. With neither,
// the empty string makes the line vanish from the caller's report.
std::string afficherAttente(const api::Q3c4Attente& a, bool present, bool lists) {
  if (present && a.ListeLue) {
    if (a.EnAttente == 0) return "  en attente de grace    aucun bloc\n";
    // When the first and the last block become releasable at the same second, one date is enough;
    // otherwise both ends of the range are given.
    if (a.LiberableDesSec == a.LiberableToutSec) {
      return fmt::format(
          "  en attente de grace    {} blocs ({}), liberables au plus tot le {}, s ils restent "
          "non designes\n",
          a.EnAttente, tailleLisible(a.OctetsEnAttente), heureLocale(a.LiberableToutSec));
    }
    return fmt::format(
        "  en attente de grace    {} blocs ({}), liberables au plus tot du {} au {}, s ils "
        "restent non designes\n",
        a.EnAttente, tailleLisible(a.OctetsEnAttente), heureLocale(a.LiberableDesSec),
        heureLocale(a.LiberableToutSec));
  }
  if (present && lists) return "  en attente de grace    inconnue (liste non lue jusqu au bout)\n";
  if (!present && lists) return "  en attente de grace    non rapporte par ce demon\n";
  return {};
}

// Has the shape its neighbours follow: settle the socket, send the request, decode, then print.
// Each step that fails has written its own message, so only its status is passed on, and nothing
// reaches t.out before the answer has been decoded.
int runCompactPlanCommand(const Arguments& args, Terminal& t) {
  const SocketOnly s = socketOnly(args, t, "compact-plan");
  if (s.fin) return *s.fin;
  const auto payload = requeteAdmin(t, "compact-plan", s.chemin, api::AdminOp::CompactPlan, {});
  if (!payload) return payload.error().status;
  const auto p = decoder(t, "compact-plan", api::UnmarshalCompactPlanResponse(*payload));
  if (!p) return p.error().status;
  t.out << afficherPlan(s.chemin, *p);
  return 0;
}

// The deletion and its result fit in a single exchange, so the command waits for the daemon, but
// for no longer than the 300 s an exchange may last. compact-demarrer is the variant that does not
// wait.
int runCompactCommand(const Arguments& args, Terminal& t) {
  std::string socket;
  bool oui = false;
  Drapeaux f("compact");
  f.Text(&socket, "socket", "chemin", "", kSocketHelp);
  f.Boolean(&oui, "oui", false, kConfirmHelp);
  if (auto fin = parseFlags(f, args, t)) return *fin;
  // The confirmation is checked before the socket search, so without -oui nothing is looked up or
  // sent, and the status is 2.
  if (!oui) {
    t.err << "velmorfsd compact: cette commande SUPPRIME des blocs.\n"
             "  Lancez d abord « velmorfsd compact-plan » pour voir ce qui\n"
             "  serait recupere, puis ajoutez -oui pour confirmer.\n";
    return 2;
  }
  const auto chemin = cheminAdminOuQuitter(t, "compact", socket);
  if (!chemin) return chemin.error().status;
  const auto payload = requeteAdmin(t, "compact", *chemin, api::AdminOp::Compact, {});
  if (!payload) return payload.error().status;
  const auto c = decoder(t, "compact", api::UnmarshalCompactResponse(*payload));
  if (!c) return c.error().status;
  std::string r = volumeHeader(*chemin);
  // The size is an estimate from the block count, taking each block at the full sealed size; the
  // answer's count is the measured part.
  r += fmt::format("  blocs supprimes        {} — {} liberes\n", c->Deleted,
                   tailleLisible(c->Deleted * kSealedBlock));
  // A store may keep what was deleted set aside (its quarantine, from which
  // a restore brings blocks back) until it purges it: say how much, from
  // the quota read again now, when the store reports it.
  if (auto q = optionalRequest(*chemin, api::AdminOp::Quota, base::Bytes{1})) {
    // The compaction is already done at this point, so a quota that is missing, undecodable or not
    // known merely drops this line and does not spoil the report or its status.
    auto quota = api::UnmarshalQuotaResponse(*q);
    if (quota && quota->Connu && quota->VolumeDeCote > 0) {
      r += fmt::format("  de cote au magasin     {} (sa quarantaine, jusqu a la purge)\n",
                       tailleLisible(positive(quota->VolumeDeCote)));
    }
  }
  r += fmt::format("  blocs retenus          {} — refuses par le magasin\n", c->Retained);
  // Counts of absent blocks and of failures are shown only when they are not 0. Failures do not
  // change the exit status, which stays 0 once the answer has been decoded.
  if (c->Missing != 0) r += fmt::format("  blocs deja absents     {}\n", c->Missing);
  if (c->Failed != 0) r += fmt::format("  echecs                 {}\n", c->Failed);
  // An older daemon's answer stops after its 40 mandatory bytes.
  if (payload->size() <= 40) {
    r += "  balayage               non rapporte par ce demon\n";
  } else {
    r += fmt::format("  orphelins mis de cote  {} — {} liberes ({} listes, {} epargnes)\n",
                     c->Orphans, tailleLisible(c->Orphans * kSealedBlock), c->OrphansListed,
                     c->OrphansSpared);
    // An empty motif is shown as "fait"; otherwise the daemon's own text takes its place.
    r += fmt::format("  balayage               {}\n",
                     c->OrphansMotif.empty() ? "fait" : c->OrphansMotif);
  }
  // A nonzero number of listed orphans serves as the sign that a listing took place.
  r += afficherAttente(c->Attente, c->Q3c4Rapporte, c->OrphansListed != 0);
  r += fmt::format("\n  duree                  {} ms\n\n", c->DurationMs);
  t.out << r;
  return 0;
}

// Returns as soon as the daemon has accepted the request, without waiting for the compaction; its
// progress is read with compact-etat. The confirmation is required with or without -orphelins.
int runCompactDemarrerCommand(const Arguments& args, Terminal& t) {
  std::string socket;
  bool orphelins = false;
  bool oui = false;
  Drapeaux f("compact-demarrer");
  f.Text(&socket, "socket", "chemin", "", kSocketHelp);
  f.Boolean(&orphelins, "orphelins", false, "balayage force des orphelins (Liberer maintenant)");
  f.Boolean(&oui, "oui", false, kConfirmHelp);
  if (auto fin = parseFlags(f, args, t)) return *fin;
  if (!oui) {
    t.err << "velmorfsd compact-demarrer: cette commande SUPPRIME des blocs ; ajoutez -oui pour "
             "confirmer.\n";
    return 2;
  }
  const auto chemin = cheminAdminOuQuitter(t, "compact-demarrer", socket);
  if (!chemin) return chemin.error().status;
  // The byte is sent in both cases, 0 or 1, whereas quota sends an empty body when its flag is
  // off.
  const base::Bytes body{static_cast<uint8_t>(orphelins ? 1 : 0)};
  const auto payload =
      requeteAdmin(t, "compact-demarrer", *chemin, api::AdminOp::CompactDemarrer, body);
  if (!payload) return payload.error().status;
  t.out << fmt::format(
      "velmorfsd compact-demarrer: lance sur {} ; suivre par « velmorfsd compact-etat »\n",
      baseName(*chemin));
  return 0;
}

// Only reads the supervisor's state, so it asks for no confirmation. Optional lines are left out
// when their value is empty or 0: an unset date, for example, does not appear at all.
int runCompactEtatCommand(const Arguments& args, Terminal& t) {
  const SocketOnly s = socketOnly(args, t, "compact-etat");
  if (s.fin) return *s.fin;
  const auto payload = requeteAdmin(t, "compact-etat", s.chemin, api::AdminOp::CompactEtat, {});
  if (!payload) return payload.error().status;
  const auto e = decoder(t, "compact-etat", api::UnmarshalCompactEtatResponse(*payload));
  if (!e) return e.error().status;
  std::string r = volumeHeader(s.chemin);
  r += fmt::format("  en cours               {}\n", e->EnCours);
  r += fmt::format("  phase                  {}\n", e->Phase);
  if (!e->Declencheur.empty()) r += fmt::format("  declencheur            {}\n", e->Declencheur);
  if (e->DebutSec > 0)
    r += fmt::format("  debut                  {}\n", localDateSeconds(e->DebutSec));
  if (e->FinSec > 0) r += fmt::format("  fin                    {}\n", localDateSeconds(e->FinSec));
  r += fmt::format("  versions expirees      {} blocs supprimes\n", e->Supprimes);
  r += fmt::format("  orphelins              {} mis de cote, {} epargnes, {} listes\n",
                   e->Orphelins, e->Epargnes, e->Listes);
  r += fmt::format("  liberes                {}\n", tailleLisible(e->OctetsLiberes));
  if (e->Suspensions != 0) r += fmt::format("  suspensions (debit)    {}\n", e->Suspensions);
  if (!e->Motif.empty()) r += fmt::format("  balayage               {}\n", e->Motif);
  if (!e->Erreur.empty()) r += fmt::format("  erreur                 {}\n", e->Erreur);
  // The counters are shown only during this phase, recognised by the exact text the daemon sends.
  // If that word changed on the daemon's side, the line would disappear without an error.
  if (e->Q3c4Rapporte && e->Phase == "calcul") {
    r += fmt::format("  calcul                 {} racines parcourues, {} blocs marques\n",
                     e->Attente.RacinesParcourues, e->Attente.BlocsMarques);
  }
  r += afficherAttente(e->Attente, e->Q3c4Rapporte, e->Listes != 0);
  if (e->AutoSuspenduJusqSec > 0) {
    r += fmt::format("  automatique            differe jusqu au {}\n",
                     heureLocale(e->AutoSuspenduJusqSec));
  }
  r += "\n";
  t.out << r;
  return 0;
}

// Finding nothing to stop is a normal outcome: both messages go to t.out with status 0.
int runCompactArreterCommand(const Arguments& args, Terminal& t) {
  const SocketOnly s = socketOnly(args, t, "compact-arreter");
  if (s.fin) return *s.fin;
  const auto payload =
      requeteAdmin(t, "compact-arreter", s.chemin, api::AdminOp::CompactArreter, {});
  if (!payload) return payload.error().status;
  // The size is tested first, so the byte is read only if it exists. Any other payload, an empty
  // one included, is reported as no compaction running.
  if (payload->size() == 1 && (*payload)[0] == 1) {
    t.out << "velmorfsd compact-arreter: compactage arrete ; ce qui etait fait reste fait\n";
  } else {
    t.out << "velmorfsd compact-arreter: aucun compactage en cours\n";
  }
  return 0;
}

int runQuotaCommand(const Arguments& args, Terminal& t) {
  std::string socket;
  bool relire = false;
  Drapeaux f("quota");
  f.Text(&socket, "socket", "chemin", "", kSocketHelp);
  f.Boolean(&relire, "relire", false, "relire /quota au magasin avant de repondre");
  if (auto fin = parseFlags(f, args, t)) return *fin;
  const auto chemin = cheminAdminOuQuitter(t, "quota", socket);
  if (!chemin) return chemin.error().status;
  // The byte 1 asks for the quota to be read again from the store; compact sends the same body
  // after its deletions. An empty body is the plain request.
  const base::Bytes body = relire ? base::Bytes{1} : base::Bytes{};
  const auto payload = requeteAdmin(t, "quota", *chemin, api::AdminOp::Quota, body);
  if (!payload) return payload.error().status;
  const auto q = decoder(t, "quota", api::UnmarshalQuotaResponse(*payload));
  if (!q) return q.error().status;
  std::string r = volumeHeader(*chemin);
  // Without a known reading the remaining figures mean nothing, so the report ends here. This is
  // not a failure, and the status is 0.
  if (!q->Connu) {
    t.out << r << "  quota                  pas encore lu\n\n";
    return 0;
  }
  r += fmt::format("  etat                   {}\n",
                   q->Etat.empty() ? "(magasin anterieur a Q-1c)" : q->Etat);
  r += fmt::format("  utilise                {}\n", tailleLisible(q->Utilise));
  r += fmt::format("  limite                 {}\n", tailleLisible(q->Limite));
  // The flag separates a free space that was not given from one that is really 0.
  if (q->AvecLibre) r += fmt::format("  libre                  {}\n", tailleLisible(q->Libre));
  r +=
      fmt::format("  ce volume              {} vive, {} de cote\n",
                  tailleLisible(positive(q->VolumeVive)), tailleLisible(positive(q->VolumeDeCote)));
  // The totals of the whole account are shown only when this flag is set; otherwise the report
  // says what is reserved to the volume's creator.
  if (q->Gestionnaire) {
    r += fmt::format("  compte                 {} vive, {} de cote\n",
                     tailleLisible(positive(q->CompteVive)),
                     tailleLisible(positive(q->CompteDeCote)));
    r += "  gestionnaire           oui\n";
  } else {
    r += "  gestionnaire           non (compactage automatique et balayage reserves au createur "
         "d un volume rattache)\n";
  }
  // A value of 0 or less means there is no date to show, and the line is left out.
  if (q->JusquAuSec > 0) {
    r += fmt::format("  a renouveler avant le  {}\n", heureLocale(q->JusquAuSec));
  }
  r += fmt::format("  lu le                  {}\n\n", heureLocale(q->LuLeSec));
  t.out << r;
  return 0;
}

}  // namespace velmorfs::velmorfsd
