/*
 * Maps each named section type to its text and falls back to the hexadecimal code for the rest,
 * which is also what the fmt formatter in the header prints.
 */
#include "inode/sections.h"

#include <fmt/format.h>

namespace velmorfs::inode {

std::string String(SectionType t) {
  switch (t) {
    case SectionType::ACL:
      return "acl";
    case SectionType::Streams:
      return "streams";
    case SectionType::Xattrs:
      return "xattrs";
    case SectionType::DirIndex:
      return "dir-index";
    case SectionType::Retention:
      return "retention";
    case SectionType::LegalHold:
      return "legal-hold";
    case SectionType::Classification:
      return "classification";
  }
  // The cast selects fmt's integer formatting instead of SectionType's own formatter, which would
  // call back here. Type 5 gives inconnu-0x0005.
  return fmt::format("inconnu-0x{:04X}", static_cast<unsigned>(t));
}

}  // namespace velmorfs::inode
