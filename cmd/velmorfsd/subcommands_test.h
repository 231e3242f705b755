#pragma once

// The subcommands' tests: a canned daemon on ~/.velmor/admin-velmorfs.sock
// of a home folder of the test's own, answers scripted per operation, the
// subcommand run in-process with its streams captured, dates in UTC.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "api/admin.h"
#include "api/status.h"
#include "base/bytes.h"
#include "base/thread_annotations.h"
#include "testing/api/admin.h"
#include "testing/temp_dir.h"
#include "velmorfsd/subcommands.h"

namespace velmorfs::velmorfsd {

// The local time zone for a test's lifetime.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~LocalZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

 private:
  std::optional<std::string> old_;
};

// Paris's rule written out, so that no time-zone database is needed.
inline constexpr const char* kParis = "CET-1CEST,M3.5.0,M10.5.0/3";

class SubcommandTest : public ::testing::Test {
 protected:
  struct Run {
    int status = -1;
    std::string out;
    std::string err;
  };

  SubcommandTest() { std::filesystem::create_directories(home_.Join(".velmor")); }

  std::string socketPath() const { return home_.Join(".velmor/admin-velmorfs.sock"); }

  // The daemon's answer to an operation from now on; operations without one
  // answer "operation non servie".
  void answer(api::AdminOp op, base::Bytes payload,
              api::ErrorCode status = api::ErrorCode::Success) {
    std::scoped_lock lock(mu_);
    script_[op] = {std::move(payload), status};
  }
  // Once `op` is answered, `op2` answers `payload` (the daemon's state
  // changed by the first).
  void answerAfter(api::AdminOp op, api::AdminOp op2, base::Bytes payload) {
    std::scoped_lock lock(mu_);
    after_[op] = {op2, std::move(payload)};
  }
  void startDaemon() {
    daemon_ = std::make_unique<testing::CannedAdmin>(
        socketPath(), [this](api::AdminOp op, base::ByteView) {
          std::scoped_lock lock(mu_);
          auto it = script_.find(op);
          if (it == script_.end()) {
            return std::pair<base::Bytes, api::ErrorCode>{{}, api::ErrorCode::OperationNotServed};
          }
          auto answer = it->second;
          if (auto then = after_.find(op); then != after_.end()) {
            script_[then->second.first] = {then->second.second, api::ErrorCode::Success};
            after_.erase(then);
          }
          return answer;
        });
  }
  std::vector<testing::CannedAdmin::Request> requests() const {
    return daemon_ ? daemon_->Requests() : std::vector<testing::CannedAdmin::Request>{};
  }

  Run run(std::vector<std::string> args) {
    std::ostringstream out;
    std::ostringstream err;
    Terminal t{.out = out, .err = err, .home = home_.Path()};
    const std::optional<int> status = runSubcommand(args, t);
    EXPECT_TRUE(status.has_value()) << args.at(0);
    return {status.value_or(-1), out.str(), err.str()};
  }

  LocalZone zone_{"UTC"};
  testing::TempDir home_{"velmorfs-home"};
  std::mutex mu_;  // guards script_ and after_; leaf
  std::map<api::AdminOp, std::pair<base::Bytes, api::ErrorCode>> script_ VELMORFS_GUARDED_BY(mu_);
  std::map<api::AdminOp, std::pair<api::AdminOp, base::Bytes>> after_ VELMORFS_GUARDED_BY(mu_);
  std::unique_ptr<testing::CannedAdmin> daemon_;  // last: stops first
};

}  // namespace velmorfs::velmorfsd
