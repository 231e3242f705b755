#pragma once

// Names of directory entries: stored in NFC, compared through their
// case-folded form, so that neither case nor normalization tells two names
// apart.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmorfs::namespace_ {

// Longest stored form of a name, in bytes.
inline constexpr size_t kMaxNameLen = 1020;

// Well-formed UTF-8: shortest encodings only, no surrogates, nothing above
// U+10FFFF.
bool ValidUTF8(std::string_view s);

// Checks a name and gives its stored form (NFC). Refuses an empty name,
// invalid UTF-8, a zero byte, a slash and a stored form beyond kMaxNameLen.
base::Result<std::string> Normalize(std::string_view name);

// The comparison form: NFC of the full (non-Turkic) case folding of the
// stored form. Fails with the errors of Normalize.
base::Result<std::string> Fold(std::string_view name);

// True when both names are valid and their comparison forms are equal.
bool SameName(std::string_view a, std::string_view b);

// Refuses "." and "..", which every client reads as the directory itself
// and its parent, as a name given to an entry (creation, rename), over
// ErrForbiddenCharacter. Lookups still accept them, so an entry stored under
// one before stays readable.
base::Error RefuseDotNames(std::string_view name);

}  // namespace velmorfs::namespace_
