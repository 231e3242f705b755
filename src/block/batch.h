#pragma once

// Address and Verify over a batch of sealed blocks, the blocks hashed
// several at a time (crypto::SHA384Each): for batches, about three times
// the rate of one block at a time.

#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace velmorfs::block {

// Address of each block in turn.
std::vector<base::Result<base::Bytes>> AddressEach(std::span<const base::ByteView> sealed);
// Verify of each block against its claimed address, in turn.
std::vector<base::Error> VerifyEach(std::span<const base::ByteView> sealed,
                                    std::span<const base::ByteView> claimed);

}  // namespace velmorfs::block
