// Replays the harnesses over their corpora, as a test under the sanitizers:
//
//   fuzz_replay --all CORPORA       each harness over CORPORA/<target> (the
//                                   test: one process for all of them)
//   fuzz_replay TARGET DIR...       every file of each folder, then the
//                                   harness's own seeds; a "valid-*" file or
//                                   a seed the parser refuses fails the run
//   fuzz_replay TARGET --seeds DIR  writes the seeds as DIR/valid-<name>
//
// A crash or a broken round trip aborts, as it does under AFL++. Every
// harness is linked in, its entry points renamed after it by the build
// (harnesses.inc lists them).

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz.h"

#define VELMORFS_HARNESS(name)                                                 \
  extern "C" int velmorfs_fuzz_input_##name(const uint8_t* data, size_t size); \
  namespace velmorfs::fuzz {                                                   \
  std::vector<Seed> Seeds_##name();                                            \
  }
#include "harnesses.inc"
#undef VELMORFS_HARNESS

namespace fs = std::filesystem;
using velmorfs::fuzz::Seed;

namespace {

struct Harness {
  std::string_view name;
  int (*input)(const uint8_t* data, size_t size);
  std::vector<Seed> (*seeds)();
};

constexpr Harness kHarnesses[] = {
#define VELMORFS_HARNESS(name) {#name, velmorfs_fuzz_input_##name, velmorfs::fuzz::Seeds_##name},
#include "harnesses.inc"
#undef VELMORFS_HARNESS
};

constexpr std::string_view kValidPrefix = "valid-";

// Runs one input; false when it should have been accepted and was not.
bool run(const Harness& h, std::string_view name, const velmorfs::base::Bytes& data,
         bool mustAccept) {
  velmorfs::fuzz::Reset();
  h.input(data.data(), data.size());
  if (mustAccept && !velmorfs::fuzz::Accepted()) {
    std::fprintf(stderr, "%.*s: a valid input was refused\n", static_cast<int>(name.size()),
                 name.data());
    return false;
  }
  return true;
}

int writeSeeds(const Harness& h, const fs::path& dir) {
  fs::create_directories(dir);
  for (const Seed& s : h.seeds()) {
    std::ofstream out(dir / (std::string(kValidPrefix) + s.Name),
                      std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(s.Data.data()),
              static_cast<std::streamsize>(s.Data.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", s.Name.c_str());
      return 1;
    }
  }
  return 0;
}

// Replays the files of each folder, then the harness's seeds; false when
// one was refused that should have been accepted.
bool replay(const Harness& h, const std::vector<fs::path>& dirs) {
  bool ok = true;
  size_t inputs = 0;
  for (const fs::path& dir : dirs) {
    std::vector<fs::path> files;
    for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
      if (e.is_regular_file()) files.push_back(e.path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& f : files) {
      std::ifstream in(f, std::ios::binary);
      const velmorfs::base::Bytes data{std::istreambuf_iterator<char>(in), {}};
      const std::string name = f.filename().string();
      ok &= run(h, f.string(), data, name.starts_with(kValidPrefix));
      ++inputs;
    }
  }
  const std::vector<Seed> seeds = h.seeds();
  if (seeds.empty()) {
    std::fprintf(stderr, "%.*s: the harness makes no seed\n", static_cast<int>(h.name.size()),
                 h.name.data());
    ok = false;
  }
  for (const Seed& s : seeds) ok &= run(h, "seed " + s.Name, s.Data, true);
  std::printf("%.*s: %zu corpus inputs and %zu seeds replayed\n", static_cast<int>(h.name.size()),
              h.name.data(), inputs, seeds.size());
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "--all") {
    bool ok = true;
    for (const Harness& h : kHarnesses) ok &= replay(h, {fs::path(args[1]) / h.name});
    return ok ? 0 : 1;
  }
  const auto h = args.empty() ? std::end(kHarnesses)
                              : std::find_if(std::begin(kHarnesses), std::end(kHarnesses),
                                             [&](const Harness& x) { return x.name == args[0]; });
  if (h == std::end(kHarnesses) || args.size() < 2) {
    std::fprintf(stderr, "usage: %s --all CORPORA | TARGET CORPUS_DIR... | TARGET --seeds DIR\n",
                 argv[0]);
    return 2;
  }
  if (args.size() == 3 && args[1] == "--seeds") return writeSeeds(*h, args[2]);
  return replay(*h, std::vector<fs::path>(args.begin() + 1, args.end())) ? 0 : 1;
}
