#pragma once

// The one UTF-8 <-> UTF-16LE conversion of the SMB server, for user names,
// share paths and file names alike.

#include <string>
#include <string_view>

#include "base/bytes.h"

namespace velmorfs::smb::ntlm {

// UTF-16LE of a text; characters above U+FFFF become surrogate pairs and
// each byte that is not part of valid UTF-8 becomes U+FFFD.
base::Bytes versUTF16(std::string_view text);

// The text of UTF-16LE bytes: an odd byte count gives the empty text;
// surrogate pairs are joined and a lone surrogate becomes U+FFFD.
std::string depuisUTF16(base::ByteView octets);

// The text with the letters a to z turned into A to Z; nothing else
// changes.
std::string majuscules(std::string_view text);

}  // namespace velmorfs::smb::ntlm
