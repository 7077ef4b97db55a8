// A forwarding second launch of the program, exec to exit, beside /bin/true in the same run.
// A window-less first instance (the tests' single-instance probe) receives the hand-overs, in a
// runtime folder of the benchmark's own. Beside the wall time, the CPU time of each launch (user +
// system), which a busy machine distorts far less.
//
//   build/bench/single_instance_forward_bench [build-dir] [runs] [program]
// `program` replaces build-dir/vorla-desktop (another build's, to compare two in one run).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/spread.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

pid_t spawn(const std::string& program, const std::vector<std::string>& arguments, int stdin_fd, int stdout_fd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

double milliseconds(const timeval& time) { return time.tv_sec * 1e3 + time.tv_usec / 1e3; }

struct Times {
  std::vector<double> wall, cpu;
};

// Exec to exit, in milliseconds; exits the benchmark when the program fails.
void time_run(const std::string& program, const std::vector<std::string>& arguments, Times* times) {
  auto start = Clock::now();
  pid_t pid = spawn(program, arguments, -1, -1);
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s did not end with status 0\n", program.c_str());
    std::exit(1);
  }
  if (!times) return;
  times->wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  times->cpu.push_back(milliseconds(usage.ru_utime) + milliseconds(usage.ru_stime));
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path build = argc > 1 ? argv[1] : "build";
  int runs = argc > 2 ? std::atoi(argv[2]) : 200;
  std::string program = argc > 3 ? argv[3] : (build / "vorla-desktop").string();
  std::string probe = (build / "tests" / "vorla-single-instance-probe").string();

  char folder[] = "/tmp/vorla-forward-bench.XXXXXX";
  if (!mkdtemp(folder)) return 1;
  setenv("XDG_RUNTIME_DIR", folder, 1);

  // The first instance: it runs until its standard input closes.
  // Close-on-exec, or the first instance would hold its own input open and never see it end.
  int input[2], output[2];
  if (pipe2(input, O_CLOEXEC) != 0 || pipe2(output, O_CLOEXEC) != 0) return 1;
  pid_t first = spawn(probe, {}, input[0], output[1]);
  close(input[0]);
  close(output[1]);
  char line[64] = {};
  if (first < 0 || read(output[0], line, sizeof line - 1) <= 0 || std::string(line).rfind("role first", 0) != 0) {
    std::fprintf(stderr, "the first instance did not start (%s)\n", probe.c_str());
    return 1;
  }
  // Drain the probe's lines so that it never blocks on a full pipe.
  pid_t drain = fork();
  if (drain == 0) {
    close(input[1]);  // or the first instance would never see its input end
    char buffer[4096];
    while (read(output[0], buffer, sizeof buffer) > 0) {
    }
    _exit(0);
  }
  close(output[0]);

  Times baseline, forwarding;
  for (int i = 0; i < 5; ++i) time_run(program, {"warm-up"}, nullptr);
  for (int i = 0; i < runs; ++i) {
    time_run("/bin/true", {}, &baseline);
    time_run(program, {"vorla://auth?code=" + std::to_string(i)}, &forwarding);
  }
  close(input[1]);
  waitpid(first, nullptr, 0);
  waitpid(drain, nullptr, 0);
  std::filesystem::remove_all(folder);

  std::printf("%d runs each, ms: median (p10 .. p90); forwarding: %s\n", runs, program.c_str());
  auto print = [](const char* what, const std::vector<double>& base, const std::vector<double>& ours) {
    using vorla::bench::spread;
    auto t = spread(base), f = spread(ours), r = vorla::bench::ratio_spread(ours, base);
    std::printf("%s\n", what);
    std::printf("  /bin/true                  %7.2f (%.2f .. %.2f)\n", t.median, t.p10, t.p90);
    std::printf("  forwarding vorla-desktop   %7.2f (%.2f .. %.2f)\n", f.median, f.p10, f.p90);
    std::printf("  ratio, run by run          %7.2fx (%.2f .. %.2f); difference of medians %.2f ms\n", r.median, r.p10,
                r.p90, f.median - t.median);
  };
  print("exec to exit", baseline.wall, forwarding.wall);
  print("CPU time of the launch (user + system)", baseline.cpu, forwarding.cpu);
  return 0;
}
