#pragma once

// Names the volume makes up for files: conflict copies, restored files,
// entries of a new conflict folder.

#include <time.h>

#include <string>
#include <string_view>

#include "base/clock.h"

namespace velmorfs::volume {

// Longest name the builder aims for, in bytes.
inline constexpr size_t kNameComposeMax = 255;

// base + middle + extension, shortened to at most 255 bytes by removing
// whole UTF-8 characters from the end of the base, then from the end of
// the extension while it is longer than one byte (its "." stays). The
// middle is never shortened. An invalid byte counts as one character.
std::string composerNom(std::string_view base, std::string_view middle, std::string_view extension);

// The local broken-down time of t, which dated names show; the epoch when
// its year does not fit.
struct tm heureLocale(base::TimePoint t);

}  // namespace velmorfs::volume
