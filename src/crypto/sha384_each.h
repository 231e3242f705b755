#pragma once

// SHA-384 of many inputs at once: eight messages of one length hashed
// together in the lanes of AVX-512 registers where the processor has them,
// about three times the rate of hashing them one by one; what addressing or
// checking a batch of sealed blocks wants.

#include <span>
#include <vector>

#include "crypto/primitives.h"

namespace velmorfs::crypto {

// SHA384 of each input, in order. Inputs of one length that follow each
// other are hashed together; anything else one by one.
std::vector<Digest384> SHA384Each(std::span<const ByteView> inputs);

}  // namespace velmorfs::crypto
