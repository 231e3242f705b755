// Several connections open the same new name at the same moment with a
// disposition that creates it when it is missing: each one opens it, exactly
// one creates it, and none is told that the name is already taken (run under
// ThreadSanitizer too).

#include <latch>
#include <thread>

#include "smb/service/service_fixture_test.h"

namespace velmorfs::smb {
namespace {

using namespace fixture;

class CreateRaceTest : public ServiceTest {};

TEST_F(CreateRaceTest, ConnectionsOpeningOneNewNameAtOnceNeverCollide) {
  constexpr int kConnections = 4;
  constexpr int kRounds = 30;
  struct Case {
    const char* name;
    uint32_t disposition;
    uint32_t options;
  };
  const Case cases[] = {
      {"folder, FILE_OPEN_IF", kOpenIf, kDirectory},
      {"file, FILE_OPEN_IF", kOpenIf, 0},
      {"file, FILE_OVERWRITE_IF", kOverwriteIf, 0},
      {"file, FILE_SUPERSEDE", kSupersede, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int collisions = 0, failures = 0, roundsWithOneCreation = 0;
    for (int round = 0; round < kRounds; ++round) {
      const std::string name = fmt::format("{}-{}", c.disposition * 10 + c.options, round);
      std::array<Reply, kConnections> answers;
      std::latch start(kConnections);
      {
        std::vector<std::jthread> connections;
        for (int i = 0; i < kConnections; ++i) {
          connections.emplace_back([&, i] {
            const base::Context ctx = AvecConnexion(AvecEnchainement(f_.ctx), 100 + i);
            const Bytes body = bodyCreate(name, c.disposition, c.options, kGenericWrite);
            start.arrive_and_wait();
            answers[i] = svc_.Servir(ctx, kCreate, EnTete{}, body);
          });
        }
      }
      int created = 0;
      for (const Reply& r : answers) {
        if (r.status == kObjectNameCollision) ++collisions;
        if (r.status != kSuccess) {
          ++failures;
          continue;
        }
        if (LE::U32(r.body, 4) == 2) ++created;  // FILE_CREATED
        FileID id;
        std::copy_n(r.body.begin() + 64, 16, id.begin());
        EXPECT_EQ(close(id), kSuccess);
      }
      if (created == 1) ++roundsWithOneCreation;
    }
    EXPECT_EQ(collisions, 0) << "of " << kRounds * kConnections << " opens";
    EXPECT_EQ(failures, 0) << "of " << kRounds * kConnections << " opens";
    EXPECT_EQ(roundsWithOneCreation, kRounds);
  }
}

}  // namespace
}  // namespace velmorfs::smb
