// comparer and restaurer: a version compared with the current tree, and
// the restores of a path or of the whole volume.

#include <fmt/format.h>

#include "base/bytes.h"
#include "velmorfsd/subcommands.h"

namespace velmorfs::velmorfsd {

namespace {

// Both commands register their -socket and -rang flags with these two texts, so the help reads the
// same in either.
const char* const kSocketHelpRestore = "socket d administration";
const char* const kRankHelpRestore = "rang de la version, tel que « versions » l affiche";
// The longest address a version choice accepts.
constexpr size_t kMaxAddress = 256;
// The bring-back returns what the store set aside since this long before
// the version.
constexpr int64_t kBringBackWindow = 3600;
// Divides the bytes set aside to give the block count of the preview: 327'885 bytes make 5 blocks.
constexpr uint64_t kSealedBlockRestore = 65'577;

// The daemon's version list, when it answers; nothing is printed either way.
std::optional<api::VersionsResponse> optionalList(const std::string& chemin) {
  auto p = optionalRequest(chemin, api::AdminOp::Versions, {});
  if (!p) return std::nullopt;
  auto l = api::UnmarshalVersionsResponse(*p);
  // An answer that cannot be decoded counts as no answer, so callers have a single absent case to
  // handle.
  if (!l) return std::nullopt;
  return std::move(*l);
}

// What the bring-back of a restore would do, told before the user confirms
// it: from when the store's quarantine comes back, at most how much it
// holds now, and that the versions a compaction deleted come back with it.
// Empty when the daemon cannot be asked.
std::string bringBackPreview(const Terminal& t, const std::string& socket, int64_t rang,
                             const std::string& adresse) {
  // The command has not resolved its socket yet when it prints the preview, so the lookup is done
  // here. A failed search gives an empty text, not an error.
  std::string chemin = socket;
  if (chemin.empty()) {
    auto found = chercherAdmin(t.home);
    if (!found) return {};
    chemin = std::move(*found);
  }
  const auto list = optionalList(chemin);
  if (!list) return {};
  // Without an address the empty value is just a filler and the rank decides. An address that does
  // not parse matches no entry, and the text falls back to the wording without a date.
  const base::Result<base::Bytes> wanted =
      adresse.empty() ? base::Result<base::Bytes>(base::Bytes{}) : base::ParseHex(adresse);
  // Zero means that no listed version matched. A version of 18:05 gives 17:05, one window earlier.
  int64_t depuis = 0;
  for (const api::VersionEntry& v : list->Versions) {
    const bool chosen =
        adresse.empty() ? static_cast<int64_t>(v.Rank) == rang : (wanted && v.Address == *wanted);
    if (chosen) depuis = v.TimeSec - kBringBackWindow;
  }
  std::string r = "velmorfsd restaurer: le retour de quarantaine (-ramener) remettra en service ";
  r += depuis > 0
           ? fmt::format("tout ce que le magasin a mis de cote depuis le {},\n", dateLocale(depuis))
           : std::string("tout ce que le magasin a mis de cote depuis la version,\n");
  // The body byte 1 is the one « quota -relire » sends. If the quota is unknown or the request
  // fails, the line giving the amount is left out and the rest still prints.
  const auto q = optionalRequest(chemin, api::AdminOp::Quota, base::Bytes{1});
  const auto quota = q ? api::UnmarshalQuotaResponse(*q) : base::Result<api::QuotaResponse>{};
  if (quota && quota->Connu) {
    // A negative size counts as zero; cast straight to unsigned it would turn into an enormous
    // amount.
    const uint64_t octets =
        quota->VolumeDeCote > 0 ? static_cast<uint64_t>(quota->VolumeDeCote) : 0;
    r += fmt::format("  au plus {} blocs ({}) qu il garde de cote aujourd hui,\n",
                     octets / kSealedBlockRestore, tailleLisible(octets));
  }
  r += "  et avec eux les versions expirees qu un compactage avait supprimees.\n"
       "  -ramener=false pour s en passer.\n";
  return r;
}

// The three words are padded to eight columns so that the sizes after them line up. A code outside
// 1 to 3 prints a bare question mark.
const char* natureWord(uint8_t nature) {
  switch (nature) {
    case 1:
      return "nouveau ";
    case 2:
      return "supprime";
    case 3:
      return "modifie ";
    default:
      return "?";
  }
}

}  // namespace

// Turns the flags into the address of one version. An address wins over a rank and is decoded
// without asking the daemon; it must be valid hex of 1 to 256 bytes. Otherwise the rank must be 1
// or more, which also refuses the default of -1, and adresseDuRang looks it up. Usage errors are
// printed here and carry status 2.
OrOutput<base::Bytes> versionChoisie(Terminal& t, std::string_view nom, const std::string& chemin,
                                     int64_t rang, const std::string& adresse) {
  if (!adresse.empty()) {
    base::Result<base::Bytes> a = base::ParseHex(adresse);
    if (!a || a->empty() || a->size() > kMaxAddress) {
      t.err << fmt::format("velmorfsd {}: -adresse illisible\n", nom);
      return std::unexpected(Output{2});
    }
    return std::move(*a);
  }
  if (rang < 1) {
    t.err << fmt::format("velmorfsd {}: precisez -adresse, ou -rang (1 ou plus).\n", nom)
          << "  Lancez d abord « velmorfsd versions -adresses ».\n";
    return std::unexpected(Output{2});
  }
  return adresseDuRang(t, nom, chemin, rang);
}

// Resolves the socket, then the version, then sends one Comparer request; the first step that
// fails ends the command with its own status. The report is built in a string and written at the
// end, so a failure leaves standard output empty.
int runComparerCommand(const Arguments& args, Terminal& t) {
  std::string socket;
  int64_t rang = -1;
  std::string adresse;
  Drapeaux f("comparer");
  f.Text(&socket, "socket", "chemin", "", kSocketHelpRestore);
  f.Integer(&rang, "rang", -1, kRankHelpRestore);
  f.Text(&adresse, "adresse", "texte", "", "adresse de la version (versions -adresses)");
  if (auto fin = parseFlags(f, args, t)) return *fin;
  const auto chemin = cheminAdminOuQuitter(t, "comparer", socket);
  if (!chemin) return chemin.error().status;
  const auto version = versionChoisie(t, "comparer", *chemin, rang, adresse);
  if (!version) return version.error().status;
  const auto payload = requeteAdmin(t, "comparer", *chemin, api::AdminOp::Comparer,
                                    api::CompareRequest{.Address = *version}.Marshal());
  if (!payload) return payload.error().status;
  const auto c = decoder(t, "comparer", api::UnmarshalCompareResponse(*payload));
  if (!c) return c.error().status;
  std::string r = "\n  AUCUNE MODIFICATION N A EU LIEU.\n\n";
  // The address is printed back from its bytes, so « ABcd » on the command line shows as « abcd ».
  r += fmt::format("  depuis la version {} :\n", base::Hex(*version));
  r += fmt::format("  {} crees, {} supprimes, {} modifies  ({} ms)\n\n", c->Created, c->Deleted,
                   c->Modified, c->DurationMs);
  for (const api::ChangeEntry& e : c->Changes) {
    const std::string size =
        e.IsDir ? "<rep>"
                : fmt::format("{} -> {}", tailleLisible(e.SizeBefore), tailleLisible(e.SizeAfter));
    r += fmt::format("  {}  {:<28}  {}\n", natureWord(e.Nature), size, e.Path);
  }
  r += "\n";
  if (c->Truncated) r += "  LISTE TRONQUEE — les compteurs sont des minimums.\n\n";
  t.out << r;
  return 0;
}

// Sends the restore once -oui is given, and reports what the daemon did. An empty -chemin selects
// the whole volume, whereas « / » is sent as a path like any other.
int runRestaurerCommand(const Arguments& args, Terminal& t) {
  std::string socket;
  int64_t rang = -1;
  std::string adresse;
  std::string versionPath;
  bool ramener = true;
  bool oui = false;
  Drapeaux f("restaurer");
  f.Text(&socket, "socket", "chemin", "", kSocketHelpRestore);
  f.Integer(&rang, "rang", -1, kRankHelpRestore);
  f.Text(&adresse, "adresse", "texte", "",
         "adresse de la version, telle que comparer l affiche — preferable au rang");
  f.Text(&versionPath, "chemin", "texte", "",
         "fichier ou dossier a ramener, « / » pour tout le contenu ; vide pour tout le volume");
  f.Boolean(&ramener, "ramener", true,
            "remettre en service ce que le magasin a mis de cote depuis (gestionnaire) ; "
            "-ramener=false pour s en passer");
  f.Boolean(&oui, "oui", false, "confirmer — sans ce drapeau, rien n est fait");
  if (auto fin = parseFlags(f, args, t)) return *fin;
  // Without -oui the command stops here with status 2, before the restore request is built. The
  // preview and the warning go to the error stream.
  if (!oui) {
    if (ramener) t.err << bringBackPreview(t, socket, rang, adresse);
    t.err << "velmorfsd restaurer: cette commande MODIFIE le volume.\n"
             "  Lancez d abord « velmorfsd comparer -rang N », puis\n"
             "  ajoutez -oui pour confirmer.\n";
    return 2;
  }
  const auto chemin = cheminAdminOuQuitter(t, "restaurer", socket);
  if (!chemin) return chemin.error().status;
  const auto version = versionChoisie(t, "restaurer", *chemin, rang, adresse);
  if (!version) return version.error().status;
  const bool wholeVolume = versionPath.empty();
  // Must be read before the restore is sent, since the restore changes the chain whose length is
  // compared below. If the daemon gives no list, that comparison is left out and the restore goes
  // ahead.
  const auto avant = ramener ? optionalList(*chemin) : std::nullopt;
  const api::RestoreRequest req{.Address = *version, .Path = versionPath, .BringBack = ramener};
  const auto payload = requeteAdmin(
      t, "restaurer", *chemin,
      wholeVolume ? api::AdminOp::RestaurerVolume : api::AdminOp::RestaurerChemin, req.Marshal());
  if (!payload) return payload.error().status;
  const auto a = decoder(t, "restaurer", api::UnmarshalRestoreResponse(*payload));
  if (!a) return a.error().status;
  std::string r = volumeHeader(*chemin);
  if (wholeVolume) {
    // The version chosen, not the superblock that published the restore.
    r += fmt::format("  volume restaure a la version {}.\n", base::Hex(*version));
    r += "  L etat d avant est devenu la version de rang 1 : on peut y revenir.\n";
  } else {
    r += fmt::format("  {} a leur place, {} revenus, {} recopies, {} renommes,\n", a->Restored,
                     a->BroughtBack, a->Copied, a->Renamed);
    r += fmt::format("  {} inchanges, {} dossiers recrees, {} echecs\n", a->Unchanged,
                     a->DirsCreated, a->Failed);
    if (a->Truncated) r += "  RESTAURATION BORNEE — restaurez le volume entier.\n";
  }
  // Codes 1 and 2 are reported whatever -ramener says. Code 0 is also what comes back when nothing
  // was asked, so the count of blocks prints only if the flag was on.
  if (a->BringBack == 1) {
    r += "  retour de quarantaine refuse : reserve au gestionnaire.\n";
  } else if (a->BringBack == 2) {
    r += "  retour de quarantaine en echec — voir le journal du demon.\n";
  } else if (a->BringBack == 0 && ramener) {
    r += fmt::format("  {} blocs ramenes de quarantaine.\n", a->Reactivated);
    // The versions that came back with them show in the chain's length.
    const auto after = avant ? optionalList(*chemin) : std::nullopt;
    // Needs both lists: the second is requested only if the first was obtained, and a missing one
    // drops this line without failing a restore that is already done.
    if (after) {
      r += fmt::format("  versions               {} avant, {} apres ({} expirees)\n",
                       avant->RootsKept + avant->RootsExpired,
                       after->RootsKept + after->RootsExpired, after->RootsExpired);
    }
  }
  r += fmt::format("  duree                  {} ms\n\n", a->DurationMs);
  t.out << r;
  return 0;
}

}  // namespace velmorfs::velmorfsd
