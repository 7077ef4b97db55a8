// The "window-state" integration: every window reopens where and how the user left it. Records
// live in memory while the program runs and go to the placement file at exit or on page request.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "host/app.h"
#include "integrations/placement/placement.h"

namespace vorla::integrations::placement {

using FindWindow = std::function<host::BackendWindow*(std::string_view label)>;

// The records of every window seen in this run or kept in the file, by label; never pruned.
class PlacementStore {
 public:
  void load(Placements placements);
  std::optional<WindowPlacement> get(std::string_view label) const;

  // Restores a new window with every part, then makes sure it has a record.
  void window_created(host::BackendWindow& window, const std::vector<host::Monitor>& monitors);
  // Applies the window's record (or, without one, records the window as it is); shows and
  // focuses it when the record says it was visible. The first failing window operation ends it.
  vorla::Result<void> restore(host::BackendWindow& window, const std::vector<host::Monitor>& monitors,
                              PlacementFlags flags);

  // Window notifications. Moves and resizes made by a restore, or while the window is minimised
  // (or, for sizes, maximised), are not the user's and are not recorded.
  void moved(const host::BackendWindow& window, host::PhysicalPosition position);
  void resized(const host::BackendWindow& window, host::PhysicalSize size);
  void close_requested(const host::BackendWindow& window);

  // Refreshes the records of the windows still open, then replaces the file with every record.
  vorla::Result<void> save(const std::filesystem::path& file, const FindWindow& find_window, PlacementFlags flags);

 private:
  mutable std::mutex store_mutex_;  // guards placements_
  Placements placements_;
  // Held while a restore runs; notifications only look at the flag and drop their update, so a
  // restore's own window operations never wait on it.
  std::mutex restore_mutex_;
  std::atomic<bool> restoring_ = false;
  std::mutex file_mutex_;  // one save writes the file at a time
};

// <roaming application data>/<identifier>/.window-state.json
vorla::Result<std::filesystem::path> placement_file(std::string_view identifier);
// The file's records; none when it is missing or not a well-formed placement file.
Placements load_placements(const std::filesystem::path& file);

inline constexpr std::string_view INVALID_FLAGS = "Invalid state flags bits: ";
inline constexpr std::string_view NO_SUCH_WINDOW = "Couldn't find window with label: ";

class WindowState final : public host::Integration {
 public:
  std::string_view name() const override { return "window-state"; }
  vorla::Result<> initialise(host::App& app, const host::Json* settings) override;
  void register_commands(host::CommandGroup& commands) override;
  std::string page_script() const override;
  void on_event(host::App& app, const host::AppEvent& event) override;

  PlacementStore& store() { return *store_; }

 private:
  std::shared_ptr<PlacementStore> store_ = std::make_shared<PlacementStore>();
  std::shared_ptr<const vorla::Result<std::filesystem::path>> file_;
};

}  // namespace vorla::integrations::placement
