// Peak memory of a whole update cycle of a large package: the check, the download, the
// verification and the installation up to starting a stand-in installer, against the demo release
// server over HTTPS on 127.0.0.1. Run it in the test CA's namespace, as root:
//   tests/support/with_test_ca.sh build/bench/update_cycle_bench [MiB]   (default 200)
// Each cycle is a child process of its own (this program again), its peak RSS taken from wait4.
// The baseline is the same child running a cycle whose check finds no newer release: everything
// loaded and one TLS exchange made, but no package. Goal: a cycle's peak, less that baseline, is
// at most package + 16 MiB (the baseline is the process's libraries, most of it their file pages).
// posix_spawn shares this process's memory until the exec, so its peak would count in a child's;
// it stays below the baseline (it never holds the package).
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/log.h"
#include "platform/installer.h"
#include "updates/install.h"
#include "updates/task.h"

namespace fs = std::filesystem;
extern char** environ;

namespace {

constexpr int CYCLE_CAME_BACK = 3;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The child: one cycle of the update service with the real network, installer start and exit.
int cycle(const char* endpoint, const char* key_file) {
  using namespace vorla;
  const auto key = read_file(key_file);
  updates::UpdaterSettings settings;
  settings.endpoints.push_back(url::Url::parse(endpoint).value());
  settings.pubkey = base64::encode({reinterpret_cast<const uint8_t*>(key.data()), key.size()});
  const updates::CycleSteps steps{
      .build =
          [&] {
            return updates::make_client(settings, semver::Version::parse("0.1.2").value(), "Vorla",
                                        platform::program_path(), {"update_cycle_bench"});
          },
      .check = [](const updates::UpdateClient& client) { return client.check_for_update(); },
      .apply =
          [](const updates::AvailableUpdate& update) {
            return updates::apply_update(
                update, [](std::size_t, std::optional<uint64_t>) {}, [] {});
          },
      .write_line = [](const std::string& text) { log_line("updater", text); },
  };
  updates::run_update_cycle(steps);
  return CYCLE_CAME_BACK;
}

struct Child {
  int status = -1;
  long peak_kib = 0;
};

// Starts `args` with its standard output and error in `output` (and TMPDIR set, when given).
pid_t spawn(std::vector<std::string> args, const fs::path& output, const char* tmpdir = nullptr) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    if (!tmpdir || std::string_view(*e).substr(0, 7) != "TMPDIR=") env_text.emplace_back(*e);
  }
  if (tmpdir) env_text.push_back(std::string("TMPDIR=") + tmpdir);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env.data()) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Runs `args` to its end: its exit status and peak resident memory.
Child run(std::vector<std::string> args, const fs::path& output, const char* tmpdir = nullptr) {
  Child child;
  const pid_t pid = spawn(std::move(args), output, tmpdir);
  if (pid == 0) return child;
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  child.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  child.peak_kib = usage.ru_maxrss;
  return child;
}

