/*
 * Fills buffers from getrandom, looping until the last byte is written or ending the program.
 * Source hands the real system call to the same loop that tests drive with a scripted one.
 */
#include "crypto/sysrand/sysrand.h"

#include <sys/random.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "base/error.h"
#include "crypto/sysrand/fill.h"

namespace velmorfs::crypto::sysrand {

namespace internal {

void fillFrom(std::span<uint8_t> buf, ReadFn read) {
  size_t off = 0;
  while (off < buf.size()) {
    const ssize_t n = read(buf.data() + off, buf.size() - off, 0);
    if (n < 0) {
      // Saved at once, since later calls may overwrite errno.
      const int e = errno;
      if (e == EINTR) continue;
      base::Fatal("sysrand: entropie systeme indisponible: getrandom: " +
                  std::generic_category().message(e));
    }
    // A source that gives nothing would spin here for ever.
    if (n == 0) base::Fatal("sysrand: entropie systeme indisponible: getrandom: aucun octet rendu");
    // A short read only moves the offset; the next call asks for the rest.
    off += static_cast<size_t>(n);
  }
}

}  // namespace internal

void Source::fill(std::span<uint8_t> buf) { internal::fillFrom(buf, ::getrandom); }

}  // namespace velmorfs::crypto::sysrand
