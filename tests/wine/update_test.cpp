// The update service under Wine against the demo release server over HTTPS (run by
// update_test.sh, which starts the server, signs its packages with minisign and passes
// VORLA_TEST_SERVER and VORLA_TEST_CA). The test CA is added to the machine's Root certificate
// store, as an administrator would, so WinHTTP trusts it the way the program's requests do; it is
// removed at the end. With VORLA_TEST_TRUST_CA=0 it is left out. Packages are signed with the test
// key, whose public half is this build's update key.
//
// Installation runs in update_program.exe, a child process, because a successful one ends the
// process: the real task checks, downloads, verifies and starts the stand-in installer through
// ShellExecuteW; the stand-in records its path and command line.
#include <windows.h>
// after windows.h
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "config/app_configuration.h"
#include "integrations/placement/window_state.h"
#include "platform/environment.h"
#include "platform/win32/handles.h"
#include "platform/win32/system_text.h"
#include "updates/download.h"

namespace vorla::updates {
namespace {

using platform::win32::from_wide;
using platform::win32::to_wide;
using platform::win32::UniqueHandle;

std::string variable(const char* name) { return platform::environment_variable(name).value_or(""); }

std::string server(std::string_view path) { return variable("VORLA_TEST_SERVER") + "/" + std::string(path); }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::filesystem::path own_folder() {
  wchar_t path[MAX_PATH];
  return std::filesystem::path(std::wstring(path, GetModuleFileNameW(nullptr, path, MAX_PATH))).parent_path();
}

// The test CA in the local machine's Root store for the whole run.
class TrustedTestCa : public ::testing::Environment {
 public:
  void SetUp() override {
    if (variable("VORLA_TEST_TRUST_CA") == "0") return;
    const std::string pem = read_file(std::filesystem::u8path(variable("VORLA_TEST_CA")));
    DWORD size = 0;
    ASSERT_TRUE(CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                     &size, nullptr, nullptr));
    std::vector<BYTE> der(size);
    ASSERT_TRUE(CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                                     der.data(), &size, nullptr, nullptr));
    store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    ASSERT_NE(store_, nullptr) << GetLastError();
    ASSERT_TRUE(CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(), size,
                                                 CERT_STORE_ADD_REPLACE_EXISTING, &added_))
        << GetLastError();
    // Wine's registry store writes only when committed (or closed); Windows at once.
    ASSERT_TRUE(CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr)) << GetLastError();
  }
  void TearDown() override {
    if (added_) CertDeleteCertificateFromStore(added_);  // frees the context too
    if (store_) CertCloseStore(store_, 0);
  }

 private:
  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT added_ = nullptr;
};

UpdateClient client(const std::string& endpoint) {
  UpdaterSettings settings;
  settings.endpoints.push_back(url::Url::parse(endpoint).value());
  settings.pubkey = config::update_pubkey();
  return make_client(settings, semver::Version::parse("0.1.2").value(), "Vorla",
                     std::filesystem::path(L"C:\\Program Files\\Vorla\\vorla-desktop.exe"),
                     {"C:\\Program Files\\Vorla\\vorla-desktop.exe"})
      .value();
}

TEST(WinHttpCheck, FindsTheNewerReleaseWithTheUpdatersHeaders) {
  auto checked = client(server("nsis.json")).check_for_update();
  ASSERT_TRUE(checked) << checked.error().message;
  ASSERT_TRUE(*checked);
  const AvailableUpdate& update = **checked;
  EXPECT_EQ(update.version, "0.2.0");
  EXPECT_EQ(update.current_version, "0.1.2");
  EXPECT_EQ(update.notes, "Windows test release");
  EXPECT_EQ(update.download_url, server("package.exe"));
  EXPECT_FALSE(update.signature.empty());

  std::string body;
  platform::http::Handlers handlers{[](const auto&) { return true; },
                                    [&](auto piece) { body.append(piece.begin(), piece.end()); }};
  ASSERT_TRUE(platform::http::get({server("__requests"), {}, {}}, handlers));
  const auto requests = nlohmann::json::parse(body);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back()["path"], "/nsis.json");
  EXPECT_EQ(requests.back()["accept"], "application/json");
  EXPECT_EQ(requests.back()["user_agent"], UPDATER_USER_AGENT);
}

