// The GTK backend against real WebKitGTK under Xvfb, with pages from a loopback server. Pages
// talk to the test through __VORLA_IPC__ directly (no bridge script of the core).
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "host/backend.h"
#include "host/crash_loop.h"
#include "host/gtk/load_backend.h"
#include "tests/support/temp_dir.h"

namespace vorla::host {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// SetUp registers this scheme with the backend and builds the fallback address from it, so pages
// under it are answered by serve_local_ and never reach the HTTP server.
constexpr char LOCAL_SCHEME[] = "vorla-test";
constexpr char USER_AGENT[] = "Mozilla/5.0 (X11) AppleWebKit/605.1.15 TestShell/9.9";

// Included by every test page: `call(value)` sends one page call and returns its promise.
constexpr char CALL_JS[] =
    "<script>function call(v){return new Promise((res,rej)=>"
    "__VORLA_IPC__('k',JSON.stringify(v),res,rej));}</script>";

// One page call as the backend delivered it. `caller` comes from the backend, `body` from the
// page's own JSON text.
struct Call {
  CallerDocument caller;
  json body;
};

// Kills the web processes that this test process started (WebKit runs each under bwrap, so they
// are its grandchildren's children), as a crash would end them; returns how many.
int kill_web_processes() {
  // A snapshot of the whole process table is taken first, because the parent chain can only be
  // followed once every entry is known.
  std::map<pid_t, std::pair<pid_t, std::string>> processes;  // pid -> parent, name
  // /proc also holds entries that are not processes; those give no readable stat line and are
  // skipped. The pid is taken from the line itself, so /proc/self merely writes the same entry
  // twice.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto open = line.find('(');
    // The name may itself contain spaces or parentheses, so its end is the last ')' on the line.
    // In "42 (WebKitWebProces) S 7 1" the parent starts four characters after it: space, state,
    // space, then 7. atoi stops at the next space.
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size()) continue;
    processes[std::atoi(line.c_str())] = {std::atoi(line.c_str() + close + 4), line.substr(open + 1, close - open - 1)};
  }
  int killed = 0;
  for (const auto& [pid, process] : processes) {
    if (process.second != "WebKitWebProces") continue;  // the kernel keeps 15 characters
    // Climbs from parent to parent until it meets this process. A parent missing from the snapshot
    // gives 0, and pid 1 ends the climb as well, so web processes of other programs are left
    // alone.
    for (pid_t up = process.first; up > 1; up = processes.contains(up) ? processes[up].first : 0) {
      if (up == getpid()) {
        // Only a signal that was delivered counts. The break keeps one process from being counted
        // twice.
        killed += ::kill(pid, SIGKILL) == 0;
        break;
      }
    }
  }
  return killed;
}

