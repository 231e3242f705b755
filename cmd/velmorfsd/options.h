#pragma once

// The daemon's command line: a flag parser with the usual syntax of the
// platform's tools (one or two dashes, the value as the next word or after
// "=", a boolean flag alone meaning true, parsing stopping at the first
// word that is not a flag or after "--"), the daemon's flags, the
// identifiers and the default paths.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace velmorfs::velmorfsd {

class Drapeaux {
 public:
  explicit Drapeaux(std::string programme) : programme_(std::move(programme)) {}
  Drapeaux(const Drapeaux&) = delete;
  Drapeaux& operator=(const Drapeaux&) = delete;

  // Declares a flag with a value; `genre` names the value in the usage text
  // ("chemin", "texte", "adresse"). `target` receives the default at once
  // and must outlive the parser.
  void Text(std::string* target, std::string nom, std::string genre, std::string fallback,
            std::string aide);
  void Boolean(bool* target, std::string nom, bool fallback, std::string aide);
  // Decimal integers: signed, or unsigned on 64 bits.
  void Integer(int64_t* target, std::string nom, int64_t fallback, std::string aide);
  void Unsigned(uint64_t* target, std::string nom, uint64_t fallback, std::string aide);

  enum class Outcome {
    Analyse,  // the flags were read
    Aide,     // -h or -help
    Erreur,   // malformed: see error
  };
  struct ParseResult {
    Outcome outcome = Outcome::Analyse;
    std::string error;
    std::vector<std::string> rest;  // the words after the flags
  };
  ParseResult Parse(const std::vector<std::string>& args);

  // The usage text, flags in their order of declaration.
  std::string Usage() const;
  // The name the usage text gives the program (a subcommand's own name).
  const std::string& Programme() const { return programme_; }

 private:
  struct flag {
    std::string nom;
    std::string genre;  // empty for a boolean
    std::string fallback;
    std::string aide;
    std::string* text = nullptr;
    bool* boolean = nullptr;
    int64_t* integer = nullptr;
    uint64_t* unsignedTarget = nullptr;
  };
  // Stores a valued flag's value: empty on success, else what is wrong.
  static std::string assignValue(flag& d, const std::string& valeur);
  flag* findFlag(std::string_view nom);

  const std::string programme_;
  std::vector<flag> drapeaux_;
};

// The daemon's flags.
struct Options {
  std::string Keys;
  std::string Socket;
  std::string Store;
  bool Insecure = false;
  bool CompactUnsafe = false;
  std::string Container;
  std::string Device;
  std::string Name;
  std::string Smb;
  std::string Nfs;
  std::string Fuse;
  bool Format = false;
};

// A subcommand as the daemon's help lists it.
struct Subcommand {
  std::string_view nom;
  std::string_view aide;
};

// How reading the command line ended: the options, or an exit status after
// the usage text was written (0 for -h, 2 for a malformed flag or a word
// left after the flags).
struct ParsedOptions {
  std::optional<Options> options;
  int status = 0;
};
// Reads the words after the program's name; the error line and the usage
// text go to `errors`. The help lists `subcommands` after the flags; a
// first word that is no flag names an unknown one of them.
ParsedOptions ReadOptions(const std::vector<std::string>& args, std::string& errors,
                          std::span<const Subcommand> subcommands = {});

// The 32 bytes of an identifier written as 64 hexadecimal digits of either
// case; an empty text gives zeros.
base::Result<base::Bytes> decodeHex(std::string_view text, size_t n = 32);

// ~/.velmor/keyjunction.sock and ~/.velmor/velmorfs.sock, or the bare file
// names when the home folder is unknown.
std::string defaultKeyChannel();
std::string defaultSocket();

}  // namespace velmorfs::velmorfsd
