/*
 * Creates a uniquely named directory on construction and deletes its tree on destruction.
 */
#include "testing/temp_dir.h"

#include <stdlib.h>

#include <filesystem>
#include <system_error>

#include "base/error.h"

namespace velmorfs::testing {

TempDir::TempDir(std::string_view prefix) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the X's in place, so `pattern` then holds the real path.
  if (::mkdtemp(pattern.data()) == nullptr) base::Fatal("mkdtemp " + pattern);
  path_ = std::move(pattern);
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::Join(std::string_view name) const {
  return (std::filesystem::path(path_) / name).string();
}

}  // namespace velmorfs::testing
