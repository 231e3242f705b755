#pragma once

// The key provider: container keys by key generation, the container salt,
// the current generation, and the keys derived from them.

#include <cstdint>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/secret.h"
#include "crypto/suite.h"

namespace velmorfs::keyring {

// Every operation may be called from any number of tasks at once. Keys
// handed out are fresh copies that their holder wipes.
class Provider {
 public:
  virtual ~Provider() = default;

  // The 32-byte tree key of `generation`: ErrUnknownGeneration for a
  // generation whose container key is not held, ErrKeyFileErased after
  // Close.
  virtual base::Result<base::Secret> TreeKey(uint64_t generation) = 0;
  // The container's 32-byte wake-up mailbox identifier, derived from the
  // current generation's container key.
  virtual base::Result<base::Bytes> Mailbox() = 0;
  // The current key generation; it still answers after Close.
  virtual uint64_t CurrentGeneration() const = 0;
  // The generations TreeKey can answer, newest first; empty after Close.
  // Searches for the generation that sealed a block walk this list rather
  // than counting a 64-bit generation down to zero.
  virtual std::vector<uint64_t> KnownGenerations() const = 0;
  // Wipes every key and the salt; never fails.
  virtual base::Error Close() = 0;
};

// A provider holding one container key under `generation`, which is the
// current one. Copies the key and the salt.
base::Result<std::unique_ptr<Provider>> NewProvider(const crypto::Suite& suite,
                                                    base::ByteView containerKey,
                                                    base::ByteView salt, uint64_t generation);

}  // namespace velmorfs::keyring