// Gives each test its own server, data folder and started backend. A test fills in pages and
// hooks, then calls run(), which blocks until a hook quits the loop or the last window closes, and
// then checks what was recorded. The recorded calls and events have no lock: the tests rely on the
// hooks running on the thread that is inside run().
class GtkBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_home_ = temp_.path();
    // Set before the backend is loaded and started, so that its profile lands in this test's
    // temporary folder and not in the user's own data.
    setenv("XDG_DATA_HOME", data_home_.c_str(), 1);

    // Runs on the server's threads, hence the lock. The path has no query string, so a window
    // opened at /rt?x=1 gets the page stored as /rt.
    server_.Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      // Recorded before the lookup, so even a request that ends in 404 leaves a trace. The late
      // reply test depends on this to see whether /late-resolve was ever fetched.
      user_agents_[request.path] = request.get_header_value("User-Agent");
      auto page = pages_.find(request.path);
      if (page == pages_.end()) {
        response.status = 404;
        return;
      }
      response.set_content(page->second, "text/html");
    });
    // One request per connection: a kept-alive connection would hold stop() for seconds.
    server_.set_keep_alive_max_count(1);
    // Binding apart from listening makes the port known before url() builds the first address. A
    // failed bind gives a negative number, which the next check catches.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    server_thread_ = std::thread([this] { server_.listen_after_bind(); });

    auto loaded = load_backend_module(VORLA_HOST_MODULE_PATH);
    // A fatal failure leaves SetUp at once. GoogleTest then skips the test body but still calls
    // TearDown, which must cope with a half-built fixture.
    ASSERT_TRUE(loaded) << loaded.error().message;
    backend_ = std::move(*loaded);
    BackendSettings settings;
    settings.identifier = "com.vorla.host-test";
    settings.local_scheme = LOCAL_SCHEME;
    // The lambda looks up serve_local_ at each request, so a test can replace that member although
    // the backend has already started. The path is copied because a string_view does not own its
    // text.
    settings.serve_local = [this](std::string_view path) {
      served_paths_.emplace_back(path);
      return serve_local_(path);
    };
    settings.on_page_call = [this](PageMessage message, PageReply reply) {
      // With exceptions turned off, malformed JSON gives a discarded value instead of throwing
      // through the backend's callback.
      Call call{message.caller, json::parse(message.body, nullptr, false)};
      // Stored before the hook runs, so calls_.size() inside on_call_ already includes the present
      // call: it is 1 during the first. The hook gets the local copy, which stays valid if the
      // vector grows.
      calls_.push_back(call);
      // Without a hook the reply is destroyed unanswered when this lambda returns. A hook that
      // wants to answer later must move it out.
      if (on_call_) on_call_(call, std::move(reply));
    };
    settings.on_window_event = [this](const WindowEvent& event) {
      events_.push_back(event);
      if (on_window_event_) on_window_event_(event);
    };
    settings.fallback_url = std::string(LOCAL_SCHEME) + "://localhost/fallback";
    // The backend's clock is a plain member, so crash timing depends on the test and not on how
    // fast the machine is.
    settings.now = [this] { return now_; };
    auto started = backend_->start(std::move(settings));
    ASSERT_TRUE(started) << started.error().message;
  }

  void TearDown() override {
    // The backend goes first, while the members its callbacks refer to are still alive and the
    // server can still answer.
    backend_.reset();
    server_.stop();
    // The thread is not joinable if SetUp failed before starting it; joining it then would throw.
    if (server_thread_.joinable()) server_thread_.join();
  }

  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  // Every stored page starts with CALL_JS, so even one stored with empty HTML has `call`, yet
  // sends nothing by itself.
  void page(const std::string& path, const std::string& html) {
    std::lock_guard lock(mutex_);
    pages_[path] = std::string(CALL_JS) + html;
  }
  // A path that was never requested gives an empty string, which the tests read as "no request
  // came". The lookup inserts that empty entry, so it needs the lock like a write.
  std::string user_agent_of(const std::string& path) {
    std::lock_guard lock(mutex_);
    return user_agents_[path];
  }

  // Compares label and kind only; anything else in the event is ignored.
  bool saw(const WindowEvent& wanted) const {
    return std::ranges::any_of(events_,
                               [&](const WindowEvent& e) { return e.label == wanted.label && e.kind == wanted.kind; });
  }

  WindowSpec spec(const std::string& label, const std::string& address) const {
    WindowSpec s;
    s.label = label;
    s.url = address;
    s.title = "Vorla";
    s.inner_size = {800, 600};
    s.min_inner_size = {400, 300};
    s.user_agent = USER_AGENT;
    return s;
  }
  // Returns null after recording a failure that does not stop the test. A fatal ASSERT cannot be
  // used here, since it needs a function that returns void.
  BackendWindow* open(const WindowSpec& s) {
    auto created = backend_->create_window(s);
    EXPECT_TRUE(created) << created.error().message;
    return created ? *created : nullptr;
  }

  // Runs the event loop until the test quits it; a watchdog fails the test after `limit`.
  void run(std::function<void()> on_started, std::chrono::seconds limit = 20s) {
    // These locals are shared with the watchdog thread, so it must be joined before this function
    // returns.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread watchdog([&] {
      std::unique_lock lock(m);
      // The predicate makes early or spurious wake-ups harmless: false comes back only if the
      // limit has passed and `done` is still unset.
      if (!cv.wait_for(lock, limit, [&] { return done; })) {
        // The timeout is handed to the UI thread, because the loop must be stopped from there. The
        // task captures only the fixture, not the locals of run(), so it does not depend on them
        // still existing.
        backend_->post_to_ui([this] {
          ADD_FAILURE() << "timed out";
          backend_->quit();
        });
      }
    });
    backend_->run(std::move(on_started));
    {
      // Set under the mutex, so the change cannot fall between the watchdog's check and its sleep,
      // where the notification would be lost and the join would wait for the full limit.
      std::lock_guard lock(m);
      done = true;
    }
    cv.notify_one();
    watchdog.join();
  }

  // Declared first and so destroyed last, after the members that may still use files in the
  // folder.
  test_support::TempDir temp_;
  std::filesystem::path data_home_;
  httplib::Server server_;
  std::thread server_thread_;
  int port_ = 0;
  // Guards pages_ and user_agents_, the two maps that the server's threads share with the test.
  std::mutex mutex_;
  std::map<std::string, std::string> pages_;
  std::map<std::string, std::string> user_agents_;

  std::unique_ptr<Backend> backend_;
  // By default the local scheme answers with an empty HTML page, which makes no calls.
  std::function<LocalResponse(std::string_view)> serve_local_ = [](std::string_view) {
    return LocalResponse{"text/html", ""};
  };
  std::vector<std::string> served_paths_;
  std::function<void(const Call&, PageReply)> on_call_;
  std::vector<Call> calls_;
  std::vector<WindowEvent> events_;
  std::function<void(const WindowEvent&)> on_window_event_;
  CrashLoopGuard::Clock::time_point now_ = CrashLoopGuard::Clock::now();  // stands still unless a test moves it
};

