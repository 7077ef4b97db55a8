// The page bridge and the access check in the assembled shell: real WebKitGTK under Xvfb, pages
// from loopback servers. The web application's local development origin is http://localhost:3000,
// so the app server must own that port; http://localhost:3001 stands for an origin that is granted
// nothing. Pages report what they saw by POSTing to the app server; the test waits for each
// report by name and then closes the windows.
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <sys/stat.h>

#include "config/app_configuration.h"
#include "host/app.h"
#include "host/backend.h"
#include "host/gtk/load_backend.h"
#include "src/lib/run.h"
#include "src/lib/shell_windows.h"
#include "tests/support/private_instance.h"
#include "tests/support/recording_notification_service.h"
#include "tests/support/temp_dir.h"

namespace vorla::shell {
namespace {

using host::Json;
using namespace std::chrono_literals;

constexpr int APP_PORT = 3000;
constexpr int REFUSED_PORT = 3001;
constexpr char APP_ORIGIN[] = "http://localhost:3000";
constexpr char REFUSED_ORIGIN[] = "http://localhost:3001";

// At the top of every served page.
constexpr std::string_view PRELUDE = R"(<!doctype html><meta charset="utf-8"><script>
'use strict';
// Sends what the page found to the test, which waits for it by name.
function report(name, value) {
  return fetch('http://localhost:3000/result/' + name,
               { method: 'POST', body: JSON.stringify(value), keepalive: true });
}
// A call's outcome as data.
function outcome(promise) {
  return promise.then((ok) => ({ ok }), (err) => ({ err: String(err) }));
}
function invoke(cmd, args) { return outcome(window.__SHELL__.core.invoke(cmd, args)); }
</script>
)";

// The whole message is compared, so a denial cannot be mistaken for a command that ran and failed.
// For "open_external" it is "Command open_external not allowed by ACL".
std::string acl_refusal(std::string_view identifier) {
  return "Command " + std::string(identifier) + " not allowed by ACL";
}

// What the pages reported, by name.
class Reports {
 public:
  // Called from the server's threads and from the download hooks of RecordingBackend. A second
  // report under the same name replaces the first.
  void put(const std::string& name, Json value) {
    {
      std::lock_guard lock(mutex_);
      values_[name] = std::move(value);
    }
    changed_.notify_all();
  }
  // The report, or nothing once `limit` has passed or the shell has ended.
  std::optional<Json> wait(const std::string& name, std::chrono::milliseconds limit = 20s) {
    // The predicate is tested before sleeping, so a report that is already there returns at once
    // and a limit of 0ms is a plain look. The value stays stored, so it can be asked for again,
    // also after end().
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return values_.contains(name) || ended_; });
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  // Wakes a test that still waits for a report which can no longer come because the event loop is
  // over. The flag is never cleared: one object serves one run of the shell.
  void end() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Json> values_;
  bool ended_ = false;
};

// A loopback server whose pages are made when they are requested (some carry the key).
class PageServer {
 public:
  using Page = std::function<std::string()>;

