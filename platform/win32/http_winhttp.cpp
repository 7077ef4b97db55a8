// WinHTTP in synchronous mode. Certificates are verified against the Windows certificate store
// (WinHTTP's default, never turned off); proxies come from the environment variables as libcurl
// reads them, not from the Windows settings. Only https is fetched, and a redirect to http is
// refused. Without bounds in the request, no time-outs.
#include <windows.h>
// after windows.h
#include <winhttp.h>

#include <atomic>
#include <climits>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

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

std::unexpected<Failure> failure(Stage stage, const std::string& url, DWORD code) {
  return std::unexpected(Failure{
      stage, Error{"error sending request for url (" + url_for_error(url) + "): " + winhttp_error_text(code), code}});
}

std::unexpected<Failure> failure(Stage stage, const std::string& url) { return failure(stage, url, GetLastError()); }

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
  if (!secure) return failure(Stage::setup, request.url, ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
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
  // Connecting, sending and each wait for data end after the stall time-out.
  const int stall = request.stall_timeout ? static_cast<int>(std::min<long long>(
                                                request.stall_timeout->count() * 1000, INT_MAX))
                                          : 0;
  WinHttpSetTimeouts(session.get(), 0, stall, stall, stall);
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP;
  if (!WinHttpSetOption(session.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy))
    return failure(Stage::setup, request.url);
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
  // The whole request's deadline: a watchdog closes the handle, which ends the blocking call.
  std::atomic<bool> timed_out = false;
  std::jthread watchdog;
  if (request.timeout) {
    watchdog = std::jthread([&, deadline = std::chrono::steady_clock::now() + *request.timeout](std::stop_token done) {
      std::mutex wait_mutex;
      std::condition_variable_any wake;
      std::unique_lock lock(wait_mutex);
      if (!wake.wait_until(lock, done, deadline, [] { return false; }) && !done.stop_requested()) {
        timed_out = true;
        close();
      }
    });
  }
  // Joined before the handle closes at the end of this call.
  struct StopWatchdog {
    std::jthread& thread;
    ~StopWatchdog() {
      if (thread.joinable()) {
        thread.request_stop();
        thread.join();
      }
    }
  } stop_watchdog{watchdog};
  auto transport_failure = [&](Stage stage) -> std::unexpected<Failure> {
    const DWORD code = GetLastError();
    if (timed_out) return failure(stage, request.url, ERROR_WINHTTP_TIMEOUT);
    return failure(stage, request.url, code);
  };

  if (!WinHttpSendRequest(raw, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                          headers.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !WinHttpReceiveResponse(raw, nullptr))
    return transport_failure(Stage::send);
  // The redirect policy already refuses http; the final URL is checked as well, whatever the
  // WinHTTP at hand makes of the policy.
  {
    DWORD url_size = 0;
    WinHttpQueryOption(raw, WINHTTP_OPTION_URL, nullptr, &url_size);
    std::wstring final_url(url_size / sizeof(wchar_t), L'\0');
    if (!url_size || !WinHttpQueryOption(raw, WINHTTP_OPTION_URL, final_url.data(), &url_size))
      return transport_failure(Stage::send);
    if (_wcsnicmp(final_url.c_str(), L"https://", 8) != 0)
      return failure(Stage::send, request.url, ERROR_WINHTTP_REDIRECT_FAILED);
  }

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

  auto too_large = [&] {
    return std::unexpected(Failure{Stage::body, Error{too_large_text(*request.max_body)}, true});
  };
  if (request.max_body) {
    // Refused before the body when the announced length is already too long.
    auto announced = response.header("Content-Length");
    if (announced && !announced->empty() && announced->find_first_not_of("0123456789") == std::string_view::npos &&
        (announced->size() > 19 || std::stoull(std::string(*announced)) > *request.max_body))
      return too_large();
  }
  std::vector<uint8_t> buffer(64 * 1024);
  std::size_t received = 0;
  for (;;) {
    DWORD read = 0;
    if (!WinHttpReadData(raw, buffer.data(), static_cast<DWORD>(buffer.size()), &read))
      return transport_failure(Stage::body);
    if (read == 0) break;
    received += read;
    if (request.max_body && received > *request.max_body) return too_large();
    handlers.on_body(std::span<const uint8_t>(buffer.data(), read));
  }
  return {};
}

}  // namespace vorla::platform::http
