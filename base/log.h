// The program's diagnostics: single lines on standard error, nothing else (no log file, no
// level). A line is written whole and flushed at once, so that the lines of several threads never
// interleave and none is lost when the process ends right after it.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace vorla {

// "component: text", for example log_line("updater", "check failed: " + error). A line whose
// whole text is fixed by the product (with no component before it) passes an empty component.
inline void log_line(std::string_view component, std::string_view text) {
  std::string line;
  line.reserve(component.size() + text.size() + 3);
  if (!component.empty()) line.append(component).append(": ");
  line.append(text).push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace vorla