  // Routes look pages up when a request arrives, so pages may be added after listen(). Without
  // `reports` there are no /result routes. The pointer is kept by the handlers and must outlive
  // the server.
  explicit PageServer(Reports* reports = nullptr) {
    server_.Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
      Page page;
      {
        // The page maker is copied under the lock and called after it is released, so a maker that
        // takes other locks, such as WindowLog's in key(), never runs with this one held.
        std::lock_guard lock(mutex_);
        if (auto it = pages_.find(request.path); it != pages_.end()) page = it->second;
      }
      if (!page) {
        response.status = 404;
        return;
      }
      // The prelude goes in front of every body, also one served as an attachment: report.csv
      // arrives as the script followed by "report-body".
      response.set_content(std::string(PRELUDE) + page(), "text/html");
      std::lock_guard lock(mutex_);
      if (auto it = headers_.find(request.path); it != headers_.end()) {
        for (const auto& [name, value] : it->second) response.set_header(name, value);
      }
    });
    if (reports) {
      // The pattern admits letters, digits, underscores and hyphens only, so a page cannot post a
      // name with a space such as "saved notes.txt"; those come from RecordingBackend.
      server_.Post(R"(/result/([\w-]+))", [reports](const httplib::Request& request, httplib::Response& response) {
        // Reports also come from other origins: port 3001, the frame server, a sandboxed document
        // and the vorla-app scheme. Without this header their fetch would reject and a script
        // awaiting report() would stop there.
        response.set_header("Access-Control-Allow-Origin", "*");
        // Parsing with exceptions off stores a malformed body as a discarded value instead of
        // throwing inside the handler.
        reports->put(request.matches[1], Json::parse(request.body, nullptr, false));
      });
      server_.Options(R"(/result/.*)", [](const httplib::Request&, httplib::Response& response) {
        response.set_header("Access-Control-Allow-Origin", "*");
        response.set_header("Access-Control-Allow-Methods", "POST");
        response.set_header("Access-Control-Allow-Headers", "Content-Type");
      });
    }
    // One request per connection: a kept-alive connection would hold stop() for seconds.
    server_.set_keep_alive_max_count(1);
  }
  // stop() has to come first, since the thread leaves listen_after_bind() only then. The thread is
  // not joinable when listen() was not called or could not bind.
  ~PageServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  // Listens on 127.0.0.1:`port` (0: any free port); returns the port, or 0.
  int listen(int port) {
    // Without SO_REUSEPORT (httplib's default), so a server left on a fixed port is not shared.
    server_.set_socket_options([](auto sock) {
      // Each test binds the fixed ports anew; this option lets it do so while connections of the
      // previous test linger in TIME_WAIT.
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    port_ = port == 0 ? server_.bind_to_any_port("127.0.0.1") : (server_.bind_to_port("127.0.0.1", port) ? port : 0);
    // The socket is bound before the thread starts, so the port is known and takes connections as
    // soon as this function returns, with no need to poll for the server.
    if (port_ > 0) thread_ = std::thread([this] { server_.listen_after_bind(); });
    return port_;
  }
  void page(const std::string& path, Page page) {
    std::lock_guard lock(mutex_);
    pages_[path] = std::move(page);
  }
  void page(const std::string& path, std::string html) {
    page(path, [html = std::move(html)] { return html; });
  }
  // Headers add up for a path: a second call with the same name appends another header and
  // replaces nothing.
  void header(const std::string& path, std::string name, std::string value) {
    std::lock_guard lock(mutex_);
    headers_[path].emplace_back(std::move(name), std::move(value));
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::map<std::string, Page> pages_;
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> headers_;
};

// The windows the shell asked for, kept for the test.
class WindowLog {
 public:
  void add(const host::WindowSpec& spec) {
    std::lock_guard lock(mutex_);
    specs_.push_back(spec);
  }
  std::vector<host::WindowSpec> specs() {
    std::lock_guard lock(mutex_);
    return specs_;
  }
  // The invocation key that the host's bridge script carries into the first window's pages.
  std::string key() {
    std::lock_guard lock(mutex_);
    // Matches the script's source text, so renaming the constant there or writing the key in
    // another form makes this return an empty string. Windows are searched in the order they were
    // asked for, which puts the main window first.
    static const std::regex KEY(R"(const KEY = '([0-9a-f]+)')");
    std::smatch match;
    for (const auto& spec : specs_) {
      for (const auto& script : spec.init_scripts) {
        if (std::regex_search(script, match, KEY)) return match[1];
      }
    }
    return {};
  }

 private:
  std::mutex mutex_;
  std::vector<host::WindowSpec> specs_;
};

// The platform's backend with every window spec recorded; once the event loop runs, `drive` runs
// on a thread of its own, and when it returns every window is closed (which ends the loop).
class RecordingBackend final : public host::Backend {
 public:
  // Owns the real backend but only refers to the log and the reports, which must outlive it; in
  // the tests they are fixture members.
  RecordingBackend(std::unique_ptr<host::Backend> real, WindowLog& log, Reports& reports,
                   std::function<void(host::Backend&)> drive)
      : real_(std::move(real)), log_(log), reports_(reports), drive_(std::move(drive)) {}

  // A refused download is reported as "refused <suggested name>", an admitted one's end as
  // "saved <file name>" (true when complete).
  Result<void> start(host::BackendSettings settings) override {
    // The shell's handler is moved into the capture before the wrapper is assigned over it, so
    // `decide` is the original and the wrapper does not call itself. The wrapper also holds
    // `this`, so this object must stay alive as long as downloads can arrive.
    settings.on_download = [decide = std::move(settings.on_download), this](const host::DownloadRequest& request) {
      auto target = decide(request);
      if (!target) {
        reports_.put("refused " + request.suggested_name, request.url);
        return target;
      }
      // The name is that of the file chosen, not the one suggested: a second notes.txt that is
      // stored as "notes (1).txt" is reported as "saved notes (1).txt".
      target->finished = [finished = std::move(target->finished), this,
                          name = target->file.filename().string()](const Result<>& outcome) {
        // The shell's own completion handler runs before the report, so a test that has seen
        // "saved ..." knows that the handler has returned.
        finished(outcome);
        reports_.put("saved " + name, outcome.has_value());
      };
      return target;
    };
    return real_->start(std::move(settings));
  }
  Result<host::BackendWindow*> create_window(const host::WindowSpec& spec) override {
    // Logged before the window exists, so the key can already be read when its first page is
    // requested. A spec counts even if creating the window then fails.
    log_.add(spec);
    return real_->create_window(spec);
  }
  host::BackendWindow* find_window(std::string_view label) override { return real_->find_window(label); }
  std::vector<host::BackendWindow*> windows() override { return real_->windows(); }
  std::vector<host::Monitor> monitors() const override { return real_->monitors(); }
  std::optional<host::Monitor> primary_monitor() const override { return real_->primary_monitor(); }
  std::optional<host::PhysicalPosition> cursor_position() const override { return real_->cursor_position(); }
  void quit() override { real_->quit(); }
  void post_to_ui(std::function<void()> work) override { real_->post_to_ui(std::move(work)); }
  bool is_ui_thread() const override { return real_->is_ui_thread(); }

  void run(std::function<void()> on_started) override {
    // Declared outside the callback so that it can be joined after the loop. `drive` needs its own
    // thread because it blocks on reports, and these arrive only while the loop keeps running the
    // pages.
    std::thread driver;
    real_->run([&] {
      on_started();
      driver = std::thread([this] {
        drive_(*real_);
        // Windows are handled on the UI thread, so closing them is posted there instead of being
        // done from the driver.
        real_->post_to_ui([this] { close_all(); });
      });
    });
    // Must precede the join: if the loop ended early, the driver may be waiting for a report, and
    // each such wait would otherwise run to its full limit. The driver does not exist if the loop
    // never called back.
    reports_.end();
    if (driver.joinable()) driver.join();
  }

 private:
  void close_all() {
    // Labels are copied first and each window is looked up again, because closing one may change
    // the list or take another window with it; a pointer kept from the first pass could be stale.
    std::vector<std::string> labels;
    for (auto* window : real_->windows()) labels.push_back(window->label());
    for (const auto& label : labels) {
      if (auto* window = real_->find_window(label)) window->close();
    }
  }

  std::unique_ptr<host::Backend> real_;
  WindowLog& log_;
  Reports& reports_;
  std::function<void(host::Backend&)> drive_;
};

// Each test sets up its pages, calls run_shell() once, and checks the results after it returns.
// The drive function it passes waits for the reports and so decides how long the windows stay
// open.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = temp_.path();
    // The shell checks for updates at start: a closed loopback proxy keeps that off the network.
    setenv("https_proxy", "http://127.0.0.1:9", 1);
    // Profile and settings start out empty in every test, so nothing a previous run stored can
    // affect the outcome.
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);

    // A stand-in system opener first on PATH: it records its arguments and succeeds.
    std::filesystem::create_directories(home_ / "bin");
    // The file appears with the opener's first run. Until then opened() finds nothing to read and
    // returns an empty list, which is how the tests see that no link was opened.
    opened_log_ = home_ / "opened";
    {
      std::ofstream opener(home_ / "bin" / "xdg-open");
      opener << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << opened_log_.string() << "'\n";
    }
    std::filesystem::permissions(home_ / "bin" / "xdg-open", std::filesystem::perms::owner_all);
    // Environment changes outlast the test, so the next one in the same process prepends again;
    // its own bin directory still comes first.
    setenv("PATH", ((home_ / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);

    ASSERT_EQ(app_.listen(APP_PORT), APP_PORT) << "port 3000 is taken";
    ASSERT_EQ(refused_.listen(REFUSED_PORT), REFUSED_PORT) << "port 3001 is taken";
    // Any free port will do here, since the frame page is addressed by number and only has to
    // differ in origin from the window's page.
    frame_port_ = frames_.listen(0);
    ASSERT_GT(frame_port_, 0);
  }

  // Runs the assembled shell with its main window at `base_url` + "/desktop".
  void run_shell(const std::string& base_url, std::function<void(host::Backend&)> drive) {
    // The address is put into the environment before the configuration is built. The assertions
    // below leave only this helper: the test body goes on with null reports, so its own
    // expectations fail as well.
    setenv("VORLA_DESKTOP_URL", base_url.c_str(), 1);
    auto config = config::build_configuration();
    ASSERT_TRUE(config.has_value()) << config.error().message;
    test_support::run_as_private_instance(*config, home_ / "run");
    auto real = host::load_backend_module(VORLA_HOST_MODULE_PATH);
    ASSERT_TRUE(real.has_value()) << real.error().message;
    auto builder = assemble();
    // The real backend is wrapped rather than replaced, so windows, pages and access checks are
    // the genuine ones and only the recording is added.
    builder.backend(std::make_unique<RecordingBackend>(std::move(*real), windows_, reports_, std::move(drive)));
    auto status = builder.run(*config);
    ASSERT_TRUE(status.has_value()) << status.error().message;
    EXPECT_EQ(*status, 0);
  }

  // Runs on the driver thread, so a missing report is a non-fatal failure and yields null. The
  // drive function then carries on to its end, and the windows still get closed.
  Json report(const std::string& name, std::chrono::milliseconds limit = 20s) {
    auto value = reports_.wait(name, limit);
    if (!value) ADD_FAILURE() << "no report \"" << name << "\"";
    return value.value_or(Json());
  }

  // The arguments the stand-in opener was started with, one run per line.
  std::vector<std::string> opened() const {
    std::vector<std::string> lines;
    std::ifstream in(opened_log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Members are destroyed in reverse order, so the servers stop before the reports and the window
  // log that their handlers use, and the directory goes last. Keep the servers at the end.
  test_support::TempDir temp_;
  std::filesystem::path home_;
  std::filesystem::path opened_log_;
  Reports reports_;
  WindowLog windows_;
  PageServer app_{&reports_};
  PageServer refused_;
  PageServer frames_;
  int frame_port_ = 0;
};

// Checks that a page of the web application makes in any shell window.
constexpr std::string_view APP_PAGE_CHECKS = R"(<script>
(async () => {
  const who = location.pathname === '/desktop' ? 'main' : 'child';
  const r = {};
  r.external = await invoke('open_external', { url: 'https://example.com/' + who });
  r.updater = await invoke('plugin:updater|check', {});
  r.updaterNamespace = await outcome(__SHELL__.updater.check());
  r.namespaces = Object.getOwnPropertyNames(__SHELL__).sort();
  r.missing = await invoke('open_external', {});
  r.mistyped = await invoke('open_external', { url: 5 });
  await report(who, r);
  if (who === 'main') window.open('/x');
})();
</script>)";

// The same script runs in both windows and names its report after its path. The main page opens /x
// only after its own report has been delivered, so the two sets of calls do not overlap.
TEST_F(BridgeTest, WebAppPagesInMainAndChildWindowsAreAdmittedToTheirGrantOnly) {
  app_.page("/desktop", std::string(APP_PAGE_CHECKS));
  app_.page("/x", std::string(APP_PAGE_CHECKS));
  Json main;
  Json child;
  // The captured variables are written on the driver thread and read after run_shell() has joined
  // it, so they need no lock. The other tests rely on the same order.
  run_shell(APP_ORIGIN, [&](host::Backend&) {
    main = report("main");
    child = report("child");
  });

  // The generic invoke and the updater namespace must give the same refusal, which shows that the
  // namespace is no second way in.
  const Json refused = {{"err", acl_refusal("plugin:updater|check")}};
  for (const auto& [who, r] : {std::pair{"main", main}, std::pair{"child", child}}) {
    SCOPED_TRACE(who);
    EXPECT_EQ(r["external"], Json({{"ok", nullptr}}));
    EXPECT_EQ(r["updater"], refused);
    EXPECT_EQ(r["updaterNamespace"], refused);
    EXPECT_EQ(r["namespaces"],
              Json({"app", "core", "deepLink", "dpi", "event", "image", "menu", "mocks", "notification", "opener",
                    "path", "tray", "updater", "webview", "webviewWindow", "window", "windowState"}));
    // An argument error shows that the call passed the access check and reached the command's own
    // reading of its arguments.
    EXPECT_EQ(r["missing"]["err"],
              "invalid args `url` for command `open_external`: command open_external missing required key url");
    EXPECT_EQ(r["mistyped"]["err"],
              "invalid args `url` for command `open_external`: invalid type: integer `5`, expected a string");
  }
  // One link per window: the calls with a missing or mistyped url started nothing. The order is
  // fixed because the child page exists only after the main page has finished.
  EXPECT_EQ(opened(), (std::vector<std::string>{"https://example.com/main", "https://example.com/child"}));

  // The child window came from window.open through the bridge script and open_child_window.
  auto specs = windows_.specs();
  ASSERT_EQ(specs.size(), 2u);
  EXPECT_EQ(specs[0].label, "main");
  EXPECT_TRUE(specs[1].label.starts_with("child-")) << specs[1].label;
  EXPECT_EQ(specs[1].url, std::string(APP_ORIGIN) + "/x");
}

TEST_F(BridgeTest, TheSameAppPathOpensOneChildWindowThenFocusesIt) {
  app_.page("/desktop", R"(<script>
(async () => {
  const r = {};
  r.first = window.open('/settings');
  r.second = window.open('/settings');
  r.direct = await invoke('open_child_window', { path: '/settings' });
  r.protocolRelative = await invoke('open_child_window', { path: '//evil.test/x' });
  r.relative = await invoke('open_child_window', { path: 'settings' });
  await report('child-windows', r);
})();
</script>)");
  app_.page("/settings", "<p>settings</p>");
  Json r;
  run_shell(APP_ORIGIN, [&](host::Backend&) { r = report("child-windows"); });

  // The bridge's window.open hands back null instead of a window object, on the first call as on
  // the repeated one.
  EXPECT_EQ(r["first"], nullptr);
  EXPECT_EQ(r["second"], nullptr);
  EXPECT_EQ(r["direct"], Json({{"ok", nullptr}}));
  // "//evil.test/x" starts with a slash, yet a URL parser reads it as another host, so testing for
  // a leading slash alone would not keep the window on the application's origin.
  EXPECT_EQ(r["protocolRelative"], Json({{"err", "path must be app-relative"}}));
  EXPECT_EQ(r["relative"], Json({{"err", "path must be app-relative"}}));
  auto specs = windows_.specs();
  // The main window and one child: of the three requests for /settings only the first created a
  // window, and the two rejected paths created none.
  ASSERT_EQ(specs.size(), 2u);
  // The label depends on the path, which is how a repeated request finds the window that is
  // already open. It is written out so that a change in the derivation shows up here.
  EXPECT_EQ(specs[1].label, "child-275c81be1b0172e2");
  EXPECT_EQ(specs[1].url, std::string(APP_ORIGIN) + "/settings");
  EXPECT_EQ(specs[1].title, "Vorla");
  EXPECT_EQ(specs[1].inner_size.width, 1180);
  EXPECT_EQ(specs[1].min_inner_size.height, 500);
  EXPECT_EQ(specs[1].user_agent, specs[0].user_agent);
}

// The page first tries commands with arguments that cover what they read, so a refusal is not an
// argument error. It then hooks JSON.stringify, toJSON and the setters for "args" and "bytes",
// which would expose a key held in an object that the bridge builds or serializes with
// page-visible functions.
TEST_F(BridgeTest, AnotherOriginIsRefusedEverythingAndCannotReadTheKey) {
  refused_.page("/desktop", R"(<script>
(async () => {
  const r = {};
  const args = { url: 'https://example.com/refused', path: '/y', event: 'test://x' };
  for (const cmd of ['open_external', 'open_child_window', 'start_desktop_auth', 'plugin:event|emit',
                     'plugin:opener|open_url', 'plugin:app|version', 'plugin:window|title', 'plugin:updater|check']) {
    r[cmd] = await invoke(cmd, args);
  }

  // Page code runs after the bridge and may replace anything global; the key must not show.
  const seen = [];
  const note = (value) => { if (typeof value === 'string') seen.push(value); };
  const stringify = JSON.stringify;
  JSON.stringify = function (value, ...rest) {
    note(value && value.key);
    return stringify.call(this, value, ...rest);
  };
  Object.defineProperty(Object.prototype, 'toJSON', {
    configurable: true, get() { note(this.key); return undefined; } });
  for (const name of ['args', 'bytes']) {
    Object.defineProperty(Object.prototype, name, { configurable: true, set(value) {
      note(this.key);
      Object.defineProperty(this, name, { value, writable: true, enumerable: true, configurable: true });
    } });
  }
  await invoke('plugin:event|emit', { event: 'test://x' });
  await invoke('plugin:event|emit', new Uint8Array([1]));
  JSON.stringify = stringify;
  delete Object.prototype.toJSON;
  delete Object.prototype.args;
  delete Object.prototype.bytes;
  r.seen = seen;
  await report('refused', r);
})();
</script>)");
  Json r;
  run_shell(REFUSED_ORIGIN, [&](host::Backend&) { r = report("refused"); });

  for (const char* cmd :
       {"open_external", "open_child_window", "start_desktop_auth", "plugin:event|emit", "plugin:opener|open_url",
        "plugin:app|version", "plugin:window|title", "plugin:updater|check"}) {
    EXPECT_EQ(r[cmd], Json({{"err", acl_refusal(cmd)}})) << cmd;
  }
  const std::string key = windows_.key();
  // Guards the search below: without a key found in the bridge script there would be nothing
  // meaningful to look for.
  ASSERT_EQ(key.size(), 32u);
  // Searching the serialized list also finds the key inside a longer string, not only as an entry
  // of its own.
  EXPECT_EQ(r["seen"].dump().find(key), std::string::npos) << "the page read the key: " << r["seen"];
  EXPECT_EQ(opened(), std::vector<std::string>{});
  // Only the main window was ever asked for, so the refused open_child_window had no effect behind
  // its error.
  EXPECT_EQ(windows_.specs().size(), 1u);
}

TEST_F(BridgeTest, SandboxedDocumentOnTheAppOriginIsRefused) {
  // An admitted URL, but the engine gives the document an opaque origin.
  app_.page("/desktop", R"(<script>
(async () => {
  const r = { origin: self.origin, url: location.href };
  r.external = await invoke('open_external', { url: 'https://example.com/sandboxed' });
  r.child = await invoke('open_child_window', { path: '/x' });
  r.emit = await invoke('plugin:event|emit', { event: 'test://x' });
  await report('sandboxed', r);
})();
</script>)");
  // "sandbox" without "allow-same-origin" gives the document an opaque origin while its scripts
  // still run and its address stays the application's.
  app_.header("/desktop", "Content-Security-Policy", "sandbox allow-scripts");
  Json r;
  run_shell(APP_ORIGIN, [&](host::Backend&) { r = report("sandboxed"); });

  // These two establish the case: the origin reads "null" and the URL is the admitted one. Without
  // them the refusals below could have another cause, such as the wrong page being loaded.
  EXPECT_EQ(r["origin"], "null");
  EXPECT_EQ(r["url"], std::string(APP_ORIGIN) + "/desktop");
  EXPECT_EQ(r["external"], Json({{"err", acl_refusal("open_external")}}));
  EXPECT_EQ(r["child"], Json({{"err", acl_refusal("open_child_window")}}));
  EXPECT_EQ(r["emit"], Json({{"err", acl_refusal("plugin:event|emit")}}));
  EXPECT_EQ(opened(), std::vector<std::string>{});
  EXPECT_EQ(windows_.specs().size(), 1u);
}

// Covers the separate bounds on a call: size as checked by the reader, size as checked in the
// page, nesting depth, and the amount waiting for replies.
TEST_F(BridgeTest, OversizedAndDeeplyNestedCallsAreRejectedWithAReason) {
  app_.page("/desktop", R"(<script>
(async () => {
  const emit = (payload) => invoke('plugin:event|emit', { event: 'test://x', payload });
  let deep = 0;
  for (let i = 0; i < 100; i++) deep = [deep];
  const r = {};
  r.fits = await emit('a'.repeat(1000000));
  r.large = await emit('a'.repeat(1500000));
  r.huge = await emit('a'.repeat(16000000));
  r.deep = await emit(deep);
  // Started at once, without waiting: what waits for its reply is bounded too.
  const flood = await Promise.all(Array.from({ length: 12 }, () => emit('a'.repeat(1000000))));
  r.flood = flood.map((o) => o.ok === null ? 'ok' : o.err);
  await report('bounds', r);
})();
</script>)");
  Json r;
  run_shell(APP_ORIGIN, [&](host::Backend&) { r = report("bounds"); });

  // 1000000 characters plus the text around them stay below the 1048576 bytes allowed; 1500000 do
  // not, and that call is answered with the reader's message.
  EXPECT_EQ(r["fits"], Json({{"ok", nullptr}}));
  EXPECT_EQ(r["large"], Json({{"err", "page call too large: over 1048576 bytes"}}));
  // Never copied into the UI process.
  EXPECT_EQ(r["huge"], Json({{"err", "RangeError: page call too large"}}));
  // The 100 arrays sit inside "args", which sits inside the call object: 102 levels against a
  // bound of 64.
  EXPECT_EQ(r["deep"], Json({{"err", "page call nested too deeply: over 64 levels"}}));
  // All twelve calls start before any reply can arrive. The first eight are answered, and resize()
  // appends the four refusals, so the expected list also says that earlier calls keep their place
  // and later ones are turned away.
  std::vector<std::string> flood(8, "ok");
  flood.resize(12, "RangeError: too many page calls in flight");
  EXPECT_EQ(r["flood"], Json(flood));
}

TEST_F(BridgeTest, ASlowOpenerLeavesTheLoopFreeAndAnswersInOrder) {
  // The stand-in opener holds on "slow" until the test writes a line into its pipe.
  const auto gate = home_ / "gate";
  // The pipe must exist before the shell starts an opener: the script's redirection blocks on
  // opening it until a writer appears, and would fail at once if the file were missing.
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  {
    // Writing over the existing file keeps the execute permission that SetUp gave it.
    std::ofstream opener(home_ / "bin" / "xdg-open");
    opener << "#!/bin/sh\ncase \"$*\" in *slow*) read line < '" << gate.string() << "';; esac\n"
           << "printf '%s\\n' \"$*\" >> '" << opened_log_.string() << "'\n";
  }
  app_.page("/desktop", R"(<script>
(async () => {
  const order = [];
  const open = (url) => invoke('open_external', { url }).then((r) => { order.push(url); return r; });
  const calls = [open('https://example.com/slow'), open('https://example.com/fast'), open('ftp://example.com/')];
  await report('ping', await invoke('plugin:event|emit', { event: 'test://x' }));
  const results = await Promise.all(calls);
  await report('external', { results, order });
})();
</script>)");
  Json ping;
  Json external;
  run_shell(APP_ORIGIN, [&](host::Backend&) {
    // This answer arrives while the first opener is still blocked on the pipe, which is the proof
    // that the event loop is not waiting for it.
    ping = report("ping");
    // Opening the pipe for writing waits for the script to open it for reading, so it does not
    // matter which side gets there first. The temporary stream is flushed and closed at the end of
    // the statement, which completes the script's read.
    std::ofstream(gate) << "go\n";
    external = report("external");
  });

  EXPECT_EQ(ping, Json({{"ok", nullptr}}));
  EXPECT_EQ(external["results"], Json({{{"ok", nullptr}}, {{"ok", nullptr}}, {{"err", "scheme not allowed: ftp"}}}));
  // Even the ftp link, which is refused without starting an opener, is answered after the two
  // calls made before it.
  EXPECT_EQ(external["order"], Json({"https://example.com/slow", "https://example.com/fast", "ftp://example.com/"}));
  // The slow run writes its line only after the pipe is released, so finding it first means that
  // the second opener did not run ahead of it.
  EXPECT_EQ(opened(), (std::vector<std::string>{"https://example.com/slow", "https://example.com/fast"}));
}

TEST_F(BridgeTest, ListenersStayWithTheirDocumentAfterTheWindowNavigatesAway) {
  app_.page("/desktop", R"(<script>
(async () => {
  await __SHELL__.event.listen('test://secret', (m) => report('old-heard', m.payload));
  window.open('/emitter');
  await report('main-listening', true);
})();
</script>)");
  app_.page("/emitter", R"(<script>
(async () => {
  await __SHELL__.event.listen('test://secret', (m) => report('child-heard', m.payload));
  window.fire = () => __SHELL__.event.emit('test://secret', 'token');
  await report('child-ready', true);
})();
</script>)");
  // A refused page that watches everything the bridge of its document could be handed.
  refused_.page("/landed", R"(<script>
const seen = [];
const get = Map.prototype.get;
Map.prototype.get = function (key) { seen.push(key); return get.call(this, key); };
window.reportSeen = () => report('seen', seen);
report('landed', true);
</script>)");
  Json seen;
  Json child_heard;
  run_shell(APP_ORIGIN, [&](host::Backend& backend) {
    // Both listeners must be registered before anything moves, or a missing event would only show
    // that a page was late.
    report("main-listening");
    report("child-ready");
    // Label and script are captured by value because the posted work runs after this call has
    // returned. A window that no longer exists is passed over silently, and the missing report
    // then fails the test.
    auto in_window = [&](std::string label, std::string script) {
      backend.post_to_ui([&backend, label, script] {
        if (auto* window = backend.find_window(label)) window->evaluate_script(script);
      });
    };
    in_window("main", "location.href = 'http://localhost:3001/landed'");
    report("landed");
    // Emitted only after the other origin's page has reported in, so the document that registered
    // the main window's listener has already been replaced.
    in_window(child_window_label("/emitter"), "fire()");
    // Once the child has heard the event, its delivery is under way or done; only then is the main
    // window asked what it saw. Asking earlier could return an empty list too soon.
    child_heard = report("child-heard");
    in_window("main", "reportSeen()");
    seen = report("seen");
  });

  EXPECT_EQ(child_heard, "token");
  // The page had replaced Map.prototype.get, so any lookup through it, such as one for an event's
  // listeners, would have left its key here.
  EXPECT_EQ(seen, Json::array());
  // The limit of 0ms only looks: the shell has ended by now, so no further report can arrive.
  EXPECT_FALSE(reports_.wait("old-heard", 0ms).has_value());
}

TEST_F(BridgeTest, LocalOriginInMainReachesAppVersion) {
  app_.page("/desktop", "<p>desktop</p>");
  // Run in the fallback page once it is there; it must not go on to the production address.
  const std::string check = R"(
if (location.protocol === 'vorla-app:' && !window.__bridgeCheck) {
  window.__bridgeCheck = true;
  window.stop();
  for (let id = 0; id < 1000; id++) clearTimeout(id);
  const outcome = (p) => p.then((ok) => ({ ok }), (err) => ({ err: String(err) }));
  (async () => {
    const refresh = document.querySelector('meta[http-equiv="refresh"]');
    const r = { origin: location.origin, path: location.pathname, title: document.title,
                refresh: refresh && refresh.content, text: document.querySelector('p').textContent };
    r.version = await outcome(__SHELL__.core.invoke('plugin:app|version'));
    r.namespace = await outcome(__SHELL__.app.version());
    r.updater = await outcome(__SHELL__.core.invoke('plugin:updater|check'));
    await fetch('http://localhost:3000/result/local', { method: 'POST', body: JSON.stringify(r) });
  })();
})";
  Json r;
  run_shell(APP_ORIGIN, [&](host::Backend& backend) {
    // A path that names no embedded file, with a trailing slash: the fallback page answers.
    backend.post_to_ui([&] { backend.find_window("main")->navigate("vorla-app://localhost/no/such/page/"); });
    // The test cannot see the navigation commit: offer the check until the page has run it.
    for (int i = 0; i < 100 && !reports_.wait("local", 100ms); ++i) {
      // The lambda refers to `check` and `backend`, so both must live until the posted work has
      // run; `check` therefore belongs to the test body and not to the loop.
      backend.post_to_ui([&] {
        if (auto* main = backend.find_window("main")) main->evaluate_script(check);
      });
    }
    // The loop has already done the waiting, so this takes the stored report, or records the
    // failure if the page never answered.
    r = report("local", 0ms);
  });

  EXPECT_EQ(r["origin"], "vorla-app://localhost");
  EXPECT_EQ(r["path"], "/no/such/page/");
  EXPECT_EQ(r["title"], "Vorla");
  EXPECT_EQ(r["text"], "Loading Vorla\u2026");
  // The production desktop page, although VORLA_DESKTOP_URL points at the test server.
  EXPECT_EQ(r["refresh"], "3; url=https://app.vorla.com/desktop");
  EXPECT_EQ(r["version"], Json({{"ok", "0.1.2"}}));
  EXPECT_EQ(r["namespace"], Json({{"ok", "0.1.2"}}));
  // The same document may ask for the version but not for an update check: being a local page
  // grants certain commands, not everything.
  EXPECT_EQ(r["updater"], Json({{"err", acl_refusal("plugin:updater|check")}}));
}

TEST_F(BridgeTest, CrossOriginFrameIsJudgedByItsOwnDocumentEvenWithTheKey) {
  // The top document makes the same emit call as the frame, so the two answers differ only by who
  // is asking.
  app_.page("/desktop",
            "<script>invoke('plugin:event|emit', { event: 'test://x' }).then((r) => report('top', r));"
            "</script><iframe src='http://127.0.0.1:" +
                std::to_string(frame_port_) + "/frame'></iframe>");
  // The page is built when the frame requests it. By then the main window's spec has been logged,
  // so the key can be read; text prepared before run_shell() would have contained an empty key.
  frames_.page("/frame", [this] {
    return "<script>const KEY = '" + windows_.key() + R"(';
const call = (cmd, args) => outcome(new Promise((resolve, reject) =>
  window.__VORLA_IPC__(KEY, JSON.stringify({ cmd, args }), resolve, reject)));
(async () => {
  const r = { keyLength: KEY.length, bridge: typeof window.__SHELL__ };
  r.external = await call('open_external', { url: 'https://example.com/frame' });
  r.emit = await call('plugin:event|emit', { event: 'test://x' });
  await report('frame', r);
})();
</script>)";
  });
  Json top;
  Json frame;
  run_shell(APP_ORIGIN, [&](host::Backend&) {
    top = report("top");
    frame = report("frame");
  });

  EXPECT_EQ(top, Json({{"ok", nullptr}}));
  // Confirms that the frame really held a full key, so the refusals below come from its origin and
  // not from a bad key.
  EXPECT_EQ(frame["keyLength"], 32);
  // The bridge is not installed in the frame, which is why its script calls the message function
  // directly.
  EXPECT_EQ(frame["bridge"], "undefined");
  EXPECT_EQ(frame["external"], Json({{"err", acl_refusal("open_external")}}));
  EXPECT_EQ(frame["emit"], Json({{"err", acl_refusal("plugin:event|emit")}}));
  EXPECT_EQ(opened(), std::vector<std::string>{});
}

