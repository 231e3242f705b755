#pragma once

#include <string>

#include "base/clock.h"

namespace velmorfs::base {

// A duration as Go prints one: "0s", "7ns", "1.5µs", "250ms", "2m30s",
// "1h2m3.004s"; units chosen by size, trailing zeros of the fraction dropped.
std::string FormatDuration(Duration d);

}  // namespace velmorfs::base
