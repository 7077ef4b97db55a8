// Memory of vorla-desktop.exe at an idle main window on the scripted WebView2 runtime, beside a
// bare web view window (vorla-bare-webview2.exe) on the same runtime, in alternating runs under
// Wine. bench/windows_idle/run sets up Wine and answers the Linux side; see bench/README.md.
//
//   windows_idle_driver WORK_FOLDER [RUNS] [SETTLE_MS] [--linux] [--program EXE] [--regions]
//
// Each run copies its program beside the double into a folder of its own under WORK_FOLDER, with a
// data folder of its own (the prefix's roaming and local application data point there for the
// run), starts it, waits through the double's pipe until the main view has completed the desktop
// page's navigation and its window is shown, lets it settle, reads its counters, and ends it with
// WM_CLOSE.
//   --linux    a request file in the run's folder asks the wrapper for the Wine process's /proc
//              status, and the answer file is read back
//   --program  measures another build of the program (default: the one of this build tree)
//   --regions  lists, for each measured run, the program's modules and its larger committed
//              private allocations (where the difference goes)
#include <windows.h>
// after windows.h
#include <psapi.h>
#include <tlhelp32.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/build_settings.h"
#include "platform/safe_file.h"
#include "platform/win32/system_text.h"
#include "tests/webview2_runtime/control_pipe.h"

