#pragma once

// The three pure tests with which the alert detector classifies a change:
// content that looks encrypted, a suspicious new extension, and the
// housekeeping files that systems and office programs create on their own.

#include <set>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace velmorfs::alerte {

// Content shorter than this is never tested.
inline constexpr size_t kMinUnreadable = 1024;
// At most this many leading bytes are examined.
inline constexpr size_t kUnreadableSample = 4096;
// Entropy, in bits per byte, that the sample must strictly exceed.
inline constexpr double kEntropyLimit = 7.5;

// The content looks encrypted: long enough, no known format at its start and
// the entropy of its first 4,096 bytes above 7.5 bits per byte.
bool Illisible(base::ByteView content);

// Shannon entropy of the byte values, in bits per byte; 0 for no bytes.
double Entropie(base::ByteView octets);

// Renaming `old` to `fresh` gives the file an extension that no ordinary
// program uses (appended to the whole former name, or replacing a known one).
bool ExtensionSuspecte(std::string_view old, std::string_view fresh);

// The last path element is one of the housekeeping names (case-sensitive).
bool FichierSysteme(std::string_view nom);

// Inside the package.

// The byte strings whose presence at the start marks a known format.
std::span<const std::string_view> knownSignatures();
// The lower-case extensions of ordinary files.
const std::set<std::string, std::less<>>& extensionsConnues();
// A Windows executable, or a gzip stream, whose header holds up.
bool formatCourtVerifie(base::ByteView sample);
// Text after the last "." of the last path element, lower-cased; empty
// without a ".".
std::string extension(std::string_view nom);
// The last path element without its last "." and what follows; whole when
// it has no "." or only a leading one.
std::string sansExtension(std::string_view nom);
// The last element of a slash-separated path.
std::string_view lastElement(std::string_view nom);
// Unicode lower case, code point by code point; invalid bytes are kept.
std::string lowerCase(std::string_view s);
// Equality under Unicode simple case folding.
bool equalIgnoringCase(std::string_view a, std::string_view b);

}  // namespace velmorfs::alerte
