// PutBatch then GetBatch of 256 MiB in calls of 64 blocks: the remote store
// through devstore on loopback (cleartext HTTP/2 and TLS 1.3) against the
// local directory store, alternated within each round so that every store
// sees the same machine. Then another 256 MiB put as the volume's write
// queue sends file data: calls of 32 blocks, four under way at once. Prints
// min/median/max throughput per store and way, and the remote/local ratio
// of the medians (goal: at least 0.8 each way).
//
//   velmorfs_bench_store [rounds]

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "authz/authz.h"
#include "base/endian.h"
#include "block/block.h"
#include "common.h"
#include "crypto/mldsa65.h"
#include "crypto/suite.h"
#include "crypto/sysrand/sysrand.h"
#include "store/local.h"
#include "store/remote.h"
#include "testing/devstore.h"

namespace velmorfs::bench {
namespace {

constexpr size_t kTotal = 256u << 20;
constexpr size_t kBlocks = kTotal / block::kPlaintextSize;  // 4,096
constexpr size_t kCall = 64;
// The write queue's data batches and how many it keeps under way.
constexpr size_t kQueueCall = 32;
constexpr size_t kQueueSenders = 4;

using Clock = std::chrono::steady_clock;

struct Figures {
  std::vector<double> put, get, queued;  // MiB/s per round
};

// kBlocks blocks, each made distinct by `round` and its index, named by
// their hash as the store requires.
std::vector<store::Block> makeBlocks(const base::Bytes& pattern, uint64_t round) {
  std::vector<store::Block> blocks(kBlocks);
  for (size_t i = 0; i < kBlocks; ++i) {
    store::Block& b = blocks[i];
    base::Bytes raw(pattern.begin() + static_cast<ptrdiff_t>(i % 64) * 1024,
                    pattern.begin() + static_cast<ptrdiff_t>(i % 64) * 1024 +
                        static_cast<ptrdiff_t>(block::kSealedSize));
    base::BigEndian::PutU64(raw, 0, round);
    base::BigEndian::PutU64(raw, 8, i);
    auto addr = block::Address(raw);
    Check(addr.has_value(), "adresse");
    b.Addr = std::move(*addr);
    b.Raw = std::move(raw);
  }
  return blocks;
}

double mibPerSecond(Clock::duration d) {
  return static_cast<double>(kTotal) / (1 << 20) / std::chrono::duration<double>(d).count();
}

// Calls of kQueueCall blocks, kQueueSenders of them under way at once.
void putQueued(store::Store& st, const std::vector<store::Block>& blocks, Figures& f) {
  const base::Context ctx = base::Background();
  std::atomic<size_t> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> senders;
  for (size_t i = 0; i < kQueueSenders; ++i) {
    senders.emplace_back([&] {
      for (size_t at; (at = next.fetch_add(kQueueCall)) < blocks.size();) {
        const store::PutBatchResult batchResult =
            st.PutBatch(ctx, std::span<const store::Block>(blocks).subspan(at, kQueueCall));
        Check(batchResult.Err, "PutBatch");
        for (const base::Error& e : batchResult.Entries) Check(e, "PutBatch, bloc");
      }
    });
  }
  for (std::thread& t : senders) t.join();
  f.queued.push_back(mibPerSecond(Clock::now() - start));
}

void runOnce(store::Store& st, const std::vector<store::Block>& blocks, Figures& f) {
  const base::Context ctx = base::Background();
  auto start = Clock::now();
  for (size_t at = 0; at < blocks.size(); at += kCall) {
    const store::PutBatchResult result =
        st.PutBatch(ctx, std::span<const store::Block>(blocks).subspan(at, kCall));
    Check(result.Err, "PutBatch");
    for (const base::Error& e : result.Entries) Check(e, "PutBatch, bloc");
  }
  f.put.push_back(mibPerSecond(Clock::now() - start));

  std::vector<store::Address> addrs;
  for (const store::Block& b : blocks) addrs.push_back(b.Addr);
  start = Clock::now();
  for (size_t at = 0; at < addrs.size(); at += kCall) {
    auto got = st.GetBatch(ctx, std::span<const store::Address>(addrs).subspan(at, kCall));
    Check(got ? base::Error{} : got.error(), "GetBatch");
    Check(got->size() == kCall && (*got)[kCall - 1].size() == block::kSealedSize,
          "GetBatch, blocs");
  }
  f.get.push_back(mibPerSecond(Clock::now() - start));
}

std::string summary(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return fmt::format("min {:7.1f}  median {:7.1f}  max {:7.1f} MiB/s", v.front(), v[v.size() / 2],
                     v.back());
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A devstore with one device, and the authoriser of that device.
struct Remote {
  std::unique_ptr<testing::Devstore> server;
  std::unique_ptr<OnFailure> stopServer;  // a failed check leaves no server running
  std::unique_ptr<authz::Authorizer> auth;
  std::unique_ptr<store::Remote> client;
};

Remote startRemote(const std::filesystem::path& dir, crypto::Random& random, bool tls) {
  std::filesystem::create_directories(dir / "data");
  const base::Bytes container = RandomBytes(32), capKey = RandomBytes(32),
                    pseudonym = RandomBytes(32);
  auto key = crypto::MLDSA65PrivateKey::FromSeed(RandomBytes(32));
  Check(key.has_value(), "cle");
  const std::string accounts = (dir / "accounts.json").string();
  Check(testing::WriteDevstoreAccount(
            accounts, container, 1, capKey,
            {{pseudonym, base::Bytes(key->PublicKey().begin(), key->PublicKey().end()), false}}),
        "comptes");
  testing::DevstoreOptions opts{(dir / "data").string(), accounts, "", "", false, {}};
  std::optional<store::TLSConfig> tlsConfig;
  if (tls) {
    auto certs = testing::MakeTestCertificates(dir.string());
    Check(certs.has_value(), "certificats");
    opts.Cert = certs->CertFile;
    opts.Key = certs->KeyFile;
    tlsConfig = store::TLSConfig{certs->CAFile};
  }
  Remote r;
  auto server = testing::Devstore::Start(opts);
  Check(server.has_value(), "devstore");
  r.server = std::move(*server);
  r.stopServer = std::make_unique<OnFailure>([d = r.server.get()] { d->Stop(); });
  auto a = authz::Authorizer::New(&crypto::DefaultSuite(), capKey, pseudonym, &random,
                                  std::move(*key), container, 1);
  Check(a.has_value(), "autorisation");
  r.auth = std::move(*a);
  auto c = store::NewRemote(r.server->URL(), r.auth.get(), pseudonym, std::chrono::milliseconds(0),
                            tlsConfig, !tls);
  Check(c.has_value(), "client");
  r.client = std::move(*c);
  return r;
}

int run(int rounds) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("velmorfs-store-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const OnFailure removeDir([&dir] { std::filesystem::remove_all(dir); });
  crypto::sysrand::Source random;
  auto local = store::NewLocal((dir / "local").string());
  Check(local.has_value(), "magasin local");
  Remote h2c = startRemote(dir / "h2c", random, false);
  Remote tls = startRemote(dir / "tls", random, true);

  struct Entry {
    const char* name;
    store::Store* st;
    Figures f;
  };
  std::vector<Entry> stores = {{"local", local->get(), {}},
                               {"remote h2c", h2c.client.get(), {}},
                               {"remote TLS", tls.client.get(), {}}};
  const base::Bytes pattern = RandomBytes(block::kSealedSize + 64 * 1024);
  uint64_t serial = 0;
  for (int r = 0; r < rounds; ++r) {
    // Rotate who goes first, so that no store always meets a warm or cold
    // page cache.
    for (size_t k = 0; k < stores.size(); ++k) {
      Entry& e = stores[(k + static_cast<size_t>(r)) % stores.size()];
      const std::vector<store::Block> blocks = makeBlocks(pattern, ++serial);
      runOnce(*e.st, blocks, e.f);
      putQueued(*e.st, makeBlocks(pattern, ++serial), e.f);
    }
  }
  fmt::print("PutBatch then GetBatch of 256 MiB in calls of 64 blocks, {} rounds\n", rounds);
  for (const Entry& e : stores) {
    fmt::print("  {:<11} PutBatch {}\n", e.name, summary(e.f.put));
    fmt::print("  {:<11} GetBatch {}\n", e.name, summary(e.f.get));
    fmt::print("  {:<11} queued   {}\n", e.name, summary(e.f.queued));
  }
  for (size_t k = 1; k < stores.size(); ++k) {
    fmt::print(
        "  {} / local, medians: PutBatch {:.2f}, GetBatch {:.2f}, queued {:.2f} (goal >= 0.80)\n",
        stores[k].name, median(stores[k].f.put) / median(stores[0].f.put),
        median(stores[k].f.get) / median(stores[0].f.get),
        median(stores[k].f.queued) / median(stores[0].f.queued));
  }
  h2c.stopServer.reset();
  tls.stopServer.reset();
  h2c.server.reset();
  tls.server.reset();
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace velmorfs::bench

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  return velmorfs::bench::run(rounds);
}
