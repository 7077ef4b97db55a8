// The demo release server as a test fixture, and packages signed with the real minisign tool.
// Tests that use it run under tests/support/with_test_ca.sh, which makes the server's certificate
// and lets the system CA bundle trust it.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/base64.h"
#include "tests/support/temp_dir.h"

// Runs the release server as a child process, learns its address from the first line it prints,
// and gives it a temporary directory as root that tests fill through put(). The constructor blocks
// until that line arrives, so url() is usable as soon as the object exists, and the destructor
// ends the process. The signing helpers run minisign as another child and return its signature
// text, ready to be served or placed in a configuration.
extern char** environ;

namespace vorla::test_support {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// The strings own the bytes that args points to, so argv is taken by value and stays alive until
// the child has ended. The result is the exit code, or -1 if the program could not be spawned or
// was ended by a signal.
inline int run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string base64_of(std::string_view text) {
  return base64::encode(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Signs `file` with the test key; "ED" (pre-hashed) unless legacy. Gives the .minisig text.
inline std::string minisign_sign(const std::filesystem::path& file, bool prehashed = true,
                                 const std::string& trusted_comment = "timestamp:1765000000\tfile:package") {
  const auto sig = file.string() + ".minisig";
  std::vector<std::string> argv{"minisign", "-S", "-s", VORLA_TEST_SIGNING_KEY, "-m", file.string(),
                                "-x",       sig,  "-t", trusted_comment};
  // Index 2 is just after "-S", so the command becomes "minisign -S -l -s ...".
  if (!prehashed) argv.insert(argv.begin() + 2, "-l");
  if (run(argv) != 0) throw std::runtime_error("minisign failed for " + file.string());
  return read_file(sig);
}

// The base64 texts of the configuration: the test key's public half.
inline std::string test_pubkey() { return base64_of(read_file(VORLA_TEST_PUBLIC_KEY)); }

class ReleaseServer {
 public:
  ReleaseServer() {
    const char* cert = std::getenv("VORLA_TEST_TLS_CERT");
    const char* key = std::getenv("VORLA_TEST_TLS_KEY");
    if (!cert || !key) throw std::runtime_error("run this test through tests/support/with_test_ca.sh");
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // The child writes its standard output into the pipe and has no use for the read end.
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::vector<std::string> argv{VORLA_RELEASE_SERVER, "--cert", cert, "--key", key, "--root", root_.path().string()};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    int spawned = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end: while it is open, fgets below would never see end of
    // file if the server exits without printing.
    close(out[1]);
    if (spawned != 0) throw std::runtime_error("cannot start the release server");
    FILE* stream = fdopen(out[0], "r");
    char line[256] = {};
    if (!std::fgets(line, sizeof line, stream)) throw std::runtime_error("the release server did not start");
    std::fclose(stream);
    std::string text = line;
    const std::string prefix = "listening on ";
    if (!text.starts_with(prefix)) throw std::runtime_error("unexpected: " + text);
    base_ = text.substr(prefix.size());
    while (!base_.empty() && (base_.back() == '\n' || base_.back() == '\r')) base_.pop_back();
  }
  ~ReleaseServer() { stop(); }
  ReleaseServer(const ReleaseServer&) = delete;
  ReleaseServer& operator=(const ReleaseServer&) = delete;

  void stop() {
    // Zero marks a server already stopped. Without this guard, kill(0, ...) would signal the
    // test's whole process group, and a second stop() could hit a reused process id.
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }

  // "https://127.0.0.1:<port>/" + path
  std::string url(std::string_view path) const { return base_ + "/" + std::string(path); }
  const std::filesystem::path& root() const { return root_.path(); }
  // The path must be relative, because joining an absolute one would replace the root.
  void put(const std::string& path, std::string_view content) const { write_file(root_.path() / path, content); }

 private:
  TempDir root_;
  pid_t pid_ = 0;
  std::string base_;
};

}  // namespace vorla::test_support