TEST_F(GtkBackendTest, RefusesTakenLabel) {
  // Windows can be created before the loop runs; this test never enters it.
  ASSERT_TRUE(backend_->create_window(spec("main", "about:blank")));
  auto second = backend_->create_window(spec("main", "about:blank"));
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message.find("`main`"), std::string::npos) << second.error().message;
  // The refused window must not stay behind in the list.
  EXPECT_EQ(backend_->windows().size(), 1u);
}

TEST_F(GtkBackendTest, UserAgentReachesServer) {
  page("/ua", "<script>call('loaded')</script>");
  // The page's script can only run after its request was served, so the header is recorded by the
  // time the loop ends.
  on_call_ = [this](const Call&, PageReply) { backend_->quit(); };
  run([&] { open(spec("main", url("/ua"))); });
  EXPECT_EQ(user_agent_of("/ua"), USER_AGENT);
}

TEST_F(GtkBackendTest, InitScriptsRunFirstInTopDocumentsOnly) {
  // Each document reports what the init scripts left behind, from its first own script.
  const std::string report = "<script>call({doc: location.pathname, seen: window.__init || null})</script>";
  page("/first", report + "<iframe src='/frame'></iframe>");
  // After its own report the frame sends the top document to /second. That shows the scripts run
  // again for a new top document, not just for the window's first one.
  page("/frame", report +
                     "<script>location.pathname === '/frame' && "
                     "setTimeout(() => parent.location = '/second', 0)</script>");
  page("/second", report);

  auto s = spec("main", url("/first"));
  // The scripts depend on their order: the second pushes onto the array the first creates and
  // would throw if it ran before it. The first also records that the transport already exists, so
  // the expected value is ["function", "second script"].
  s.init_scripts = {"window.__init = [typeof __VORLA_IPC__]", "window.__init.push('second script')"};
  on_call_ = [this](const Call& call, PageReply) {
    if (call.body["doc"] == "/second") backend_->quit();
  };
  run([&] { open(s); });

  std::map<std::string, json> seen;
  for (const Call& call : calls_) seen[call.body["doc"]] = call.body["seen"];
  EXPECT_EQ(seen["/first"], json::parse(R"(["function", "second script"])"));
  EXPECT_EQ(seen["/frame"], nullptr);
  EXPECT_EQ(seen["/second"], json::parse(R"(["function", "second script"])"));
}

