// The desktop's default handlers and the file manager, through GIO for real: a private
// applications directory names a recording handler as the default for https, mailto and folders,
// and a private session bus carries a stand-in file manager.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/app_configuration.h"
#include "host/app.h"
#include "integrations/opener/opener.h"
#include "platform/shell_open.h"
#include "tests/unit/host/fake_backend.h"

namespace vorla::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Creates the parent folders first, because an ofstream does not make them and would fail without
// a word. An existing file is replaced. The stream is a temporary, closed at the end of its
// statement, so the text is on disk when this returns.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The whole suite shares one temporary root and one bus. Between tests only the handler's log is
// cleared, so files written below root_/files stay for the tests that follow. A test learns what
// was launched by reading that log.
class ShellOpen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/vorla-shell-open-XXXXXX";
    // mkdtemp fills in the X characters in place, so the pattern has to be a writable array, and
    // root_ can take its value only after the call.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // The script appends each argument on a line of its own. A URL that arrives whole gives one
    // line; one split at a space would give two, which is how the tests notice wrong quoting.
    write(root_ / "record", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + (root_ / "log").string() + "\"\n");
    fs::permissions(root_ / "record", fs::perms::owner_all);
    // The entry declares three types and mimeapps.list below makes it the default for the same
    // three. The tel scheme is in neither, and the tests for a scheme without a handler depend on
    // that.
    write(root_ / "data/applications/vorla-recorder.desktop",
          "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" + (root_ / "record").string() +
              " %u\nMimeType=x-scheme-handler/https;x-scheme-handler/mailto;inode/directory;\n");
    write(root_ / "config/mimeapps.list",
          "[Default Applications]\nx-scheme-handler/https=vorla-recorder.desktop\n"
          "x-scheme-handler/mailto=vorla-recorder.desktop\ninode/directory=vorla-recorder.desktop\n");
    // All four variables point below the private root, so applications installed on the machine
    // are not found. They are set before this suite first uses GIO, since GLib keeps the
    // directories it reads the first time.
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (root_ / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root_ / "config").c_str(), 1);
    // GIO also looks for default lists named after the current desktop. Without the variable, only
    // the plain mimeapps.list written above decides.
    unsetenv("XDG_CURRENT_DESKTOP");
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    // Starting the bus also sets DBUS_SESSION_BUS_ADDRESS, which FakeFileManager::serve reads
    // later to reach the same bus.
    g_test_dbus_up(bus_);
  }
  static void TearDownTestSuite() {
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
    fs::remove_all(root_);
  }
  // Removing a file that does not exist only returns false, so a test that starts without a log is
  // fine.
  void SetUp() override { fs::remove(root_ / "log"); }

  // The handler's arguments, one a line, once it has run.
  std::string recorded(std::size_t lines) {
    // The handler is a separate process and may write after the open call has returned, so the log
    // is polled. At the deadline the text found so far is returned, and the caller's comparison
    // fails and shows it.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    std::string text;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream in(root_ / "log");
      std::stringstream content;
      content << in.rdbuf();
      text = content.str();
      // Newlines are counted, rather than the file merely being there, so a line is not taken
      // before its end has been written.
      if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= lines) break;
      std::this_thread::sleep_for(20ms);
    }
    return text;
  }

  static inline fs::path root_;
  static inline GTestDBus* bus_ = nullptr;
};

TEST_F(ShellOpen, OpensUrlsWithTheDefaultHandler) {
  ASSERT_TRUE(open_with_default_handler("https://example.com/a?b=c#d").has_value());
  EXPECT_EQ(recorded(1), "https://example.com/a?b=c#d\n");
  // The script appends, so without this the second check would also find the https line.
  fs::remove(root_ / "log");
  ASSERT_TRUE(open_with_default_handler("mailto:someone@example.com").has_value());
  EXPECT_EQ(recorded(1), "mailto:someone@example.com\n");
}

TEST_F(ShellOpen, SchemeWithoutHandlerGivesTheSystemText) {
  // Only the presence of a message is checked here, because its wording belongs to the system and
  // can differ.
  auto opened = open_with_default_handler("tel:+15551234");
  ASSERT_FALSE(opened.has_value());
  EXPECT_FALSE(opened.error().message.empty());
}

TEST_F(ShellOpen, NamedProgramGetsTheUrlAsOneArgument) {
  ASSERT_TRUE(open_with_default_handler("https://example.com/a b", (root_ / "record").string()).has_value());
  EXPECT_EQ(recorded(1), "https://example.com/a b\n");
}

TEST_F(ShellOpen, RevealOpensTheFolderWhenNoFileManagerAnswers) {
  write(root_ / "files/one.txt", "1");
  const std::vector<std::string> paths = {(root_ / "files/one.txt").string()};
  // No FakeFileManager exists in this test, so nothing answers for the file manager's name on the
  // private bus. The item's parent folder goes to the default handler instead: files/one.txt leads
  // to files.
  ASSERT_TRUE(reveal_items_in_dir(paths).has_value());
  // GIO hands a local folder to the handler as a path.
  EXPECT_EQ(recorded(1), (root_ / "files").string() + "\n");
}