TEST(WinHttpCheck, NotFoundIsReleaseNotFound) {
  auto checked = client(server("status/404")).check_for_update();
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message, "Could not fetch a valid release JSON from the remote");
}

// The manifests differ in the signature: prehashed ("ED"), legacy ("Ed"), another file's, and one
// made for release 0.1.0 (a rollback offered as 0.2.0).
TEST(WinHttpDownload, VerifiesTheSignedPackage) {
  const std::string package = read_file(own_folder() / "wine_installer_stand_in.exe");
  for (const char* manifest : {"nsis.json", "legacy.json", "wrong.json", "rollback.json"}) {
    SCOPED_TRACE(manifest);
    auto checked = client(server(manifest)).check_for_update();
    ASSERT_TRUE(checked && *checked) << (checked ? "no update" : checked.error().message);
    std::size_t received = 0;
    std::optional<uint64_t> total;
    auto downloaded = download_package(
        **checked,
        [&](std::size_t length, std::optional<uint64_t> announced) {
          received += length;
          total = announced;
        },
        {});
    if (std::string_view(manifest) == "wrong.json") {
      ASSERT_FALSE(downloaded);
      EXPECT_EQ(downloaded.error().message, "The signature verification failed");
      continue;
    }
    if (std::string_view(manifest) == "rollback.json") {
      ASSERT_FALSE(downloaded);
      EXPECT_EQ(downloaded.error().message, "the signed package is for version 0.1.0, not 0.2.0");
      continue;
    }
    ASSERT_TRUE(downloaded) << downloaded.error().message;
    EXPECT_TRUE(std::string(downloaded->begin(), downloaded->end()) == package);
    EXPECT_EQ(received, package.size());
    EXPECT_EQ(total, package.size());
  }
}

// A package from a server that downgrades to http, announces too much, never ends, or stalls.
TEST(WinHttpDownload, HostileServersAreRefusedAndBounded) {
  auto checked = client(server("nsis.json")).check_for_update();
  ASSERT_TRUE(checked && *checked) << (checked ? "no update" : checked.error().message);
  AvailableUpdate update = **checked;
  update.limits.package_bytes = 4 << 20;
  update.limits.stall_timeout = std::chrono::seconds(1);
  struct Case {
    std::string path;
    std::string text;  // the end of the error's text
  };
  const Case cases[] = {
      {"redirect-http/package.exe", "a redirect was refused: it leaves https, or there are too many"},
      {"huge/1000000000", "the package is larger than 4194304 bytes"},
      {"endless", "the package is larger than 4194304 bytes"},
      {"stall/1000", "the operation timed out"},
      {"short/1000", "the body ended after 1000 of the 2000 bytes its Content-Length announced"},
  };
  for (const auto& c : cases) {
    update.download_url = server(c.path);
    std::size_t received = 0;
    auto downloaded = download_package(update, [&](std::size_t length, auto) { received += length; }, {});
    ASSERT_FALSE(downloaded) << c.path;
    EXPECT_TRUE(downloaded.error().message.ends_with(c.text)) << c.path << ": " << downloaded.error().message;
    EXPECT_LE(received, update.limits.package_bytes) << c.path;
  }
  // A drip just fast enough for the stall bound ends at the deadline (scaled down: 1 s).
  update.limits.package_bytes = 4096;
  update.limits.package_rate = 4096;
  update.download_url = server("drip/50");
  auto dripped = download_package(update, {}, {});
  ASSERT_FALSE(dripped);
  EXPECT_TRUE(dripped.error().message.ends_with("the operation timed out")) << dripped.error().message;
  // An error page is not held to the size bound: its status is the error.
  update.download_url = server("error-huge/1000000000");
  auto failing = download_package(update, {}, {});
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().message, "`Download request failed with status: 500 Internal Server Error`");
  // Plain http is not even tried.
  update.download_url = "http://127.0.0.1:9/package.exe";
  auto plain = download_package(update, {}, {});
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message,
            "error sending request for url (http://127.0.0.1:9/package.exe): Protocol \"http\" not supported");
}

