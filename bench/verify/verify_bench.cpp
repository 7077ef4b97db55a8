// Verification throughput of a release package in both minisign modes, ours beside the minisign
// tool on the same file in the same run. Usage: verify_bench [MiB] [rounds]  (default 200 7)
// Ours is timed twice: on the buffer already in memory (the update path, where the download left
// it) and including reading the file, which is what the tool's figure includes.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "base/minisign.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Handed to the spawned tool, which therefore runs with this process's own environment.
extern char** environ;

namespace {

// The price of one timed run. The clocks differ when a run waits, which adds to wall alone, or
// when several threads work, which adds to cpu faster than to wall.
struct Cost {
  double wall = 0;  // seconds
  double cpu = 0;   // user + system seconds
};

// Whole seconds and microseconds are summed apart, so no carry is needed: 1.7 s user and 0.6 s
// system give 1 + 1300000 / 1e6 = 2.3.
double cpu_seconds(const timeval& user, const timeval& system) {
  return double(user.tv_sec + system.tv_sec) + double(user.tv_usec + system.tv_usec) / 1e6;
}

// Counts all threads of this process but not its children, which is why the tool's CPU time comes
// from wait4 instead. Only the difference of two readings is of use.
double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Runs a program to its end; its exit status, and its cost in `cost`.
int run(std::vector<std::string> args, Cost* cost = nullptr) {
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, so that vector must stay unchanged until
  // posix_spawn has returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // Started before the spawn, so the tool's wall time includes loading and ending its process.
  const auto start = Clock::now();
  pid_t pid;
  // posix_spawn does not search PATH, so the first argument has to be a path to the program.
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  // Fills in the usage of this one child; RUSAGE_CHILDREN would add up all the children waited for
  // so far.
  wait4(pid, &status, 0, &usage);
  if (cost)
    *cost = {std::chrono::duration<double>(Clock::now() - start).count(), cpu_seconds(usage.ru_utime, usage.ru_stime)};
  // A child ended by a signal has no exit status and gives -1, which no caller can take for
  // success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

template <class F>
Cost measure(F&& work) {
  const auto start = Clock::now();
  const double cpu = process_cpu_seconds();
  work();
  return {std::chrono::duration<double>(Clock::now() - start).count(), process_cpu_seconds() - cpu};
}

std::string read_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The file in a fresh buffer, as a download leaves it (no zero-filling first).
struct Buffer {
  std::unique_ptr<uint8_t[]> bytes;
  std::size_t size = 0;
  std::span<const uint8_t> span() const { return {bytes.get(), size}; }
};
Buffer read_bytes(const fs::path& path) {
  // `new uint8_t[n]` without parentheses leaves the bytes uninitialised; a vector would write each
  // page once before the read does.
  Buffer buffer{std::unique_ptr<uint8_t[]>(new uint8_t[fs::file_size(path)]), fs::file_size(path)};
  std::ifstream(path, std::ios::binary).read(reinterpret_cast<char*>(buffer.bytes.get()), std::streamsize(buffer.size));
  return buffer;
}

// Under a loaded machine the least disturbed round is the best estimate.
Cost best(const std::vector<Cost>& costs) {
  // Needs at least one entry, as the first one seeds the minimum.
  Cost out = costs.front();
  // Each clock has its own minimum, possibly from different rounds: {0.5, 0.9} and {0.6, 0.8} give
  // {0.5, 0.8}.
  for (const auto& c : costs) out = {std::min(out.wall, c.wall), std::min(out.cpu, c.cpu)};
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 200;
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 7;
  const std::string minisign = VORLA_MINISIGN;

  char pattern[] = "/tmp/vorla-verify-bench-XXXXXX";
  // mkdtemp writes the final name over the X's, so `pattern` has to be a writable array.
  if (!mkdtemp(pattern)) return 1;
  const fs::path dir = pattern;
  const auto package = dir / "package.bin";
  {
    // 2^17 words of 8 bytes make a block of 1 MiB, so the loop below writes exactly `mib` blocks.
    // The fixed seed gives the same package on every run, and the closing brace flushes the file
    // before it is signed.
    std::vector<uint64_t> block(1 << 17);
    std::mt19937_64 random(1);
    std::ofstream out(package, std::ios::binary);
    for (std::size_t written = 0; written < mib << 20; written += block.size() * 8) {
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 8));
    }
  }
  const auto pub = (dir / "key.pub").string(), key = (dir / "key.sec").string();
  // -W makes a key without a password, so that signing below never stops to ask for one.
  if (run({minisign, "-G", "-W", "-p", pub, "-s", key}) != 0) return 1;

