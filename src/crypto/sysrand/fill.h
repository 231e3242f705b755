#pragma once

// The loop behind Source, with the system call as a parameter so tests can
// feed it short reads, interruptions and failures.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace velmorfs::crypto::sysrand::internal {

// Same contract as getrandom(2): bytes written, or -1 with errno set.
using ReadFn = ssize_t (*)(void* buf, size_t len, unsigned int flags);

// Calls `read` until `buf` is full, retrying interrupted calls; any other
// failure stops the program.
void fillFrom(std::span<uint8_t> buf, ReadFn read);

}  // namespace velmorfs::crypto::sysrand::internal
