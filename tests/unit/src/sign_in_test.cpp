// Desktop sign-in and the deep-link intake: the addresses, the callback link's drop rules, the
// verifier's life, and that only the deep-link integration's own links reach the sign-in.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "config/app_configuration.h"
#include "integrations/deep_link/deep_link.h"
#include "src/lib/intake.h"
#include "src/lib/shell_windows.h"
#include "src/lib/sign_in.h"
#include "tests/unit/host/fake_backend.h"

namespace vorla::shell {
namespace {

using Args = std::vector<std::string>;
const std::string V(64, 'a');  // a verifier
// "/desktop-auth?c=" percent-encoded. The verifier follows it directly and needs no encoding,
// being hex digits.
const std::string ENCODED_RETURN = "%2Fdesktop-auth%3Fc%3D";

TEST(SignInAddresses, TheVerifierIsSixtyFourHexDigitsFirstByteFirst) {
  std::array<std::byte, VERIFIER_BYTES> bytes;
  // Gives 0x00, 0x08, 0x10 up to 31 * 8 = 0xf8. The values rise, so a reversed order would show,
  // and the first two show that small bytes keep their leading zero.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::byte(i * 8);
  EXPECT_EQ(make_verifier(bytes), "0008101820283038404850586068707880889098a0a8b0b8c0c8d0d8e0e8f0f8");
}

TEST(SignInAddresses, SignInCarriesTheReturnPathFormEncoded) {
  struct Case {
    std::string base, address;
  };
  const Case cases[] = {
      {"http://localhost:3000", "http://localhost:3000/login?callbackUrl=" + ENCODED_RETURN + V},
      {"https://app.vorla.com/team", "https://app.vorla.com/team/login?callbackUrl=" + ENCODED_RETURN + V},
      // A query in the base URL stays where the concatenation puts it; the parameter follows "&".
      {"https://h.example/app?tenant=a b",
       "https://h.example/app?tenant=a%20b/login&callbackUrl=" + ENCODED_RETURN + V},
  };
  // The base is joined as text before parsing. With "?tenant=a b" the "/login" therefore lands in
  // the query, and since a "?" is already there the parameter is added with "&".
  for (const auto& c : cases) {
    auto address = sign_in_address(c.base, V);
    ASSERT_TRUE(address.has_value()) << c.base;
    EXPECT_EQ(address->href(), c.address);
  }
  auto refused = sign_in_address("not a base", V);
  ASSERT_FALSE(refused.has_value());
  // The message is the URL parser's own for the joined text, so the expected value is computed
  // from "not a base/login" rather than from the base alone.
  EXPECT_EQ(refused.error().message, url::message(url::Url::parse("not a base/login").error()));
}

TEST(SignInAddresses, SessionCarriesCodeThenVerifierFormEncoded) {
  struct Case {
    std::string base, code, address;
  };
  // Form encoding writes a blank as "+" and a real plus as "%2B", so "c+d e" becomes "c%2Bd+e". An
  // empty code is still sent, as "code=".
  const Case cases[] = {
      {"http://127.0.0.1:3000", "abc", "http://127.0.0.1:3000/api/desktop-auth/session?code=abc&verifier=" + V},
      {"http://127.0.0.1:3000", "a&b=c+d e/f",
       "http://127.0.0.1:3000/api/desktop-auth/session?code=a%26b%3Dc%2Bd+e%2Ff&verifier=" + V},
      {"http://127.0.0.1:3000", "", "http://127.0.0.1:3000/api/desktop-auth/session?code=&verifier=" + V},
      {"http://127.0.0.1:3000", "\xC3\xA9", "http://127.0.0.1:3000/api/desktop-auth/session?code=%C3%A9&verifier=" + V},
      {"https://h.example/p?x=1", "c", "https://h.example/p?x=1/api/desktop-auth/session&code=c&verifier=" + V},
  };
  for (const auto& c : cases) {
    auto address = session_address(c.base, c.code, V);
    ASSERT_TRUE(address.has_value()) << c.code;
    EXPECT_EQ(address->href(), c.address);
  }
  // Unlike sign_in_address, this one reports an unusable base as an empty optional, without a
  // message.
  EXPECT_EQ(session_address("::", "c", V), std::nullopt);
}

TEST(SignInCallback, OnlyTheFirstCodeOfAnAuthLinkCounts) {
  struct Case {
    std::string link;
    std::optional<std::string> code;
  };
  // Query names and values are form-decoded before they are compared: "+" turns into a blank,
  // "c%6Fde" counts as "code", and the invalid byte %FF becomes the replacement character U+FFFD.
  const Case cases[] = {
      {"vorla://auth?code=xyz", "xyz"},
      {"VORLA://auth?code=xyz", "xyz"},
      {"vorla://auth/any/path?state=1&code=xyz&code=other", "xyz"},
      {"vorla://auth?code=", ""},
      {"vorla://auth?code", ""},
      {"vorla://auth?code=a+b%26c%3D%2B%FF", "a b&c=+\xEF\xBF\xBD"},
      {"vorla://auth?c%6Fde=decoded-name", "decoded-name"},
      {"vorla://AUTH?code=xyz", std::nullopt},  // the host keeps its case and must be exactly "auth"
      {"vorla://auth.example?code=xyz", std::nullopt},
      {"vorla://other?code=xyz", std::nullopt},
      {"vorla:auth?code=xyz", std::nullopt},  // no host at all
      {"vorla:///auth?code=xyz", std::nullopt},
      {"https://auth?code=xyz", std::nullopt},
      {"vorlax://auth?code=xyz", std::nullopt},
      {"vorla://auth", std::nullopt},
      {"vorla://auth?Code=xyz&codes=1", std::nullopt},
      {"vorla://auth#code=xyz", std::nullopt},
  };
  for (const auto& c : cases) {
    auto link = url::Url::parse(c.link);
    ASSERT_TRUE(link.has_value()) << c.link;
    // An empty string and nullopt are different outcomes: "?code=" is a callback with an empty
    // code, while a link without the parameter is no callback.
    EXPECT_EQ(callback_code(*link), c.code) << c.link;
  }
}

// A browser that records what it was asked to open and what was pending at that moment.
struct FakeBrowser {
  std::vector<std::string> opened;
  // Copies of the pending verifier, one for each entry in `opened`, since the state may have
  // changed by the time a test looks at it.
  std::vector<std::optional<std::string>> pending_when_opened;
  // When set, the opener fails with this text, but the request is recorded first.
  std::optional<std::string> failure;
};

// The opener keeps references to both arguments, so `state` and `browser` must outlive the
// returned services.
SignInServices fake_services(AuthState& state, FakeBrowser& browser) {
  return {
      .fill_random =
          [](std::span<std::byte> out) {
            // A fixed byte makes the verifier predictable: "ab" repeated once per byte.
            for (auto& b : out) b = std::byte(0xab);
            return Result<void>{};
          },
      .open_in_browser = [&](std::string_view url) -> Result<void> {
        // Taking the lock here also requires that start_desktop_auth has released it before
        // calling the opener; with a non-recursive mutex still held, the test would hang.
        std::lock_guard lock(state.mutex);
        browser.pending_when_opened.push_back(state.pending_verifier);
        browser.opened.emplace_back(url);
        if (browser.failure) return fail(*browser.failure);
        return {};
      },
  };
}

TEST(StartDesktopAuth, StoresTheVerifierBeforeTheBrowserIsAsked) {
  AuthState state;
  FakeBrowser browser;
  ASSERT_TRUE(start_desktop_auth(state, "http://localhost:3000", fake_services(state, browser)).has_value());
  std::string expected_verifier;
  for (int i = 0; i < 32; ++i) expected_verifier += "ab";
  EXPECT_EQ(state.pending_verifier, expected_verifier);
  ASSERT_EQ(browser.opened.size(), 1u);
  EXPECT_EQ(browser.opened[0], "http://localhost:3000/login?callbackUrl=" + ENCODED_RETURN + expected_verifier);
  // The final state alone would not show the order. This copy was made inside the opener, so it
  // proves the verifier was stored before the browser could answer.
  EXPECT_EQ(browser.pending_when_opened[0], expected_verifier);
}

TEST(StartDesktopAuth, FailuresLeaveTheStateAsThePartSays) {
  AuthState state;
  FakeBrowser browser;
  // "no base" does not parse as a URL, so the call fails before it stores a verifier or asks the
  // browser.
  auto refused = start_desktop_auth(state, "no base", fake_services(state, browser));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(state.pending_verifier, std::nullopt) << "an unusable base URL stores nothing";
  EXPECT_TRUE(browser.opened.empty());

  browser.failure = "no browser";
  auto failed = start_desktop_auth(state, "http://localhost:3000", fake_services(state, browser));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "no browser");
  // The address was valid this time, so the verifier was stored before the opener failed, and that
  // failure does not take it back.
  EXPECT_TRUE(state.pending_verifier.has_value()) << "a failed hand-off keeps the verifier";
}

TEST(StartDesktopAuthDeathTest, ARandomSourceFailureIsFatal) {
  AuthState state;
  SignInServices services{
      .fill_random = [](std::span<std::byte>) -> Result<void> {
        return fail("getrandom failed: Function not implemented");
      },
      .open_in_browser = [](std::string_view) -> Result<void> { return {}; },
  };
  // The statement runs in a child process, which must exit with code 101 and print a text starting
  // with the failure to stderr. The test process goes on with its own `state` untouched.
  EXPECT_EXIT(start_desktop_auth(state, "http://localhost:3000", services), ::testing::ExitedWithCode(101),
              "^getrandom failed");
}

// The shell's side of an application: the deep-link integration started on `launch`, a main
// window, the subscription and the launch-link pickup, as the start-up hook does them.
class Intake : public ::testing::Test {
 protected:
  // The base URL is read from the environment when it is needed, so it has to be set before the
  // application runs. TearDown removes it to keep the value from reaching other tests.
  void SetUp() override { setenv("VORLA_DESKTOP_URL", "http://localhost:3000", 1); }
  void TearDown() override { unsetenv("VORLA_DESKTOP_URL"); }

