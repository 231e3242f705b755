#pragma once

// The SMB server object built from the daemon's configuration: the share,
// the one account, the random source, the file service, and what every
// NEGOTIATE answer carries (server GUID, start time).

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secret.h"
#include "crypto/suite.h"
#include "smb/frame.h"

namespace velmorfs::smb {

// A 16-byte SMB2 file identifier.
using FileID = std::array<uint8_t, 16>;

// An answer body and its NT status.
struct Reply {
  base::Bytes body;
  uint32_t status = kSuccess;
  // With STATUS_PENDING: the AsyncId that the interim answer and the late
  // completion carry; 0 lets the engine choose one.
  uint64_t asyncID = 0;
};

// The file service: every command that needs a connected tree. READ, WRITE
// and QUERY_INFO of one connection may come on several threads at once; any
// other command of that connection comes alone.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual Reply Servir(const base::Context& ctx, uint16_t command, EnTete request,
                       base::ByteView body) = 0;
};

// Optional capability of a Handler: closes what one connection opened.
class FermeurDeConnexion {
 public:
  virtual ~FermeurDeConnexion() = default;
  virtual void FermerConnexion(const base::Context& ctx, uint64_t connexion) = 0;
};

// Optional capability of a Handler: the NodeID an open names, without
// resolving the chained identifier (CHANGE_NOTIFY resolves it itself).
class ResolveurNoeud {
 public:
  virtual ~ResolveurNoeud() = default;
  virtual std::optional<uint64_t> NoeudOuvert(const FileID& id) const = 0;
};

// Optional capability of a Handler: WRITE bodies of one connection that
// were in flight together, served as if one after another in the order
// given, each with the answer it would have had alone.
class GroupedWriter {
 public:
  virtual ~GroupedWriter() = default;
  virtual std::vector<Reply> WriteAll(const base::Context& ctx,
                                      std::span<const base::ByteView> bodies) = 0;
};

struct Config {
  std::string NomPartage;
  std::string NomServeur;
  std::string Utilisateur;
  base::Secret Secret;  // the account's password
  crypto::Random* Alea = nullptr;
  Handler* Service = nullptr;          // the file service; absent: tree commands are not supported
  base::Clock* ClockSource = nullptr;  // the system clock when absent
};

class Serveur {
 public:
  const Config& cfg() const { return cfg_; }
  const std::array<uint8_t, 16>& guid() const { return guid_; }
  base::TimePoint debut() const { return debut_; }
  base::Clock& horloge() const { return *cfg_.ClockSource; }

 private:
  friend base::Result<std::unique_ptr<Serveur>> NouveauServeur(Config cfg);
  explicit Serveur(Config cfg);

  Config cfg_;
  std::array<uint8_t, 16> guid_{};
  base::TimePoint debut_;
};

// Checks the configuration (share, then account and password, then random
// source), draws the GUID and notes the start time. When the protocol trace
// is on, the process's log lines get microseconds from here on.
base::Result<std::unique_ptr<Serveur>> NouveauServeur(Config cfg);

}  // namespace velmorfs::smb
