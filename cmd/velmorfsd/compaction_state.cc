/*
 * Keeps the state of compaction on disk: the folder it lives in, the lock that lets one compaction
 * run at a time, and dates stored as RFC 3339 text. writeDate stores a time in UTC to the second,
 * and readDate reads it back through readRFC3339, which also takes fractions and zone offsets.
 * Failures come back as errors that start with the path concerned.
 */
#include "velmorfsd/compaction_state.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>

#include "velmorfsd/errors.h"
#include "velmorfsd/subcommand_frame.h"

namespace velmorfs::velmorfsd {

namespace {

// Takes the errno value as an argument, so a caller can save it before a close() that might
// overwrite it.
base::Error errnoError(std::string_view what, int e) {
  return base::Errorf("{}: {}", what, std::strerror(e));
}

// Two or four decimal digits at `text[at]`, or -1.
int digits(std::string_view text, size_t at, size_t n) {
  // A field that runs past the end gives -1, so a caller may probe fixed positions in a text of
  // unknown length.
  if (at + n > text.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

std::string_view trimmed(std::string_view s) {
  constexpr std::string_view space = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(space);
  // Blank text is answered here, because substr would throw on npos.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}

}  // namespace

base::Result<std::string> dossierEtatCompactage(const std::string& home) {
  if (home.empty()) return base::Fail(base::NewError("dossier personnel inconnu"));
  const std::filesystem::path dossier = std::filesystem::path(home) / ".velmor";
  std::error_code ec;
  if (!std::filesystem::is_directory(dossier, ec)) {
    std::filesystem::create_directories(dossier, ec);
    if (ec) return base::Fail(base::Errorf("{}: {}", dossier.string(), ec.message()));
    // Done only for a folder made here; one that already existed keeps its permissions. Setting
    // them explicitly gives 0700 whatever the umask.
    std::filesystem::permissions(dossier, std::filesystem::perms::owner_all, ec);
    if (ec) return base::Fail(base::Errorf("{}: {}", dossier.string(), ec.message()));
  }
  return dossier.string();
}

base::Result<std::string> dossierEtatCompactage() { return dossierEtatCompactage(homeFolder()); }

// Takes the last path element without its ending, with either kind of slash as separator:
// "/a/vol.x" gives "vol", and "/a/vol.x/" gives the same once the trailing slash is dropped.
std::string nomDuVolume(std::string_view path) {
  const auto separator = [](char c) { return c == '/' || c == '\\'; };
  std::string_view nom;
  const size_t sep = path.find_last_of("/\\");
  if (sep != std::string_view::npos && sep + 1 < path.size()) {
    nom = path.substr(sep + 1);
  } else {
    // The base name, trailing separators ignored.
    std::string_view p = path;
    while (p.size() > 1 && separator(p.back())) p.remove_suffix(1);
    const size_t s = p.find_last_of("/\\");
    if (p.empty()) {
      nom = ".";
    } else if (s == std::string_view::npos || p.size() == 1) {
      // A lone separator is kept as the name; taking what follows it would give nothing.
      nom = p;
    } else {
      nom = p.substr(s + 1);
    }
  }
  // Only the last ending goes: "a.b.c" gives "a.b". A name whose only dot comes first, such as the
  // "." set for an empty path, ends up empty.
  const size_t point = nom.find_last_of('.');
  if (point != std::string_view::npos) nom = nom.substr(0, point);
  return std::string(nom);
}

// Takes the lock without waiting and returns the function that releases it. The caller must call
// that function: dropping it leaves the descriptor open and the lock held until the process ends.
// The lock file itself is never removed.
base::Result<std::function<void()>> prendreVerrou(const std::string& dossier) {
  const std::string path = (std::filesystem::path(dossier) / "compactage.verrou").string();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(errnoError(path, errno));
  // flock locks belong to the open file, so two opens in one process
  // contend as two processes do.
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return base::Fail(ErrOtherVolumeCompacting);
    return base::Fail(errnoError(path, e));
  }
  // Shared by all copies of the returned function, so only the first call releases. A second close
  // could hit a descriptor number that has since been given to another file.
  auto once = std::make_shared<std::once_flag>();
  return std::function<void()>([fd, once] {
    std::call_once(*once, [fd] {
      (void)::flock(fd, LOCK_UN);
      ::close(fd);
    });
  });
}

std::string rfc3339UTC(base::TimePoint t) {
  const std::time_t s = base::UnixSeconds(t);
  std::tm tm{};
  ::gmtime_r(&s, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string rfc3339Local(base::TimePoint t) {
  const std::time_t s = base::UnixSeconds(t);
  std::tm tm{};
  ::localtime_r(&s, &tm);
  std::string zone = "Z";
  if (tm.tm_gmtoff != 0) {
    // Made positive before dividing, so the sign is written once: -12600 s gives 3 h and 30 min,
    // hence "-03:30".
    const long off = tm.tm_gmtoff < 0 ? -tm.tm_gmtoff : tm.tm_gmtoff;
    zone = fmt::format("{}{:02}:{:02}", tm.tm_gmtoff < 0 ? '-' : '+', off / 3600, off % 3600 / 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, zone);
}

// Reads the first 19 characters at fixed positions, then an optional fraction, then a mandatory
// zone that must end the text. Any deviation, even a trailing space, gives the same error with the
// text quoted.
base::Result<base::TimePoint> readRFC3339(std::string_view text) {
  const base::Error bad = base::Errorf("date illisible: {}", base::Quote(text));
  const int year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  const int hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  // The digit checks come first for a reason: a valid second means at least 19 characters, so the
  // separators can then be indexed without passing the end. A leap second, 60, is refused.
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 59 || text[4] != '-' || text[7] != '-' ||
      text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return base::Fail(bad);
  }
  size_t at = 19;
  int64_t nanos = 0;
  if (at < text.size() && text[at] == '.') {
    size_t n = 0;
    // Digits after the ninth are accepted but dropped; fewer are padded with zeros, so ".5"
    // becomes 500000000 ns.
    for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++n) {
      if (n < 9) nanos = nanos * 10 + (text[at] - '0');
    }
    if (n == 0) return base::Fail(bad);
    for (; n < 9; ++n) nanos *= 10;
  }
  int64_t offset = 0;
  if (at + 1 == text.size() && text[at] == 'Z') {
    ++at;
  } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
    const int oh = digits(text, at + 1, 2), om = digits(text, at + 4, 2);
    if (oh < 0 || oh > 23 || om < 0 || om > 59) return base::Fail(bad);
    // Seconds ahead of UTC, subtracted at the end: 12:00:00+02:00 has an offset of 7200 and gives
    // 10:00:00 UTC.
    offset = (text[at] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    at += 6;
  } else {
    return base::Fail(bad);
  }
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC whatever the process's zone, and writes the normalised date
  // back into tm, which the next check relies on.
  const std::time_t s = ::timegm(&tm);
  // timegm normalises 31 February into March: such a date is refused.
  if (tm.tm_mday != day || tm.tm_mon != month - 1) return base::Fail(bad);
  return base::TimePoint(std::chrono::seconds(s - offset)) +
         std::chrono::duration_cast<base::TimePoint::duration>(std::chrono::nanoseconds(nanos));
}

// Replaces the content of `path` with the date and a newline. The mode given to open applies only
// to a new file, so fchmod also brings an existing one to 0600.
base::Error writeDate(const std::string& path, base::TimePoint t) {
  const std::string text = rfc3339UTC(t) + "\n";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError(path, errno);
  std::string_view rest = text;
  // write may take only part of the text, so the loop goes on with the rest.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      return errnoError(path, e);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fchmod(fd, 0600) != 0 || ::close(fd) != 0) return errnoError(path, errno);
  return {};
}

// `readable` separates two failures: false when the file cannot be opened or read, true when its
// content was read but may still be no date. An empty file is therefore readable, with an error in
// `date`.
DateRead readDate(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {.readable = false, .date = base::Fail(errnoError(path, errno))};
  std::string text;
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return {.readable = false, .date = base::Fail(errnoError(path, e))};
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // A date is short; a large file is no date.
    if (text.size() > 4096) break;
  }
  ::close(fd);
  // Trimming removes the newline that writeDate adds, which readRFC3339 would refuse after the
  // zone.
  return {.readable = true, .date = readRFC3339(trimmed(text))};
}

}  // namespace velmorfs::velmorfsd
