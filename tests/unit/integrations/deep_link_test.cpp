// The deep-link integration: the configured schemes, the argument scan, the current list and its
// announcement.
#include <gtest/gtest.h>

#include "config/app_configuration.h"
#include "integrations/deep_link/deep_link.h"
#include "tests/unit/host/fake_backend.h"

namespace vorla::integrations {
namespace {

using Args = std::vector<std::string>;

TEST(DeepLinkScan, TakesExactlyOneUrlOfAConfiguredScheme) {
  const std::vector<std::string> schemes = {"vorla"};
  struct Case {
    Args arguments;
    std::optional<std::string> link;
  };
  const Case cases[] = {
      {{"/opt/vorla", "vorla://auth?code=abc"}, "vorla://auth?code=abc"},
      {{"/opt/vorla", "VORLA://auth?code=abc"}, "vorla://auth?code=abc"},       // the parser lower-cases it
      {{"/opt/vorla", "vorla://auth/a/../b?x y#f"}, "vorla://auth/b?x%20y#f"},  // normalised serialisation
      {{"/opt/vorla", "--flag", "vorla://auth?code=abc"}, std::nullopt},        // two arguments
      {{"/opt/vorla", "vorla://auth?code=abc", "--flag"}, std::nullopt},
      {{"/opt/vorla"}, std::nullopt},
      {{}, std::nullopt},
      {{"/opt/vorla", "some/relative/path"}, std::nullopt},
      {{"/opt/vorla", "word"}, std::nullopt},
      {{"/opt/vorla", "https://example.com/"}, std::nullopt},  // a scheme not configured
      {{"/opt/vorla", "vorlax://auth"}, std::nullopt},
      // A hand-over splits a link with "|" into several arguments.
      {{"/opt/vorla", "vorla://auth?code=a", "b"}, std::nullopt},
      {{"/opt/vorla", "vorla://auth?code=a|b"}, "vorla://auth?code=a|b"},
  };
  for (const auto& c : cases) {
    // The size test keeps the failure message from reading arguments[1] in the cases that have no
    // second argument.
    EXPECT_EQ(deep_link::scan(c.arguments, schemes), c.link) << (c.arguments.size() > 1 ? c.arguments[1] : "");
  }
  // An empty scheme list accepts nothing, even for a URL that would otherwise match.
  EXPECT_EQ(deep_link::scan(Args{"p", "vorla://auth"}, std::vector<std::string>{}), std::nullopt);
}

TEST(DeepLinkScan, SchemesComeFromTheDesktopMember) {
  using Schemes = std::optional<std::vector<std::string>>;
  // Two layers are checked: the result says whether the configuration could be read, and the
  // optional inside it says whether schemes were given at all. A null configuration is a success
  // holding no list, not an error.
  EXPECT_EQ(deep_link::configured_schemes(nullptr).value(), Schemes{});
  host::Json one = {{"desktop", {{"schemes", {"vorla"}}}}};
  EXPECT_EQ(deep_link::configured_schemes(&one).value(), Schemes(std::vector<std::string>{"vorla"}));
  // Here "desktop" is an array of objects, where the case above has a single object. The lists are
  // joined in the order they are written, giving a, b, c.
  host::Json many = {{"desktop", {{{"schemes", {"a", "b"}}}, {{"schemes", {"c"}}}}}};
  EXPECT_EQ(deep_link::configured_schemes(&many).value(), Schemes(std::vector<std::string>{"a", "b", "c"}));
  // A bare string in place of the list is an error; it is not taken as a list of one.
  host::Json broken = {{"desktop", {{"schemes", "vorla"}}}};
  EXPECT_FALSE(deep_link::configured_schemes(&broken).has_value());
}

// Runs an application with the deep-link integration started on `launch`, then `body`.
void run_with_deep_link(Args launch, const std::function<void(host::App&, DeepLink&)>& body) {
  auto config = config::build_configuration();
  ASSERT_TRUE(config.has_value());
  auto integration = std::make_unique<DeepLink>(std::move(launch));
  // Taken before the pointer is moved into the builder. Moving a unique_ptr leaves the object at
  // its address, so the reference still names the integration that the setup callback hands to the
  // body.
  auto& deep_link = *integration;
  host::Builder builder;
  builder.backend(std::make_unique<host::testing::FakeBackend>())
      .integration(std::move(integration))
      .setup([&](host::App& app) -> Result<> {
        // The body runs inside setup, while the application is starting, and its expectations do
        // not alter the status that setup returns.
        body(app, deep_link);
        return {};
      });
  auto status = builder.run(*config);
  ASSERT_TRUE(status.has_value());
}

TEST(DeepLinkIntegration, TheLaunchLinkIsCurrentAtStart) {
  run_with_deep_link({"/opt/vorla", "Vorla://auth?code=1"}, [](host::App&, DeepLink& deep_link) {
    EXPECT_EQ(deep_link.current(), (std::optional<Args>{Args{"vorla://auth?code=1"}}));
  });
  run_with_deep_link({"/opt/vorla", "--minimized"},
                     [](host::App&, DeepLink& deep_link) { EXPECT_EQ(deep_link.current(), std::nullopt); });
}

TEST(DeepLinkIntegration, EachArrivalReplacesTheListAndIsAnnouncedToBothSides) {
  run_with_deep_link({"/opt/vorla"}, [](host::App& app, DeepLink& deep_link) {
    // One list collects what the integration's own channel delivers, the other what the
    // application's event delivers, so the two routes can be compared payload by payload.
    std::vector<host::Json> internal, app_listeners;
    deep_link.subscribe([&](const host::Json& payload) { internal.push_back(payload); });
    app.listen(std::string(DEEP_LINK_EVENT), [&](const host::Json& payload) { app_listeners.push_back(payload); });

    deep_link.scan_arguments(app, Args{"/opt/vorla", "vorla://first"});
    // Arguments without a link leave the current list as it was and announce nothing, which is why
    // two payloads, not three, are expected below.
    deep_link.scan_arguments(app, Args{"/opt/vorla", "not a link"});
    deep_link.scan_arguments(app, Args{"/opt/vorla", "vorla://second"});
    EXPECT_EQ(deep_link.current(), (std::optional<Args>{Args{"vorla://second"}}));
    EXPECT_EQ(deep_link.current(), (std::optional<Args>{Args{"vorla://second"}})) << "reading does not clear";
    // A payload is a JSON array even when it carries a single link.
    const std::vector<host::Json> expected = {host::Json::array({"vorla://first"}),
                                              host::Json::array({"vorla://second"})};
    EXPECT_EQ(internal, expected);
    EXPECT_EQ(app_listeners, expected);

    // An event of the same name from elsewhere reaches the app's listeners, never the channel.
    app.emit(std::string(DEEP_LINK_EVENT), host::Json::array({"vorla://forged"}));
    EXPECT_EQ(internal.size(), 2u);
    EXPECT_EQ(deep_link.current(), (std::optional<Args>{Args{"vorla://second"}}));
  });
}

TEST(DeepLinkIntegration, WithoutConfigurationNothingIsTaken) {
  run_with_deep_link({"/opt/vorla"}, [](host::App& app, DeepLink&) {
    // A second instance, separate from the one the helper started, is initialised by hand with a
    // null configuration. Its launch arguments hold a well-formed link, so the missing
    // configuration is what keeps the list empty.
    DeepLink unconfigured(Args{"/opt/vorla", "vorla://auth?code=1"});
    ASSERT_TRUE(unconfigured.initialise(app, nullptr).has_value());
    EXPECT_EQ(unconfigured.current(), std::nullopt);
    // Later arrivals are ignored for the same reason as the launch link.
    unconfigured.scan_arguments(app, Args{"/opt/vorla", "vorla://auth?code=1"});
    EXPECT_EQ(unconfigured.current(), std::nullopt);
    EXPECT_TRUE(unconfigured.register_all().has_value()) << "nothing to register succeeds at once";
  });
}

}  // namespace
}  // namespace vorla::integrations
