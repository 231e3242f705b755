#pragma once

// What the compaction supervisor keeps outside the store, in the user's
// state folder: the date of the last successful run and the date from which
// a forced orphan sweep is due, one pair of files per volume, and the lock
// file that lets one volume of the user compact at a time.

#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace velmorfs::velmorfsd {

// The home folder joined with ".velmor", created with its missing parents
// (mode 0700; an existing folder keeps its mode).
base::Result<std::string> dossierEtatCompactage(const std::string& home);
// The same from the user's home folder in the environment.
base::Result<std::string> dossierEtatCompactage();

// The volume's name in the marker files: the path's last element without
// its extension ("~/.velmor/velmorfs.sock" gives "velmorfs").
std::string nomDuVolume(std::string_view path);

// Takes the user's compaction lock: "compactage.verrou" in `dossier`,
// created with mode 0600, locked exclusively without waiting. Held
// elsewhere (by another process, or another open of it in this one):
// "un autre volume du poste compacte". The release function unlocks and
// closes it; it runs at most once.
base::Result<std::function<void()>> prendreVerrou(const std::string& dossier);

// A moment as "2026-12-15T04:58:47Z" (UTC, to the second).
std::string rfc3339UTC(base::TimePoint t);
// The same in the machine's local time ("2026-12-15T05:58:47+01:00").
std::string rfc3339Local(base::TimePoint t);
// Reads an RFC 3339 date ("Z" or a numeric offset, optional fraction).
base::Result<base::TimePoint> readRFC3339(std::string_view text);

// Writes the moment and a line feed into `path` (mode 0600).
base::Error writeDate(const std::string& path, base::TimePoint t);
// The date a marker file holds, white space around it trimmed; the read's
// error when the file cannot be read, a parse error when it is no date.
struct DateRead {
  bool readable = false;  // the file was read
  base::Result<base::TimePoint> date = base::TimePoint{};
};
DateRead readDate(const std::string& path);

}  // namespace velmorfs::velmorfsd
