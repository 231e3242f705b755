#pragma once

#include <functional>
#include <string_view>

namespace velmorfs::velmorfsd {

// Takes one line without its newline: the launcher's lines on standard
// output, the log lines on standard error.
using LineWriter = std::function<void(std::string_view line)>;

}  // namespace velmorfs::velmorfsd
