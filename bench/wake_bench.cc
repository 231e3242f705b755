// Two volumes of one container in one process, each on its own remote
// client to devstore over cleartext HTTP/2. Device A publishes a one-block
// change (WriteAt of 64 KiB, then Flush) with device B mounted and
// subscribed, and alone; with B, the delay from the end of A's publication
// to B's reload hook is measured too. Rounds alternate the two cases, so
// that both see the same machine. Prints min/median/max and the goals: A's
// publication with B at most 1.1x A's alone (medians); the delay's median at
// most 2x A's publication time. The delay runs from the return of A's Flush
// (its swap done, its wake-up post started) to B's hook.
//
//   velmorfs_bench_wake [rounds] [publications per case and round]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "authz/authz.h"
#include "base/thread_annotations.h"
#include "common.h"
#include "crypto/mldsa65.h"
#include "crypto/suite.h"
#include "crypto/sysrand/sysrand.h"
#include "inode/inode.h"
#include "store/remote.h"
#include "testing/devstore.h"
#include "testing/volume/test_keyring.h"
#include "volume/references.h"
#include "volume/volume.h"

namespace velmorfs::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kGen = 1;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::string summary(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return fmt::format("min {:7.2f}  median {:7.2f}  max {:7.2f} ms", v.front(), v[v.size() / 2],
                     v.back());
}

// Both cases leave this long from the end of one publication to the start
// of the next, so that A's wake-up post and B's reload of one are over
// before the next is timed, and neither case runs back to back.
constexpr auto kPause = std::chrono::milliseconds(50);

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// When B's reload hook last ran.
class hookClock {
 public:
  volume::OnReloadFunc hook() {
    return [this](base::ByteView, base::ByteView) {
      std::scoped_lock lock(mu_);
      last_ = Clock::now();
      ++calls_;
      changed_.notify_all();
    };
  }
  uint64_t calls() {
    std::scoped_lock lock(mu_);
    return calls_;
  }
  // The time of the call after the `seen`-th, or nothing after `limit`.
  std::optional<Clock::time_point> after(uint64_t seen,
                                         Clock::duration limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, limit, [&] { return calls_ > seen; })) {
      return std::nullopt;
    }
    return last_;
  }

 private:
  std::mutex mu_;  // guards the fields below
  std::condition_variable changed_;
  Clock::time_point last_ VELMORFS_GUARDED_BY(mu_){};
  uint64_t calls_ VELMORFS_GUARDED_BY(mu_) = 0;
};

// One device: its authoriser, remote client, references and volume.
struct device {
  std::unique_ptr<authz::Authorizer> auth;
  std::unique_ptr<store::Remote> client;
  std::unique_ptr<commit::RootRef> ref;
  std::unique_ptr<volume::JournalRef> wal;
  std::shared_ptr<volume::Volume> volume;
};

class bench {
 public:
  explicit bench(const std::filesystem::path& dir) : dir_(dir) {
    keys_.Add(kGen);
    keys_.SetCurrent(kGen);
    std::filesystem::create_directories(dir / "data");
    const base::Bytes capKey = RandomBytes(32);
    std::vector<testing::DevstoreDevice> accounts;
    std::vector<crypto::MLDSA65PrivateKey> signing;
    for (int i = 0; i < 2; ++i) {
      auto key = crypto::MLDSA65PrivateKey::FromSeed(RandomBytes(32));
      Check(key.has_value(), "cle");
      pseudonyms_.push_back(RandomBytes(32));
      accounts.push_back({pseudonyms_.back(),
                          base::Bytes(key->PublicKey().begin(), key->PublicKey().end()), i == 0});
      signing.push_back(std::move(*key));
    }
    const std::string file = (dir / "accounts.json").string();
    Check(testing::WriteDevstoreAccount(file, container_, kGen, capKey, accounts), "comptes");
    auto server = testing::Devstore::Start({(dir / "data").string(), file, "", "", false, {}});
    Check(server.has_value(), "devstore");
    server_ = std::move(*server);
    for (int i = 0; i < 2; ++i) {
      device& d = devices_[i];
      auto a = authz::Authorizer::New(&crypto::DefaultSuite(), capKey, pseudonyms_[i], &random_,
                                      std::move(signing[i]), container_, kGen);
      Check(a.has_value(), "autorisation");
      d.auth = std::move(*a);
      auto c = store::NewRemote(server_->URL(), d.auth.get(), pseudonyms_[i],
                                std::chrono::milliseconds(0), std::nullopt, true);
      Check(c.has_value(), "client");
      d.client = std::move(*c);
      d.ref = volume::NewRootRef(*d.client, container_, ctx_);
      d.wal = volume::NewJournalRef(*d.client, container_, pseudonyms_[i], ctx_);
    }
    Check(volume::Format(ctx_, config(0)), "formatage");
  }
  ~bench() {
    for (device& d : devices_) {
      if (d.volume) (void)d.volume->Close(ctx_);
      d.volume.reset();
    }
    server_.reset();
  }

