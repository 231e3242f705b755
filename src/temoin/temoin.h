#pragma once

// Lock-file witnesses: files whose name marks a document of the same
// directory as open, "~$" followed by the document's name (or its end), or
// ".~lock." followed by the name and "#". Names are taken as raw bytes and
// compared through their case-folded form.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmorfs::temoin {

// What a witness designates.
struct Motif {
  // 1: "~$" form, whose name may have lost up to two leading characters;
  // 2: ".~lock." form, which names the document whole.
  int Kind = 0;
  std::string Name;  // case-folded

  // Whether the witness designates the entry of that name (another witness
  // never is designated).
  bool Designe(std::string_view entry) const;
};

// The motif of a witness; nullopt when the name is none.
std::optional<Motif> Reconnaitre(std::string_view nom);

// The number of Unicode code points of valid UTF-8 (what log lines give of
// a name instead of the name).
size_t CodePoints(std::string_view s);

inline bool EstTemoin(std::string_view nom) { return Reconnaitre(nom).has_value(); }

}  // namespace velmorfs::temoin
