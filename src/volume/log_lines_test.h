#pragma once

// The lines a log capture holds, each without its 20-character date prefix.

#include <string>
#include <vector>

#include "base/log.h"

namespace velmorfs::volume {

inline std::vector<std::string> lines(const base::LogCapture& capture) {
  std::vector<std::string> out;
  const std::string text = capture.Text();
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    out.push_back(text.substr(start + 20, end - start - 20));
    start = end + 1;
  }
  return out;
}

}  // namespace velmorfs::volume
