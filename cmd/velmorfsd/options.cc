#include "velmorfsd/options.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "base/bytes.h"

namespace velmorfs::velmorfsd {

namespace {

// The boolean words the platform's tools accept.
std::optional<bool> readBool(std::string_view v) {
  for (std::string_view trueText : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == trueText) return true;
  }
  for (std::string_view faux : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == faux) return false;
  }
  return std::nullopt;
}

std::string inState(std::string_view fichier) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::string(fichier);
  return (std::filesystem::path(home) / ".velmor" / fichier).string();
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void Drapeaux::Text(std::string* cible, std::string nom, std::string genre, std::string fallback,
                    std::string aide) {
  *cible = fallback;
  drapeaux_.push_back({.nom = std::move(nom),
                       .genre = std::move(genre),
                       .fallback = std::move(fallback),
                       .aide = std::move(aide),
                       .texte = cible});
}

void Drapeaux::Boolean(bool* cible, std::string nom, bool fallback, std::string aide) {
  *cible = fallback;
  drapeaux_.push_back({.nom = std::move(nom),
                       .genre = {},
                       .fallback = fallback ? "true" : "",
                       .aide = std::move(aide),
                       .boolean = cible});
}

void Drapeaux::Integer(int64_t* cible, std::string nom, int64_t fallback, std::string aide) {
  *cible = fallback;
  drapeaux_.push_back({.nom = std::move(nom),
                       .genre = "entier",
                       .fallback = std::to_string(fallback),
                       .aide = std::move(aide),
                       .entier = cible});
}

void Drapeaux::Unsigned(uint64_t* cible, std::string nom, uint64_t fallback, std::string aide) {
  *cible = fallback;
  drapeaux_.push_back({.nom = std::move(nom),
                       .genre = "naturel",
                       .fallback = fallback == 0 ? "" : std::to_string(fallback),
                       .aide = std::move(aide),
                       .unsignedTarget = cible});
}

std::string Drapeaux::assignValue(flag& d, const std::string& valeur) {
  const char* debut = valeur.data();
  const char* fin = debut + valeur.size();
  std::from_chars_result r{};
  if (d.entier != nullptr) {
    int64_t v = 0;
    r = std::from_chars(debut + (valeur.starts_with('+') ? 1 : 0), fin, v);
    if (r.ec == std::errc() && r.ptr == fin && !valeur.starts_with("+-")) {
      *d.entier = v;
      return {};
    }
  } else if (d.unsignedTarget != nullptr) {
    uint64_t v = 0;
    r = std::from_chars(debut + (valeur.starts_with('+') ? 1 : 0), fin, v);
    if (r.ec == std::errc() && r.ptr == fin && !valeur.starts_with("+-")) {
      *d.unsignedTarget = v;
      return {};
    }
  } else {
    *d.texte = valeur;
    return {};
  }
  if (r.ec == std::errc::result_out_of_range) {
    return fmt::format("valeur {} hors limites pour -{}", base::Quote(valeur), d.nom);
  }
  return fmt::format("valeur entiere invalide {} pour -{}", base::Quote(valeur), d.nom);
}

Drapeaux::flag* Drapeaux::trouver(std::string_view nom) {
  for (flag& d : drapeaux_) {
    if (d.nom == nom) return &d;
  }
  return nullptr;
}

