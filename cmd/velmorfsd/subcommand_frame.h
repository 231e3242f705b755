#pragma once

// What the administration subcommands share: their streams, the way they
// end early with an exit status, finding the daemon's administration
// socket, one exchange per connection, the labels of a refusal, a version's
// address from its rank, and the printing of sizes and dates.
//
// Exit statuses: 0 after a report or -h; 1 when the socket cannot be found,
// an exchange fails, the daemon refuses, an answer does not decode or a rank
// is absent; 2 for a malformed flag, a missing confirmation or a missing or
// unreadable argument, before any exchange. Messages go to the error stream
// and end the subcommand at once, so a report is printed whole or not at all.

#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/admin.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/error.h"
#include "velmorfsd/options.h"

namespace velmorfs::velmorfsd {

// A subcommand's world: its two streams and the user's home folder, where
// the administration sockets are looked for (empty: unknown).
struct Terminal {
  std::ostream& out;
  std::ostream& err;
  std::string home;
};
// The user's home folder from the environment.
std::string homeFolder();

// A subcommand that stops early: its exit status, its message written.
struct Output {
  int status = 1;
};
template <class T>
using OrOutput = std::expected<T, Output>;

// Parses a subcommand's flags: nothing when it goes on, else the exit
// status after the usage (0 for -h; 2 after the problem's line).
std::optional<int> parseFlags(Drapeaux& f, const std::vector<std::string>& args, Terminal& t);

// The one "admin-*.sock" of ~/.velmor.
base::Result<std::string> chercherAdmin(const std::string& home);
// The -socket value when given, else chercherAdmin's answer; its failure
// is "velmorfsd <name>: <error>", status 1.
OrOutput<std::string> cheminAdminOuQuitter(Terminal& t, std::string_view nom,
                                           const std::string& socket);

// How one subcommand words the failures of an exchange; the defaults are
// the common frame's.
struct Messages {
  // "velmorfsd stats: connexion a <path>: ..." instead of "connexion: ...".
  bool connectionNamesPath = false;
};
// One exchange on a connection of its own, bounded by 300 s: the payload of
// an accepted request. Failures, status 1: "velmorfsd <name>: connexion:
// <error>", "velmorfsd <name>: <error>", "velmorfsd <name>: refuse :
// <label>".
OrOutput<base::Bytes> requeteAdmin(Terminal& t, std::string_view nom, const std::string& chemin,
                                   api::AdminOp op, base::ByteView body, Messages m = {});

// One exchange whose failure ends nothing and prints nothing: the payload
// of an accepted request, or nothing.
std::optional<base::Bytes> optionalRequest(const std::string& chemin, api::AdminOp op,
                                           base::ByteView body);

// A decoded answer, or "velmorfsd <name>: <what>: <error>" and status 1.
template <class T>
OrOutput<T> decoder(Terminal& t, std::string_view nom, base::Result<T> r,
                    std::string_view what = "illisible") {
  if (r) return std::move(*r);
  t.err << "velmorfsd " << nom << ": " << what << ": " << r.error().Text() << '\n';
  return std::unexpected(Output{1});
}

// The labels of a refusal.
std::string libelleCode(uint16_t status);
std::string texteRefus(uint16_t status);
std::string libelleRefus(std::string_view nom, uint16_t status);

// The address of the version of that rank among those the daemon lists;
// its messages name the subcommand that asks.
OrOutput<base::Bytes> adresseDuRang(Terminal& t, std::string_view nom, const std::string& chemin,
                                    int64_t rang);

// "%d octets", "%.2f Kio", "%.2f Mio", "%.2f Gio".
std::string tailleLisible(uint64_t octets);
// Unix seconds in the local time zone: "31/12/2025 18:05".
std::string heureLocale(int64_t sec);
// "2025-12-31 18:05", and with the seconds "2025-12-31 18:05:09".
std::string dateLocale(int64_t sec);
std::string localDateSeconds(int64_t sec);

// The three lines that open a report naming the volume.
std::string volumeHeader(const std::string& chemin);

}  // namespace velmorfs::velmorfsd