// The check's manifest: a downgrade is refused, a stalled answer ends at the check's deadline.
TEST(WinHttpCheck, HostileServersAreRefusedAndBounded) {
  const std::pair<std::string, std::string> cases[] = {
      {"redirect-http/nsis.json", "a redirect was refused: it leaves https, or there are too many"},
      {"huge/700000000", "the response is larger than 1048576 bytes"},
      {"stall/10", "the operation timed out"},
      {"short/1000", "the body ended after 1000 of the 2000 bytes its Content-Length announced"},
  };
  for (const auto& [path, text] : cases) {
    auto bounded = client(server(path));
    bounded.limits.check_timeout = std::chrono::seconds(2);
    auto checked = bounded.check_for_update();
    ASSERT_FALSE(checked) << path;
    EXPECT_TRUE(checked.error().message.ends_with(text)) << path << ": " << checked.error().message;
  }
  // An error status is skipped however long its page: only the absence of a release is reported.
  auto error_page = client(server("error-huge/700000000")).check_for_update();
  ASSERT_FALSE(error_page);
  EXPECT_EQ(error_page.error().message, "Could not fetch a valid release JSON from the remote");
}

// Without the CA in the store, the same request fails in TLS.
TEST(WinHttpUntrusted, CheckFailsWithoutTheTestCa) {
  auto checked = client(server("nsis.json")).check_for_update();
  ASSERT_FALSE(checked);
  // Wine reports the refused certificate as a secure channel error (12157).
  EXPECT_TRUE(checked.error().message.starts_with("error sending request for url (" + server("nsis.json") + "): "))
      << checked.error().message;
}

// One run of update_program.exe with the launch arguments a/b and "--name=a b".
struct UpdateRun {
  std::filesystem::path folder;  // the case's own folder: tmp\, record.txt, the system root
  DWORD status = STILL_ACTIVE;
  std::vector<std::string> record;  // the program's clean-up line, then the installer's two lines
};

// Sets a variable for the child and puts back the old value afterwards.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const std::wstring& value) : name_(name) {
    wchar_t old[32768];
    const DWORD length = GetEnvironmentVariableW(name, old, 32768);
    if (length) old_ = std::wstring(old, length);
    SetEnvironmentVariableW(name, value.c_str());
  }
  ~ScopedVariable() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

