// Replays a harness over its corpus, as a test under the sanitizers:
//
//   fuzz_<target> DIR...       every file of each folder, then the harness's
//                              own seeds; a "valid-*" file or a seed the
//                              parser refuses fails the run
//   fuzz_<target> --seeds DIR  writes the seeds as DIR/valid-<name>
//
// A crash or a broken round trip aborts, as it does under AFL++.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fs = std::filesystem;
using velmorfs::fuzz::Seed;

namespace {

constexpr std::string_view kValidPrefix = "valid-";

// Runs one input; false when it should have been accepted and was not.
bool run(std::string_view name, const velmorfs::base::Bytes& data, bool mustAccept) {
  velmorfs::fuzz::Reset();
  LLVMFuzzerTestOneInput(data.data(), data.size());
  if (mustAccept && !velmorfs::fuzz::Accepted()) {
    std::fprintf(stderr, "%.*s: a valid input was refused\n", static_cast<int>(name.size()),
                 name.data());
    return false;
  }
  return true;
}

int writeSeeds(const fs::path& dir) {
  fs::create_directories(dir);
  for (const Seed& s : velmorfs::fuzz::Seeds()) {
    std::ofstream out(dir / (std::string(kValidPrefix) + s.Name), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(s.Data.data()),
              static_cast<std::streamsize>(s.Data.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", s.Name.c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "--seeds") return writeSeeds(argv[2]);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR... | --seeds DIR\n", argv[0]);
    return 2;
  }
  bool ok = true;
  size_t inputs = 0;
  for (int i = 1; i < argc; ++i) {
    std::vector<fs::path> files;
    for (const fs::directory_entry& e : fs::directory_iterator(argv[i])) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
      std::ifstream in(f, std::ios::binary);
      const velmorfs::base::Bytes data{std::istreambuf_iterator<char>(in), {}};
      const std::string name = f.filename().string();
      ok &= run(f.string(), data, name.starts_with(kValidPrefix));
      ++inputs;
    }
  }
  const std::vector<Seed> seeds = velmorfs::fuzz::Seeds();
  if (seeds.empty()) {
    std::fprintf(stderr, "the harness makes no seed\n");
    ok = false;
  }
  for (const Seed& s : seeds) ok &= run("seed " + s.Name, s.Data, true);
  std::printf("%zu corpus inputs and %zu seeds replayed\n", inputs, seeds.size());
  return ok ? 0 : 1;
}
