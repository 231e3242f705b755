#pragma once

// A directory of its own for one test, under the system's temporary
// directory, removed with everything in it when the object goes.

#include <string>
#include <string_view>

namespace velmorfs::testing {

class TempDir {
 public:
  // "<tmp>/<prefix>-XXXXXX"; a directory that cannot be made ends the test
  // program.
  explicit TempDir(std::string_view prefix = "velmorfs");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Path()/name.
  std::string Join(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace velmorfs::testing
