#pragma once

#include <string>
#include <string_view>

namespace velmorfs::testdata {

// The repository's testdata/ folder. Defined in one generated file rather than
// as a compile definition, so that the tests' objects do not depend on where
// the clone lives and a compiler cache filled elsewhere still serves them.
extern const char kDir[];

inline std::string Path(std::string_view relative) {
  return std::string(kDir) + "/" + std::string(relative);
}

}  // namespace velmorfs::testdata
