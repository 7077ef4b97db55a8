// Page commands: how a call is named, the groups that hold the handlers, and the admitted call a
// handler receives.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_mismatch.h"
#include "config/access_table.h"
#include "host/backend.h"

namespace vorla::host {

using Json = nlohmann::json;

// The JSON text a page receives. Text that is not UTF-8 (a file name, a command-line argument)
// becomes U+FFFD: the JSON library would otherwise throw in the middle of a reply or an event.
std::string page_json(const Json& value);

class App;
class Call;

// A command identifier: a bare name for the shell's own commands, "plugin:<group>|<name>" for
// the host's and the integrations' commands.
struct CommandId {
  std::string group;  // empty for the shell's own commands
  std::string name;   // after the first "|", up to a further one; empty when there is no "|"

  static CommandId parse(std::string_view identifier);
};

using CommandHandler = std::function<void(Call)>;

// The commands of one group or integration, by command name.
class CommandGroup {
 public:
  CommandGroup& add(std::string name, CommandHandler handler);
  // For commands that answer at once: the value resolves the page's promise, the error rejects it.
  CommandGroup& add_sync(std::string name, std::function<Result<Json>(const Call&)> handler);
  const CommandHandler* find(std::string_view name) const;

 private:
  std::map<std::string, CommandHandler, std::less<>> handlers_;
};

// One admitted page call, handed to its command. Copies share one answer: the first settle wins,
// from any thread (the answer is carried to the UI thread).
class Call {
 public:
  App& app() const { return *app_; }
  const std::string& command() const { return command_; }
  const CallerDocument& caller() const { return caller_; }
  const config::AdmittedRules& admitted() const { return admitted_; }
  const Json& args() const { return args_; }

  // The argument named `key`, converted to T, or the page's "invalid args" text.
  template <class T>
  Result<T> arg(std::string_view key) const {
    auto value = find_arg(key);
    if (!value) return std::unexpected(value.error());
    return convert<T>(key, **value);
  }
  // Like arg(), but a missing key or null gives nothing instead of an error.
  template <class T>
  Result<std::optional<T>> optional_arg(std::string_view key) const {
    auto value = find_arg(key);
    if (!value || (*value)->is_null()) return std::optional<T>{};
    auto converted = convert<T>(key, **value);
    if (!converted) return std::unexpected(converted.error());
    return std::optional<T>{std::move(*converted)};
  }

  // "invalid args `{key}` for command `{command}`: {detail}"
  std::string invalid_args(std::string_view key, std::string_view detail) const;

  void resolve(Json value = nullptr);
  void reject(Error error);
  void settle(Result<Json> outcome);

  Call(App& app, std::string command, CallerDocument caller, config::AdmittedRules admitted, Json args,
       bool bytes_payload, PageReply reply);

 private:
  Result<const Json*> find_arg(std::string_view key) const;

  template <class T>
  Result<T> convert(std::string_view key, const Json& value) const {
    try {
      return value.get<T>();
    } catch (const nlohmann::json::exception&) {
      return std::unexpected(invalid_args(key, json::type_mismatch(value, expected_type<T>())));
    }
  }
  template <class T>
  static const char* expected_type() {
    if constexpr (std::is_same_v<T, std::string>)
      return "a string";
    else if constexpr (std::is_same_v<T, bool>)
      return "a boolean";
    else if constexpr (std::is_integral_v<T>)
      return "an integer";
    else if constexpr (std::is_floating_point_v<T>)
      return "a number";
    else
      return "a value of the command's type";
  }

  App* app_;
  std::string command_;
  CallerDocument caller_;
  config::AdmittedRules admitted_;
  Json args_;
  bool bytes_payload_;
  struct Answer;
  std::shared_ptr<Answer> answer_;
};

}  // namespace vorla::host
