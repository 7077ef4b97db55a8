// The window-open bridge script and the link-click script in a real WebKitGTK page. A stand-in of
// the page bridge, installed before them, records what reaches the shell and the page's own
// window.open; navigations are refused so the page survives every click.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "link_click_script.h"
#include "src/lib/shell_windows.h"

namespace vorla::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The defaults describe a complete page, and a test switches off the one part it is about. core
// matters only while shell is true.
struct Stub {
  bool shell = true;      // __SHELL__ is present
  bool core = true;       // ... and has its core member
  bool page_open = true;  // the page has a window.open of its own
};

// Joins fragments into one immediately invoked function, so rec and show stay out of the page's
// globals. show writes undefined as '(undefined)' because JSON.stringify would turn it into null
// inside an array, making it look the same as a real null argument.
std::string stub_script(const Stub& stub) {
  std::string js = R"JS((function () {
  window.__records = [];
  function rec(r) { window.__records.push(r); }
  console.error = function () { rec({ kind: 'console', args: Array.from(arguments, String) }); };
  function show(a) { return a === null ? null : a === undefined ? '(undefined)' : String(a); }
)JS";
  if (stub.page_open) {
    js += R"JS(  window.open = function () {
    rec({ kind: 'page-open', args: Array.from(arguments, show), receiver: this === window });
    return 'page-result';
  };
)JS";
  } else {
    js += "  window.open = undefined;\n";
  }
  if (stub.shell) {
    // Rejects with a plain string, so a redirected call also runs the bridge's failure path and
    // leaves a console record.
    js += stub.core ? R"JS(  window.__SHELL__ = { core: { invoke: function (cmd, args) {
    rec({ kind: 'invoke', cmd: cmd, args: args });
    return Promise.reject('refused by stub');
  } } };
)JS"
                    : "  window.__SHELL__ = {};\n";
  }
  js += R"JS(  window.__SHELL_INTERNALS__ = { invoke: function (cmd, args) {
    rec({ kind: 'internal', cmd: cmd, args: args });
    return Promise.reject('not served by stub');
  } };
  window.__before = Object.getOwnPropertyNames(window);
})();)JS";
  return js;
}

// The right-hand side is evaluated before the assignment, so __addedByBridge does not list itself.
// __before needs the filter because its snapshot was taken before that name existed.
constexpr char AFTER_BRIDGE[] =
    "window.__addedByBridge = Object.getOwnPropertyNames(window)"
    ".filter(n => !__before.includes(n) && n !== '__before');";
// Compares with the same first snapshot, so a global left by the bridge would show up here too;
// the names the test itself added are filtered out.
constexpr char AFTER_LINK_CLICK[] =
    "window.__addedByLinkClick = Object.getOwnPropertyNames(window)"
    ".filter(n => !__before.includes(n) && !['__before', '__addedByBridge'].includes(n));";

// The ids 'blank' and 'Blank' are different elements. element() looks in the shadow root when the
// document has no match, which is how 'in-shadow' is found, and fire() sets composed so that the
// click leaves the shadow tree. dispatchEvent returns false for a prevented event, hence the
// negation.
constexpr char PAGE[] = R"HTML(<!doctype html><html><body>
<a id="plain" href="https://example.com/plain">plain</a>
<a id="blank" href="https://example.com/blank" target="_blank">blank</a>
<a id="with-span" href="https://example.com/span" target="_blank"><span id="span">span</span></a>
<a id="insecure" href="http://example.com/insecure" target="_blank">http</a>
<a id="mail" href="mailto:someone@example.com" target="_blank">mail</a>
<a id="phone" href="tel:+15551234" target="_blank">phone</a>
<a id="ftp" href="ftp://example.com/file" target="_blank">ftp</a>
<a id="upper" href="HTTPS://EXAMPLE.COM/Up" target="_blank">upper</a>
<a id="Blank" href="https://example.com/case" target="_BLANK">target case</a>
<a id="no-href" target="_blank">no href</a>
<a id="prevented" href="https://example.com/prevented" target="_blank">prevented</a>
<div id="host"></div>
<script>
  document.getElementById('prevented').addEventListener('click', e => e.preventDefault());
  document.getElementById('host').attachShadow({ mode: 'open' }).innerHTML =
      '<a href="https://example.com/shadow" target="_blank"><b id="in-shadow">shadow</b></a>';
  function element(id) {
    return document.getElementById(id) ||
        document.getElementById('host').shadowRoot.getElementById(id);
  }
  // Dispatches a click on the element; true when its default action was prevented.
  function fire(id, init) {
    const event = new MouseEvent('click', Object.assign(
        { bubbles: true, cancelable: true, composed: true, button: 0, view: window }, init));
    return !element(id).dispatchEvent(event);
  }
