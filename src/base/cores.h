#pragma once

// How many cores this process may run on: a daemon bound to a few cores by
// its launcher starts no more helper threads than those.

#include <cstddef>

namespace velmorfs::base {

// The cores of this process's affinity mask, else the machine's; at least 1.
size_t UsableCores();

}  // namespace velmorfs::base
