#pragma once

// The NFS service over a mounted volume with one confirmed client, for the
// tests of opens, contents and locks.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nfs/service_fixture_test.h"
#include "nfs/statuses.h"

namespace velmorfs::nfs {

class stateFixture : public ::testing::Test {
 protected:
  explicit stateFixture(testing::StoreKind m = testing::StoreKind::kLocal) : b(m), cli(b.client()) {
    auto id = cli.EstablishClient(b.fixture.ctx, "client-test", {1, 2, 3, 4, 5, 6, 7, 8});
    if (!id) base::Fatal(id.error().Text());
    clientID = *id;
  }

  client::Reply run(const client::Compound& c) {
    auto r = cli.Execute(b.fixture.ctx, c);
    EXPECT_TRUE(r.has_value()) << r.error().Text();
    return r ? *r : client::Reply{};
  }
  // The raw COMPOUND result bytes.
  base::Bytes raw(const client::Compound& c) {
    return b.server.ServirCompound(b.fixture.ctx, c.Arguments());
  }
  // The statuses of the request, operation by operation, then the COMPOUND's.
  static std::vector<uint32_t> statuses(const client::Reply& r) {
    std::vector<uint32_t> s;
    for (const auto& result : r.results) s.push_back(result.status);
    s.push_back(r.status);
    return s;
  }
  client::OpenOwner owner(std::string name) { return {clientID, std::move(name), 1}; }
  // An open through the test client's helper, failing the test on an error.
  client::OpenedFile openFile(client::OpenOwner& p, std::string_view name, uint32_t access,
                              uint32_t refusal = 0, std::optional<uint32_t> creation = 0) {
    auto o = cli.OpenFile(b.fixture.ctx, p, kRoot, name, access, refusal, creation);
    EXPECT_TRUE(o.has_value()) << o.error().Text();
    return o.value_or(client::OpenedFile{});
  }
  size_t opens() {
    std::scoped_lock lock(b.service.Etat().mu);
    return b.service.Etat().ouvertures.size();
  }

  nfsFixture b;
  client::Client cli;
  uint64_t clientID = 0;
};

}  // namespace velmorfs::nfs