TEST_F(ShellOpen, RevealOfAMissingPathIsAnError) {
  const std::vector<std::string> paths = {(root_ / "missing.txt").string()};
  auto shown = reveal_items_in_dir(paths);
  ASSERT_FALSE(shown.has_value());
  // The message is the path exactly as it was passed, followed by the system's text for a missing
  // file.
  EXPECT_EQ(shown.error().message, paths[0] + ": No such file or directory");
}

// A file manager on the session bus that records what it was asked to show.
class FakeFileManager {
 public:
  // The thread starts in the body, when all members exist, since serve uses them. The constructor
  // then blocks until serve has asked for the bus name, so a reveal made afterwards can reach it.
  // The predicate covers a notification that comes before the wait.
  FakeFileManager() {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return ready_flag_; });
  }
  ~FakeFileManager() {
    g_main_loop_quit(loop_);
    // Waits for serve to finish its cleanup, which still uses loop_, so the members outlive the
    // thread.
    thread_.join();
  }
  // Returns a copy made under the lock, because the method handler appends to the list on the
  // serving thread.
  std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  void serve() {
    GMainContext* context = g_main_context_new();
    // With its own context as the thread's default, calls to the object registered below are
    // dispatched by this thread's loop and do not depend on the test's thread running one.
    g_main_context_push_thread_default(context);
    loop_ = g_main_loop_new(context, FALSE);
    // A connection of its own, not GIO's shared one, keeps the fake a separate peer on the bus.
    // The message bus flag makes GIO send the opening Hello, without which the bus would not route
    // messages to it.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // GIO checks incoming arguments against this description before it calls the handler, so the
    // types here have to match the "(as&s)" that the handler unpacks.
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' direction='in'/><arg type='s' direction='in'/></method></interface></node>",
        nullptr);
    // The plus sign turns the lambda into a plain function pointer, which cannot capture anything.
    // The object therefore arrives as the user data given at registration.
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
            GDBusMethodInvocation* invocation, gpointer self) {
          auto* manager = static_cast<FakeFileManager*>(self);
          GVariantIter* uris = nullptr;
          const char* startup = nullptr;
          // The "as" part creates an iterator that has to be freed below. The "&s" parts only
          // borrow strings from parameters, so they are copied into shown_ and not freed.
          g_variant_get(parameters, "(as&s)", &uris, &startup);
          const char* uri = nullptr;
          std::lock_guard lock(manager->mutex_);
          while (g_variant_iter_loop(uris, "&s", &uri)) manager->shown_.emplace_back(uri);
          g_variant_iter_free(uris);
          // The reply goes out after the URIs are stored, so a caller that waits for it finds them
          // in shown(). A null value is an empty reply.
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr,
        nullptr,
        {}};
    // The object is registered before the name is requested, because calls can arrive as soon as
    // the name is owned.
    g_dbus_connection_register_object(connection, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    GVariant* owned =
        g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (owned) g_variant_unref(owned);
    {
      // Setting the flag under the mutex keeps the constructor from missing the change between
      // testing its predicate and going to sleep.
      std::lock_guard lock(mutex_);
      ready_flag_ = true;
    }
    ready_.notify_all();
    g_main_loop_run(loop_);
    // Closing the connection also gives up the bus name, so later tests see a bus without a file
    // manager again.
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    g_dbus_node_info_unref(node);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  std::thread thread_;
  // Set on the serving thread before ready_flag_, so it is valid in the destructor once the
  // constructor has returned.
  GMainLoop* loop_ = nullptr;
  std::mutex mutex_;
  std::condition_variable ready_;
  bool ready_flag_ = false;
  std::vector<std::string> shown_;
};

TEST_F(ShellOpen, RevealAsksTheFileManagerToSelectTheItems) {
  write(root_ / "files/one.txt", "1");
  write(root_ / "files/sub/two.txt", "2");
  FakeFileManager manager;
  const std::vector<std::string> paths = {(root_ / "files/one.txt").string(), (root_ / "files/sub/two.txt").string()};
  ASSERT_TRUE(reveal_items_in_dir(paths).has_value());
  EXPECT_EQ(manager.shown(), (std::vector<std::string>{"file://" + paths[0], "file://" + paths[1]}));
  EXPECT_FALSE(fs::exists(root_ / "log")) << "the folder was opened as well";
}

