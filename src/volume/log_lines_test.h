#pragma once

// The lines a log capture holds, each without its 20-character date prefix.

#include <string>
#include <vector>

#include "base/log.h"

namespace velmorfs::volume {

inline std::vector<std::string> lines(const base::LogCapture& capture) {
  std::vector<std::string> out;
  const std::string text = capture.Text();
  for (size_t debut = 0; debut < text.size();) {
    const size_t fin = text.find('\n', debut);
    out.push_back(text.substr(debut + 20, fin - debut - 20));
    debut = fin + 1;
  }
  return out;
}

}  // namespace velmorfs::volume
