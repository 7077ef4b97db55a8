/*
 * Splits command identifiers, keeps handlers by name and takes one page call from its arguments to
 * its reply. Synchronous results, resolve and reject all end in settle, which takes the reply out
 * of the state shared by the call's copies and delivers it on the UI thread.
 */
#include "host/commands.h"

#include <mutex>

#include "host/app.h"

namespace vorla::host {

// For example, "greet" gives only the name "greet", "plugin:window|title|x" gives group "window"
// and name "title", and "plugin:window" gives the group with an empty name.
CommandId CommandId::parse(std::string_view identifier) {
  constexpr std::string_view PLUGIN_PREFIX = "plugin:";
  if (!identifier.starts_with(PLUGIN_PREFIX)) return {{}, std::string(identifier)};
  identifier.remove_prefix(PLUGIN_PREFIX.size());
  auto bar = identifier.find('|');
  if (bar == std::string_view::npos) return {std::string(identifier), {}};
  auto name = identifier.substr(bar + 1);
  return {std::string(identifier.substr(0, bar)), std::string(name.substr(0, name.find('|')))};
}

CommandGroup& CommandGroup::add(std::string name, CommandHandler handler) {
  // A later handler under the same name replaces the earlier one.
  handlers_.insert_or_assign(std::move(name), std::move(handler));
  return *this;
}

CommandGroup& CommandGroup::add_sync(std::string name, std::function<Result<Json>(const Call&)> handler) {
  return add(std::move(name), [handler = std::move(handler)](Call call) { call.settle(handler(call)); });
}

const CommandHandler* CommandGroup::find(std::string_view name) const {
  auto it = handlers_.find(name);
  return it == handlers_.end() ? nullptr : &it->second;
}

struct Call::Answer {
  std::mutex mutex;
  PageReply reply;  // emptied once used
};

Call::Call(App& app, std::string command, CallerDocument caller, config::AdmittedRules admitted, Json args,
           bool bytes_payload, PageReply reply)
    : app_(&app),
      command_(std::move(command)),
      caller_(std::move(caller)),
      admitted_(admitted),
      args_(std::move(args)),
      bytes_payload_(bytes_payload),
      answer_(std::make_shared<Answer>()) {
  answer_->reply = std::move(reply);
}

std::string page_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

void Call::resolve(Json value) { settle(std::move(value)); }

void Call::reject(Error error) { settle(std::unexpected(std::move(error))); }

void Call::settle(Result<Json> outcome) {
  PageReply reply;
  {
    std::lock_guard lock(answer_->mutex);
    // Taken out under the lock but called after it is released, so a reply that settles the call
    // again finds it empty instead of deadlocking.
    reply = std::exchange(answer_->reply, nullptr);
  }
  if (!reply) return;
  bool ok = outcome.has_value();
  // An error's message becomes a JSON string, so the page gets JSON text either way and ok tells
  // the two apart.
  std::string text = page_json(ok ? *outcome : Json(outcome.error().message));
  if (app_->backend().is_ui_thread()) {
    reply(ok, std::move(text));
  } else {
    app_->post_to_ui([reply = std::move(reply), ok, text = std::move(text)] { reply(ok, text); });
  }
}

Result<const Json*> Call::find_arg(std::string_view key) const {
  if (bytes_payload_) {
    return std::unexpected(invalid_args(key, "command " + command_ + " expected a value for key " + std::string(key) +
                                                 " but the IPC call used a bytes payload"));
  }
  if (args_.is_object()) {
    auto it = args_.find(key);
    // Points into args_, so it is valid only as long as this Call. Arguments that are not an
    // object count as a missing key.
    if (it != args_.end()) return &*it;
  }
  return std::unexpected(invalid_args(key, "command " + command_ + " missing required key " + std::string(key)));
}

std::string Call::invalid_args(std::string_view key, std::string_view detail) const {
  return "invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + std::string(detail);
}

}  // namespace vorla::host
