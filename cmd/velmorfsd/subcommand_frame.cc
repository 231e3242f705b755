/*
 * Carries an administration subcommand from its command line to the daemon's answer: flags are
 * parsed, a socket path is settled, one request goes out on a fresh connection, and the outcome is
 * either a payload or a message already written to the error stream with an exit status. The
 * network step itself prints nothing, so its callers differ in how they word a failure, or in
 * ignoring it. The refusal labels build on one another, from a bare code to a text that depends on
 * the subcommand. Sizes and local times are formatted here too, so that reports agree on them.
 */
#include "velmorfsd/subcommand_frame.h"

#include <fmt/format.h>
#include <glob.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include "api/admin_records.h"
#include "api/status.h"
#include "base/context.h"

namespace velmorfs::velmorfsd {

namespace {

// How long one exchange may last, from the connection to the answer.
constexpr base::Duration kExchangeLimit = std::chrono::seconds(300);

// A failed exchange: at the connection, or after it.
struct ExchangeFailure {
  // True when the dial itself failed, so no request was sent. Callers pick their wording by it.
  bool connecting = false;
  base::Error err;
};

// The dial and the request share one deadline, so a slow connection leaves less of the 300 s for
// the answer. An answer with a status other than 0 still counts as a success here: callers must
// test Status before using the payload.
std::expected<api::AdminAnswer, ExchangeFailure> exchange(const std::string& path, api::AdminOp op,
                                                          base::ByteView body) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), kExchangeLimit);
  base::CancelOnExit done{cancel};
  auto conn = api::DialAdmin(ctx, path);
  if (!conn) return std::unexpected(ExchangeFailure{.connecting = true, .err = conn.error()});
  auto a = api::AdminRequest(ctx, **conn, op, body);
  if (!a) return std::unexpected(ExchangeFailure{.err = a.error()});
  return std::move(*a);
}

// Writes the line and yields status 1 in one expression, so that callers can wrap it directly in
// std::unexpected.
Output fail(Terminal& t, const std::string& line) {
  t.err << line << '\n';
  return Output{1};
}

// localtime_r fills the caller's own struct, where localtime would return a shared static one.
std::tm localTime(int64_t sec) {
  const time_t tt = static_cast<time_t>(sec);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  return tm;
}

}  // namespace

// A std::string must not be built from a null pointer, so an unset HOME becomes an empty string,
// which chercherAdmin turns into an error.
std::string homeFolder() {
  const char* home = std::getenv("HOME");
  return home == nullptr ? std::string() : std::string(home);
}

// An empty result means "carry on"; a value, 0 included, means "stop with this status". Callers
// must therefore test whether there is a value, not whether it is nonzero.
std::optional<int> parseFlags(Drapeaux& f, const std::vector<std::string>& args, Terminal& t) {
  const Drapeaux::ParseResult r = f.Parse(args);
  switch (r.outcome) {
    case Drapeaux::Outcome::Analyse:
      // A word left over after valid flags is an error, and the first one is quoted in the
      // message.
      if (r.rest.empty()) return std::nullopt;
      t.err << fmt::format("velmorfsd {}: argument en trop « {} »\n", f.Programme(), r.rest[0])
            << f.Usage();
      return 2;
    case Drapeaux::Outcome::Aide:
      t.err << f.Usage();
      return 0;
    case Drapeaux::Outcome::Erreur:
      break;
  }
  t.err << r.error << '\n' << f.Usage();
  return 2;
}

// Succeeds with exactly one match. With none, the error quotes the pattern searched; with several,
// it lists the file names so that the user can choose one for -socket. Matching goes by name alone
// and nothing is dialled, so a file that no daemon listens on counts too.
base::Result<std::string> chercherAdmin(const std::string& home) {
  // An empty home would otherwise give the relative pattern .velmor/admin-*.sock, searched in the
  // current directory.
  if (home.empty()) return base::Fail(base::NewError("dossier personnel inconnu : $HOME est vide"));
  const std::string pattern = (std::filesystem::path(home) / ".velmor" / "admin-*.sock").string();
  // glob sorts its matches; an unreadable folder is no match.
  glob_t g{};
  std::vector<std::string> found;
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    // The paths are copied into strings because globfree releases the array they sit in.
    for (size_t i = 0; i < g.gl_pathc; ++i) found.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  if (found.empty()) return base::Fail(base::Errorf("aucun volume monte — cherche {}", pattern));
  if (found.size() == 1) return found[0];
  std::string names;
  for (const std::string& p : found) {
    if (!names.empty()) names += ", ";
    names += std::filesystem::path(p).filename().string();
  }
  return base::Fail(base::Errorf("plusieurs volumes montes, precisez -socket : {}", names));
}

OrOutput<std::string> cheminAdminOuQuitter(Terminal& t, std::string_view nom,
                                           const std::string& socket) {
  // A given path is taken as it stands; a wrong one shows up later, as a connection failure.
  if (!socket.empty()) return socket;
  auto p = chercherAdmin(t.home);
  if (!p) return std::unexpected(fail(t, fmt::format("velmorfsd {}: {}", nom, p.error())));
  return std::move(*p);
}

