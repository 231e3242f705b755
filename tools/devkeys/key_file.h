#pragma once

// The development key application's keys: one container's keys in a key
// file of its own, and the key source that answers the daemon's requests.
//
// Key file (text, mode 0600, owned by the user):
//   velmorfs-devkeys 1
//   container <64 hex>          container identifier
//   cle-container <64 hex>      container key
//   generation <decimal>        key generation
//   salt <64 hex>                container salt
//   seed-signature <64 hex>   seed of every device's ML-DSA-65 key
//
// A device's signing key is ML-DSA-65 from the seed
// HKDF-SHA-256(seed-signature, salt = device identifier, kLabelDeviceSeed),
// so that several devices of one container each get their own key.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/secret.h"
#include "crypto/suite.h"
#include "junction/application.h"
#include "junction/messages.h"

namespace velmorfs::devkeys {

inline const base::Error ErrKeyFile = base::NewError("devkeys: fichier de cles illisible");
inline const base::Error ErrFileMode =
    base::NewError("devkeys: fichier de cles accessible a d autres que son proprietaire");
inline const base::Error ErrFileExists = base::NewError("devkeys: fichier de cles deja present");

inline constexpr std::string_view kLabelDeviceSeed = "velmorfs.devkeys.device-signing-seed.v01";

struct KeyFile {
  base::Bytes Conteneur;      // 32-byte container identifier; not secret
  base::Secret ContainerKey;  // 32 bytes
  uint64_t Generation = 1;
  base::Secret Salt;  // 32 bytes
  base::Secret Seed;  // 32 bytes
};

// Fresh keys for `container` (32 bytes; empty draws one).
base::Result<KeyFile> Nouveau(crypto::Random& random, base::ByteView container,
                              uint64_t generation);

// Writes a new key file of mode 0600; refuses to replace an existing file.
base::Error Ecrire(const std::string& path, const KeyFile& t);
// Reads a key file, refusing one that is not the user's own regular file
// or that its group or others may read or write.
base::Result<KeyFile> Lire(const std::string& path);

// The key file's text, and its reading; `path` only names the file in
// errors.
base::Secret KeyFileText(const KeyFile& t);
base::Result<KeyFile> ParseKeyFile(std::string_view text, std::string_view path);

// The key answer for one device.
base::Result<junction::KeyResponse> KeysFor(const KeyFile& t, base::ByteView device,
                                            const std::string& storeURL);

// devstore's account file for the container (JSON; see
// tools/devstore/account.js): the container, the generation, the capability
// key, and each device's pseudonym and public key; `manager` (a device of
// the list, or empty) may perform the manager's operations.
base::Result<std::string> StoreAccount(const KeyFile& t, const std::vector<base::Bytes>& devices,
                                       base::ByteView manager);
// Writes it with mode 0600, replacing an older one.
base::Error WriteStoreAccount(const std::string& path, std::string_view text);

// Answers requests for the key file's container, refuses any other. Logs
// identifiers only.
junction::KeySource Source(std::shared_ptr<const KeyFile> t, std::string storeURL);

}  // namespace velmorfs::devkeys