// Each variant is off in one way: the last digit changed, one digit short, one digit too many, or
// nothing at all. Such a call must get no answer of either kind, so a caller learns nothing from
// trying.
TEST_F(BridgeTest, WrongKeysNeverSettle) {
  app_.page("/desktop", [this] {
    return "<script>const KEY = '" + windows_.key() + R"(';
const last = KEY.slice(-1) === '0' ? '1' : '0';
const keys = { nearMiss: KEY.slice(0, -1) + last, prefix: KEY.slice(0, -1), extended: KEY + '0', empty: '' };
const settled = {};
for (const [name, key] of Object.entries(keys)) {
  settled[name] = 'pending';
  window.__VORLA_IPC__(key, JSON.stringify({ cmd: 'plugin:event|emit', args: { event: 'test://x' } }),
                       () => { settled[name] = 'resolved'; }, () => { settled[name] = 'rejected'; });
}
(async () => {
  const valid = await invoke('plugin:event|emit', { event: 'test://x' });
  await new Promise((resolve) => setTimeout(resolve, 1500));
  await report('keys', { valid, settled });
})();
</script>)";
  });
  Json r;
  run_shell(APP_ORIGIN, [&](host::Backend&) { r = report("keys"); });

  // A correct call succeeds over the same channel after the wrong ones were sent, so "pending"
  // means ignored and not broken. The page then waits another 1.5 seconds to give a late answer
  // time to appear.
  EXPECT_EQ(r["valid"], Json({{"ok", nullptr}}));
  EXPECT_EQ(r["settled"],
            Json({{"nearMiss", "pending"}, {"prefix", "pending"}, {"extended", "pending"}, {"empty", "pending"}}));
}

