// Application events: the shell's own listeners and the pages' listeners, and the "event" command
// group through which pages listen and emit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "host/commands.h"

namespace vorla::host {

class App;

using EventListener = std::function<void(const Json& payload)>;

// What one page document may register: each listener is kept, and reached on every emit.
inline constexpr std::size_t MAX_PAGE_LISTENERS = 256;
inline constexpr std::size_t MAX_EVENT_NAME = 256;

// Belongs to the UI thread.
class EventBus {
 public:
  explicit EventBus(App& app) : app_(app) {}

  // Reaches the shell's own listeners and the pages' listeners alike.
  void emit(const std::string& event, const Json& payload);
  // Reaches the pages of one window only.
  void emit_to(std::string_view window_label, const std::string& event, const Json& payload);
  uint64_t listen(std::string event, EventListener listener);
  void unlisten(uint64_t id);

  // Pages' listeners die with their window, or with their document.
  void forget_window(std::string_view window_label);
  void forget_document(std::string_view window_label, uint64_t document);
  // "listen", "unlisten", "emit" and "emit_to" for the pages.
  void register_commands(CommandGroup& group);

 private:
  void deliver_to_pages(std::string_view window_label, const std::string& event, const Json& payload);

  struct PageListener {
    std::string window_label;
    uint64_t document;
    std::string event;
    uint64_t handler;
  };

  App& app_;
  std::map<uint64_t, std::pair<std::string, EventListener>> listeners_;
  std::vector<PageListener> page_listeners_;
  uint64_t next_listener_ = 1;
};

}  // namespace vorla::host
