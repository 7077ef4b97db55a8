// Verification throughput of a release package in both minisign modes, ours beside the minisign
// tool on the same file in the same run. Usage: verify_bench [MiB] [rounds]  (default 200 5)
// Ours is timed twice: on the buffer already in memory (the update path, where the download left
// it) and including reading the file, which is what the tool's figure includes.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/minisign.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

// Runs a program to its end; returns its exit status and sets the child's peak RSS in KiB.
int run(std::vector<std::string> args, long* peak_kib = nullptr) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  if (peak_kib) *peak_kib = usage.ru_maxrss;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<uint8_t> read_bytes(const fs::path& path) {
  std::vector<uint8_t> bytes(fs::file_size(path));
  std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
  return bytes;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 200;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 5;
  const std::string minisign = VORLA_MINISIGN;

  char pattern[] = "/tmp/vorla-verify-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path dir = pattern;
  const auto package = dir / "package.bin";
  {
    std::vector<uint64_t> block(1 << 17);
    std::mt19937_64 random(1);
    std::ofstream out(package, std::ios::binary);
    for (std::size_t written = 0; written < mib << 20; written += block.size() * 8) {
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 8));
    }
  }
  const auto pub = (dir / "key.pub").string(), key = (dir / "key.sec").string();
  if (run({minisign, "-G", "-W", "-p", pub, "-s", key}) != 0) return 1;

  const auto public_key = vorla::minisign::read_public_key(read_text(pub)).value();
  std::vector<uint8_t> buffer = read_bytes(package);
  const double size_mib = double(buffer.size()) / (1 << 20);
  std::printf("package: %.0f MiB, %d rounds, median figures\n", size_mib, rounds);
  std::printf("%-22s %12s %12s %12s %10s %10s\n", "mode", "ours mem", "ours file", "minisign", "ratio mem",
              "ratio file");

  for (const bool legacy : {false, true}) {
    const auto signature_path = (dir / (legacy ? "legacy.minisig" : "prehashed.minisig")).string();
    std::vector<std::string> sign = {minisign, "-S", "-s", key, "-m", package.string(), "-x", signature_path};
    if (legacy) sign.insert(sign.begin() + 2, "-l");
    if (run(sign) != 0) return 1;

    std::vector<double> ours_memory, ours_file, tool;
    long tool_peak = 0;
    for (int i = 0; i < rounds; ++i) {
      auto start = Clock::now();
      const auto signature = vorla::minisign::read_signature(read_text(signature_path)).value();
      if (!vorla::minisign::verify(public_key, signature, buffer)) return 2;
      ours_memory.push_back(seconds_since(start));

      start = Clock::now();
      {
        const auto bytes = read_bytes(package);
        const auto again = vorla::minisign::read_signature(read_text(signature_path)).value();
        if (!vorla::minisign::verify(public_key, again, bytes)) return 2;
      }
      ours_file.push_back(seconds_since(start));

      start = Clock::now();
      if (run({minisign, "-V", "-q", "-p", pub, "-x", signature_path, "-m", package.string()}, &tool_peak) != 0) {
        return 3;
      }
      tool.push_back(seconds_since(start));
    }
    const double m = size_mib / median(ours_memory), f = size_mib / median(ours_file), t = size_mib / median(tool);
    std::printf("%-22s %8.0f MiB/s %6.0f MiB/s %6.0f MiB/s %9.2fx %9.2fx   (minisign peak RSS %ld MiB)\n",
                legacy ? "Ed (legacy)" : "ED (prehashed)", m, f, t, m / t, f / t, tool_peak / 1024);
  }
  rusage self{};
  getrusage(RUSAGE_SELF, &self);
  std::printf("our peak RSS: %ld MiB (the package buffer and one file read into a second buffer: %.0f MiB)\n",
              self.ru_maxrss / 1024, 2 * size_mib);
  fs::remove_all(dir);
  return 0;
}