  // Builds and runs one application, with `body` called at the end of its setup hook, while
  // windows, state and integration are alive. A `launch` list starts with the program path, like a
  // real argument list.
  void run(Args launch, const std::function<void(host::App&, integrations::DeepLink&)>& body, bool main_window = true) {
    auto config = config::build_configuration();
    ASSERT_TRUE(config.has_value());
    auto backend = std::make_unique<host::testing::FakeBackend>();
    // Kept before ownership passes to the builder. The pointer is good only during this call, so
    // `main()` belongs inside `body`.
    backend_ = backend.get();
    auto integration = std::make_unique<integrations::DeepLink>(std::move(launch));
    auto& deep_link = *integration;
    host::Builder builder;
    // AuthState is registered before the run because both the link handler and the helpers below
    // fetch it from the application.
    builder.manage_in_place<AuthState>();
    builder.backend(std::move(backend)).integration(std::move(integration)).setup([&](host::App& app) -> Result<> {
      if (main_window) {
        host::WindowSpec spec;
        spec.label = std::string(MAIN_WINDOW_LABEL);
        spec.url = "http://localhost:3000/desktop";
        if (!app.create_window(spec)) return std::unexpected(Error{"window"});
      }
      // Subscribing first means that links scanned by `body` reach the sign-in. The window is made
      // even earlier, so that the pickup of a launch link finds it.
      subscribe_to_deep_links(app, deep_link);
      if (auto picked = pick_up_launch_links(app, deep_link); !picked) return picked;
      body(app, deep_link);
      return {};
    });
    auto status = builder.run(*config);
    ASSERT_TRUE(status.has_value());
  }