// Tells apart a failed connection, a failure after it, and a refusal, which is an answer whose
// status is not 0. An empty payload is a success, and its meaning is left to the caller.
OrOutput<base::Bytes> requeteAdmin(Terminal& t, std::string_view nom, const std::string& chemin,
                                   api::AdminOp op, base::ByteView body, Messages m) {
  auto a = exchange(chemin, op, body);
  if (!a) {
    if (!a.error().connecting) {
      return std::unexpected(fail(t, fmt::format("velmorfsd {}: {}", nom, a.error().err)));
    }
    if (m.connectionNamesPath) {
      return std::unexpected(
          fail(t, fmt::format("velmorfsd {}: connexion a {}: {}", nom, chemin, a.error().err)));
    }
    return std::unexpected(fail(t, fmt::format("velmorfsd {}: connexion: {}", nom, a.error().err)));
  }
  if (a->Status != 0) {
    return std::unexpected(
        fail(t, fmt::format("velmorfsd {}: refuse : {}", nom, libelleRefus(nom, a->Status))));
  }
  return std::move(a->Payload);
}

// Connection failure, broken exchange and refusal all give the same empty result, for callers that
// can do without the answer.
std::optional<base::Bytes> optionalRequest(const std::string& chemin, api::AdminOp op,
                                           base::ByteView body) {
  auto a = exchange(chemin, op, body);
  if (!a || a->Status != 0) return std::nullopt;
  return std::move(a->Payload);
}

std::string libelleCode(uint16_t status) {
  switch (status) {
    case 1:
      return "operation inconnue de ce demon (version anterieure)";
    case 65:
      return "operation deja en cours";
    case 255:
      return "erreur interne, voir le journal du demon";
    default:
      return std::string(api::String(static_cast<api::ErrorCode>(status)));
  }
}

// The code is padded to four hexadecimal digits: 65 is shown as 0x0041.
std::string texteRefus(uint16_t status) {
  return fmt::format("{} (code 0x{:04x})", libelleCode(status), status);
}

// Statuses 33 and 65 are reworded for the two subcommands that start a compaction; other pairs
// fall through to texteRefus. So 33 reads "fichier verrouille" for stats, but names another
// volume's compaction for compact.
std::string libelleRefus(std::string_view nom, uint16_t status) {
  if (nom == "compact" || nom == "compact-demarrer") {
    if (status == 33) {
      return fmt::format("un autre volume de ce poste est en cours de compactage (code 0x{:04x})",
                         status);
    }
    if (status == 65) {
      return fmt::format("un compactage est deja en cours sur ce volume (code 0x{:04x})", status);
    }
  }
  return texteRefus(status);
}

// Costs an exchange of its own, before the one the caller makes with the address. The rank is
// matched by value and not used as an index, so the order of the list does not matter.
OrOutput<base::Bytes> adresseDuRang(Terminal& t, std::string_view nom, const std::string& chemin,
                                    int64_t rang) {
  auto a = exchange(chemin, api::AdminOp::Versions, {});
  if (!a) {
    if (a.error().connecting) {
      return std::unexpected(
          fail(t, fmt::format("velmorfsd {}: connexion: {}", nom, a.error().err)));
    }
    return std::unexpected(
        fail(t, fmt::format("velmorfsd {}: liste des versions: {}", nom, a.error().err)));
  }
  if (a->Status != 0) {
    return std::unexpected(
        fail(t, fmt::format("velmorfsd {}: liste des versions: {}", nom, texteRefus(a->Status))));
  }
  auto list = api::UnmarshalVersionsResponse(a->Payload);
  if (!list) {
    return std::unexpected(
        fail(t, fmt::format("velmorfsd {}: liste illisible: {}", nom, list.error())));
  }
  for (const api::VersionEntry& v : list->Versions) {
    if (static_cast<int64_t>(v.Rank) == rang) return v.Address;
  }
  return std::unexpected(
      fail(t, fmt::format("velmorfsd {}: rang {} absent de la liste ({} versions affichees)", nom,
                          rang, list->Versions.size())));
}

// The unit is chosen from the exact count, before rounding: 1048575 bytes print as "1024.00 Kio",
// one more as "1.00 Mio". Gio is the largest unit, so 2 Tio print as "2048.00 Gio".
std::string tailleLisible(uint64_t octets) {
  constexpr uint64_t kKio = 1024;
  constexpr uint64_t kMio = kKio * 1024;
  constexpr uint64_t kGio = kMio * 1024;
  if (octets < kKio) return fmt::format("{} octets", octets);
  if (octets < kMio) return fmt::format("{:.2f} Kio", static_cast<double>(octets) / kKio);
  if (octets < kGio) return fmt::format("{:.2f} Mio", static_cast<double>(octets) / kMio);
  return fmt::format("{:.2f} Gio", static_cast<double>(octets) / kGio);
}

std::string heureLocale(int64_t sec) {
  const std::tm tm = localTime(sec);
  // A tm counts months from 0 and years from 1900: December 2025 is held as 11 and 125.
  return fmt::format("{:02}/{:02}/{:04} {:02}:{:02}", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900,
                     tm.tm_hour, tm.tm_min);
}

std::string dateLocale(int64_t sec) {
  const std::tm tm = localTime(sec);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min);
}

std::string localDateSeconds(int64_t sec) {
  const std::tm tm = localTime(sec);
  return fmt::format("{}:{:02}", dateLocale(sec), tm.tm_sec);
}

// Shows the file name alone: /home/u/.velmor/admin-a.sock is headed "admin-a.sock".
std::string volumeHeader(const std::string& chemin) {
  return fmt::format("\n  VOLUME  {}\n\n", std::filesystem::path(chemin).filename().string());
}

}  // namespace velmorfs::velmorfsd