</script>
</body></html>)HTML";

// A test calls load first and then run, which works on the page that load left in view_. The
// signal handlers receive the fixture as a raw pointer, so the view has to be gone before the
// fixture is.
class PageScripts : public ::testing::Test {
 protected:
  // gtk_init_check reports a missing display as a return value, where gtk_init would end the
  // process. A fatal failure here keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
  // Destroying the window also destroys the view inside it. window_ is null when SetUp failed or
  // when a test has already destroyed the window.
  void TearDown() override {
    if (window_) gtk_widget_destroy(window_);
  }

  void load(const Stub& stub) {
    WebKitUserContentManager* scripts = webkit_user_content_manager_new();
    for (const std::string& source :
         {stub_script(stub), vorla::shell::bridge_script(), std::string(AFTER_BRIDGE),
          std::string(integrations::opener::LINK_CLICK_SCRIPT), std::string(AFTER_LINK_CLICK)}) {
      // Injection at document start puts these scripts ahead of the page's own; the two null lists
      // mean no restriction by address.
      WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(scripts, script);
      // The manager holds its own reference to the script, and further down the view holds one to
      // the manager, so the local references can be dropped.
      webkit_user_script_unref(script);
    }
    view_ = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(scripts));
    g_object_unref(scripts);
    // The unary plus turns the captureless lambda into a plain function pointer, which G_CALLBACK
    // can cast.
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                       if (event == WEBKIT_LOAD_FINISHED) static_cast<PageScripts*>(self)->loaded_ = true;
                     }),
                     this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&PageScripts::decide_policy), this);
    // Returning null refuses the new window; the count lets a test check that none was asked for.
    g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer self) {
                       ++static_cast<PageScripts*>(self)->windows_requested_;
                       return static_cast<GtkWidget*>(nullptr);
                     }),
                     this);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 800, 600);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    // The markup comes from memory; the address serves as the base of the document and is not
    // fetched.
    webkit_web_view_load_html(view_, PAGE, "https://app.example/desktop");
    ASSERT_TRUE(spin_until([&] { return loaded_; }, 30s)) << "page did not load";
  }

  // Runs an async function body in the page; it returns a JSON text, given back parsed.
  json run(const std::string& body) {
    // Filled by the completion callback while spin_until below runs the main loop.
    struct Outcome {
      bool done = false;
      std::string text;
    } outcome;
    // The text is the body of an async function, so it may use await and must return its result.
    // The length -1 means null-terminated, and the null world name selects the page's own script
    // world, where __records and fire are visible.
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
          auto* out = static_cast<Outcome*>(data);
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
          if (value) {
            char* text = jsc_value_to_string(value);
            out->text = text;
            g_free(text);
            g_object_unref(value);
          } else {
            // The quotes make the message a JSON string, so a script error normally parses and
            // appears in the failed comparison.
            out->text = std::string("\"script failed: ") + error->message + "\"";
            g_error_free(error);
          }
          out->done = true;
        },
        &outcome);
    EXPECT_TRUE(spin_until([&] { return outcome.done; }, 10s)) << "script did not answer";
    // With exceptions off, text that is not JSON gives a discarded value, which fails the caller's
    // comparison instead of throwing.
    return json::parse(outcome.text, nullptr, false);
  }

  // Runs the default main loop until the condition holds or time runs out. The condition is tested
  // once more at the end, so success during the last iteration counts.
  bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // g_main_context_iteration may block here until something happens. This timer wakes it every
    // 10 ms, so the deadline is noticed even when nothing else does; it keeps repeating, so it
    // must be removed afterwards.
    guint tick = g_timeout_add(
        10, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return done();
  }

  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) {
    auto* self = static_cast<PageScripts*>(data);
    // The load of PAGE itself asks for a decision as well, and FALSE leaves that to WebKit.
    // Response decisions must not get further, because the cast below fits navigation and
    // new-window decisions.
    if (!self->loaded_ || type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    self->navigations_.emplace_back(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    // Ignoring the decision keeps the current page, and TRUE tells WebKit that it has been dealt
    // with.
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  GtkWidget* window_ = nullptr;
  // Owned through window_, so it is valid only until that window is destroyed.
  WebKitWebView* view_ = nullptr;
  // Has two roles: it ends the wait in load, and it switches decide_policy from letting
  // navigations through to recording and refusing them.
  bool loaded_ = false;
  std::vector<std::string> navigations_;
  int windows_requested_ = 0;
};

// What one window.open call gives, and what it leaves in the records.
std::string open_call(const std::string& arguments) {
  // Empties the records first, so one page can serve many calls. The zero timeout lets promise
  // callbacks run before the records are read; otherwise the console entry of a rejected invoke
  // could be missing.
  return "__records.length = 0; const result = window.open(" + arguments +
         "); await new Promise(r => setTimeout(r, 0));"
         " return JSON.stringify({ result: result === null ? null : String(result), records: __records });";
}

json redirected(const char* command, const char* key, const std::string& value) {
  return {{"result", nullptr},
          {"records",
           {{{"kind", "invoke"}, {"cmd", command}, {"args", {{key, value}}}},
            {{"kind", "console"}, {"args", {"Vorla desktop open failed:", "refused by stub"}}}}}};
}

// args is the full argument list as a JSON array, so to_page({"#frag"}) expects one argument and
// json::array() expects none.
json to_page(const json& args) {
  return {{"result", "page-result"}, {"records", {{{"kind", "page-open"}, {"args", args}, {"receiver", true}}}}};
}

struct OpenCase {
  // Pasted unchanged between the parentheses, so string arguments carry their own quotes and an
  // empty text calls window.open().
  std::string arguments;  // JavaScript source of the call's arguments
  json expected;
};

TEST_F(PageScripts, WindowOpenSendsExternalLinksAndAppPathsToTheShell) {
  load({});
  EXPECT_EQ(run("return JSON.stringify(__addedByBridge);"), json::array()) << "the bridge left globals behind";
  const std::vector<OpenCase> cases = {
      {"'https://example.com/a'", redirected("open_external", "url", "https://example.com/a")},
      {"'http://example.com'", redirected("open_external", "url", "http://example.com")},
      {"'HTTPS://EXAMPLE.COM/'", redirected("open_external", "url", "HTTPS://EXAMPLE.COM/")},
      {"'Ssh://git@host/repo'", redirected("open_external", "url", "Ssh://git@host/repo")},
      {"'VSCODE://file/x'", redirected("open_external", "url", "VSCODE://file/x")},
      {"'cursor://file/x'", redirected("open_external", "url", "cursor://file/x")},
      {"'https://example.com/w', '_blank', 'noopener'", redirected("open_external", "url", "https://example.com/w")},
      {"new URL('https://example.com/u')", redirected("open_external", "url", "https://example.com/u")},
      {"'/'", redirected("open_child_window", "path", "/")},
      {"'/settings', 'settings'", redirected("open_child_window", "path", "/settings")},
      {"'//host/x'", to_page({"//host/x"})},
      {"'relative'", to_page({"relative"})},
      {"'#frag'", to_page({"#frag"})},
      {"' https://example.com'", to_page({" https://example.com"})},
      {"'mailto:a@b.c', '_blank'", to_page({"mailto:a@b.c", "_blank"})},
      {"'httpsx://example.com'", to_page({"httpsx://example.com"})},
      {"", to_page(json::array())},
      {"null", to_page({nullptr})},
      {"undefined, 'name'", to_page({"(undefined)", "name"})},
  };
  for (const auto& c : cases)
    EXPECT_EQ(run(open_call(c.arguments)), c.expected) << "window.open(" << c.arguments << ")";
}

TEST_F(PageScripts, WindowOpenWithoutThePageBridgeReachesThePagesOwn) {
  for (const Stub& stub : {Stub{.shell = false}, Stub{.core = false}}) {
    load(stub);
    for (const char* url : {"https://example.com/a", "/settings", "/", "vscode://x"})
      EXPECT_EQ(run(open_call(std::string("'") + url + "'")), to_page({url})) << url;
    // The next load creates a new window and view. window_ is nulled so that TearDown does not
    // destroy it twice, and loaded_ is reset so that the next wait is real and decide_policy lets
    // the new page load.
    gtk_widget_destroy(window_);
    window_ = nullptr;
    loaded_ = false;
  }
}

TEST_F(PageScripts, WindowOpenWithoutAPageFunctionReturnsNull) {
  load({.page_open = false});
  // The empty records tell this null from the null of a redirected call. The extra parentheses
  // keep the macro from splitting its argument at the commas inside the braces.
  EXPECT_EQ(run(open_call("'relative'")), (json{{"result", nullptr}, {"records", json::array()}}));
  EXPECT_EQ(run(open_call("'/settings'")), redirected("open_child_window", "path", "/settings"));
}

struct ClickCase {
  std::string element;
  // Merged over the defaults in fire, so { button: 1 } replaces the main button.
  std::string init;  // MouseEvent options beyond the main button
  std::string sent;  // the URL sent to the opener, or empty when not intercepted
  bool prevented_by_page = false;
};

TEST_F(PageScripts, LinkClicksThatWouldOpenATabGoToTheOpener) {
  load({});
  EXPECT_EQ(run("return JSON.stringify(__addedByLinkClick);"), json::array()) << "the script left globals behind";
  const std::vector<ClickCase> cases = {
      {"blank", "{}", "https://example.com/blank"},
      {"plain", "{ ctrlKey: true }", "https://example.com/plain"},
      {"plain", "{ shiftKey: true }", "https://example.com/plain"},
      {"span", "{}", "https://example.com/span"},
      {"in-shadow", "{}", "https://example.com/shadow"},
      {"insecure", "{}", "http://example.com/insecure"},
      {"mail", "{}", "mailto:someone@example.com"},
      {"phone", "{}", "tel:+15551234"},
      {"upper", "{}", "https://example.com/Up"},
      {"plain", "{}", ""},
      {"blank", "{ altKey: true }", ""},
      {"blank", "{ metaKey: true }", ""},
      {"blank", "{ ctrlKey: true, altKey: true }", ""},
      {"blank", "{ button: 1 }", ""},
      {"Blank", "{}", ""},
      {"ftp", "{}", ""},
      {"no-href", "{}", ""},
      {"prevented", "{}", "", true},
  };
  for (const auto& c : cases) {
    // Clicks that are not intercepted may leave entries here, which must not count against a later
    // case.
    navigations_.clear();
    // An intercepted click must have its default action cancelled, or the link would be followed
    // as well as sent to the opener.
    json expected = {{"prevented", !c.sent.empty() || c.prevented_by_page}, {"records", json::array()}};
    if (!c.sent.empty())
      expected["records"].push_back(
          {{"kind", "internal"}, {"cmd", "plugin:opener|open_url"}, {"args", {{"url", c.sent}}}});
    // No await is needed, unlike in open_call: dispatchEvent runs the listeners before it returns,
    // so the record already exists when the text is built.
    json outcome = run("__records.length = 0; const prevented = fire('" + c.element + "', " + c.init +
                       "); return JSON.stringify({ prevented, records: __records });");
    EXPECT_EQ(outcome, expected) << c.element << " " << c.init;
    // Policy decisions arrive through the main loop, so the loop has to run for a while before an
    // empty list means anything. The condition never holds, which makes this a plain 100 ms wait.
    if (!c.sent.empty()) {
      // An intercepted click neither navigates the page nor asks for a window.
      spin_until([] { return false; }, 100ms);
      // The streamed text is evaluated on failure alone, when the list has a first element.
      EXPECT_TRUE(navigations_.empty()) << c.element << " navigated to " << navigations_.front();
    }
  }
  // Counted over the whole table, including the clicks that the script left to WebKit.
  EXPECT_EQ(windows_requested_, 0);
}

// The counterpart to the table above: it shows that navigations do get recorded, so an empty list
// there is meaningful. Because decide_policy refuses the navigation, the page is still there for
// the last script.
TEST_F(PageScripts, PlainLinkClickNavigatesAsUsual) {
  load({});
  EXPECT_EQ(run("return JSON.stringify(fire('plain', {}));"), false);
  ASSERT_TRUE(spin_until([&] { return !navigations_.empty(); }, 5s));
  EXPECT_EQ(navigations_.front(), "https://example.com/plain");
  EXPECT_EQ(run("return JSON.stringify(__records);"), json::array());
}

}  // namespace
}  // namespace vorla::test
