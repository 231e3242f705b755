/*
 * Gives tests both ends of the administration socket: single requests to a daemon, and a listener
 * that answers from a script. One time limit covers the dial and the exchange of a request. The
 * canned side serves on a task of its own from construction until its destructor closes the
 * listener.
 */
#include "testing/api/admin.h"

#include <gtest/gtest.h>

#include <stop_token>
#include <utility>

namespace velmorfs::testing {

base::Result<api::AdminAnswer> AskAdmin(const std::string& path, api::AdminOp op,
                                        base::ByteView body, base::Duration limit) {
  auto [ctx, cancel] = base::WithTimeout(base::Background(), limit);
  base::CancelOnExit done{cancel};
  VELMORFS_ASSIGN_OR_RETURN(auto conn, api::DialAdmin(ctx, path));
  return api::AdminRequest(ctx, *conn, op, body);
}

base::Result<api::StatsResponse> AskAdminStats(const std::string& path, base::Duration limit) {
  VELMORFS_ASSIGN_OR_RETURN(api::AdminAnswer a, AskAdmin(path, api::AdminOp::Stats, {}, limit));
  if (a.Status != 0) return base::Fail(base::Errorf("statistiques refusees, statut {}", a.Status));
  return api::UnmarshalStatsResponse(a.Payload);
}

CannedAdmin::CannedAdmin(const std::string& path, api::AdminHandler script) {
  auto ln = api::ListenAdmin(
      path, [this, script = std::move(script)](api::AdminOp op, base::ByteView body) {
        {
          // The lock covers the recording only, so a script may take its time or call Requests()
          // without a deadlock.
          std::scoped_lock lock(mu_);
          requests_.push_back({op, base::Bytes(body.begin(), body.end())});
        }
        return script(op, body);
      });
  if (!ln) {
    ADD_FAILURE() << "canned administration socket: " << ln.error().Text();
    return;
  }
  listener_ = std::move(*ln);
  EXPECT_FALSE(
      serving_.Go([this](std::stop_token) { (void)listener_->Serve(base::Background()); }));
}

CannedAdmin::~CannedAdmin() {
  // The close comes before the wait: Serve runs under a context that nothing cancels, so the task
  // needs the close to end.
  if (listener_) (void)listener_->Close();
  serving_.Wait();
}

std::vector<CannedAdmin::Request> CannedAdmin::Requests() const {
  std::scoped_lock lock(mu_);
  return requests_;
}

}  // namespace velmorfs::testing
