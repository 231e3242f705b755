#pragma once

// A fixture for end-to-end cases that start the built daemon through the
// development key application on a local store, in a temporary home.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "status_lines.h"
#include "testing/built_programs.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace velmorfs::e2e {

// How long a started process may take to end.
inline constexpr testing::Millis kProcessEnd = std::chrono::seconds(60);

class DevkeysDaemonTest : public ::testing::Test {
 protected:
  explicit DevkeysDaemonTest(const std::string& prefix) : dir_(prefix), home_(dir_.Path()) {}

  // `argv` with HOME in the temporary folder (and `env_`), standard error
  // in a file there.
  std::unique_ptr<testing::ChildProcess> startProcess(const std::vector<std::string>& argv) {
    const std::string errors = home_ + "/stderr-" + std::to_string(++started_);
    std::map<std::string, std::string> env = env_;
    env["HOME"] = home_;
    auto p = testing::ChildProcess::Start(argv, env, errors);
    EXPECT_TRUE(p.has_value()) << p.error().Text();
    return p ? std::move(*p) : nullptr;
  }

  // The daemon through devkeys on a local store at `store`, once its three
  // status lines have come; `prelude`, when given, is a shell command run in
  // the daemon's process just before it becomes the daemon.
  std::unique_ptr<testing::ChildProcess> startDaemon(const std::string& store,
                                                     const std::vector<std::string>& flags = {},
                                                     const std::string& prelude = "") {
    auto init = startProcess({DEVKEYS_BIN, "init", "-keyfile", home_ + "/cles"});
    if (!init) return nullptr;
    const std::optional<std::string> container = init->Line(kLineLimit);
    EXPECT_EQ(init->Wait(kProcessEnd), 0) << init->Errors();
    if (!container) return nullptr;
    std::vector<std::string> argv = {DEVKEYS_BIN, "run", "-keyfile", home_ + "/cles", "--"};
    if (!prelude.empty()) {
      argv.insert(argv.end(), {"/bin/sh", "-c", prelude + " && exec \"$0\" \"$@\""});
    }
    argv.insert(argv.end(), {VELMORFSD_BIN, "-container", *container, "-store", store});
    argv.insert(argv.end(), flags.begin(), flags.end());
    auto p = startProcess(argv);
    if (!p) return nullptr;
    EXPECT_EQ(p->Line(kLineLimit), "velmorfsd: volume monte, generation 1") << p->Errors();
    EXPECT_TRUE(p->Line(kLineLimit).has_value());  // adapter API
    EXPECT_TRUE(p->Line(kLineLimit).has_value());  // administration
    return p;
  }

  const testing::TempDir dir_;
  const std::string home_;
  // Variables the processes started get besides HOME.
  std::map<std::string, std::string> env_;
  int started_ = 0;
};

}  // namespace velmorfs::e2e