TEST_F(GtkBackendTest, FindFocusNavigate) {
  page("/a", "<script>call('a')</script>");
  page("/b", "<script>call('b')</script>");
  page("/c", "<script>call('c')</script>");
  BackendWindow* a = nullptr;
  BackendWindow* b = nullptr;
  // Done once "a" shows /c and "b" has the focus, in whichever order they come.
  bool navigated = false;
  auto quit_when_done = [&] {
    // `navigated` is tested first for a reason: a focus event may arrive while the windows are
    // still being created and `b` is null. It is set only by a call from /c, which follows a
    // navigation made after both were opened.
    if (navigated && b->snapshot().focused) backend_->quit();
  };
  on_call_ = [&](const Call& call, PageReply) {
    if (call.body == "b") {
      // Waits for b's page before acting. Focus and navigation then finish independently, so both
      // hooks call quit_when_done and the later one ends the loop.
      b->focus();
      a->navigate(url("/c"));
    } else if (call.body == "c") {
      navigated = true;
      quit_when_done();
    }
  };
  on_window_event_ = [&](const WindowEvent& event) {
    if (event.kind == WindowEventKind::focus_changed) quit_when_done();
  };
  run([&] {
    a = open(spec("a", url("/a")));
    b = open(spec("b", url("/b")));
  });
  EXPECT_EQ(backend_->find_window("a"), a);
  EXPECT_EQ(backend_->find_window("b"), b);
  EXPECT_EQ(backend_->find_window("c"), nullptr);
  EXPECT_EQ(backend_->windows().size(), 2u);
  ASSERT_FALSE(calls_.empty());
  EXPECT_EQ(calls_.back().caller.window_label, "a");
  EXPECT_EQ(calls_.back().caller.url, url("/c"));
  EXPECT_TRUE(b->snapshot().focused);
  EXPECT_FALSE(a->snapshot().focused);
  EXPECT_TRUE(saw(WindowEvent{"b", WindowEventKind::focus_changed}));
}

TEST_F(GtkBackendTest, NavigateReportsTheFailureOfItsOwnLoadOnly) {
  page("/start", "<script>call('start')</script>");
  page("/replaced", "<script>call('replaced')</script>");
  page("/next", "<script>call('next')</script>");
  // The server listens on 127.0.0.1 only: another loopback address refuses at once.
  const std::string refused = "http://127.0.0.2:" + std::to_string(port_) + "/session";
  BackendWindow* window = nullptr;
  std::vector<std::string> failures;
  auto record = [&](std::string name) {
    // `name` is captured by copy because it is a parameter of `record` and is gone when the
    // returned callback runs. `failures` outlives the loop and is captured by reference.
    return [&, name](const Error& error) {
      failures.push_back(name + ": " + error.message);
      // Only the expected failure ends the loop. A wrong report from "replaced" or "next" would be
      // kept as an extra entry and break the size check below.
      if (name == "refused") backend_->quit();
    };
  };
  on_call_ = [&](const Call& call, PageReply) {
    if (call.body == "start") {
      // The first is replaced before it loads: it reports nothing, and its cancellation is not
      // taken for the second's failure.
      window->navigate(url("/replaced"), record("replaced"));
      window->navigate(url("/next"), record("next"));
    } else if (call.body == "next") {
      window->navigate(refused, record("refused"));
    }
  };
  run([&] { window = open(spec("main", url("/start"))); });

  ASSERT_EQ(failures.size(), 1u) << ::testing::PrintToString(failures);
  EXPECT_EQ(failures[0], "refused: Could not connect to 127.0.0.2: Connection refused");
  // Only /start and /next called, so the replaced page never ran its script.
  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[1].caller.url, url("/next"));
}

