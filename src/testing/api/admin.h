#pragma once

// The administration socket from a test's side: a daemon's statistics over
// its socket, and a canned daemon whose answers a test scripts.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/admin.h"
#include "api/admin_records.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/tasks.h"
#include "base/thread_annotations.h"

namespace velmorfs::testing {

// One request on the socket at `path`: the daemon's answer, or the
// exchange's error.
base::Result<api::AdminAnswer> AskAdmin(const std::string& path, api::AdminOp op,
                                        base::ByteView body = {},
                                        base::Duration limit = std::chrono::seconds(60));

// Operation 1 on the socket at `path`: the decoded statistics, or an error
// for a failed exchange, a refusal or an answer that does not decode.
base::Result<api::StatsResponse> AskAdminStats(const std::string& path,
                                               base::Duration limit = std::chrono::seconds(60));

// A listener on `path` whose handler is the script, recording every request
// it is handed, served until destroyed.
class CannedAdmin {
 public:
  struct Request {
    api::AdminOp Op;
    base::Bytes Body;
    bool operator==(const Request&) const = default;
  };

  CannedAdmin(const std::string& path, api::AdminHandler script);
  ~CannedAdmin();
  CannedAdmin(const CannedAdmin&) = delete;
  CannedAdmin& operator=(const CannedAdmin&) = delete;

  const std::string& Path() const { return listener_->Path(); }
  std::vector<Request> Requests() const;

 private:
  mutable std::mutex mu_;  // guards requests_; leaf
  std::vector<Request> requests_ VELMORFS_GUARDED_BY(mu_);
  std::unique_ptr<api::AdminListener> listener_;
  base::TaskGroup serving_;  // last: joined first
};

}  // namespace velmorfs::testing
