// WinHTTP in synchronous mode, on a thread of its own. Certificates are verified against the
// Windows certificate store (WinHTTP's default, never turned off); proxies come from the environment
// variables as the Linux client reads them, not from the Windows settings. Only https is fetched: WinHTTP's
// default redirect policy refuses https to http, and the final response is checked as well. The
// request's bounds become WinHTTP's time-outs (each blocking call, name resolution included, waits
// at most the stall time-out or what is left of the deadline) and a count of the body's bytes.
//
// A stop request ends the transfer for its caller at once: the caller waits for the transfer's
// thread, never inside WinHTTP, and leaves it behind on a stop. Closing the request handle ends the
// blocking call on Windows (Wine's WinHTTP goes on until its time-out, alone), so an ending program
// never waits for the network.
#include <windows.h>
// after windows.h
#include <winhttp.h>

#include <algorithm>
#include <chrono>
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

std::string error_text(DWORD code) {
  switch (code) {
    // Wine reports a receive time-out as the socket's.
    case ERROR_WINHTTP_TIMEOUT:
    case WSAETIMEDOUT:
      return "the operation timed out";
    case ERROR_WINHTTP_REDIRECT_FAILED:
      return "a redirect was refused: it leaves https, or there are too many";
    default:
      return winhttp_error_text(code);
  }
}

std::unexpected<Failure> failure(Stage stage, const std::string& url, DWORD code, std::string text) {
  return std::unexpected(
      Failure{stage, Error{"error sending request for url (" + url_for_error(url) + "): " + text, code}});
}

std::unexpected<Failure> failure(Stage stage, const std::string& url, DWORD code) {
  return failure(stage, url, code, error_text(code));
}

std::unexpected<Failure> failure(Stage stage, const std::string& url) { return failure(stage, url, GetLastError()); }

std::unexpected<Failure> not_https(Stage stage, const std::string& url) {
  return failure(stage, url, ERROR_WINHTTP_UNRECOGNIZED_SCHEME, "Protocol \"http\" not supported");
}

bool starts_with_https(std::wstring_view url) {
  constexpr std::wstring_view https = L"https:";
  return url.size() >= https.size() &&
         std::ranges::equal(url.substr(0, https.size()), https, [](wchar_t a, wchar_t b) { return towlower(a) == b; });
}

// A time-out in WinHTTP's milliseconds; 0 there means none, so a bound is at least 1.
int milliseconds(std::chrono::milliseconds span) {
  return static_cast<int>(std::clamp<long long>(span.count(), 1, INT_MAX));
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

// What the caller and the transfer's thread share. The thread makes every WinHTTP call; the caller
// runs the handlers, one step at a time, and may give up at any moment.
struct Transfer {
  std::mutex mutex;
  std::condition_variable changed;
  enum class Step { working, response, body, done } step = Step::working;
  bool cancelled = false;  // the caller has gone: the thread hands nothing over any more
  bool go_on = false;      // the caller's answer to the response
  Response response;
  std::vector<uint8_t> buffer = std::vector<uint8_t>(64 * 1024);
  std::size_t piece = 0;  // bytes of `buffer` handed over
  std::expected<void, Failure> outcome;

  HINTERNET request_handle = nullptr;  // closed once, by whichever side comes first

  void close_request() {
    std::lock_guard lock(mutex);
    if (request_handle) WinHttpCloseHandle(std::exchange(request_handle, nullptr));
  }
  // The thread's side: hands a step over and waits until the caller has dealt with it. False
  // once the caller has gone.
  bool hand_over(Step next) {
    std::unique_lock lock(mutex);
    if (cancelled) return false;
    step = next;
    changed.notify_all();
    changed.wait(lock, [&] { return cancelled || step == Step::working; });
    return !cancelled;
  }
};

std::unexpected<Failure> cancelled(Stage stage) {
  return std::unexpected(Failure{stage, Error{"the request was cancelled"}});
}

// The transfer itself, on its own thread.
std::expected<void, Failure> run_transfer(Transfer& transfer, const Request& request) {
  const std::wstring url = win32::to_wide(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return failure(Stage::setup, request.url);
  if (parts.nScheme != INTERNET_SCHEME_HTTPS) return not_https(Stage::setup, request.url);
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  std::wstring agent;
  std::wstring headers;
  for (const auto& [name, value] : request.headers) {
    if (same_header_name(name, "User-Agent"))
      agent = win32::to_wide(value);
    else
      headers += win32::to_wide(name + ": " + value + "\r\n");
  }

  auto proxy = first_variable({"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"});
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
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  // The time-out of each blocking call: the stall time-out, or what is left of the deadline if
  // less; 0 when neither is given. Nullopt once the deadline has passed.
  auto wait_bound = [&]() -> std::optional<int> {
    std::optional<std::chrono::milliseconds> bound = request.stall_timeout;
    if (request.timeout) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(start + *request.timeout - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      bound = bound ? std::min(*bound, left) : left;
    }
    return bound ? milliseconds(*bound) : 0;
  };
  auto bound = wait_bound();
  if (!bound) return failure(Stage::send, request.url, ERROR_WINHTTP_TIMEOUT);
  // Name resolution too: WinHTTP's default waits for it without a bound.
  if (!WinHttpSetTimeouts(session.get(), *bound, *bound, *bound, *bound)) return failure(Stage::setup, request.url);
  Internet connection(WinHttpConnect(session.get(), host.c_str(), parts.nPort, 0));
  if (!connection) return failure(Stage::setup, request.url);
  HINTERNET raw = WinHttpOpenRequest(connection.get(), L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                     WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE);
  if (!raw) return failure(Stage::setup, request.url);
  {
    std::lock_guard lock(transfer.mutex);
    if (transfer.cancelled) {
      WinHttpCloseHandle(raw);
      return cancelled(Stage::send);
    }
    transfer.request_handle = raw;
  }
  struct Closer {
    Transfer& transfer;
    ~Closer() { transfer.close_request(); }
  } closer{transfer};

  if (!WinHttpSendRequest(raw, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                          headers.empty() ? 0 : static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !WinHttpReceiveResponse(raw, nullptr))
    return failure(Stage::send, request.url);

  // The final URL, where WinHTTP tells it (Wine refuses the query; its redirect policy holds).
  {
    DWORD url_size = 0;
    WinHttpQueryOption(raw, WINHTTP_OPTION_URL, nullptr, &url_size);
    if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && url_size) {
      std::wstring final_url(url_size / sizeof(wchar_t) + 1, L'\0');
      url_size = static_cast<DWORD>(final_url.size() * sizeof(wchar_t));
      if (!WinHttpQueryOption(raw, WINHTTP_OPTION_URL, final_url.data(), &url_size))
        return failure(Stage::send, request.url);
      if (!starts_with_https(final_url)) return not_https(Stage::send, request.url);
    }
  }

  Response& response = transfer.response;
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
  // A redirect the policy did not follow, to http: refused rather than handed on as a 3xx.
  if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
    if (auto location = response.header("Location");
        location && location->size() >= 5 && _strnicmp(location->data(), "http:", 5) == 0)
      return not_https(Stage::send, request.url);
  }
  auto too_large = [&](Stage stage) {
    return std::unexpected(Failure{stage, Error{too_large_text(*request.max_body)}, true});
  };
  if (!transfer.hand_over(Transfer::Step::response)) return cancelled(Stage::send);
  if (!transfer.go_on) return {};
  // The bound is on a wanted body: an error page that announces much is only skipped.
  const auto announced = announced_length(response);
  if (request.max_body && announced && *announced > *request.max_body) return too_large(Stage::send);

  std::size_t received = 0;
  for (;;) {
    // Each read waits at most the stall time-out or the rest of the deadline.
    bound = wait_bound();
    if (!bound) return failure(Stage::body, request.url, ERROR_WINHTTP_TIMEOUT);
    if (request.timeout && !WinHttpSetTimeouts(raw, *bound, *bound, *bound, *bound))
      return failure(Stage::body, request.url);
    DWORD read = 0;
    if (!WinHttpReadData(raw, transfer.buffer.data(), static_cast<DWORD>(transfer.buffer.size()), &read))
      return failure(Stage::body, request.url);
    if (read == 0) break;
    received += read;
    if (request.max_body && received > *request.max_body) return too_large(Stage::body);
    transfer.piece = read;
    if (!transfer.hand_over(Transfer::Step::body)) return cancelled(Stage::body);
  }
  if (announced && received != *announced)
    return failure(Stage::body, request.url, ERROR_WINHTTP_INVALID_SERVER_RESPONSE,
                   short_body_text(received, *announced));
  return {};
}

}  // namespace