TEST_F(GtkBackendTest, ACrashedWebProcessIsReplacedAndThePageLoadedAgain) {
  page("/p", "<script>call('p')</script>");
  on_call_ = [&](const Call&, PageReply) {
    // The first call kills the process that sent it. A second call can then only come from the
    // page loaded again in a new process.
    if (calls_.size() == 1) {
      EXPECT_GE(kill_web_processes(), 1);
    } else {
      backend_->quit();
    }
  };
  run([&] { open(spec("main", url("/p"))); });

  ASSERT_EQ(calls_.size(), 2u);
  EXPECT_EQ(calls_[1].caller.url, url("/p"));
}

// Three reloads within a minute, then the fallback page; once the minute has passed a crash is
// reloaded again, the fallback page like any other.
TEST_F(GtkBackendTest, ACrashLoopEndsOnTheFallbackPage) {
  page("/p", "<script>call('p')</script>");
  serve_local_ = [](std::string_view) {
    return LocalResponse{"text/html", std::string(CALL_JS) + "<script>call('fallback')</script>"};
  };
  std::vector<std::string> shown;
  on_call_ = [&](const Call& call, PageReply) {
    shown.push_back(call.body.get<std::string>());
    // Calls 1 to 4 come from /p, and each ends in a kill. The first three kills lead to reloads,
    // the fourth to the fallback page, which makes call 5. Its kill leads to call 6, which ends
    // the test.
    if (shown.size() == 6) return backend_->quit();
    // The clock has stood still until now, so all four crashes fall within one period. It must
    // move before the kill below, so that the fifth crash is judged as a fresh one.
    if (shown.size() == 5) now_ += CrashLoopGuard::PERIOD;
    EXPECT_GE(kill_web_processes(), 1);
  };
  run([&] { open(spec("main", url("/p"))); }, 50s);

  EXPECT_EQ(shown, (std::vector<std::string>{"p", "p", "p", "p", "fallback", "fallback"}));
  EXPECT_EQ(calls_.back().caller.url, std::string(LOCAL_SCHEME) + "://localhost/fallback");
}

TEST_F(GtkBackendTest, WindowQueries) {
  page("/q", "<script>call('ready')</script>");
  BackendWindow* window = nullptr;
  WindowSnapshot snapshot;
  on_call_ = [&](const Call&, PageReply) {
    // Taken inside the loop, once the page has loaded and the window is on screen.
    snapshot = window->snapshot();
    backend_->quit();
  };
  run([&] { window = open(spec("main", url("/q"))); });

  EXPECT_EQ(snapshot.title, "Vorla");
  EXPECT_EQ(snapshot.inner_size.width, 800u);
  EXPECT_EQ(snapshot.inner_size.height, 600u);
  // The outer size includes whatever frame a window manager adds. Without one the two may be
  // equal, so only a lower bound is checked.
  EXPECT_GE(snapshot.outer_size.width, snapshot.inner_size.width);
  EXPECT_TRUE(snapshot.visible);
  EXPECT_TRUE(snapshot.resizable);
  EXPECT_TRUE(snapshot.decorated);
  EXPECT_FALSE(snapshot.minimized);
  EXPECT_EQ(snapshot.scale_factor, 1);
  EXPECT_TRUE(snapshot.theme == "light" || snapshot.theme == "dark");

  // xvfb-run's screen: one 1920x1080 monitor.
  auto monitors = backend_->monitors();
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0].size.width, 1920u);
  EXPECT_EQ(monitors[0].size.height, 1080u);
  auto primary = backend_->primary_monitor();
  ASSERT_TRUE(primary);
  EXPECT_EQ(primary->size.width, 1920u);
  auto current = window->current_monitor();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->position.x, 0);
  EXPECT_TRUE(backend_->cursor_position());
}

TEST_F(GtkBackendTest, LocalSchemeServesWhatServeLocalReturns) {
  // The page sends back the path it was served for, so the test sees both what the backend asked
  // for and what came out in the page.
  serve_local_ = [](std::string_view path) {
    return LocalResponse{"text/html", std::string(CALL_JS) + "<script>call('" + std::string(path) + "')</script>"};
  };
  on_call_ = [this](const Call&, PageReply) { backend_->quit(); };
  const std::string address = std::string(LOCAL_SCHEME) + "://localhost/some/deep%20path?q=1";
  run([&] { open(spec("main", address)); });

  ASSERT_EQ(served_paths_.size(), 1u);
  // The path arrives without its query and with %20 still escaped, so decoding is left to
  // serve_local. The caller's URL below keeps the full address.
  EXPECT_EQ(served_paths_[0], "/some/deep%20path");
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].body, "/some/deep%20path");
  EXPECT_EQ(calls_[0].caller.url, address);
  EXPECT_TRUE(calls_[0].caller.main_frame);
}