  const auto public_key = vorla::minisign::read_public_key(read_text(pub)).value();
  const Buffer buffer = read_bytes(package);
  const double size_mib = double(buffer.size) / (1 << 20);
  std::printf("package: %.0f MiB, %d rounds; MiB/s of the best round, by wall-clock and by CPU time\n", size_mib,
              rounds);
  std::printf("%-16s %-6s %14s %14s %14s %10s %10s\n", "mode", "clock", "ours (memory)", "ours (file)", "minisign -V",
              "memory/tool", "file/tool");

  for (const bool legacy : {false, true}) {
    const auto signature_path = (dir / (legacy ? "legacy.minisig" : "prehashed.minisig")).string();
    std::vector<std::string> sign = {minisign, "-S", "-s", key, "-m", package.string(), "-x", signature_path};
    // Lands right after "-S", ahead of "-s" and its key path.
    if (legacy) sign.insert(sign.begin() + 2, "-l");
    if (run(sign) != 0) return 1;

    std::vector<Cost> memory, file, tool;
    bool valid = true;
    // The three ways take turns within each round, so a slow spell of the machine falls on all of
    // them rather than on one.
    for (int i = 0; i < rounds; ++i) {
      memory.push_back(measure([&] {
        const auto signature = vorla::minisign::read_signature(read_text(signature_path)).value();
        // `&=` does not short-circuit: the verification runs in every round, and one failure is
        // remembered to the end.
        valid &= vorla::minisign::verify(public_key, signature, buffer.span()).has_value();
      }));
      file.push_back(measure([&] {
        // Allocated, filled and freed within the timed call, since the buffer is destroyed before
        // `measure` reads its clocks again.
        const auto bytes = read_bytes(package);
        const auto signature = vorla::minisign::read_signature(read_text(signature_path)).value();
        valid &= vorla::minisign::verify(public_key, signature, bytes.span()).has_value();
      }));
      Cost cost;
      valid &= run({minisign, "-V", "-q", "-p", pub, "-x", signature_path, "-m", package.string()}, &cost) == 0;
      tool.push_back(cost);
    }
    // A single failed verification withholds the figures of this mode.
    if (!valid) return 2;
    const Cost m = best(memory), f = best(file), t = best(tool);
    const char* name = legacy ? "Ed (legacy)" : "ED (prehashed)";
    // The last two columns divide the tool's time by ours, so above 1 means ours is faster: 0.30 s
    // against 0.20 s prints 1.50x.
    std::printf("%-16s %-6s %9.0f MiB/s %9.0f MiB/s %9.0f MiB/s %10.2fx %10.2fx\n", name, "wall", size_mib / m.wall,
                size_mib / f.wall, size_mib / t.wall, t.wall / m.wall, t.wall / f.wall);
    std::printf("%-16s %-6s %9.0f MiB/s %9.0f MiB/s %9.0f MiB/s %10.2fx %10.2fx\n", name, "cpu", size_mib / m.cpu,
                size_mib / f.cpu, size_mib / t.cpu, t.cpu / m.cpu, t.cpu / f.cpu);
  }
  rusage self{};
  // Linux reports ru_maxrss in KiB, hence the division by 1024. It is the highest point of the
  // whole run, without the minisign processes.
  getrusage(RUSAGE_SELF, &self);
  std::printf("our peak RSS: %ld MiB (the package buffer plus one more read of the file: %.0f MiB)\n",
              self.ru_maxrss / 1024, 2 * size_mib);
  fs::remove_all(dir);
  return 0;
}
