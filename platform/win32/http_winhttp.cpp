// WinHTTP in synchronous mode. Certificates are verified against the Windows certificate store
// (WinHTTP's default, never turned off); proxies come from the environment variables as libcurl
// reads them, not from the Windows settings; no time-outs.
#include <windows.h>
// after windows.h
#include <winhttp.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "platform/environment.h"
#include "platform/http.h"
#include "platform/win32/system_text.h"

namespace vorla::platform::http {

namespace {

struct InternetClose {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using Internet = std::unique_ptr<void, InternetClose>;

std::string winhttp_error_text(DWORD code) {
  if (code >= WINHTTP_ERROR_BASE && code <= WINHTTP_ERROR_LAST) {
    wchar_t* text = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
                       GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    if (length && text) {
      std::wstring wide(text, length);
      LocalFree(text);
      while (!wide.empty() && (wide.back() == L'\n' || wide.back() == L'\r' || wide.back() == L' ')) wide.pop_back();
      return win32::from_wide(wide);
    }
    return "WinHTTP error " + std::to_string(code);
  }
  return win32::error_text(code);
}

std::unexpected<Failure> failure(Stage stage, const std::string& url) {
  const DWORD code = GetLastError();
  return std::unexpected(
      Failure{stage, Error{"error sending request for url (" + url + "): " + winhttp_error_text(code), code}});
}

std::optional<std::string> first_variable(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto value = environment_variable(name); value && !value->empty()) return value;
  }
  return std::nullopt;
}

// "http://host:port" from a proxy variable, as WinHTTP's named proxy wants it.
std::wstring proxy_name(std::string value) {
  for (auto scheme : {"http://", "https://"}) {
    if (value.starts_with(scheme)) value.erase(0, std::string_view(scheme).size());
  }
  if (auto slash = value.find('/'); slash != std::string::npos) value.resize(slash);
  return win32::to_wide(value);
}

}  // namespace

std::expected<void, Failure> get(const Request& request, const Handlers& handlers) {
  const std::wstring url = win32::to_wide(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return failure(Stage::setup, request.url);
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  std::wstring agent;
  std::wstring headers;
  for (const auto& [name, value] : request.headers) {
    if (_stricmp(name.c_str(), "User-Agent") == 0)
      agent = win32::to_wide(value);
    else
      headers += win32::to_wide(name + ": " + value + "\r\n");
  }

  auto proxy = secure ? first_variable({"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
                      : first_variable({"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"});
  std::wstring proxy_text, bypass;
  if (proxy) {
    proxy_text = proxy_name(*proxy);
    if (auto no_proxy = first_variable({"NO_PROXY", "no_proxy"})) {
      bypass = win32::to_wide(*no_proxy);
      for (auto& c : bypass)
        if (c == L',') c = L';';
    }
  }
  Internet session(WinHttpOpen(agent.c_str(), proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
                               proxy ? proxy_text.c_str() : WINHTTP_NO_PROXY_NAME,
                               proxy && !bypass.empty() ? bypass.c_str() : WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) return failure(Stage::setup, request.url);
  WinHttpSetTimeouts(session.get(), 0, 0, 0, 0);
  Internet connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return failure(Stage::setup, request.url);
  HINTERNET raw = WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                     WINHTTP_DEFAULT_ACCEPT_TYPES, secure ? WINHTTP_FLAG_SECURE : 0);
  if (!raw) return failure(Stage::setup, request.url);

  // A stop request closes the request handle, which ends a blocking call at once.
  std::mutex mutex;
  bool closed = false;
  auto close = [&] {
    std::lock_guard lock(mutex);
    if (!closed) WinHttpCloseHandle(raw);
    closed = true;
  };
  struct Closer {
    decltype(close)& run;
    ~Closer() { run(); }
  } closer{close};
  std::stop_callback on_stop(request.stop, close);
  if (request.stop.stop_requested()) return std::unexpected(Failure{Stage::send, Error{"the request was cancelled"}});

  if (!WinHttpSendRequest(raw, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                          headers.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !WinHttpReceiveResponse(raw, nullptr))
    return failure(Stage::send, request.url);

  Response response;
  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(raw, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &size, WINHTTP_NO_HEADER_INDEX))
    return failure(Stage::send, request.url);
  response.status = static_cast<int>(status);
  DWORD length = 0;
  WinHttpQueryHeaders(raw, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &length,
                      WINHTTP_NO_HEADER_INDEX);
  if (length) {
    std::wstring raw_headers(length / sizeof(wchar_t), L'\0');
    if (WinHttpQueryHeaders(raw, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw_headers.data(),
                            &length, WINHTTP_NO_HEADER_INDEX)) {
      std::string text = win32::from_wide(std::wstring_view(raw_headers.data(), length / sizeof(wchar_t)));
      std::size_t start = text.find("\r\n");  // after the status line
      while (start != std::string::npos && start + 2 < text.size()) {
        start += 2;
        auto end = text.find("\r\n", start);
        std::string_view line(text.data() + start, (end == std::string::npos ? text.size() : end) - start);
        if (auto colon = line.find(':'); colon != std::string_view::npos) {
          auto value = line.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
          response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        start = end;
      }
    }
  }
  if (!handlers.on_response(response)) return {};

  std::vector<uint8_t> buffer(64 * 1024);
  for (;;) {
    DWORD read = 0;
    if (!WinHttpReadData(raw, buffer.data(), static_cast<DWORD>(buffer.size()), &read))
      return failure(Stage::body, request.url);
    if (read == 0) break;
    handlers.on_body(std::span<const uint8_t>(buffer.data(), read));
  }
  return {};
}

}  // namespace vorla::platform::http