TEST_F(GtkBackendTest, PageCallRoundTrip) {
  // The page cannot replace the transport. The first call is never answered (the core drops
  // its reply); it must stay pending while the next ones resolve and reject. A URL changed by
  // history.pushState is the one later calls carry; the origin stays.
  page("/rt", R"(<script>
    try { __VORLA_IPC__ = null; } catch (e) {}
    try { delete window.__VORLA_IPC__; } catch (e) {}
    try { Object.defineProperty(window, '__VORLA_IPC__', {value: () => {}}); } catch (e) {}
    let settled = false;
    call('ignored').then(() => settled = true, () => settled = true);
    call({n: 1})
      .then(v => { history.pushState(null, '', '/moved?y=2#f'); return call({resolved: v}); })
      .then(() => call('fail'))
      .catch(e => call({rejected: e, settled}));
  </script>)");
  on_call_ = [this](const Call& call, PageReply reply) {
    // Returning destroys the reply unanswered, which must leave the promise pending. The page's
    // last call reports `settled` to prove it.
    if (call.body == "ignored") return;
    // `contains` is false for a JSON string, so the plain "fail" body falls through to its own
    // branch. The reply text is JSON that the page receives as a parsed value.
    if (call.body.contains("n"))
      reply(true, R"({"echo": [1, "two"]})");
    else if (call.body.contains("resolved"))
      reply(true, "null");
    else if (call.body == "fail")
      reply(false, R"("Command x not allowed by ACL")");
    else
      backend_->quit();
  };
  run([&] { open(spec("main", url("/rt?x=1"))); });

  ASSERT_EQ(calls_.size(), 5u);
  for (std::size_t i = 0; i < calls_.size(); ++i) {
    const Call& call = calls_[i];
    // Calls 0 and 1 leave before pushState, calls 2 to 4 after it. The URL must include the query
    // and the fragment.
    EXPECT_EQ(call.caller.url, i < 2 ? url("/rt?x=1") : url("/moved?y=2#f")) << i;
    EXPECT_EQ(call.caller.origin, url(""));
    EXPECT_TRUE(call.caller.main_frame);
    EXPECT_EQ(call.caller.window_label, "main");
    EXPECT_EQ(call.caller.webview_label, "main");
  }
  EXPECT_EQ(calls_[2].body["resolved"], json::parse(R"({"echo": [1, "two"]})"));
  EXPECT_EQ(calls_[4].body["rejected"], "Command x not allowed by ACL");
  EXPECT_EQ(calls_[4].body["settled"], false);
}

TEST_F(GtkBackendTest, CrossOriginIframeCallCarriesItsOwnUrl) {
  // Same server and port but another host name, so the frame is cross-origin to its parent and
  // reaching into it raises SecurityError.
  const std::string frame_url = url("/frame?id=7", "localhost");
  page("/top", "<iframe src='" + frame_url + "'></iframe><script>call('top')</script>");
  page("/frame", R"(<script>
    let reach;
    try { parent.__VORLA_IPC__; reach = 'reached'; } catch (e) { reach = e.name; }
    call({frame: reach});
  </script>)");
  on_call_ = [&](const Call&, PageReply) {
    // The two documents load independently and either may call first, so the loop ends on the
    // count and not on a particular body.
    if (calls_.size() == 2) backend_->quit();
  };
  run([&] { open(spec("main", url("/top"))); });

  ASSERT_EQ(calls_.size(), 2u);
  // Keyed by main_frame to be independent of arrival order. Two calls with the same flag would
  // collapse into one entry, which the size check catches.
  std::map<bool, Call> by_frame{{calls_[0].caller.main_frame, calls_[0]}, {calls_[1].caller.main_frame, calls_[1]}};
  ASSERT_EQ(by_frame.size(), 2u);
  EXPECT_EQ(by_frame[true].caller.url, url("/top"));
  EXPECT_EQ(by_frame[false].caller.url, frame_url);
  EXPECT_EQ(by_frame[false].body["frame"], "SecurityError");
}

