/*
 * Carries events to host listeners, which are called directly, and to page listeners, which are
 * reached through their window. Pages use the four commands registered at the end: their emit also
 * runs host listeners, while emit_to reaches pages only. A page listener stays until it is
 * unlistened or its window or document is forgotten. The lists are not locked here, so calls from
 * different threads must not overlap.
 */
#include "host/events.h"

#include <algorithm>
#include <cctype>

#include "host/app.h"

namespace vorla::host {

namespace {

bool valid_event_name(const std::string& name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    // The cast is needed because isalnum is undefined for negative values, which bytes above 127
    // have where char is signed.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

Result<std::string> event_arg(const Call& call) {
  auto event = call.arg<std::string>("event");
  // Length is checked before the characters, so the error that quotes the name never repeats an
  // overlong one. A name of exactly MAX_EVENT_NAME bytes passes.
  if (event && event->size() > MAX_EVENT_NAME) {
    return std::unexpected("event name too long (at most " + std::to_string(MAX_EVENT_NAME) + " bytes)");
  }
  if (event && !valid_event_name(*event)) return std::unexpected("invalid event name `" + *event + "`");
  return event;
}

}  // namespace

uint64_t EventBus::listen(std::string event, EventListener listener) {
  // Numbers only count up, so an old id does not come to mean a newer listener.
  uint64_t id = next_listener_++;
  listeners_.emplace(id, std::make_pair(std::move(event), std::move(listener)));
  return id;
}

void EventBus::unlisten(uint64_t id) { listeners_.erase(id); }

void EventBus::emit(const std::string& event, const Json& payload) {
  // Copy first: a listener may add or remove listeners.
  std::vector<EventListener> matching;
  for (auto& [id, entry] : listeners_) {
    if (entry.first == event) matching.push_back(entry.second);
  }
  // Runs on the copies: a listener removed by an earlier one in this round is still called, and
  // one added now waits for the next emit.
  for (auto& listener : matching) listener(payload);
  deliver_to_pages({}, event, payload);
}

void EventBus::emit_to(std::string_view window_label, const std::string& event, const Json& payload) {
  deliver_to_pages(window_label, event, payload);
}

void EventBus::forget_window(std::string_view window_label) {
  std::erase_if(page_listeners_, [&](const PageListener& l) { return l.window_label == window_label; });
}

void EventBus::forget_document(std::string_view window_label, uint64_t document) {
  std::erase_if(page_listeners_,
                [&](const PageListener& l) { return l.window_label == window_label && l.document == document; });
}

// An empty label matches every window, which is how emit broadcasts.
void EventBus::deliver_to_pages(std::string_view window_label, const std::string& event, const Json& payload) {
  // Each listener hears only in the document that registered it: once the window shows another
  // one, that one must not receive what was meant for the first.
  for (auto& listener : page_listeners_) {
    if (listener.event != event || (!window_label.empty() && listener.window_label != window_label)) continue;
    auto* window = app_.window(listener.window_label);
    if (!window) continue;
    Json message = {{"event", event}, {"id", listener.handler}, {"payload", payload}};
    // The callback holds copies of the label and document, as it may run once this entry is gone.
    // It drops all the listeners of that document, not just this one.
    window->deliver_event(
        listener.document, listener.handler, page_json(message),
        [this, label = listener.window_label, document = listener.document] { forget_document(label, document); });
  }
}

void EventBus::register_commands(CommandGroup& group) {
  group.add_sync("listen", [this](const Call& call) -> Result<Json> {
    auto event = event_arg(call);
    if (!event) return std::unexpected(event.error());
    auto handler = call.arg<uint64_t>("handler");
    if (!handler) return std::unexpected(handler.error());
    const auto& caller = call.caller();
    // Counts only this window's present document, so listeners elsewhere do not use up its
    // allowance.
    auto registered = std::ranges::count_if(page_listeners_, [&](const PageListener& l) {
      return l.window_label == caller.window_label && l.document == caller.document;
    });
    if (static_cast<std::size_t>(registered) >= MAX_PAGE_LISTENERS) {
      return std::unexpected("too many event listeners in this document (at most " +
                             std::to_string(MAX_PAGE_LISTENERS) + ")");
    }
    // Repeats are not merged: the same event and handler registered twice are delivered twice, and
    // one unlisten removes both.
    page_listeners_.push_back({caller.window_label, caller.document, *event, *handler});
    return *handler;
  });
  group.add_sync("unlisten", [this](const Call& call) -> Result<Json> {
    auto event = call.arg<std::string>("event");
    if (!event) return std::unexpected(event.error());
    auto id = call.arg<uint64_t>("eventId");
    if (!id) return std::unexpected(id.error());
    // The window label must match too, because pages choose their handler numbers and two windows
    // may use the same one. Finding nothing still resolves with null.
    std::erase_if(page_listeners_, [&](const PageListener& l) {
      return l.handler == *id && l.event == *event && l.window_label == call.caller().window_label;
    });
    return nullptr;
  });
  group.add_sync("emit", [this](const Call& call) -> Result<Json> {
    auto event = event_arg(call);
    if (!event) return std::unexpected(event.error());
    // value() throws unless the arguments are an object. event_arg has succeeded by now, which
    // proves they are, so keep this order. A missing payload is sent as null.
    emit(*event, call.args().value("payload", Json()));
    return nullptr;
  });
  group.add_sync("emit_to", [this](const Call& call) -> Result<Json> {
    auto target = call.arg<std::string>("target");
    if (!target) return std::unexpected(target.error());
    auto event = event_arg(call);
    if (!event) return std::unexpected(event.error());
    // A label that no listener has delivers nothing, and the call still resolves.
    emit_to(*target, *event, call.args().value("payload", Json()));
    return nullptr;
  });
}

}  // namespace vorla::host