void write_manifest(const fs::path& root, const std::string& package_url, const char* version,
                    const fs::path& signature) {
  const auto text = read_file(signature);
  std::ofstream(root / "latest.json") << R"({"version":")" << version << R"(","platforms":{"linux-x86_64":{"url":")"
                                      << package_url << R"(","signature":")"
                                      << vorla::base64::encode(
                                             {reinterpret_cast<const uint8_t*>(text.data()), text.size()})
                                      << R"("}}})";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--cycle") return cycle(argv[2], argv[3]);
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 200;
  const char* cert = std::getenv("VORLA_TEST_TLS_CERT");
  const char* tls_key = std::getenv("VORLA_TEST_TLS_KEY");
  if (!cert || !tls_key) {
    std::fputs("run inside tests/support/with_test_ca.sh\n", stderr);
    return 1;
  }
  const std::string self = fs::read_symlink("/proc/self/exe");
  const std::string minisign = VORLA_MINISIGN;

  char pattern[] = "/tmp/vorla-update-cycle-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path dir = pattern, root = dir / "root", tmp = dir / "tmp", pkg = dir / "pkg";
  fs::create_directories(root);
  fs::create_directories(tmp);
  fs::create_directories(pkg);
  const auto marker = dir / "installer-ran";

  // The package: a stored ZIP of the stand-in installer and an incompressible payload.
  std::ofstream(pkg / "setup.exe") << "#!/bin/sh\ntouch '" << marker.string() << "'\n";
  {
    std::vector<uint64_t> block(1 << 17);
    std::mt19937_64 random(1);
    std::ofstream out(pkg / "payload.bin", std::ios::binary);
    for (std::size_t written = 0; written < mib << 20; written += block.size() * 8) {
      for (auto& word : block) word = random();
      out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 8));
    }
  }
  const auto log = dir / "log";
  const auto zip = (root / "package.zip").string();
  if (std::system(("cd '" + pkg.string() + "' && zip -q -0 '" + zip + "' setup.exe payload.bin").c_str()) != 0)
    return 1;
  fs::remove_all(pkg);
  const auto pub = (dir / "key.pub").string(), key = (dir / "key.sec").string();
  if (run({minisign, "-G", "-W", "-p", pub, "-s", key}, log).status != 0) return 1;

  // The server, on an ephemeral port that it reports.
  const auto server_log = dir / "server.log";
  const pid_t server =
      spawn({VORLA_RELEASE_SERVER, "--cert", cert, "--key", tls_key, "--root", root.string()}, server_log);
  if (server == 0) return 1;
  std::string server_url;
  for (int i = 0; i < 200 && server_url.empty(); ++i) {
    const auto text = read_file(server_log);
    if (auto at = text.find("listening on "); at != std::string::npos && text.find('\n', at) != std::string::npos)
      server_url = text.substr(at + 13, text.find('\n', at) - at - 13);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  int failed = 0;
  if (server_url.empty()) {
    std::fputs("the release server did not start\n", stderr);
    failed = 1;
  }

  const double package_mib = double(fs::file_size(zip)) / (1 << 20);
  const auto endpoint = server_url + "/latest.json";
  if (!failed) {
    std::printf("package: %.1f MiB (stored ZIP: stand-in installer + payload); peak RSS of each cycle's process\n",
                package_mib);
    const auto prehashed = dir / "prehashed.minisig", legacy = dir / "legacy.minisig";
    if (run({minisign, "-S", "-s", key, "-m", zip, "-x", prehashed.string()}, log).status != 0 ||
        run({minisign, "-S", "-l", "-s", key, "-m", zip, "-x", legacy.string()}, log).status != 0)
      failed = 1;
    write_manifest(root, server_url + "/package.zip", "0.1.2", prehashed);
    const Child baseline = run({self, "--cycle", endpoint, pub}, log, tmp.c_str());
    if (baseline.status != CYCLE_CAME_BACK || !read_file(log).empty()) failed = 1;
    const double floor = baseline.peak_kib / 1024.0;
    std::printf("%-40s %7.1f MiB\n", "baseline: a check finding no newer release", floor);

    struct Case {
      const char* name;
      const fs::path& signature;
      const char* path;
    };
    for (const Case& c : {Case{"cycle, ED (prehashed), Content-Length", prehashed, "/package.zip"},
                          Case{"cycle, Ed (legacy), Content-Length", legacy, "/package.zip"},
                          Case{"cycle, ED (prehashed), chunked", prehashed, "/chunked/package.zip"}}) {
      write_manifest(root, server_url + c.path, "0.2.0", c.signature);
      fs::remove(marker);
      const Child cycle = run({self, "--cycle", endpoint, pub}, log, tmp.c_str());
      for (int i = 0; i < 200 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (cycle.status != 0 || !fs::exists(marker)) {
        std::fprintf(stderr, "the cycle did not install (exit %d): %s\n", cycle.status, read_file(log).c_str());
        failed = 1;
      }
      const double peak = cycle.peak_kib / 1024.0;
      const double own = peak - floor;
      std::printf("%-40s %7.1f MiB = package + %4.1f MiB; over the baseline: package + %4.1f MiB (%s)\n", c.name, peak,
                  peak - package_mib, own - package_mib, own <= package_mib + 16 ? "met" : "over");
      for (const auto& entry : fs::directory_iterator(tmp)) fs::remove_all(entry.path());
    }
    std::printf("goal: the cycle's memory over the process's own <= package + 16 MiB\n");
  }
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  fs::remove_all(dir);
  return failed;
}
