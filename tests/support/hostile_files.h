// What a hostile or careless neighbour may leave at a file's path, and a way to run the code that
// meets it: in a child process with a ceiling on its memory and a watchdog on its time, so that
// code that blocks on a FIFO or reads an endless file fails the test instead of hanging it or
// eating the machine. POSIX only.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace vorla::test_support {

enum class Planted { fifo, folder, link_to_endless_device, oversized };

inline const char* describe(Planted what) {
  switch (what) {
    case Planted::fifo:
      return "a FIFO";
    case Planted::folder:
      return "a folder";
    case Planted::link_to_endless_device:
      return "a link to /dev/zero";
    case Planted::oversized:
      return "an oversized file";
  }
  return "?";
}

// Puts `what` at `path` (its folder created); an oversized file is a sparse one of `size` bytes.
inline void plant(const std::filesystem::path& path, Planted what, std::uintmax_t size = 0) {
  std::filesystem::create_directories(path.parent_path());
  bool done = false;
  switch (what) {
    case Planted::fifo:
      done = mkfifo(path.c_str(), 0600) == 0;
      break;
    case Planted::folder:
      done = std::filesystem::create_directory(path);
      break;
    case Planted::link_to_endless_device:
      done = symlink("/dev/zero", path.c_str()) == 0;
      break;
    case Planted::oversized:
      if (int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) {
        done = ftruncate(fd, static_cast<off_t>(size)) == 0;
        close(fd);
      }
      break;
  }
  if (!done) throw std::runtime_error("cannot plant " + std::string(describe(what)) + " at " + path.string());
}

struct BoundedRun {
  std::string ended;   // "" when the child returned normally, else how it ended
  std::string answer;  // what the body returned
};

inline BoundedRun run_bounded(const std::function<std::string()>& body, unsigned watchdog_seconds = 60) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {"no pipe", ""};
  std::fflush(nullptr);
  pid_t child = fork();
  if (child < 0) return {"no fork", ""};
  if (child == 0) {
    close(pipe_fds[0]);
    constexpr rlim_t CEILING = rlim_t{1} << 30;
    rlimit limit{CEILING, CEILING};
    setrlimit(RLIMIT_AS, &limit);
    alarm(watchdog_seconds);  // a watchdog only: a passing run never comes near it
    std::string answer;
    int status = 0;
    try {
      answer = body();
    } catch (const std::exception& error) {
      answer = error.what();
      status = 2;
    } catch (...) {
      status = 2;
    }
    for (std::size_t done = 0; done < answer.size();) {
      ssize_t n = write(pipe_fds[1], answer.data() + done, answer.size() - done);
      if (n <= 0) _exit(3);
      done += static_cast<std::size_t>(n);
    }
    _exit(status);
  }
  close(pipe_fds[1]);
  BoundedRun run;
  char buffer[4096];
  for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) run.answer.append(buffer, static_cast<std::size_t>(n));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFSIGNALED(status)) {
    run.ended = WTERMSIG(status) == SIGALRM ? "hung" : "killed by signal " + std::to_string(WTERMSIG(status));
  } else if (WEXITSTATUS(status) == 2) {
    run.ended = "threw";
  } else if (WEXITSTATUS(status) != 0) {
    run.ended = "exit status " + std::to_string(WEXITSTATUS(status));
  }
  return run;
}

}  // namespace vorla::test_support
