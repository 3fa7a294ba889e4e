#pragma once

// Fuzz inputs turned into header lines, as the proxy's line readers would give them.

#include <string>
#include <utility>

#include "proxy/NetHeaderList.h"

namespace quenstral::fuzzing {

// A fuzz input cut into lines as the line readers give them: at LF, a CR before the LF removed.
inline TNetHeaderList LinesOf(const std::string& text) {
  TNetHeaderList lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.Add(std::move(line));
    start = end + 1;
  }
  return lines;
}

}  // namespace quenstral::fuzzing