namespace {

using Json = nlohmann::json;
using vorla::platform::win32::from_wide;
using vorla::platform::win32::to_wide;
using vorla::webview2_runtime::ControlPipe;
using vorla::webview2_runtime::shown_windows;

// The web application's local development origin; nothing answers there (the double fetches
// nothing), and the program's update check reaches only a closed loopback port as its proxy.
constexpr wchar_t DESKTOP_URL[] = L"http://localhost:3000/";
constexpr char MAIN_PAGE[] = "http://localhost:3000/desktop";
constexpr wchar_t CLOSED_PROXY[] = L"http://127.0.0.1:9";
constexpr wchar_t SHELL_FOLDERS[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr DWORD WAIT_MS = 60000;

std::wstring folder_of(const std::wstring& path) { return path.substr(0, path.find_last_of(L"\\/")); }

std::wstring this_folder() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return folder_of(std::wstring(path, length));
}

// A small regular file, or nothing.
std::optional<std::string> read_small_file(const std::wstring& path) {
  auto content = vorla::platform::read_regular_file(path, 1 << 20, vorla::platform::FinalLink::refuse);
  return content ? *content : std::nullopt;
}

// The prefix's roaming and local application data, pointed at a run's own folder and put back.
class DataFolders {
 public:
  DataFolders() {
    for (const wchar_t* name : NAMES) saved_[name] = read(name);
  }
  ~DataFolders() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        write(name, *value);
      } else {
        RegDeleteKeyValueW(HKEY_CURRENT_USER, SHELL_FOLDERS, name.c_str());
      }
    }
  }
  bool point_at(const std::wstring& folder) {
    const std::wstring roaming = folder + L"\\Roaming", local = folder + L"\\Local";
    for (const std::wstring& each : {folder, roaming, local}) {
      if (!CreateDirectoryW(each.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) return false;
    }
    return write(L"AppData", roaming) && write(L"Local AppData", local);
  }

 private:
  static constexpr const wchar_t* NAMES[] = {L"AppData", L"Local AppData"};
  static std::optional<std::wstring> read(const wchar_t* name) {
    wchar_t value[MAX_PATH * 2];
    DWORD size = sizeof(value);
    if (RegGetValueW(HKEY_CURRENT_USER, SHELL_FOLDERS, name, RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND,
                     nullptr, value, &size) != ERROR_SUCCESS)
      return std::nullopt;
    return std::wstring(value);
  }
  static bool write(const std::wstring& name, const std::wstring& value) {
    return RegSetKeyValueW(HKEY_CURRENT_USER, SHELL_FOLDERS, name.c_str(), REG_EXPAND_SZ, value.c_str(),
                           DWORD((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }
  std::map<std::wstring, std::optional<std::wstring>> saved_;
};

struct Figures {
  double private_usage = 0, pagefile_usage = 0, working_set = 0, peak_working_set = 0;  // MiB
  // Committed address space by kind, from the process's regions (VirtualQueryEx): what Windows
  // counts as private bytes is the committed private part.
  double committed_private = 0, committed_image = 0, committed_mapped = 0;
  double executable_image = 0;  // the program's own module
  double threads = 0;
  std::map<std::string, double> linux_status;  // MiB, by /proc status field
};

// One program: where it is built and what it is called.
struct Program {
  std::string name;
  std::wstring executable;  // in the build tree
  bool takes_url;           // the bare window is told its URL; the shell finds it itself
  std::string placement;    // relative to the roaming folder: the file the program leaves there
};

class Run {
 public:
  Run(const Program& program, const std::wstring& folder, int number) : program_(program), folder_(folder) {
    pipe_name_ = L"vorla-idle-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(number);
  }
  ~Run() {
    pipe_.close();
    if (info_.hProcess) {
      if (WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(info_.hProcess, 99);
      CloseHandle(info_.hProcess);
      CloseHandle(info_.hThread);
    }
  }

  // Copies the program beside the double and starts it.
  bool start(const std::wstring& loader) {
    const std::wstring name = program_.executable.substr(program_.executable.find_last_of(L"\\/") + 1);
    executable_ = folder_ + L"\\" + name;
    if (!CopyFileW(program_.executable.c_str(), executable_.c_str(), FALSE) ||
        !CopyFileW(loader.c_str(), (folder_ + L"\\WebView2Loader.dll").c_str(), FALSE))
      return fail("cannot copy the program and the double into " + from_wide(folder_));
    SetEnvironmentVariableW(L"VORLA_WEBVIEW2_PIPE", pipe_name_.c_str());
    SetEnvironmentVariableW(L"VORLA_WEBVIEW2_REPORT", (folder_ + L"\\report.json").c_str());
    SetEnvironmentVariableW(L"VORLA_DESKTOP_URL", DESKTOP_URL);
    for (const wchar_t* variable : {L"HTTPS_PROXY", L"HTTP_PROXY", L"ALL_PROXY"})
      SetEnvironmentVariableW(variable, CLOSED_PROXY);
    std::wstring command_line = L"\"" + executable_ + L"\"";
    if (program_.takes_url) command_line += L" " + std::wstring(DESKTOP_URL) + L"desktop";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, folder_.c_str(), &startup,
                        &info_)) {
      info_ = {};
      return fail("cannot start " + from_wide(executable_));
    }
    return true;
  }

  // Until the main view has completed the desktop page's navigation, nothing is queued in the
  // runtime, and the window is shown.
  bool wait_until_shown() {
    const Json shown = command(
        {{"op", "wait"}, {"views", 1}, {"navigated", {{"view", 1}, {"url", MAIN_PAGE}}}, {"timeout_ms", WAIT_MS}});
    if (!shown.value("ok", false)) return fail("the main view never showed the desktop page: " + shown.dump());
    if (!idle()) return false;
    bool completed = false;
    for (const auto& entry : command({{"op", "timeline"}}).value("timeline", Json::array())) {
      completed = completed || (entry.value("event", "") == "navigation_completed" && entry.value("view", 0) == 1 &&
                                entry.value("frame", 1) == 0);
    }
    if (!completed) return fail("the main view's navigation never completed");
    if (shown_windows(info_.dwProcessId).empty()) return fail("no window of the program is shown");
    return true;
  }

  // Waits `minimum_ms`, then until the process's resident anonymous memory and its thread count
  // have stayed the same for three reads a second apart (the update check's thread ends a few
  // seconds after a failed check), at most 30 s more; then until the runtime is idle.
  bool settle(DWORD minimum_ms) {
    Sleep(minimum_ms);
    std::pair<SIZE_T, int> last{};
    int same = 0;
    for (int read = 0; read < 30 && same < 3; ++read) {
      PROCESS_MEMORY_COUNTERS_EX counters{};
      counters.cb = sizeof(counters);
      GetProcessMemoryInfo(info_.hProcess, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof(counters));
      const std::pair<SIZE_T, int> now{counters.PagefileUsage / (64 << 10), thread_count()};
      same = now == last ? same + 1 : 1;
      last = now;
      if (same < 3) Sleep(1000);
    }
    if (same < 3) return fail("its memory did not settle within 30 s");
    return idle();
  }

  bool idle() {
    const Json idle = command({{"op", "run_until_idle"}, {"timeout_ms", WAIT_MS}});
    return idle.value("ok", false) || fail("the runtime never became idle: " + idle.dump());
  }

  // The modules loaded, with their image sizes, and each committed private allocation of 256 KiB
  // or more, by its allocation base.
  void list_regions() {
    HMODULE modules[1024];
    DWORD needed = 0;
    if (EnumProcessModulesEx(info_.hProcess, modules, sizeof(modules), &needed, LIST_MODULES_ALL)) {
      for (DWORD i = 0; i < std::min<DWORD>(needed / sizeof(HMODULE), 1024); ++i) {
        wchar_t name[MAX_PATH] = L"";
        MODULEINFO module{};
        GetModuleFileNameExW(info_.hProcess, modules[i], name, MAX_PATH);
        GetModuleInformation(info_.hProcess, modules[i], &module, sizeof(module));
        std::printf("  module %8.2f MiB  %ls\n", mib(module.SizeOfImage), name);
      }
    }
    std::map<const void*, SIZE_T> committed;
    MEMORY_BASIC_INFORMATION region{};
    for (const char* at = nullptr; VirtualQueryEx(info_.hProcess, at, &region, sizeof(region)) == sizeof(region);
         at = static_cast<const char*>(region.BaseAddress) + region.RegionSize) {
      if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE)
        committed[region.AllocationBase] += region.RegionSize;
    }
    for (const auto& [base, size] : committed) {
      if (size >= (256u << 10)) std::printf("  private %8.2f MiB  at %p\n", mib(size), base);
    }
  }

  Figures measure(bool with_linux) {
    Figures figures;
    PROCESS_MEMORY_COUNTERS_EX counters{};
    counters.cb = sizeof(counters);
    if (GetProcessMemoryInfo(info_.hProcess, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters), sizeof(counters))) {
      figures.private_usage = mib(counters.PrivateUsage);
      figures.pagefile_usage = mib(counters.PagefileUsage);
      figures.working_set = mib(counters.WorkingSetSize);
      figures.peak_working_set = mib(counters.PeakWorkingSetSize);
    } else {
      fail("GetProcessMemoryInfo failed (" + std::to_string(GetLastError()) + ")");
    }
    MEMORY_BASIC_INFORMATION region{};
    for (const char* at = nullptr; VirtualQueryEx(info_.hProcess, at, &region, sizeof(region)) == sizeof(region);
         at = static_cast<const char*>(region.BaseAddress) + region.RegionSize) {
      if (region.State != MEM_COMMIT) continue;
      double& kind = region.Type == MEM_IMAGE    ? figures.committed_image
                     : region.Type == MEM_MAPPED ? figures.committed_mapped
                                                 : figures.committed_private;
      kind += mib(region.RegionSize);
    }
    HMODULE main_module = nullptr;
    DWORD needed = 0;
    MODULEINFO module{};
    if (EnumProcessModulesEx(info_.hProcess, &main_module, sizeof(main_module), &needed, LIST_MODULES_ALL) &&
        GetModuleInformation(info_.hProcess, main_module, &module, sizeof(module)))
      figures.executable_image = mib(module.SizeOfImage);
    figures.threads = thread_count();
    if (with_linux) figures.linux_status = linux_status();
    return figures;
  }

  // Closes the window as its close box would; the program must end with status 0 and a clean
  // report from the double.
  bool close() {
    pipe_.close();
    for (HWND window : shown_windows(info_.dwProcessId)) PostMessageW(window, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(info_.hProcess, 30000) != WAIT_OBJECT_0) return fail("it did not end after WM_CLOSE");
    DWORD code = 0;
    GetExitCodeProcess(info_.hProcess, &code);
    if (code != 0) return fail("it ended with status " + std::to_string(code));
    const Json report = Json::parse(read_small_file(folder_ + L"\\report.json").value_or(""), nullptr, false);
    if (report.is_discarded() || !report.value("clean", false))
      return fail("the double's report is not clean: " + (report.is_discarded() ? "none written" : report.dump()));
    if (!program_.placement.empty() &&
        GetFileAttributesW((folder_ + L"\\data\\Roaming\\" + to_wide(program_.placement)).c_str()) ==
            INVALID_FILE_ATTRIBUTES)
      return fail("its placement file is not in the run's own data folder");
    return true;
  }

  const std::string& error() const { return error_; }

 private:
  int thread_count() const {
    int count = 0;
    if (HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0); snapshot != INVALID_HANDLE_VALUE) {
      THREADENTRY32 thread{};
      thread.dwSize = sizeof(thread);
      for (BOOL more = Thread32First(snapshot, &thread); more; more = Thread32Next(snapshot, &thread))
        count += thread.th32OwnerProcessID == info_.dwProcessId ? 1 : 0;
      CloseHandle(snapshot);
    }
    return count;
  }

  static double mib(SIZE_T bytes) { return double(bytes) / (1024.0 * 1024.0); }

  bool fail(const std::string& what) {
    if (error_.empty()) error_ = program_.name + ": " + what;
    return false;
  }

  Json command(const Json& request) {
    if (!pipe_.connected() && !pipe_.connect(pipe_name_, WAIT_MS, info_.hProcess))
      return {{"ok", false}, {"error", "no pipe (did the program end?)"}};
    auto reply = pipe_.request(request.dump());
    if (!reply) return {{"ok", false}, {"error", "write"}};
    Json answer = Json::parse(*reply, nullptr, false);
    return answer.is_discarded() ? Json{{"ok", false}, {"error", "unreadable reply"}} : answer;
  }

  // The wrapper finds the Wine process by its command line (the executable's path in this run's
  // folder) and answers with lines of /proc/<pid>/status.
  std::map<std::string, double> linux_status() {
    std::map<std::string, double> status;
    const std::wstring request = folder_ + L"\\linux.req", answer = folder_ + L"\\linux.txt";
    if (!vorla::platform::replace_file(request, from_wide(executable_)).has_value()) {
      fail("cannot write " + from_wide(request));
      return status;
    }
    const ULONGLONG start = GetTickCount64();
    std::optional<std::string> text;
    while (!(text = read_small_file(answer)) && GetTickCount64() - start < 15000) Sleep(50);
    if (!text) {
      fail("no answer from the Linux side (run it through bench/windows_idle/run)");
      return status;
    }
    size_t at = 0;
    while (at < text->size()) {
      const size_t end = std::min(text->find('\n', at), text->size());
      const std::string line = text->substr(at, end - at);
      at = end + 1;
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      try {
        const std::string field = line.substr(0, colon);
        status[field] = std::stod(line.substr(colon + 1)) / (field == "Threads" ? 1.0 : 1024.0);  // kB
      } catch (const std::exception&) {
      }
    }
    if (status.empty()) fail("the Linux side did not find the process: " + *text);
    return status;
  }

  const Program& program_;
  std::wstring folder_;
  std::wstring executable_;
  std::wstring pipe_name_;
  ControlPipe pipe_;
  PROCESS_INFORMATION info_{};
  std::string error_;
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: windows_idle_driver WORK_FOLDER [RUNS] [SETTLE_MS] [--linux] [--program EXE] [--regions]\n");
    return 2;
  }
  const std::wstring work = argv[1];
  const int runs = argc > 2 ? std::max(1, _wtoi(argv[2])) : 5;
  const DWORD settle_ms = argc > 3 ? DWORD(std::max(0, _wtoi(argv[3]))) : 3000;
  bool with_linux = false, regions = false;
  std::wstring program;
  for (int i = 4; i < argc; ++i) {
    const std::wstring option = argv[i];
    if (option == L"--linux") {
      with_linux = true;
    } else if (option == L"--regions") {
      regions = true;
    } else if (option == L"--program" && i + 1 < argc) {
      program = argv[++i];
    } else {
      std::fprintf(stderr, "windows_idle_driver: unknown option %ls\n", option.c_str());
      return 2;
    }
  }

  // The build tree: this driver in bench/, the program at the top, the double with the tests.
  const std::wstring build = folder_of(this_folder());
  const std::wstring loader = build + L"\\tests\\webview2_runtime\\WebView2Loader.dll";
  const Program programs[] = {
      {"shell", program.empty() ? build + L"\\vorla-desktop.exe" : program, false,
       std::string(vorla::config::IDENTIFIER) + "\\.window-state.json"},
      {"bare", this_folder() + L"\\vorla-bare-webview2.exe", true, ""},
  };

  DataFolders data_folders;
  std::map<std::string, std::vector<Figures>> results;
  int number = 0;
  // One warm-up of each first (not counted), so that both find their files in the page cache; then
  // the order alternates from run to run.
  for (int round = -1; round < runs; ++round) {
    for (int i = 0; i < 2; ++i) {
      const Program& program = programs[round < 0 ? i : (round + i) % 2];
      ++number;
      const std::wstring folder = work + L"\\" + to_wide(program.name) + L"-" + std::to_wstring(number);
      CreateDirectoryW(folder.c_str(), nullptr);
      Run run(program, folder, number);
      Figures figures;
      const bool ok = data_folders.point_at(folder + L"\\data") && run.start(loader) && run.wait_until_shown() &&
                      run.settle(settle_ms) && (figures = run.measure(with_linux), run.error().empty()) &&
                      (!regions || (run.list_regions(), true)) && run.close();
      if (!ok) {
        std::fprintf(stderr, "windows_idle: run %d failed: %s\n", number,
                     run.error().empty() ? "cannot point the data folders at the run's own" : run.error().c_str());
        return 1;
      }
      if (round < 0) continue;
      std::printf(
          "run %2d %-6s private %7.2f  pagefile %7.2f  working set %7.2f  peak %7.2f  committed private %7.2f"
          "  image %7.2f  mapped %7.2f MiB  threads %.0f",
          round + 1, program.name.c_str(), figures.private_usage, figures.pagefile_usage, figures.working_set,
          figures.peak_working_set, figures.committed_private, figures.committed_image, figures.committed_mapped,
          figures.threads);
      for (const auto& [field, value] : figures.linux_status) std::printf("  %s %7.2f", field.c_str(), value);
      std::printf("\n");
      std::fflush(stdout);
      results[program.name].push_back(std::move(figures));
    }
  }

  const std::vector<std::pair<std::string, double Figures::*>> rows = {
      {"PrivateUsage", &Figures::private_usage},
      {"PagefileUsage", &Figures::pagefile_usage},
      {"WorkingSetSize", &Figures::working_set},
      {"PeakWorkingSetSize", &Figures::peak_working_set},
      {"committed private", &Figures::committed_private},
      {"committed image", &Figures::committed_image},
      {"committed mapped", &Figures::committed_mapped},
      {"executable's image", &Figures::executable_image},
      {"threads", &Figures::threads}};
  auto column = [&](const std::string& name, auto&& pick) {
    std::vector<double> values;
    for (const auto& figures : results[name]) values.push_back(pick(figures));
    return median(values);
  };
  std::printf("\nidle main window on the scripted runtime, median of %d alternating runs (MiB)\n", runs);
  std::printf("%-22s %10s %10s %12s\n", "figure", "shell", "bare", "shell-bare");
  auto print_row = [&](const std::string& label, auto&& pick) {
    const double shell = column("shell", pick), bare = column("bare", pick);
    std::printf("%-22s %10.2f %10.2f %+12.2f\n", label.c_str(), shell, bare, shell - bare);
  };
  for (const auto& [label, field] : rows) print_row(label, [field](const Figures& f) { return f.*field; });
  if (with_linux) {
    for (const char* field : {"VmRSS", "VmHWM", "RssAnon", "RssFile", "Threads"}) {
      print_row(std::string("Linux ") + field, [field](const Figures& f) {
        const auto found = f.linux_status.find(field);
        return found == f.linux_status.end() ? 0.0 : found->second;
      });
    }
  }
  return 0;
}