  // Dereferences the lookup without a check: call it only in a run that has a main window.
  host::testing::FakeWindow& main() { return *static_cast<host::testing::FakeWindow*>(backend_->find_window("main")); }
  static void set_pending(host::App& app, std::optional<std::string> verifier) {
    auto& state = app.state<AuthState>();
    std::lock_guard lock(state.mutex);
    state.pending_verifier = std::move(verifier);
  }
  // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
  static std::optional<std::string> pending(host::App& app) {
    auto& state = app.state<AuthState>();
    std::lock_guard lock(state.mutex);
    return state.pending_verifier;
  }

  host::testing::FakeBackend* backend_ = nullptr;
};

// The code arrives as "c%201" or "c+1", both of which decode to "c 1", and form encoding writes it
// back as "c+1".
const std::string SESSION = "http://localhost:3000/api/desktop-auth/session?code=c+1&verifier=" + V;

TEST_F(Intake, ACallbackLinkLoadsTheSessionOnceAndFocusesTheMainWindow) {
  run({"/opt/vorla"}, [&](host::App& app, integrations::DeepLink& deep_link) {
    set_pending(app, V);
    auto relaunch = relaunch_callback(deep_link);
    relaunch(app, {"/opt/vorla", "vorla://auth?code=c%201"}, "/home/u");
    EXPECT_EQ(main().spec.url, SESSION);
    // Scanning the arguments triggers the sign-in, which asks for focus once; the relaunch then
    // asks again whatever the arguments held.
    EXPECT_EQ(main().focus_requests, 2) << "the sign-in's request, then the relaunch's";
    EXPECT_EQ(pending(app), std::nullopt);

    // The same link again: the verifier is gone, the window stays where it is.
    main().spec.url = "http://localhost:3000/desktop";
    // The spec was reset above so that a second navigation would be visible. Only the relaunch's
    // own request is added, taking the count from two to three.
    relaunch(app, {"/opt/vorla", "vorla://auth?code=c%201"}, "/home/u");
    EXPECT_EQ(main().spec.url, "http://localhost:3000/desktop");
    EXPECT_EQ(main().focus_requests, 3) << "a relaunch always brings the window forward";
  });
}

TEST_F(Intake, LinksThatAreNotCallbacksLeaveTheVerifierPending) {
  run({"/opt/vorla"}, [&](host::App& app, integrations::DeepLink& deep_link) {
    set_pending(app, V);
    auto relaunch = relaunch_callback(deep_link);
    // The last list holds a valid callback link, but behind another argument; the integration does
    // not take it as a link there, so nothing is consumed.
    for (const Args& arguments :
         {Args{"/opt/vorla"}, Args{"/opt/vorla", "vorla://settings?code=1"}, Args{"/opt/vorla", "vorla://AUTH?code=1"},
          Args{"/opt/vorla", "vorla://auth?state=1"}, Args{"/opt/vorla", "--new-window", "vorla://auth?code=1"}}) {
      relaunch(app, arguments, "/");
    }
    EXPECT_EQ(pending(app), V);
    EXPECT_EQ(main().spec.url, "http://localhost:3000/desktop");
    // One request for each of the five relaunches and none from the sign-in.
    EXPECT_EQ(main().focus_requests, 5);
  });
}

TEST_F(Intake, TwoStartsPairTheLinkWithTheSecondVerifier) {
  run({"/opt/vorla"}, [&](host::App& app, integrations::DeepLink& deep_link) {
    set_pending(app, std::string(64, '1'));
    // There is one slot, so the second start replaces the first verifier and the link is paired
    // with V, as SESSION expects.
    set_pending(app, V);
    deep_link.scan_arguments(app, Args{"/opt/vorla", "vorla://auth?code=c+1"});
    EXPECT_EQ(main().spec.url, SESSION);
  });
}

TEST_F(Intake, ALaunchLinkIsHandledAfterTheMainWindowExistsAndDropped) {
  run({"/opt/vorla", "vorla://auth?code=1"}, [&](host::App& app, integrations::DeepLink& deep_link) {
    // The pickup does not clear the launch link; the integration still reports it afterwards.
    EXPECT_EQ(deep_link.current(), (std::optional<Args>{Args{"vorla://auth?code=1"}}));
    EXPECT_EQ(main().spec.url, "http://localhost:3000/desktop");
    EXPECT_EQ(main().focus_requests, 0);
    // No sign-in was started in this process, so the link has no verifier to pair with, which is
    // why the window was neither navigated nor focused.
    EXPECT_EQ(pending(app), std::nullopt);
  });
}

TEST_F(Intake, WithoutAMainWindowTheVerifierIsStillConsumed) {
  run(
      {"/opt/vorla"},
      [&](host::App& app, integrations::DeepLink& deep_link) {
        set_pending(app, V);
        relaunch_callback(deep_link)(app, {"/opt/vorla", "vorla://auth?code=1"}, "/");
        // The verifier is taken before the window is looked up, so a link that cannot be shown
        // still uses it up.
        EXPECT_EQ(pending(app), std::nullopt);
      },
      /*main_window=*/false);
}

TEST_F(Intake, AnUnusableSessionAddressConsumesTheVerifier) {
  run({"/opt/vorla"}, [&](host::App& app, integrations::DeepLink& deep_link) {
    set_pending(app, V);
    // Changed after the window was created, so only the session address is affected; it is built
    // from the value found when the link arrives.
    setenv("VORLA_DESKTOP_URL", "no base", 1);
    deep_link.scan_arguments(app, Args{"/opt/vorla", "vorla://auth?code=1"});
    EXPECT_EQ(pending(app), std::nullopt);
    EXPECT_EQ(main().spec.url, "http://localhost:3000/desktop");
    // Without an address the handler stops before it reaches the window. No relaunch is involved
    // here, so nothing else asks for focus.
    EXPECT_EQ(main().focus_requests, 0);
  });
}

TEST_F(Intake, AFailedNavigationIsReportedAndTheWindowStillComesForward) {
  run({"/opt/vorla"}, [&](host::App& app, integrations::DeepLink&) {
    set_pending(app, V);
    // Makes the fake window's navigation fail with this text, which must then appear in the
    // message on stderr.
    main().unreachable = "Could not connect to localhost: Connection refused";
    ::testing::internal::CaptureStderr();
    // Calls the handler directly, so the single focus request below is its own and not a
    // relaunch's.
    handle_auth_deep_link(app, *url::Url::parse("vorla://auth?code=c+1"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "failed to navigate to desktop-auth session: Could not connect to localhost: Connection refused\n");
    EXPECT_EQ(main().focus_requests, 1);
  });
}

TEST(DeepLinkPayload, OneBadElementSpoilsTheWholeEvent) {
  EXPECT_EQ(deep_link_payload(host::Json::array({"vorla://auth?code=1", "vorla://b"}))->size(), 2u);
  // An empty array is a valid payload with no links, unlike the cases below, which give no payload
  // at all.
  EXPECT_EQ(deep_link_payload(host::Json::array())->size(), 0u);
  EXPECT_EQ(deep_link_payload(host::Json::array({"vorla://auth?code=1", "not a url"})), std::nullopt);
  EXPECT_EQ(deep_link_payload(host::Json::array({"vorla://auth?code=1", 7})), std::nullopt);
  EXPECT_EQ(deep_link_payload(host::Json("vorla://auth?code=1")), std::nullopt);
  // An object is refused even though one of its values is a valid link: the payload must be an
  // array of strings.
  EXPECT_EQ(deep_link_payload(host::Json{{"url", "vorla://auth?code=1"}}), std::nullopt);
}

TEST_F(Intake, APagesEmitOfTheDeepLinkEventNeverReachesTheSignIn) {
  run({"/opt/vorla"}, [&](host::App& app, integrations::DeepLink& deep_link) {
    set_pending(app, V);
    // The page's own emit command, as the web application's origin may call it.
    std::smatch key;
    // The page key is read from the first start-up script, as a real page would have it; a call
    // needs it to be accepted as the page's own.
    ASSERT_TRUE(std::regex_search(main().spec.init_scripts.front(), key, std::regex("const KEY = '([0-9a-f]+)'")));
    host::Json body = {{"cmd", "plugin:event|emit"},
                       {"args", {{"event", "deep-link://new-url"}, {"payload", {"vorla://auth?code=forged"}}}}};
    // Stays empty until the callback runs, which tells a missing answer from a refusal. The check
    // below follows directly, so the answer must come before handle_page_call returns.
    std::optional<bool> answered;
    app.handle_page_call({{"main", "main", "http://localhost:3000/desktop", "http://localhost:3000", true}, key[1].str(),
                          body.dump()},
                         [&](bool ok, std::string) { answered = ok; });
    EXPECT_EQ(answered, true) << "the emit itself is allowed";
    EXPECT_EQ(pending(app), V);
    EXPECT_EQ(main().spec.url, "http://localhost:3000/desktop");
    // The forged link did not become the integration's current link either; the launch arguments
    // held none, so there is still nothing to report.
    EXPECT_EQ(deep_link.current(), std::nullopt);
  });
}

}  // namespace
}  // namespace vorla::shell