  volume::Volume& mount(int i) {
    auto v = volume::Mount(ctx_, config(i), {});
    Check(v.has_value(), "montage");
    devices_[i].volume = std::move(*v);
    return *devices_[i].volume;
  }
  void unmount(int i) {
    Check(devices_[i].volume->Close(ctx_), "fermeture");
    devices_[i].volume.reset();
  }

  // A's publication of a one-block change of its file.
  Clock::duration publish(volume::Volume& a, uint64_t file) {
    block_[0] = static_cast<uint8_t>(++serial_);
    const auto start = Clock::now();
    Check(a.WriteAt(ctx_, file, block_, 0).Err, "WriteAt");
    Check(a.Flush(ctx_), "Flush");
    return Clock::now() - start;
  }

  const base::Context ctx_ = base::Background();

 private:
  volume::Config config(int i) {
    device& d = devices_[i];
    volume::Config c;
    c.Suite = &crypto::DefaultSuite();
    c.Random = &random_;
    c.Keys = &keys_;
    c.Store = d.client.get();
    c.Ref = d.ref.get();
    c.JournalRef = d.wal.get();
    c.Salt = salt_;
    c.Conteneur = container_;
    return c;
  }

  std::filesystem::path dir_;
  crypto::sysrand::Source random_;
  testing::TestKeyring keys_;
  const base::Bytes container_ = RandomBytes(32);
  const base::Bytes salt_ = RandomBytes(32);
  std::vector<base::Bytes> pseudonyms_;
  std::unique_ptr<testing::Devstore> server_;
  device devices_[2];
  base::Bytes block_ = RandomBytes(64 * 1024);
  uint64_t serial_ = 0;
};

int run(int rounds, int perCase) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("velmorfs-wake-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::vector<double> alone, withB, delay;
  {
    bench b(dir);
    volume::Volume& a = b.mount(0);
    auto f = a.Create(b.ctx_, inode::kRootNodeID, "mesure.bin");
    Check(f.has_value(), "Create");
    Check(a.Flush(b.ctx_), "Flush");
    hookClock hook;
    for (int r = 0; r < rounds; ++r) {
      volume::Volume& other = b.mount(1);
      other.SurRechargement(hook.hook());
      // B's stream opens on its subscription task: publish until B is woken.
      bool open = false;
      for (int k = 0; k < 50 && !open; ++k) {
        const uint64_t seen = hook.calls();
        (void)b.publish(a, *f);
        open = hook.after(seen, std::chrono::milliseconds(500)).has_value();
      }
      Check(open, "abonnement de B");
      for (int k = 0; k < perCase; ++k) {
        const uint64_t seen = hook.calls();
        const Clock::duration took = b.publish(a, *f);
        const auto published = Clock::now();
        const std::optional<Clock::time_point> woken = hook.after(seen);
        Check(woken.has_value(), "rechargement de B");
        withB.push_back(millis(took));
        delay.push_back(millis(*woken - published));
        std::this_thread::sleep_until(published + kPause);
      }
      b.unmount(1);
      for (int k = 0; k < perCase; ++k) {
        alone.push_back(millis(b.publish(a, *f)));
        std::this_thread::sleep_for(kPause);
      }
    }
  }
  std::filesystem::remove_all(dir);
  fmt::print(
      "A's publication of a one-block change (WriteAt 64 KiB + Flush), devstore h2c, "
      "{} rounds of {} per case\n",
      rounds, perCase);
  fmt::print("  A alone           {}\n", summary(alone));
  fmt::print("  A with B          {}\n", summary(withB));
  fmt::print("  A's end -> B hook {}\n", summary(delay));
  fmt::print("  with B / alone, medians: {:.2f} (goal <= 1.10)\n", median(withB) / median(alone));
  fmt::print("  delay / A's publication, medians: {:.2f} (goal <= 2.00)\n",
             median(delay) / median(withB));
  return 0;
}

}  // namespace
}  // namespace velmorfs::bench

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int perCase = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  return velmorfs::bench::run(rounds, perCase);
}