TEST_F(BridgeTest, CallInFlightAcrossNavigationIsNotJudgedByTheNextPage) {
  // The refused page has the key (the bridge runs in every top-level document). It calls at every
  // stage of leaving, then the window lands on an admitted page.
  refused_.page("/desktop", R"(<script>
const fire = (stage) => __SHELL__.core.invoke('open_external', { url: 'https://example.com/' + stage })
  .catch(() => {});
for (const stage of ['beforeunload', 'pagehide', 'unload']) addEventListener(stage, () => fire(stage));
document.addEventListener('visibilitychange', () => fire('visibilitychange'));
for (let i = 0; i < 20; i++) fire('before-' + i);
location.href = 'http://localhost:3000/landed';
fire('after');
</script>)");
  app_.page("/landed",
            "<script>invoke('open_external', { url: 'https://example.com/landed' })"
            ".then((r) => report('landed', r));</script>");
  Json landed;
  // The window starts on the refused origin and navigates itself to the admitted one while its
  // calls are still under way. A check that used the window's current address at handling time
  // would let some of them through.
  run_shell(REFUSED_ORIGIN, [&](host::Backend&) { landed = report("landed"); });

  // The admitted page's own call works, so the opener was usable, and a single recorded link means
  // that the earlier calls were denied or dropped.
  EXPECT_EQ(landed, Json({{"ok", nullptr}}));
  // Every call of the first page went out before the landed page's own call.
  EXPECT_EQ(opened(), std::vector<std::string>{"https://example.com/landed"});
}

