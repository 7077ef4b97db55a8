// A folder of one test's own, removed with it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace vorla::test_support {

// Creates the folder on construction and deletes it with its contents on destruction. Copying is
// disabled because two owners would delete the same path.
class TempDir {
 public:
  TempDir() {
#ifdef _WIN32
    std::random_device random;
    for (int attempt = 0; path_.empty(); ++attempt) {
      const auto candidate = std::filesystem::temp_directory_path() / ("vorla-test-" + std::to_string(random()));
      // False means that the name already exists, so the loop draws another.
      if (std::filesystem::create_directory(candidate)) path_ = candidate;
      if (attempt == 100) throw std::runtime_error("cannot create a temporary folder");
    }
#else
    char pattern[] = "/tmp/vorla-test-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so `pattern` has to be a writable array.
    if (!mkdtemp(pattern)) throw std::runtime_error("cannot create a temporary folder");
    path_ = pattern;
#endif
  }
  ~TempDir() {
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace vorla::test_support