std::expected<void, Failure> get(const Request& request, const Handlers& handlers) {
  if (request.stop.stop_requested()) return cancelled(Stage::send);
  auto transfer = std::make_shared<Transfer>();
  try {
    // The thread keeps the transfer for as long as WinHTTP keeps it, which may outlast the caller.
    std::thread([transfer, request] {
      auto outcome = run_transfer(*transfer, request);
      std::lock_guard lock(transfer->mutex);
      transfer->outcome = std::move(outcome);
      transfer->step = Transfer::Step::done;
      transfer->changed.notify_all();
    }).detach();
  } catch (const std::system_error& error) {
    return std::unexpected(Failure{Stage::setup, Error{std::string("cannot start the request: ") + error.what()}});
  }

  // However the caller leaves (a stop, a handler's exception), the thread is let go: it hands
  // nothing over any more, and its blocking call ends where WinHTTP can end it; otherwise it ends
  // by itself at its time-out.
  struct LetGo {
    Transfer& transfer;
    ~LetGo() {
      {
        std::lock_guard lock(transfer.mutex);
        transfer.cancelled = true;
        transfer.changed.notify_all();
      }
      transfer.close_request();
    }
  } let_go{*transfer};

  // The deadline holds here as well: a read that gets a byte now and then can outlast it in WinHTTP.
  const auto deadline = request.timeout ? std::chrono::steady_clock::now() + *request.timeout
                                        : std::chrono::steady_clock::time_point::max();
  std::unique_lock lock(transfer->mutex);
  Stage stage = Stage::send;
  for (;;) {
    const bool handed = wait_unless_stopped(
        lock, transfer->changed, request.stop, [&] { return transfer->step != Transfer::Step::working; }, deadline);
    if (request.stop.stop_requested()) {
      lock.unlock();
      return cancelled(stage);
    }
    if (!handed) {
      lock.unlock();
      return failure(stage, request.url, ERROR_WINHTTP_TIMEOUT);
    }
    switch (transfer->step) {
      case Transfer::Step::done:
        return std::move(transfer->outcome);
      case Transfer::Step::response:
        // The thread waits while the handlers run, so they see its data without the lock.
        lock.unlock();
        transfer->go_on = handlers.on_response(transfer->response);
        stage = Stage::body;
        break;
      case Transfer::Step::body:
        lock.unlock();
        handlers.on_body(std::span<const uint8_t>(transfer->buffer.data(), transfer->piece));
        break;
      case Transfer::Step::working:
        continue;
    }
    lock.lock();
    transfer->step = Transfer::Step::working;
    transfer->changed.notify_all();
  }
}

}  // namespace vorla::platform::http
