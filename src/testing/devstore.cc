/*
 * Runs the block store server as a child process and prepares the files it is started with. A test
 * writes the account file, makes certificates if it wants TLS, then calls Start, which turns the
 * options into a command line and blocks until the child prints its listening line. The end of
 * that line becomes the URL. Stop, which the destructor also calls, asks for an orderly end before
 * letting the process go. Failures come back as errors.
 */
#include "testing/devstore.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

namespace velmorfs::testing {

// tools/devstore/devstore.js in this clone, in a file the build writes.
extern const char kDevstoreScript[];

namespace {

// Node's start-up on a loaded machine takes a while.
constexpr auto kStartLimit = std::chrono::seconds(30);
// Must match the server's output byte for byte: Start takes whatever follows it as the URL.
constexpr std::string_view kReady = "devstore: ecoute sur ";

// Generous too: an orderly stop, and one step of making a certificate.
constexpr auto kStopLimit = std::chrono::seconds(30);

}  // namespace

base::Error WriteDevstoreAccount(const std::string& path, base::ByteView container,
                                 uint64_t generation, base::ByteView capabilityKey,
                                 const std::vector<DevstoreDevice>& devices) {
  nlohmann::json j;
  j["container"] = base::Hex(container);
  j["generation"] = generation;
  j["capability_key"] = base::Hex(capabilityKey);
  // Set before the loop so that an empty device list is written as [] and the key is still
  // present.
  j["devices"] = nlohmann::json::array();
  for (const DevstoreDevice& d : devices) {
    j["devices"].push_back({{"pseudonym", base::Hex(d.Pseudonym)},
                            {"public_key", base::Hex(d.PublicKey)},
                            {"manager", d.Manager}});
  }
  // The mode given here counts only when the file is created, hence the fchmod below for a file
  // that already existed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errorf("{}: ouverture impossible", path);
  const std::string text = j.dump();
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::fchmod(fd, 0600);
  ::close(fd);
  return ok ? base::Error() : base::Errorf("{}: ecriture incomplete", path);
}

base::Result<std::unique_ptr<Devstore>> Devstore::Start(const DevstoreOptions& opts) {
  std::vector<std::string> args = {"node",   kDevstoreScript, "-dossier",
                                   opts.Dir, "-comptes",      opts.Accounts};
  // Cert alone decides on TLS; a Key without it is ignored.
  if (!opts.Cert.empty()) {
    args.insert(args.end(), {"-cert", opts.Cert, "-cle", opts.Key});
  }
  if (opts.Faults) args.push_back("-pannes");
  args.insert(args.end(), opts.Extra.begin(), opts.Extra.end());

  auto process = ChildProcess::Start(args, {}, "");
  if (!process) return base::Fail(process.error());
  // The constructor is private, so make_unique cannot reach it. Once d holds the process, any
  // early return below stops the server through the destructor.
  std::unique_ptr<Devstore> d(new Devstore());
  d->process_ = std::move(*process);

  // The listening line, within the limit.
  const std::string line = d->process_->Line(kStartLimit).value_or("");
  // A timeout and an ended output both arrive here as an empty line, which fails this test like
  // any wrong one.
  if (!line.starts_with(kReady)) {
    return base::Fail(base::Errorf("devstore ne s est pas mis a l ecoute: {}", base::Quote(line)));
  }
  d->url_ = line.substr(kReady.size());
  return d;
}

Devstore::~Devstore() { Stop(); }

void Devstore::Stop() {
  if (!process_) return;
  process_->Signal(SIGTERM);
  // One still running after the limit is killed with its group.
  (void)process_->Wait(kStopLimit);
  process_.reset();
}

base::Result<TestCertificates> MakeTestCertificates(const std::string& dir) {
  TestCertificates c{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  const std::string ext = dir + "/server.ext";
  {
    // The inner scope closes the stream, so the extensions are on disk before openssl reads them.
    std::ofstream f(ext);
    f << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
  }
  // The order matters: the last step signs the second one's request with the key and certificate
  // of the first.
  const std::vector<std::vector<std::string>> steps = {
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", dir + "/ca.key", "-out", c.CAFile, "-subj", "/CN=velmorfs test CA", "-days", "2"},
      {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
       "-keyout", c.KeyFile, "-out", dir + "/server.csr", "-subj", "/CN=127.0.0.1"},
      {"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", c.CAFile, "-CAkey",
       dir + "/ca.key", "-CAcreateserial", "-out", c.CertFile, "-days", "2", "-extfile", ext},
  };
  for (const auto& step : steps) {
    // Input is closed so that openssl cannot wait on it, and output is drained so that a full pipe
    // cannot block it before Wait.
    auto process = ChildProcess::Start(step, {}, "/dev/null");
    if (!process) return base::Fail(process.error());
    (*process)->CloseInput();
    (void)(*process)->Rest(kStopLimit);
    // A step still running at the limit gives -1 and fails like a non-zero status.
    if (const int rc = (*process)->Wait(kStopLimit).value_or(-1); rc != 0) {
      return base::Fail(base::Errorf("openssl {}: statut {}", step[1], rc));
    }
  }
  return c;
}

}  // namespace velmorfs::testing