Drapeaux::Resultat Drapeaux::Parse(const std::vector<std::string>& args) {
  Resultat r;
  size_t i = 0;
  auto erreur = [&r](std::string texte) {
    r.issue = Issue::Erreur;
    r.erreur = std::move(texte);
    return r;
  };
  while (i < args.size()) {
    const std::string& mot = args[i];
    if (mot.size() < 2 || mot[0] != '-') break;
    size_t dashes = 1;
    if (mot[1] == '-') {
      dashes = 2;
      if (mot.size() == 2) {
        ++i;  // "--" ends the flags
        break;
      }
    }
    std::string nom = mot.substr(dashes);
    if (nom.empty() || nom[0] == '-' || nom[0] == '=') {
      return erreur(fmt::format("syntaxe de drapeau invalide: {}", mot));
    }
    ++i;
    std::optional<std::string> valeur;
    if (const size_t egal = nom.find('='); egal != std::string::npos) {
      valeur = nom.substr(egal + 1);
      nom.resize(egal);
    }
    flag* d = trouver(nom);
    if (d == nullptr) {
      if (nom == "h" || nom == "help") {
        r.issue = Issue::Aide;
        return r;
      }
      return erreur(fmt::format("drapeau inconnu: -{}", nom));
    }
    if (d->boolean != nullptr) {
      if (!valeur) {
        *d->boolean = true;
        continue;
      }
      const std::optional<bool> b = readBool(*valeur);
      if (!b) {
        return erreur(
            fmt::format("valeur booleenne invalide {} pour -{}", base::Quote(*valeur), nom));
      }
      *d->boolean = *b;
      continue;
    }
    if (!valeur) {
      if (i == args.size()) return erreur(fmt::format("le drapeau -{} attend une valeur", nom));
      valeur = args[i++];
    }
    if (std::string fault = assignValue(*d, *valeur); !fault.empty())
      return erreur(std::move(fault));
  }
  r.reste.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

std::string Drapeaux::Usage() const {
  std::string u = fmt::format("usage : {} [drapeaux]\n", programme_);
  for (const flag& d : drapeaux_) {
    u += "  -" + d.nom;
    if (!d.genre.empty()) u += " " + d.genre;
    u += "\n    \t" + d.aide;
    if (!d.fallback.empty()) {
      u += d.texte != nullptr ? fmt::format(" (par defaut {})", base::Quote(d.fallback))
                              : fmt::format(" (par defaut {})", d.fallback);
    }
    u += "\n";
  }
  return u;
}

namespace {

std::string subcommandList(std::span<const Subcommand> subcommands) {
  std::string liste;
  for (const Subcommand& c : subcommands) {
    if (!liste.empty()) liste += ", ";
    liste += c.nom;
  }
  return liste;
}

std::string subcommandHelp(std::span<const Subcommand> subcommands) {
  if (subcommands.empty()) return {};
  std::string aide = "\nsous-commandes (velmorfsd <sous-commande> -h pour leurs drapeaux) :\n";
  for (const Subcommand& c : subcommands) aide += fmt::format("  {:<17} {}\n", c.nom, c.aide);
  return aide;
}

}  // namespace

Lecture ReadOptions(const std::vector<std::string>& args, std::string& erreurs,
                    std::span<const Subcommand> subcommands) {
  Options o;
  Drapeaux f("velmorfsd");
  f.Text(&o.Keys, "keys", "chemin", defaultKeyChannel(), "canal des cles de l application VELMOR");
  f.Text(&o.Socket, "socket", "chemin", defaultSocket(), "socket de l Adapter API");
  f.Text(&o.Store, "store", "chemin", "",
         "magasin local dans ce dossier, a la place de celui de l application — ses references "
         "ne durent que le temps du processus");
  f.Boolean(&o.Insecure, "insecure", false,
            "autorise un magasin en clair — developpement uniquement");
  f.Boolean(&o.CompactUnsafe, "compact-unsafe", false,
            "compactage sans retention client — mise au point uniquement");
  f.Text(&o.Container, "container", "texte", "", "identifiant de conteneur, en hexadecimal");
  f.Text(&o.Device, "device", "texte", "", "identifiant de device, en hexadecimal");
  f.Text(&o.Name, "name", "texte", "", "nom affichable, indicatif seulement");
  f.Text(&o.Smb, "smb", "adresse", "",
         "servir le volume en SMB2 sur cette adresse — 127.0.0.1:0 pour un port libre");
  f.Text(&o.Nfs, "nfs", "adresse", "",
         "servir le volume en NFSv4 sur cette adresse — 127.0.0.1:0 pour un port libre");
  f.Text(&o.Fuse, "fuse", "chemin", "",
         "monter le volume par FUSE sur ce point de montage — Linux seulement");
  f.Boolean(&o.Format, "format", false,
            "forcer le formatage — le conteneur est formate de lui-meme s il est vierge");

  const Drapeaux::Resultat r = f.Parse(args);
  switch (r.issue) {
    case Drapeaux::Issue::Analyse:
      if (r.reste.empty()) return {.options = std::move(o), .statut = 0};
      // A first word that is no flag was meant as a subcommand; a word left
      // after the flags would otherwise be silently ignored.
      if (r.reste.size() == args.size() && !args[0].starts_with('-')) {
        erreurs += fmt::format("velmorfsd: sous-commande inconnue « {} » — sous-commandes : {}\n",
                               args[0], subcommandList(subcommands));
      } else {
        erreurs += fmt::format("velmorfsd: argument en trop « {} »\n", r.reste[0]) + f.Usage();
      }
      return {.options = std::nullopt, .statut = 2};
    case Drapeaux::Issue::Aide:
      erreurs += f.Usage() + subcommandHelp(subcommands);
      return {.options = std::nullopt, .statut = 0};
    case Drapeaux::Issue::Erreur:
      break;
  }
  erreurs += r.erreur + "\n" + f.Usage();
  return {.options = std::nullopt, .statut = 2};
}

base::Result<base::Bytes> decodeHex(std::string_view texte, size_t n) {
  if (texte.empty()) return base::Bytes(n, 0);
  if (texte.size() != 2 * n) {
    return base::Fail(base::Errorf("{} caracteres, attendu {}", texte.size(), 2 * n));
  }
  base::Bytes out(n);
  for (size_t i = 0; i < n; ++i) {
    const int hi = hexDigit(texte[2 * i]);
    const int lo = hexDigit(texte[2 * i + 1]);
    if (hi < 0 || lo < 0)
      return base::Fail(base::Errorf("caractere invalide en position {}", 2 * i));
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string defaultKeyChannel() { return inState("keyjunction.sock"); }
std::string defaultSocket() { return inState("velmorfs.sock"); }

}  // namespace velmorfs::velmorfsd
