/*
 * Turns the daemon's command line into an Options value, or into an exit status and text for the
 * user. ReadOptions declares the flags on a Drapeaux, and each declaration writes its default into
 * the target at once, so Parse touches only the flags it meets. Parse stops at the first word that
 * is not a flag and hands the remainder back, which ReadOptions refuses. Usage is built from the
 * same records, in order of declaration.
 */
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
  // Words match exactly, so a mixed form such as "tRUE" falls through to nullopt and Parse reports
  // it.
  for (std::string_view trueText : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == trueText) return true;
  }
  for (std::string_view falseText : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == falseText) return false;
  }
  return std::nullopt;
}

std::string inState(std::string_view file) {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset: joining it would give a path relative to the current folder,
  // ".velmor/velmorfs.sock".
  if (home == nullptr || *home == '\0') return std::string(file);
  return (std::filesystem::path(home) / ".velmor" / file).string();
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// `fallback` is copied into the target before it is moved into the record that Usage reads; the
// other order would leave the target with an unspecified string.
void Drapeaux::Text(std::string* target, std::string nom, std::string genre, std::string fallback,
                    std::string aide) {
  *target = fallback;
  drapeaux_.push_back({.nom = std::move(nom),
                       .genre = std::move(genre),
                       .fallback = std::move(fallback),
                       .aide = std::move(aide),
                       .text = target});
}

void Drapeaux::Boolean(bool* target, std::string nom, bool fallback, std::string aide) {
  *target = fallback;
  // A false default is recorded as empty text, which Usage takes as nothing to show.
  drapeaux_.push_back({.nom = std::move(nom),
                       .genre = {},
                       .fallback = fallback ? "true" : "",
                       .aide = std::move(aide),
                       .boolean = target});
}

void Drapeaux::Integer(int64_t* target, std::string nom, int64_t fallback, std::string aide) {
  *target = fallback;
  drapeaux_.push_back({.nom = std::move(nom),
                       .genre = "entier",
                       .fallback = std::to_string(fallback),
                       .aide = std::move(aide),
                       .integer = target});
}

void Drapeaux::Unsigned(uint64_t* target, std::string nom, uint64_t fallback, std::string aide) {
  *target = fallback;
  // Zero is recorded as empty and so left out of the usage text, whereas Integer shows every
  // default, 0 included.
  drapeaux_.push_back({.nom = std::move(nom),
                       .genre = "naturel",
                       .fallback = fallback == 0 ? "" : std::to_string(fallback),
                       .aide = std::move(aide),
                       .unsignedTarget = target});
}

// The record's non-null pointer picks the conversion. Parse deals with boolean flags before
// calling this, so the last branch can rely on `text`. On failure the target keeps its earlier
// value.
std::string Drapeaux::assignValue(flag& d, const std::string& valeur) {
  const char* debut = valeur.data();
  const char* fin = debut + valeur.size();
  std::from_chars_result r{};
  if (d.integer != nullptr) {
    int64_t v = 0;
    // from_chars takes no leading plus, so one is stepped over. That alone would let "+-1" through
    // as -1, hence the "+-" test below; comparing r.ptr with the end turns down trailing text, as
    // in "2x".
    r = std::from_chars(debut + (valeur.starts_with('+') ? 1 : 0), fin, v);
    if (r.ec == std::errc() && r.ptr == fin && !valeur.starts_with("+-")) {
      *d.integer = v;
      return {};
    }
  } else if (d.unsignedTarget != nullptr) {
    uint64_t v = 0;
    // For an unsigned type from_chars accepts no minus either, so "-1" fails as invalid rather
    // than wrapping round.
    r = std::from_chars(debut + (valeur.starts_with('+') ? 1 : 0), fin, v);
    if (r.ec == std::errc() && r.ptr == fin && !valeur.starts_with("+-")) {
      *d.unsignedTarget = v;
      return {};
    }
  } else {
    *d.text = valeur;
    return {};
  }
  if (r.ec == std::errc::result_out_of_range) {
    return fmt::format("valeur {} hors limites pour -{}", base::Quote(valeur), d.nom);
  }
  return fmt::format("valeur entiere invalide {} pour -{}", base::Quote(valeur), d.nom);
}

// The pointer leads into drapeaux_, so it holds only until another flag is declared. Names compare
// exactly, and the first declared wins if two are alike.
Drapeaux::flag* Drapeaux::findFlag(std::string_view nom) {
  for (flag& d : drapeaux_) {
    if (d.nom == nom) return &d;
  }
  return nullptr;
}

Drapeaux::ParseResult Drapeaux::Parse(const std::vector<std::string>& args) {
  ParseResult r;
  size_t i = 0;
  auto error = [&r](std::string text) {
    r.outcome = Outcome::Erreur;
    r.error = std::move(text);
    return r;
  };
  while (i < args.size()) {
    const std::string& word = args[i];
    // An empty word, a lone "-" or a word without a dash ends the flags and is not consumed, so it
    // becomes the first of `rest`.
    if (word.size() < 2 || word[0] != '-') break;
    size_t dashes = 1;
    if (word[1] == '-') {
      dashes = 2;
      if (word.size() == 2) {
        ++i;  // "--" ends the flags
        break;
      }
    }
    std::string nom = word.substr(dashes);
    // What follows the dashes must start a name: "---x" leaves "-x" and "-=x" leaves "=x", both
    // refused.
    if (nom.empty() || nom[0] == '-' || nom[0] == '=') {
      return error(fmt::format("syntaxe de drapeau invalide: {}", word));
    }
    ++i;
    std::optional<std::string> valeur;
    // Only the first equals sign splits, so "-keys=a=b" gives "a=b". "-keys=" sets an empty value,
    // which is not the same as no value and does not take the next word.
    if (const size_t egal = nom.find('='); egal != std::string::npos) {
      valeur = nom.substr(egal + 1);
      nom.resize(egal);
    }
    flag* d = findFlag(nom);
    if (d == nullptr) {
      // Tested after the lookup, so a declared flag named h or help would take precedence. Targets
      // set by earlier words stay set.
      if (nom == "h" || nom == "help") {
        r.outcome = Outcome::Aide;
        return r;
      }
      return error(fmt::format("drapeau inconnu: -{}", nom));
    }
    if (d->boolean != nullptr) {
      // A boolean never takes the next word: in "-format false" the flag becomes true and "false"
      // ends the parsing.
      if (!valeur) {
        *d->boolean = true;
        continue;
      }
      const std::optional<bool> b = readBool(*valeur);
      if (!b) {
        return error(
            fmt::format("valeur booleenne invalide {} pour -{}", base::Quote(*valeur), nom));
      }
      *d->boolean = *b;
      continue;
    }
    if (!valeur) {
      if (i == args.size()) return error(fmt::format("le drapeau -{} attend une valeur", nom));
      // The next word is taken whatever it looks like, which lets "-rang -3" pass a negative
      // number.
      valeur = args[i++];
    }
    if (std::string fault = assignValue(*d, *valeur); !fault.empty())
      return error(std::move(fault));
  }
  r.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

std::string Drapeaux::Usage() const {
  std::string u = fmt::format("usage : {} [drapeaux]\n", programme_);
  for (const flag& d : drapeaux_) {
    u += "  -" + d.nom;
    if (!d.genre.empty()) u += " " + d.genre;
    u += "\n    \t" + d.aide;
    if (!d.fallback.empty()) {
      u += d.text != nullptr ? fmt::format(" (par defaut {})", base::Quote(d.fallback))
                             : fmt::format(" (par defaut {})", d.fallback);
    }
    u += "\n";
  }
  return u;
}

namespace {

std::string subcommandList(std::span<const Subcommand> subcommands) {
  std::string list;
  for (const Subcommand& c : subcommands) {
    if (!list.empty()) list += ", ";
    list += c.nom;
  }
  return list;
}

std::string subcommandHelp(std::span<const Subcommand> subcommands) {
  if (subcommands.empty()) return {};
  std::string aide = "\nsous-commandes (velmorfsd <sous-commande> -h pour leurs drapeaux) :\n";
  for (const Subcommand& c : subcommands) aide += fmt::format("  {:<17} {}\n", c.nom, c.aide);
  return aide;
}

}  // namespace

ParsedOptions ReadOptions(const std::vector<std::string>& args, std::string& errors,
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

  const Drapeaux::ParseResult r = f.Parse(args);
  switch (r.outcome) {
    case Drapeaux::Outcome::Analyse:
      if (r.rest.empty()) return {.options = std::move(o), .status = 0};
      // A first word that is no flag was meant as a subcommand; a word left
      // after the flags would otherwise be silently ignored.
      if (r.rest.size() == args.size() && !args[0].starts_with('-')) {
        errors += fmt::format("velmorfsd: sous-commande inconnue « {} » — sous-commandes : {}\n",
                              args[0], subcommandList(subcommands));
      } else {
        // Also covers a lone "-": nothing was consumed, yet it starts with a dash and so is not
        // taken for a subcommand.
        errors += fmt::format("velmorfsd: argument en trop « {} »\n", r.rest[0]) + f.Usage();
      }
      return {.options = std::nullopt, .status = 2};
    case Drapeaux::Outcome::Aide:
      errors += f.Usage() + subcommandHelp(subcommands);
      return {.options = std::nullopt, .status = 0};
    case Drapeaux::Outcome::Erreur:
      break;
  }
  errors += r.error + "\n" + f.Usage();
  return {.options = std::nullopt, .status = 2};
}

base::Result<base::Bytes> decodeHex(std::string_view text, size_t n) {
  if (text.empty()) return base::Bytes(n, 0);
  if (text.size() != 2 * n) {
    return base::Fail(base::Errorf("{} caracteres, attendu {}", text.size(), 2 * n));
  }
  base::Bytes out(n);
  for (size_t i = 0; i < n; ++i) {
    const int hi = hexDigit(text[2 * i]);
    const int lo = hexDigit(text[2 * i + 1]);
    // The position named is that of the pair's first digit, even if the second is at fault: a bad
    // character at 11 is reported as 10.
    if (hi < 0 || lo < 0)
      return base::Fail(base::Errorf("caractere invalide en position {}", 2 * i));
    // The first digit is the high half: "aB" gives 10 << 4 | 11, which is 0xAB.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

std::string defaultKeyChannel() { return inState("keyjunction.sock"); }
std::string defaultSocket() { return inState("velmorfs.sock"); }

}  // namespace velmorfs::velmorfsd