TEST_F(GtkBackendTest, LateReplyAfterNavigationIsDropped) {
  // The call leaves after the navigation has started; its answer comes once the next page runs.
  page("/old", R"(<script>
    location.href = '/new';
    call('old').then(() => fetch('/late-resolve'), () => fetch('/late-reject'));
  </script>)");
  page("/new", "<script>call('new').then(v => call({again: v}))</script>");
  PageReply held;
  on_call_ = [&](const Call& call, PageReply reply) {
    if (call.body == "old") {
      held = std::move(reply);
    } else if (call.body == "new") {
      // The late answer goes out just before the fresh one, while the new page has a call pending.
      // If it were matched to that call, the page would report "late" instead of "fresh".
      held(true, "\"late\"");
      reply(true, "\"fresh\"");
    } else {
      backend_->quit();
    }
  };
  run([&] { open(spec("main", url("/old"))); });

  ASSERT_EQ(calls_.size(), 3u);
  EXPECT_EQ(calls_[0].caller.url, url("/old"));
  EXPECT_EQ(calls_[1].caller.url, url("/new"));
  EXPECT_EQ(calls_[2].body["again"], "fresh");
  // Either handler of the old page would have fetched one of these paths, and the server records a
  // request even when it answers 404.
  EXPECT_EQ(user_agent_of("/late-resolve"), "");
  EXPECT_EQ(user_agent_of("/late-reject"), "");
}

TEST_F(GtkBackendTest, FunctionKeptFromReplacedDocumentIsDead) {
  // A same-origin parent keeps the frame's function, then the frame moves on to another page:
  // the kept function must not speak for the frame's new document.
  page("/keeper", R"(<iframe id=f src='/inner1'></iframe><script>
    let kept;
    const f = document.getElementById('f');
    f.onload = () => {
      if (!kept) {
        kept = f.contentWindow.__VORLA_IPC__;
        f.src = '/inner2';
      } else {
        kept(JSON.stringify('stale'), () => {}, () => {});
        f.contentWindow.__VORLA_IPC__('k', JSON.stringify('fresh'), () => {}, () => {});
      }
    };
  </script>)");
  page("/inner1", "");
  page("/inner2", "");
  on_call_ = [this](const Call& call, PageReply) {
    if (call.body == "fresh") backend_->quit();
  };
  run([&] { open(spec("main", url("/keeper"))); });

  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0].body, "fresh");
  EXPECT_EQ(calls_[0].caller.url, url("/inner2"));
  EXPECT_FALSE(calls_[0].caller.main_frame);
}

TEST_F(GtkBackendTest, LateReplyToReplacedFrameDocumentIsDropped) {
  // The parent lives on while the frame that carried its call moves to another document; the
  // answer belongs to the frame's old document and must not reach anyone.
  page("/parent", R"(<iframe id=f src='/inner1'></iframe><script>
    const f = document.getElementById('f');
    let sent = false;
    f.onload = () => {
      if (!sent) {
        sent = true;
        f.contentWindow.__VORLA_IPC__('k', JSON.stringify('held'),
            () => call('late resolve'), () => call('late reject'));
        f.src = '/inner2';
      } else {
        call('moved').then(() => call('done'));
      }
    };
  </script>)");
  page("/inner1", "");
  page("/inner2", "");
  PageReply held;
  on_call_ = [&](const Call& call, PageReply reply) {
    if (call.body == "held") {
      held = std::move(reply);
    } else if (call.body == "moved") {
      // The stale answer is sent before the one that lets the parent go on to "done", so a
      // callback that wrongly ran has its chance to add a call to the list first.
      held(true, "null");
      reply(true, "null");
    } else if (call.body == "done") {
      backend_->quit();
    }
  };
  run([&] { open(spec("main", url("/parent"))); });

  std::vector<json> bodies;
  for (const Call& call : calls_) bodies.push_back(call.body);
  EXPECT_EQ(bodies, (std::vector<json>{"held", "moved", "done"}));
  // The parent's script made this call through the frame's function, yet the caller is the frame's
  // document: the function decides, not the script that invokes it.
  EXPECT_EQ(calls_[0].caller.url, url("/inner1"));
}

