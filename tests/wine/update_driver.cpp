// What installed_update_test.sh asks of Windows itself, one command per run:
//   trust-ca PEM      adds the test CA to the machine's Root store, as an administrator would
//   program SECONDS   waits for a shown window of the program; prints "<pid> <its command line>"
//   close PID         asks each of the process's windows to close, as their close boxes would,
//                     waits for its end and prints its exit status
//   version EXE       prints the ProductVersion of the file's version block
// Failures go to stderr with status 1.
#include <windows.h>
// after windows.h
#include <wincrypt.h>
#include <winternl.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

int failed(const char* what) {
  std::fprintf(stderr, "update_driver: %s (error %lu)\n", what, GetLastError());
  return 1;
}

int trust_ca(const wchar_t* pem_path) {
  std::ifstream in(pem_path, std::ios::binary);
  const std::string pem{std::istreambuf_iterator<char>(in), {}};
  DWORD size = 0;
  if (pem.empty() || !CryptStringToBinaryA(pem.data(), DWORD(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                                           nullptr, nullptr))
    return failed("cannot read the CA file");
  std::vector<BYTE> der(size);
  CryptStringToBinaryA(pem.data(), DWORD(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr, nullptr);
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (!store) return failed("cannot open the Root store");
  const bool added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                                      CERT_STORE_ADD_REPLACE_EXISTING, nullptr) &&
                     // Wine's registry store writes only when committed.
                     CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr);
  CertCloseStore(store, 0);
  return added ? 0 : failed("cannot add the CA");
}

struct Search {
  DWORD process = 0;                      // 0: the first process with a shown program window
  std::vector<HWND> windows;
};

BOOL CALLBACK collect(HWND window, LPARAM data) {
  auto* search = reinterpret_cast<Search*>(data);
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  wchar_t name[64] = {};
  GetClassNameW(window, name, 64);
  if (search->process == 0 && IsWindowVisible(window) && std::wstring(name) == L"VorlaWindow") search->process = owner;
  if (owner == search->process && IsWindowVisible(window)) search->windows.push_back(window);
  return TRUE;
}

// The command line of another process, from its process parameters.
std::wstring command_line_of(HANDLE process) {
  PROCESS_BASIC_INFORMATION basic{};
  if (NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) != 0) return {};
  PEB peb{};
  RTL_USER_PROCESS_PARAMETERS parameters{};
  if (!ReadProcessMemory(process, basic.PebBaseAddress, &peb, sizeof peb, nullptr) ||
      !ReadProcessMemory(process, peb.ProcessParameters, &parameters, sizeof parameters, nullptr))
    return {};
  std::wstring text(parameters.CommandLine.Length / sizeof(wchar_t), L'\0');
  if (!ReadProcessMemory(process, parameters.CommandLine.Buffer, text.data(), parameters.CommandLine.Length, nullptr))
    return {};
  return text;
}

void print_utf8(const std::wstring& text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), size, nullptr, nullptr);
  std::fwrite(out.data(), 1, out.size(), stdout);
}

int find_program(int seconds) {
  const ULONGLONG deadline = GetTickCount64() + ULONGLONG(seconds) * 1000;
  for (;;) {
    Search search;
    EnumWindows(collect, reinterpret_cast<LPARAM>(&search));
    if (search.process) {
      HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, search.process);
      if (!process) return failed("cannot open the program's process");
      const std::wstring line = command_line_of(process);
      CloseHandle(process);
      if (line.empty()) return failed("cannot read the program's command line");
      std::printf("%lu ", search.process);
      print_utf8(line);
      std::printf("\n");
      return 0;
    }
    if (GetTickCount64() > deadline) return failed("no window of the program");
    // Windows come from another process: nothing to wait on but time.
    Sleep(100);
  }
}

int close_program(DWORD id) {
  HANDLE process = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
  if (!process) return failed("no such process");
  Search search;
  search.process = id;
  EnumWindows(collect, reinterpret_cast<LPARAM>(&search));
  for (HWND window : search.windows) PostMessageW(window, WM_CLOSE, 0, 0);
  const DWORD waited = WaitForSingleObject(process, 60000);
  DWORD status = 0;
  GetExitCodeProcess(process, &status);
  CloseHandle(process);
  if (waited != WAIT_OBJECT_0) return failed("the program did not end within 60 s of being closed");
  std::printf("%lu\n", status);
  return 0;
}

int version(const wchar_t* path) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
  std::vector<BYTE> block(size);
  if (!size || !GetFileVersionInfoW(path, 0, size, block.data())) return failed("no version block");
  wchar_t* text = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), L"\\StringFileInfo\\040904b0\\ProductVersion", reinterpret_cast<void**>(&text),
                      &length))
    return failed("no ProductVersion");
  print_utf8(std::wstring(text, length ? length - 1 : 0));
  std::printf("\n");
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::wstring command = argc > 1 ? argv[1] : L"";
  if (argc == 3 && command == L"trust-ca") return trust_ca(argv[2]);
  if (argc == 3 && command == L"program") return find_program(_wtoi(argv[2]));
  if (argc == 3 && command == L"close") return close_program(DWORD(_wtoi(argv[2])));
  if (argc == 3 && command == L"version") return version(argv[2]);
  std::fprintf(stderr, "usage: update_driver trust-ca PEM | program SECONDS | close PID | version EXE\n");
  return 2;
}