UpdateRun run_update(const std::string& manifest, bool own_system_root) {
  UpdateRun run;
  wchar_t temp[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, temp);
  run.folder = std::filesystem::path(temp) /
               ("vorla-wine-update-" + std::to_string(GetCurrentProcessId()) + "-" + manifest.substr(0, 3));
  std::filesystem::remove_all(run.folder);
  std::filesystem::create_directories(run.folder / "tmp");
  const auto stand_in = own_folder() / "wine_installer_stand_in.exe";
  if (own_system_root) {
    std::filesystem::create_directories(run.folder / "root" / "System32");
    std::filesystem::copy_file(stand_in, run.folder / "root" / "System32" / "msiexec.exe");
  }
  const std::wstring event_name = (L"vorla-wine-update-recorded-" + std::to_wstring(GetCurrentProcessId())) +
                                  to_wide(manifest);
  UniqueHandle recorded(CreateEventW(nullptr, TRUE, FALSE, event_name.c_str()));

  std::optional<ScopedVariable> system_root;
  if (own_system_root) system_root.emplace(L"VORLA_TEST_SYSTEMROOT", (run.folder / "root").wstring());
  ScopedVariable endpoint(L"VORLA_TEST_ENDPOINT", to_wide(server(manifest)));
  ScopedVariable record(L"VORLA_TEST_RECORD", (run.folder / "record.txt").wstring());
  ScopedVariable event(L"VORLA_TEST_RECORDED", event_name);
  ScopedVariable tmp(L"TMP", (run.folder / "tmp").wstring());
  ScopedVariable temp_variable(L"TEMP", (run.folder / "tmp").wstring());
  const auto program = own_folder() / "wine_update_program.exe";
  std::wstring command_line = L"\"" + program.wstring() + L"\" a/b \"--name=a b\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    ADD_FAILURE() << "cannot start " << program.string() << ": " << GetLastError();
    return run;
  }
  UniqueHandle child(process.hProcess);
  CloseHandle(process.hThread);
  // Time limits only for a failure: a failed update leaves the program running.
  if (WaitForSingleObject(child.get(), 60'000) != WAIT_OBJECT_0) {
    TerminateProcess(child.get(), 99);
    ADD_FAILURE() << "the program did not end: " << read_file(run.folder / "record.txt");
    return run;
  }
  GetExitCodeProcess(child.get(), &run.status);
  EXPECT_EQ(WaitForSingleObject(recorded.get(), 60'000), WAIT_OBJECT_0) << "no installer ran";
  std::ifstream in(run.folder / "record.txt");
  for (std::string line; std::getline(in, line);) run.record.push_back(line);
  return run;
}

// The updater's temporary folder in the case's tmp\: "Vorla-0.2.0-updater-" and six characters.
std::filesystem::path updater_folder(const UpdateRun& run) {
  std::vector<std::filesystem::path> folders;
  for (const auto& entry : std::filesystem::directory_iterator(run.folder / "tmp")) folders.push_back(entry.path());
  EXPECT_EQ(folders.size(), 1u);
  if (folders.empty()) return {};
  EXPECT_TRUE(std::regex_match(folders[0].filename().string(), std::regex("Vorla-0\\.2\\.0-updater-[A-Za-z0-9]{6}")))
      << folders[0].string();
  return folders[0];
}

// The installer's own path and the parameter text after the program part of its command line.
void expect_started(const UpdateRun& run, const std::filesystem::path& file, const std::string& parameters) {
  ASSERT_EQ(run.status, 0u);
  ASSERT_EQ(run.record.size(), 3u) << ::testing::PrintToString(run.record);
  EXPECT_EQ(run.record[0], "clean-up on the UI thread");
  EXPECT_EQ(std::filesystem::path(std::filesystem::u8path(run.record[1])), file);
  const std::string& line = run.record[2];
  std::printf("installer command line: %s\n", line.c_str());
  const std::size_t program_end = line.starts_with('"') ? line.find('"', 1) + 1 : line.find(' ');
  EXPECT_EQ(std::filesystem::u8path(line.substr(line.starts_with('"') ? 1 : 0,
                                                program_end - (line.starts_with('"') ? 2 : 0))),
            file);
  EXPECT_EQ(line.substr(program_end), " " + parameters);
}

class WineInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    placement_ = integrations::placement::placement_file("com.vorla.wine-update-test").value();
    std::filesystem::remove(placement_);
  }
  void TearDown() override {
    // The pre-exit clean-up ran the placement integration's exit hook: it saved the window.
    EXPECT_TRUE(std::filesystem::exists(placement_));
    std::error_code ignored;
    std::filesystem::remove_all(run_.folder, ignored);
  }

  std::filesystem::path placement_;
  UpdateRun run_;
};

TEST_F(WineInstall, ExecutableStartsWithTheNsisSwitches) {
  run_ = run_update("nsis.json", false);
  const auto folder = updater_folder(run_);
  expect_started(run_, folder / "Vorla-0.2.0-installer.exe", R"(/P /R /UPDATE /ARGS "a/b" "--name=a b")");
}

TEST_F(WineInstall, ZipStartsItsSetupExe) {
  run_ = run_update("zip.json", false);
  const auto folder = updater_folder(run_);
  EXPECT_EQ(read_file(folder / "notes.txt"), "Read me\n");
  expect_started(run_, folder / "setup.exe", R"(/P /R /UPDATE /ARGS "a/b" "--name=a b")");
}

TEST_F(WineInstall, MsiGoesThroughMsiexecOfSystemRoot) {
  run_ = run_update("msi.json", true);
  const auto installer = updater_folder(run_) / "Vorla-0.2.0-installer.msi";
  EXPECT_TRUE(std::filesystem::exists(installer));
  expect_started(run_, run_.folder / "root" / "System32" / "msiexec.exe",
                 "/i \"" + from_wide(installer.wstring()) +
                     R"(" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS="a/b --name=""a b""")");
}

}  // namespace
}  // namespace vorla::updates

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new vorla::updates::TrustedTestCa);
  return RUN_ALL_TESTS();
}