TEST_F(GtkBackendTest, ReplyAfterItsWindowClosedIsHarmless) {
  // A slow command answers after the user closed the window; the next window works as before.
  page("/slow", "<script>call('slow')</script>");
  page("/next", "<script>call('next').then(v => call({got: v}))</script>");
  PageReply held;
  on_call_ = [&](const Call& call, PageReply reply) {
    if (call.body == "slow") {
      held = std::move(reply);
      // This closes the only window from inside its own call, so the loop ends without quit().
      backend_->find_window("first")->close();
    } else if (call.body == "next") {
      reply(true, "2");
    } else {
      backend_->quit();
    }
  };
  run([&] { open(spec("first", url("/slow"))); });
  ASSERT_TRUE(held);
  // Answers when the window and its page are gone. This must do nothing, and the same backend must
  // then be able to run a second loop.
  held(true, "1");
  held = nullptr;
  run([&] { open(spec("second", url("/next"))); });

  ASSERT_EQ(calls_.size(), 3u);
  EXPECT_EQ(calls_[2].body["got"], 2);
}

TEST_F(GtkBackendTest, PostToUiFromAnotherThreadRunsOnUiThread) {
  std::thread::id ui;
  std::thread::id ran_on;
  std::thread poster;
  run([&] {
    ui = std::this_thread::get_id();
    open(spec("main", "about:blank"));
    // Started inside the loop's first callback, so the post comes from a foreign thread. It is
    // joined after run(), since destroying a joinable thread would end the program.
    poster = std::thread([&] {
      backend_->post_to_ui([&] {
        ran_on = std::this_thread::get_id();
        backend_->quit();
      });
    });
  });
  poster.join();
  EXPECT_EQ(ran_on, ui);
  // A default id would mean that the posted task never ran.
  EXPECT_NE(ran_on, std::thread::id{});
}

TEST_F(GtkBackendTest, RunReturnsWhenLastWindowCloses) {
  run([&] {
    BackendWindow* one = open(spec("one", "about:blank"));
    BackendWindow* two = open(spec("two", "about:blank"));
    // Both windows close before the start callback returns, and run() must still notice that none
    // is left. Nothing here calls quit().
    one->close();
    two->close();
  });
  EXPECT_TRUE(backend_->windows().empty());
  std::vector<std::pair<std::string, WindowEventKind>> closing;
  for (const WindowEvent& event : events_) {
    // Other kinds, such as focus changes, are left out because the test makes no claim about them.
    // The order within and between the windows is checked exactly.
    if (event.kind == WindowEventKind::close_requested || event.kind == WindowEventKind::destroyed) {
      closing.emplace_back(event.label, event.kind);
    }
  }
  using enum WindowEventKind;
  EXPECT_EQ(closing, (decltype(closing){
                         {"one", close_requested}, {"one", destroyed}, {"two", close_requested}, {"two", destroyed}}));
}

// The profile folder is named after the identifier given in SetUp and sits directly under
// XDG_DATA_HOME.
TEST_F(GtkBackendTest, ProfileLivesInDataHome) {
  page("/store", "<script>localStorage.setItem('k', 'v'); call('stored')</script>");
  on_call_ = [this](const Call&, PageReply) { backend_->quit(); };
  run([&] { open(spec("main", url("/store"))); });
  // Cookies too: WebKitGTK keeps them in memory unless given a file.
  EXPECT_TRUE(std::filesystem::exists(data_home_ / "com.vorla.host-test" / "cookies.sqlite"));
}

}  // namespace
}  // namespace vorla::host