using DownloadTest = BridgeTest;

TEST_F(DownloadTest, TheWebAppsFilesGoToDownloadsWithANoticeAndNoOtherOriginWritesAnything) {
  // Has to be in place before the shell runs, so that notices go to this recorder; the assertion
  // after it stops the test when the recorder could not be set up.
  testing::RecordingNotificationService notifications;
  ASSERT_EQ(notifications.failure(), "");
  setenv("HOME", home_.c_str(), 1);
  std::filesystem::create_directories(home_ / "config");
  // The configuration directory was pointed at this folder in SetUp. A name other than the usual
  // Downloads shows that the user's setting is honoured, and $HOME in it resolves through the
  // variable set above.
  std::ofstream(home_ / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n";

  // A frame of another origin tries a drive-by download; the test then has the page save its
  // own files one at a time (a second download started at once would replace the navigation).
  app_.page("/desktop", R"(<a id="report" href="/report.csv">report</a><script>
const frame = document.createElement('iframe');
frame.src = 'http://localhost:3001/frame';
document.body.appendChild(frame);
const notes = URL.createObjectURL(new Blob(['notes-body'], { type: 'text/plain' }));
function save(href, name) {
  const link = document.createElement('a');
  link.href = href;
  link.download = name;
  document.body.appendChild(link);
  link.click();
}
</script>)");
  app_.page("/report.csv", "report-body");
  app_.header("/report.csv", "Content-Disposition", "attachment; filename=\"report.csv\"");
  refused_.page("/frame", "<script>location.href = '/drive-by.csv';</script>");
  refused_.page("/drive-by.csv", "drive-by-body");
  refused_.header("/drive-by.csv", "Content-Disposition", "attachment; filename=\"drive-by.csv\"");

  Json drive_by;
  Json inline_data;
  std::vector<Json> saved;
  run_shell(APP_ORIGIN, [&](host::Backend& backend) {
    auto in_main = [&](std::string script) {
      backend.post_to_ui([&backend, script] {
        if (auto* window = backend.find_window("main")) window->evaluate_script(script);
      });
    };
    // Waiting for the frame's refusal first keeps its navigation from running alongside the
    // downloads that follow.
    drive_by = report("refused drive-by.csv");
    in_main("document.getElementById('report').click()");
    saved.push_back(report("saved report.csv"));
    in_main("save(notes, 'notes.txt')");
    saved.push_back(report("saved notes.txt"));
    // The same name again: the first file must stay as it is, and the new one gets a number.
    in_main("save(notes, 'notes.txt')");
    saved.push_back(report("saved notes (1).txt"));
    // A data: URL is refused even when the application's own page asks for it, unlike the blob:
    // URL before.
    in_main("save('data:text/plain,data-body', 'inline.txt')");
    inline_data = report("refused inline.txt");
    // Notices arrive separately from the "saved" reports, so the shell is kept running until the
    // three expected ones are in.
    notifications.wait_for(3);
  });

  EXPECT_EQ(drive_by, std::string(REFUSED_ORIGIN) + "/drive-by.csv");
  EXPECT_EQ(inline_data, "data:text/plain,data-body");
  EXPECT_EQ(saved, (std::vector<Json>{true, true, true}));
  std::map<std::string, std::string> written;
  // The iterator is advanced by hand because skipping a directory needs
  // disable_recursion_pending(), which a range-based loop gives no access to.
  for (auto it = std::filesystem::recursive_directory_iterator(home_); it != decltype(it){}; ++it) {
    const auto& entry = *it;
    // The engine's HTTP cache in the profile may keep the page itself, whose script holds a body.
    if (entry.is_directory() && entry.path().filename() == "cache" &&
        entry.path().parent_path().parent_path() == home_ / "data") {
      it.disable_recursion_pending();
      continue;
    }
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string content{std::istreambuf_iterator<char>(in), {}};
    // Every served or generated body ends in "-body", so a refused one that was written under any
    // name or folder in the home would appear here as an extra entry.
    if (content.find("-body") != std::string::npos) written[entry.path().lexically_relative(home_)] = content;
  }
  ASSERT_EQ(written.size(), 3u) << ::testing::PrintToString(written);
  // Only the end is compared, because the server puts its prelude before the text. The two files
  // made from the blob never pass through the server and match exactly.
  EXPECT_TRUE(written["Fetched/report.csv"].ends_with("report-body"));
  EXPECT_EQ(written["Fetched/notes.txt"], "notes-body");
  EXPECT_EQ(written["Fetched/notes (1).txt"], "notes-body");

  // A multiset leaves the order of arrival open but still counts repeats, so a notice shown twice,
  // or one for a refused download, fails the comparison.
  std::multiset<std::string> notices;
  for (const auto& notice : notifications.received()) notices.insert(notice.summary + ": " + notice.body);
  EXPECT_EQ(notices, (std::multiset<std::string>{"Download complete: report.csv", "Download complete: notes.txt",
                                                 "Download complete: notes (1).txt"}));
}

}  // namespace
}  // namespace vorla::shell
