#pragma once

// The administration handlers' tests: a mounted volume on the in-memory
// store, the handlers called as the listener calls them, and what they
// write on the daemon's standard streams.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/admin_records.h"
#include "inode/table.h"
#include "testing/volume/volume_fixture.h"
#include "velmorfsd/admin_handlers.h"

namespace velmorfs::velmorfsd {

class AdminHandlersTest : public ::testing::Test {
 protected:
  static constexpr base::Duration kRetention = std::chrono::hours(24 * 30);

  explicit AdminHandlersTest(testing::VolumeSetup setup = {}) : f_(setup), vol_(f_.Mount()) {}
  ~AdminHandlersTest() override { (void)vol_->Close(base::Background()); }

  AdminServices services() {
    return {.ctx = f_.ctx,
            .volume = *vol_,
            .retention = kRetention,
            .errors = [this](std::string_view l) { errors_.emplace_back(l); },
            .out = [this](std::string_view l) { out_.emplace_back(l); }};
  }
  AdminReply serve(api::AdminOp op, base::ByteView body = {}) {
    return servirAdmin(services(), op, body);
  }

  // Publishes one more version, `after` past the last one.
  void publish(const std::string& name, base::Duration after) {
    f_.clock.Advance(after);
    ASSERT_TRUE(vol_->Create(f_.ctx, inode::kRootNodeID, name).has_value());
    ASSERT_FALSE(vol_->Flush(f_.ctx));
  }

  api::VersionsResponse versions(base::ByteView body = {}) {
    auto [payload, status] = serve(api::AdminOp::Versions, body);
    EXPECT_EQ(status, api::ErrorCode::Success);
    auto r = api::UnmarshalVersionsResponse(payload);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r.value_or(api::VersionsResponse{});
  }

  testing::VolumeFixture f_;
  std::shared_ptr<volume::Volume> vol_;
  std::vector<std::string> errors_;
  std::vector<std::string> out_;
};

}  // namespace velmorfs::velmorfsd
