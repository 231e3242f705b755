/*
 * Creates, stores and reads back a small text file of keys, and derives from it what a daemon and
 * a store need. Nouveau draws the keys, Ecrire writes them through KeyFileText, and Lire checks
 * the file before ParseKeyFile decodes it. KeysFor turns the file and a device identifier into a
 * key response; Source wraps it to answer requests, and StoreAccount uses it to publish the
 * matching public keys. Buffers that held a secret are wiped once used, on the error paths too.
 */
#include "key_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <nlohmann/json.hpp>
#include <system_error>
#include <vector>

#include "base/log.h"
#include "crypto/derive.h"
#include "crypto/mldsa65.h"
#include "crypto/primitives.h"
#include "crypto/suite.h"

namespace velmorfs::devkeys {

using base::Bytes;
using base::ByteView;
using base::Error;
using base::Errorf;
using base::Fail;
using base::Result;
using base::Secret;

namespace {

// Bytes in an identifier, a key, the salt or the seed; each takes 64 hex characters in the file.
constexpr size_t kLen = 32;
constexpr std::string_view kHeader = "velmorfs-devkeys 1";
constexpr size_t kMaxSize = 4096;

Error sysError(std::string_view what, int errnum) {
  return base::MakeError(fmt::format("{}: {}", what, std::system_category().message(errnum)), {});
}

// A text holding secrets, wiped when it goes.
struct SecretText {
  // The wipe covers the buffer held at the end, not one given up when the string grows, so users
  // set its room before any secret goes in.
  std::string s;
  ~SecretText() { base::Wipe({reinterpret_cast<uint8_t*>(s.data()), s.size()}); }
};

// Decodes exactly 64 hex characters. The plain buffer is wiped whether the length is right or not,
// and the error names the field without showing its value.
Result<Secret> secretHex(std::string_view hex, std::string_view field) {
  auto b = base::ParseHex(hex);
  if (!b || b->size() != kLen) {
    if (b) base::Wipe(*b);
    return Fail(Errorf("{}: champ {} invalide", ErrKeyFile, field));
  }
  Secret out(*b);
  base::Wipe(*b);
  return out;
}

}  // namespace

// An empty container asks for a random identifier, one of 32 bytes is kept as it is, and any other
// length is refused. The keys are drawn afresh in each call, not derived from the container. With
// a deterministic source, the order of the draws decides which bytes each field gets.
Result<KeyFile> Nouveau(crypto::Random& random, ByteView container, uint64_t generation) {
  KeyFile t;
  if (container.empty()) {
    t.Conteneur.resize(kLen);
    random.Key(t.Conteneur);
  } else if (container.size() == kLen) {
    t.Conteneur.assign(container.begin(), container.end());
  } else {
    return Fail(Errorf("devkeys: identifiant de conteneur de {} octets, attendu {}",
                       container.size(), kLen));
  }
  t.Generation = generation;
  t.ContainerKey = Secret(kLen);
  random.Key(t.ContainerKey.Mutable());
  t.Salt = Secret(kLen);
  random.Key(t.Salt.Mutable());
  t.Seed = Secret(kLen);
  random.Key(t.Seed.Mutable());
  return t;
}

Secret KeyFileText(const KeyFile& t) {
  // Built in place, with room reserved, so that no copy of a key is left
  // behind unwiped.
  SecretText secretText;
  // The longest text is 356 bytes: 19 for the header, 75, 79, 69 and 82 for the four hex lines,
  // and 32 for a generation of 20 digits. A new line in the format must still fit, or the string
  // would move.
  secretText.s.reserve(512);
  // Takes the value as its own copy, so that it can wipe it once appended.
  auto line = [&](std::string_view name, std::string value) {
    secretText.s.append(name).append(" ").append(value).append("\n");
    base::Wipe({reinterpret_cast<uint8_t*>(value.data()), value.size()});
  };
  secretText.s.append(kHeader).append("\n");
  // ParseKeyFile expects these names in this same order.
  line("conteneur", base::Hex(t.Conteneur));
  line("cle-conteneur", base::Hex(t.ContainerKey.View()));
  line("generation", std::to_string(t.Generation));
  line("sel", base::Hex(t.Salt.View()));
  line("graine-signature", base::Hex(t.Seed.View()));
  return Secret(base::AsBytes(secretText.s));
}

Error Ecrire(const std::string& path, const KeyFile& t) {
  const Secret secretText = KeyFileText(t);
  // O_EXCL makes an existing file an error, so keys already in use are never overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return Errorf("{}: {}", ErrFileExists, path);
    return sysError("devkeys: creation de " + path, errno);
  }
  Error err;
  // The umask may only take bits away; make the mode exactly 0600.
  if (::fchmod(fd, 0600) != 0) err = sysError("devkeys: chmod de " + path, errno);
  size_t done = 0;
  // write may take only part of the text, so the loop goes on from what is done; an interrupted
  // call is tried again.
  while (!err && done < secretText.size()) {
    const ssize_t n = ::write(fd, secretText.data() + done, secretText.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      err = sysError("devkeys: ecriture de " + path, errno);
    else
      done += static_cast<size_t>(n);
  }
  if (!err && ::fsync(fd) != 0) err = sysError("devkeys: fsync de " + path, errno);
  if (::close(fd) != 0 && !err) err = sysError("devkeys: fermeture de " + path, errno);
  // Only a file created by this call gets here, since a failed open has returned. Removing it
  // keeps a partial file from blocking the next attempt with EEXIST.
  if (err) ::unlink(path.c_str());
  return err;
}

// Owner, type and mode are checked on the open descriptor, not on the path, so the file checked is
// the file read.
Result<KeyFile> Lire(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(sysError("devkeys: ouverture de " + path, errno));
  struct Closing {
    int fd;
    ~Closing() { ::close(fd); }
  } closing{fd};

  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(sysError("devkeys: stat de " + path, errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return Fail(Errorf("{}: {} n est pas un fichier de l utilisateur", ErrKeyFile, path));
  }
  // No bit for group or others may be set: 0644 & 077 leaves 044 and is refused, while 0600 and
  // 0400 leave 0.
  if ((st.st_mode & 077) != 0) {
    return Fail(
        Errorf("{}: {} en mode {:04o}, 0600 attendu", ErrFileMode, path, st.st_mode & 07777));
  }

  SecretText secretText;
  // One byte over the limit tells a full file from one too long: 4096 bytes leave room for a read
  // that returns 0, while a 4097th byte makes n exceed kMaxSize.
  secretText.s.resize(kMaxSize + 1);
  size_t n = 0;
  for (;;) {
    const ssize_t r = ::read(fd, secretText.s.data() + n, secretText.s.size() - n);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Fail(sysError("devkeys: lecture de " + path, errno));
    if (r == 0) break;
    n += static_cast<size_t>(r);
    if (n > kMaxSize) return Fail(Errorf("{}: {} depasse {} octets", ErrKeyFile, path, kMaxSize));
  }
  return ParseKeyFile(std::string_view(secretText.s.data(), n), path);
}

// Lines and values are views into the caller's text, so no secret is copied before secretHex
// decodes it.
Result<KeyFile> ParseKeyFile(std::string_view all, std::string_view path) {
  // Exactly six lines, in order, each "name value".
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < all.size()) {
    const size_t end = all.find('\n', start);
    // The last line needs its newline too, so a file cut short in its last value is refused.
    if (end == std::string_view::npos)
      return Fail(Errorf("{}: fin de ligne manquante", ErrKeyFile));
    lines.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  const std::array<std::string_view, 5> names{"conteneur", "cle-conteneur", "generation", "sel",
                                              "graine-signature"};
  if (lines.size() != 1 + names.size() || lines[0] != kHeader) {
    return Fail(Errorf("{}: {} n est pas un fichier de cles", ErrKeyFile, path));
  }
  std::array<std::string_view, 5> values;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string_view l = lines[i + 1];
    // The length test comes first: it keeps the index of the space in range and refuses an empty
    // value, as "sel " has 4 characters and needs more than 3 + 1.
    if (l.size() <= names[i].size() + 1 || l.substr(0, names[i].size()) != names[i] ||
        l[names[i].size()] != ' ') {
      return Fail(Errorf("{}: ligne {} : {} attendu", ErrKeyFile, i + 2, names[i]));
    }
    values[i] = l.substr(names[i].size() + 1);
  }

  KeyFile t;
  auto container = base::ParseHex(values[0]);
  if (!container || container->size() != kLen)
    return Fail(Errorf("{}: champ conteneur invalide", ErrKeyFile));
  t.Conteneur = std::move(*container);
  VELMORFS_ASSIGN_OR_RETURN(t.ContainerKey, secretHex(values[1], "cle-conteneur"));
  const std::string_view g = values[2];
  // The whole value must be consumed: "3x" stops at the x and is refused, as is a number too large
  // for the field.
  if (auto [p, ec] = std::from_chars(g.data(), g.data() + g.size(), t.Generation);
      ec != std::errc() || p != g.data() + g.size()) {
    return Fail(Errorf("{}: champ generation invalide", ErrKeyFile));
  }
  VELMORFS_ASSIGN_OR_RETURN(t.Salt, secretHex(values[3], "sel"));
  VELMORFS_ASSIGN_OR_RETURN(t.Seed, secretHex(values[4], "graine-signature"));
  return t;
}

// The signing key depends only on the file's seed, the device and a fixed label, so the same
// inputs give the same key each time. StoreAccount relies on this to list the public key of the
// very pair that Source hands out.
Result<junction::KeyResponse> KeysFor(const KeyFile& t, ByteView device,
                                      const std::string& storeURL) {
  if (device.size() != kLen) {
    return Fail(
        Errorf("devkeys: identifiant de device de {} octets, attendu {}", device.size(), kLen));
  }
  auto seed = crypto::HKDFSHA256(t.Seed.View(), device, base::AsBytes(kLabelDeviceSeed), kLen);
  if (!seed) return Fail(seed.error());
  auto signature = crypto::MLDSA65PrivateKey::FromSeed(*seed);
  // Wiped before the result is tested, so that a failure leaves no seed behind either.
  base::Wipe(*seed);
  if (!signature) return Fail(signature.error());

  junction::KeyResponse k;
  k.ContainerKey = t.ContainerKey.Copy();
  k.Generation = t.Generation;
  // The depot identifier and the journal key are read by the daemon but
  // not used: zeros.
  k.JournalKey = Secret(kLen);
  k.Salt = t.Salt.Copy();
  k.StoreURL = storeURL;
  k.SigningKey = signature->Encode();
  return k;
}

// Builds JSON with the container, its generation, the capability key and one entry per device. The
// text holds that key in plain hex, so it must be handled as a secret. One device that fails makes
// the whole call fail.
Result<std::string> StoreAccount(const KeyFile& t, const std::vector<Bytes>& devices,
                                 ByteView manager) {
  const crypto::Suite& suite = crypto::DefaultSuite();
  auto capKey = crypto::DeriveCapabilityKey(suite, t.ContainerKey.View(), t.Salt.View());
  if (!capKey) return Fail(Errorf("cle de capability: {}", capKey.error()));
  nlohmann::json j;
  j["container"] = base::Hex(t.Conteneur);
  j["generation"] = t.Generation;
  j["capability_key"] = base::Hex(*capKey);
  base::Wipe(*capKey);
  j["devices"] = nlohmann::json::array();
  // An empty manager means that none is wanted, so there is nothing to find.
  bool managerListed = manager.empty();
  for (const Bytes& device : devices) {
    // Only the signing key is used from this response, hence the empty store URL.
    VELMORFS_ASSIGN_OR_RETURN(const junction::KeyResponse k, KeysFor(t, device, ""));
    auto key = crypto::MLDSA65PrivateKey::Decode(k.SigningKey.View());
    if (!key) return Fail(key.error());
    auto pseudonym =
        crypto::DerivePseudonym(suite, t.ContainerKey.View(), t.Salt.View(), key->PublicKey());
    if (!pseudonym) return Fail(Errorf("pseudonyme de device: {}", pseudonym.error()));
    const bool isManager = !manager.empty() && crypto::ConstantTimeEqual(device, manager);
    managerListed = managerListed || isManager;
    j["devices"].push_back({{"pseudonym", base::Hex(*pseudonym)},
                            {"public_key", base::Hex(key->PublicKey())},
                            {"manager", isManager}});
  }
  if (!managerListed)
    return Fail(base::NewError("devkeys: le gestionnaire n est pas un des devices"));
  return j.dump();
}

// Unlike Ecrire, this replaces an existing file. The old content goes at the open, so after an
// error the file may be incomplete.
Error WriteStoreAccount(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("devkeys: ouverture de " + path, errno);
  Error err;
  // The mode given to open applies only to a new file; this also brings an existing one to 0600.
  if (::fchmod(fd, 0600) != 0) err = sysError("devkeys: chmod de " + path, errno);
  for (size_t at = 0; !err && at < text.size();) {
    const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = sysError("devkeys: ecriture de " + path, errno);
    if (n > 0) at += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && !err) err = sysError("devkeys: fermeture de " + path, errno);
  return err;
}

// The returned function shares ownership of the key file, so it can outlive its creator. An empty
// optional is its refusal, given for another container or a device identifier of the wrong length,
// with the reason in the log.
junction::KeySource Source(std::shared_ptr<const KeyFile> t, std::string storeURL) {
  return [t = std::move(t), storeURL = std::move(storeURL)](
             const junction::KeyRequest& req) -> std::optional<junction::KeyResponse> {
    if (!crypto::ConstantTimeEqual(req.ContainerID, t->Conteneur)) {
      base::Log("devkeys: demande refusee pour le conteneur {}", base::Hex(req.ContainerID));
      return std::nullopt;
    }
    auto k = KeysFor(*t, req.DeviceID, storeURL);
    if (!k) {
      base::Log("devkeys: demande refusee: {}", k.error());
      return std::nullopt;
    }
    // Logs identifiers and the name, never a key.
    base::Log("devkeys: cles remises pour le conteneur {}, device {}, nom {}",
              base::Hex(req.ContainerID), base::Hex(req.DeviceID), base::Quote(req.Name));
    return std::move(*k);
  };
}

}  // namespace velmorfs::devkeys