// The opener's commands as a page calls them: access check, arguments, scope, and the work itself
// on a background task.
TEST_F(ShellOpen, CommandsThroughTheHost) {
  auto config = config::build_configuration();
  ASSERT_TRUE(config.has_value());
  auto backend = std::make_unique<host::testing::FakeBackend>();
  // The builder takes ownership of the backend below, so this plain pointer is kept to reach the
  // window it creates.
  auto* fake = backend.get();
  write(root_ / "files/one.txt", "1");
  const std::string file = (root_ / "files/one.txt").string();
  const std::string missing = (root_ / "missing.txt").string();
  constexpr const char* PRODUCTION = "https://app.vorla.com/desktop";
  constexpr const char* LOCAL = "vorla-app://localhost/index.html";
  struct Case {
    const char* command;
    const char* document;
    host::Json args;
    std::optional<std::string> rejection;  // the start of the rejection text; nothing when it resolves
    std::string handled;                   // what the default handler was given, when it resolves
  };
  // An empty optional means the call resolves, while an empty string means a rejection with any
  // text. A null "with" counts as no program: the ftp case expects a message without " with ".
  const Case cases[] = {
      {"open_url", PRODUCTION, {{"url", "https://example.com/x"}}, {}, "https://example.com/x"},
      {"open_url", LOCAL, {{"url", "mailto:someone@example.com"}}, {}, "mailto:someone@example.com"},
      {"open_url", PRODUCTION, {{"url", "HTTPS://example.com/x"}}, "Not allowed to open url HTTPS://example.com/x", ""},
      {"open_url",
       PRODUCTION,
       {{"url", "https://example.com/x"}, {"with", "firefox"}},
       "Not allowed to open url https://example.com/x with firefox",
       ""},
      {"open_url",
       PRODUCTION,
       {{"url", "ftp://example.com/"}, {"with", nullptr}},
       "Not allowed to open url ftp://example.com/",
       ""},
      // In scope, but nothing handles it here: the system's own text.
      {"open_url", PRODUCTION, {{"url", "tel:+15551234"}}, "", ""},
      {"open_url", PRODUCTION, host::Json::object(),
       "invalid args `url` for command `open_url`: command open_url missing required key url", ""},
      {"open_url",
       PRODUCTION,
       {{"url", "https://example.com/x"}, {"with", 3}},
       "invalid args `with` for command `open_url`: ",
       ""},
      {"open_url",
       "https://staging.vorla.com/desktop",
       {{"url", "https://example.com/x"}},
       "Command plugin:opener|open_url not allowed by ACL",
       ""},
      // No file manager on this bus: the folder opens instead.
      {"reveal_item_in_dir", LOCAL, {{"paths", {file}}}, {}, (root_ / "files").string()},
      {"reveal_item_in_dir", LOCAL, {{"paths", {missing}}}, missing + ": No such file or directory", ""},
      {"reveal_item_in_dir", LOCAL, {{"paths", file}}, "invalid args `paths` for command `reveal_item_in_dir`: ", ""},
      {"reveal_item_in_dir",
       PRODUCTION,
       {{"paths", {file}}},
       "Command plugin:opener|reveal_item_in_dir not allowed by ACL",
       ""},
  };
  host::Builder builder;
  builder.backend(std::move(backend)).integration(std::make_unique<integrations::Opener>());
  builder.setup([&](host::App& app) -> vorla::Result<> {
    host::WindowSpec spec;
    spec.label = "main";
    auto created = app.create_window(spec);
    if (!created) return std::unexpected(created.error().message);
    std::string script = static_cast<host::testing::FakeWindow*>(fake->find_window("main"))->spec.init_scripts[0];
    // 13 is the length of the text searched for, so key_at is the first character of the key,
    // which runs up to the next quote.
    auto key_at = script.find("const KEY = '") + 13;
    std::string key = script.substr(key_at, script.find('\'', key_at) - key_at);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.command) + " " + c.args.dump() + " from " + c.document);
      fs::remove(root_ / "log");
      std::mutex mutex;
      std::optional<std::pair<bool, host::Json>> answer;
      host::Json body = {{"cmd", std::string("plugin:opener|") + c.command}, {"args", c.args}};
      app.handle_page_call({{"main", "main", c.document, c.document, true}, key, body.dump()}, [&](bool ok, std::string json) {
        std::lock_guard lock(mutex);
        answer.emplace(ok, host::Json::parse(json));
      });
      auto deadline = std::chrono::steady_clock::now() + 10s;
      // Takes the lock only for one look. Holding it during the wait would keep the callback from
      // storing its answer.
      auto settled = [&] {
        std::lock_guard lock(mutex);
        return answer.has_value();
      };
      while (!settled() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
      std::lock_guard lock(mutex);
      // EXPECT and continue are used because ASSERT returns nothing from a function, and this
      // lambda has to return a Result.
      EXPECT_TRUE(answer.has_value());
      if (!answer) continue;
      EXPECT_EQ(answer->first, !c.rejection);
      if (c.rejection) {
        // A string is taken without JSON quotes, since dump() would put a quote first and the
        // prefix would not match.
        std::string text = answer->second.is_string() ? answer->second.get<std::string>() : answer->second.dump();
        EXPECT_TRUE(text.starts_with(*c.rejection)) << text;
        // This matters for the tel case, whose expected start is empty and would match an empty
        // text too.
        EXPECT_FALSE(text.empty());
      } else {
        EXPECT_EQ(answer->second, nullptr);
        EXPECT_EQ(recorded(1), c.handled + "\n");
      }
    }
    return {};
  });
  auto status = builder.run(*config);
  ASSERT_TRUE(status.has_value()) << status.error().message;
  EXPECT_EQ(*status, 0);
}

}  // namespace
}  // namespace vorla::platform
