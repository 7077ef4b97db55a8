// libFuzzer target for the ZIP reader: no crash, and nothing is created outside the folder, which
// holds only what the reader reports, none of it a symbolic link.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "base/zip.h"

namespace fs = std::filesystem;

namespace {

const fs::path& outer() {
  static const fs::path path = [] {
    const fs::path root = fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path();
    fs::path p = root / ("vorla-zip-fuzz-" + std::to_string(getpid()));
    fs::create_directories(p);
    std::atexit([] { fs::remove_all(outer()); });
    return p;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path folder = outer() / "inside";
  fs::remove_all(folder);
  fs::create_directory(folder);

  const auto written = vorla::zip::extract({data, size}, folder);

  std::set<fs::path> reported;
  if (written) {
    for (const auto& path : *written) {
      const auto relative = path.lexically_relative(folder);
      if (relative.empty() || *relative.begin() == "..") std::abort();
      reported.insert(path);
    }
  }
  for (const auto& entry : fs::directory_iterator(outer())) {
    if (entry.path() != folder) std::abort();  // something escaped
  }
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_symlink()) std::abort();
    if (written && !reported.contains(entry.path())) std::abort();
  }
  return 0;
}
