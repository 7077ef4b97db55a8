// A page's command call as the bridge script of the window "main" makes it, through the host's
// page-call path: for the integrations' tests on the fake backend.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>

#include "host/app.h"
#include "tests/unit/host/fake_backend.h"

namespace vorla::test_support {

struct Answer {
  bool ok;
  host::Json value;
};

// Calls `command` ("plugin:<name>|<command>") from the top document at `url`, of `origin`, in
// "main", with the key its bridge script carries; a call that is not answered at once fails the
// test.
inline Answer call_command(host::App& app, const std::string& url, const std::string& origin,
                           const std::string& command, host::Json args) {
  auto* window = static_cast<host::testing::FakeWindow*>(app.window("main"));
  std::smatch key;
  EXPECT_TRUE(std::regex_search(window->spec.init_scripts.front(), key, std::regex("const KEY = '([0-9a-f]+)'")));
  host::Json body{{"cmd", command}, {"args", std::move(args)}};
  std::optional<Answer> answer;
  app.handle_page_call({{"main", "main", url, origin, true}, key[1].str(), body.dump()},
                       [&](bool ok, std::string json) {
                         answer = Answer{ok, host::Json::parse(json)};
                       });
  EXPECT_TRUE(answer.has_value()) << command;
  return answer.value_or(Answer{false, "no answer"});
}

}  // namespace vorla::test_support
