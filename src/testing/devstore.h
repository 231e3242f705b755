#pragma once

// The development block store server (tools/devstore, a Node.js program)
// started for a test, and what it needs: its account file and a test
// certificate authority made with the openssl command.

#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "testing/child_process.h"

namespace velmorfs::testing {

struct DevstoreDevice {
  base::Bytes Pseudonym;  // 32 bytes
  base::Bytes PublicKey;  // 1,952 bytes
  bool Manager = false;
};

// Writes devstore's account file (JSON, mode 0600).
base::Error WriteDevstoreAccount(const std::string& path, base::ByteView container,
                                 uint64_t generation, base::ByteView capabilityKey,
                                 const std::vector<DevstoreDevice>& devices);

struct DevstoreOptions {
  std::string Dir;       // -dossier
  std::string Accounts;  // -comptes
  std::string Cert;      // with Key: TLS
  std::string Key;
  bool Faults = true;  // -pannes
  std::vector<std::string> Extra;
};

class Devstore {
 public:
  // Starts the server and waits (generously) for its listening line.
  static base::Result<std::unique_ptr<Devstore>> Start(const DevstoreOptions& opts);
  ~Devstore();
  Devstore(const Devstore&) = delete;
  Devstore& operator=(const Devstore&) = delete;

  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  const std::string& URL() const { return url_; }
  // Stops the server; safe to call twice.
  void Stop();

 private:
  Devstore() = default;

  std::unique_ptr<ChildProcess> process_;
  std::string url_;
};

struct TestCertificates {
  std::string CAFile;    // the test authority, PEM
  std::string CertFile;  // the server's certificate for 127.0.0.1, signed by it
  std::string KeyFile;
};

// Makes a certificate authority and a server certificate for 127.0.0.1 in
// dir with the openssl command.
base::Result<TestCertificates> MakeTestCertificates(const std::string& dir);

}  // namespace velmorfs::testing
