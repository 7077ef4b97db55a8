/*
 * Keeps window placements in memory by label, loads them from a file at start and writes them back
 * at exit or on a page's command. A created window gets its saved record applied, or, where that
 * is missing or neutral, has its own state recorded. Move, resize and close events then keep the
 * record current, but moves and resizes are dropped while a restore runs. The store mutex is the
 * innermost lock, taken after the restore or file mutex. initialise() must run before
 * register_commands(), because the save command copies the file pointer that it sets.
 */
#include "integrations/placement/window_state.h"

#include <limits>
#include <system_error>

#include "platform/files.h"
#include "platform/safe_file.h"
#include "window_state_js.h"

namespace vorla::integrations::placement {

namespace {

// Marks a restore as running for the notifications, for as long as the restore lock is held.
class Restoring {
 public:
  explicit Restoring(std::atomic<bool>& flag) : flag_(flag) { flag_ = true; }
  // Runs on the early error returns of restore() too, so a failed restore cannot leave moves and
  // resizes ignored for good.
  ~Restoring() { flag_ = false; }
  Restoring(const Restoring&) = delete;
  Restoring& operator=(const Restoring&) = delete;

 private:
  std::atomic<bool>& flag_;
};

// The current state of `window` for the parts `flags` selects; the rest stays neutral.
vorla::Result<WindowPlacement> record_of(const host::BackendWindow& window, PlacementFlags flags) {
  WindowPlacement record;
  if (flags & PLACE_SIZE) {
    auto size = window.inner_size();
    if (!size) return std::unexpected(size.error());
    record.width = size->width;
    record.height = size->height;
  }
  if (flags & PLACE_POSITION) {
    auto position = window.outer_position();
    if (!position) return std::unexpected(position.error());
    // prev_x and prev_y stay 0 here; moved() fills them at the first real move.
    record.x = position->x;
    record.y = position->y;
  }
  const host::WindowSnapshot state = window.snapshot();
  if (flags & PLACE_MAXIMIZED) record.maximized = state.maximized;
  if (flags & PLACE_VISIBLE) record.visible = state.visible;
  if (flags & PLACE_DECORATIONS) record.decorated = state.decorated;
  if (flags & PLACE_FULLSCREEN) record.fullscreen = state.fullscreen;
  return record;
}

// Sends the selected parts to the window and stops at the first failure, with the steps already
// done left in effect. Visibility is not handled here: restore() shows the window last, once
// everything else is in place.
vorla::Result<void> apply(const WindowPlacement& record, host::BackendWindow& window,
                          const std::vector<host::Monitor>& monitors, PlacementFlags flags) {
  if (flags & PLACE_DECORATIONS) {
    if (auto done = window.set_decorated(record.decorated); !done) return done;
  }
  if (flags & PLACE_POSITION) {
    // A maximised window goes to where it was before, so that un-maximising takes it back there;
    // that place, not the maximised corner, must be on a monitor still there.
    WindowPlacement target = record;
    if (record.maximized) {
      target.x = record.prev_x;
      target.y = record.prev_y;
    }
    // When no monitor is touched the position is not set at all and the window stays where it is.
    // For example, an 800x600 window saved at (2000, 100) has its corners at x 2000 and 2800, so a
    // single 1920-wide monitor at the origin does not match.
    for (const auto& monitor : monitors) {
      if (!touches(target, monitor)) continue;
      if (auto done = window.set_outer_position({target.x, target.y}); !done) return done;
    }
  }
  if (flags & PLACE_SIZE) {
    if (auto done = window.set_inner_size({record.width, record.height}); !done) return done;
  }
  // A record that is not maximised leaves the window's present state alone, whereas fullscreen
  // below is set both ways.
  if ((flags & PLACE_MAXIMIZED) && record.maximized) {
    if (auto done = window.set_maximized(true); !done) return done;
  }
  if (flags & PLACE_FULLSCREEN) {
    if (auto done = window.set_fullscreen(record.fullscreen); !done) return done;
  }
  return {};
}

}  // namespace

// ---- PlacementStore ---------------------------------------------------------------------------

void PlacementStore::load(Placements placements) {
  std::lock_guard lock(store_mutex_);
  placements_ = std::move(placements);
}

// Hands out a copy, so the caller holds nothing that a later update could change once the lock is
// released.
std::optional<WindowPlacement> PlacementStore::get(std::string_view label) const {
  std::lock_guard lock(store_mutex_);
  auto found = placements_.find(label);
  if (found == placements_.end()) return std::nullopt;
  return found->second;
}

void PlacementStore::window_created(host::BackendWindow& window, const std::vector<host::Monitor>& monitors) {
  (void)restore(window, monitors, PLACE_ALL);  // the window stays as created
  // Locked only after restore() has returned, since that takes the same non-recursive mutex.
  std::lock_guard lock(store_mutex_);
  // Adds a neutral record only if the restore failed before it could store one; an existing record
  // is untouched. Without an entry, moved() and resized() would ignore this window, as they skip
  // unknown labels.
  placements_.try_emplace(window.label());
}

vorla::Result<void> PlacementStore::restore(host::BackendWindow& window, const std::vector<host::Monitor>& monitors,
                                            PlacementFlags flags) {
  std::lock_guard restore_lock(restore_mutex_);
  // Declared after the restore lock and so destroyed before it: the flag is cleared while the lock
  // is still held, and cannot undo the one set by a restore that was waiting.
  Restoring restoring(restoring_);
  std::lock_guard store_lock(store_mutex_);

  // Stays true without a usable record, so such a window is shown whatever its present state. A
  // record with visible false only skips the showing; it does not hide a window.
  bool show = true;
  auto found = placements_.find(window.label());
  if (found != placements_.end() && !found->second.is_neutral()) {
    if (auto applied = apply(found->second, window, monitors, flags); !applied) return applied;
    show = found->second.visible;
  } else {
    auto record = record_of(window, flags);
    if (!record) return std::unexpected(record.error());
    placements_.insert_or_assign(window.label(), *record);
  }
  if ((flags & PLACE_VISIBLE) && show) {
    if (auto shown = window.set_visible(true); !shown) return shown;
    window.focus();
  }
  return {};
}

void PlacementStore::moved(const host::BackendWindow& window, host::PhysicalPosition position) {
  // Must come before the lock: restore() holds the store mutex while it moves the window, so a
  // notification delivered from inside that call would deadlock on it.
  if (restoring_) return;
  if (window.snapshot().minimized) return;
  std::lock_guard lock(store_mutex_);
  auto found = placements_.find(window.label());
  if (found == placements_.end()) return;
  WindowPlacement& record = found->second;
  // Not a move: a window manager may report the same place again, which must not wipe out the
  // place a maximised window returns to.
  if (record.x == position.x && record.y == position.y) return;
  // Maximising a window at (100, 100) may report (0, 0): prev becomes (100, 100) and the position
  // (0, 0). A later restore of the maximised record then places the window at (100, 100) before
  // maximising it.
  record.prev_x = record.x;
  record.prev_y = record.y;
  record.x = position.x;
  record.y = position.y;
}

void PlacementStore::resized(const host::BackendWindow& window, host::PhysicalSize size) {
  if (restoring_) return;
  // A record has no previous size as it has a previous position, so a maximised size would
  // overwrite the one to return to.
  if (const auto state = window.snapshot(); state.minimized || state.maximized) return;
  std::lock_guard lock(store_mutex_);
  auto found = placements_.find(window.label());
  if (found == placements_.end()) return;
  found->second.width = size.width;
  found->second.height = size.height;
}

// Takes a last reading while the window can still be queried. Once it is gone, save() no longer
// finds it and writes the record as this call left it.
void PlacementStore::close_requested(const host::BackendWindow& window) {
  std::lock_guard lock(store_mutex_);
  auto found = placements_.find(window.label());
  if (found == placements_.end()) return;
  (void)update_from_window(found->second, window, PLACE_ALL);
}

vorla::Result<void> PlacementStore::save(const std::filesystem::path& file, const FindWindow& find_window,
                                         PlacementFlags flags) {
  // Held from before the text is made until the file is replaced, so a save with older text cannot
  // land on top of a newer one. The store lock covers only the inner block, which keeps
  // notifications from waiting on the disk.
  std::lock_guard file_lock(file_mutex_);
  std::string text;
  {
    std::lock_guard lock(store_mutex_);
    for (auto& [label, record] : placements_) {
      // Called with the store locked, so the lookup must not call back into this store.
      auto* window = find_window(label);
      if (!window) continue;
      // A failed query ends the save before the file is touched, though records refreshed earlier
      // in the loop keep their new values.
      if (auto updated = update_from_window(record, *window, flags); !updated) return updated;
    }
    text = serialize_placements(placements_);
  }
  std::error_code error;
  // An existing folder is not an error here.
  std::filesystem::create_directories(file.parent_path(), error);
  if (error) return fail(error.message(), error.value());
  return platform::replace_file(file, text);
}

// ---- the file ---------------------------------------------------------------------------------

vorla::Result<std::filesystem::path> placement_file(std::string_view identifier) {
  auto folder = platform::roaming_data_folder();
  if (!folder) return std::unexpected(folder.error());
  // Going through u8string makes the path read the bytes as UTF-8 on every platform, not in the
  // Windows code page.
  return *folder / std::filesystem::path(std::u8string(identifier.begin(), identifier.end())) /
         std::filesystem::path(std::u8string(PLACEMENT_FILE_NAME.begin(), PLACEMENT_FILE_NAME.end()));
}

Placements load_placements(const std::filesystem::path& file) {
  // Only the program writes this file, and always as a regular file of its own: a link at its
  // path was put there by something else and is not followed (the next save replaces it).
  auto text = platform::read_regular_file(file, PLACEMENT_FILE_MAX_BYTES, platform::FinalLink::refuse);
  // A failed read and a read that yields no text both count as having no records.
  if (!text || !*text) return {};
  return parse_placements(**text).value_or(Placements{});
}

// ---- the integration --------------------------------------------------------------------------

namespace {

// The "flags" argument: an unsigned 32-bit number.
vorla::Result<PlacementFlags> flags_argument(const host::Call& call) {
  auto value = call.arg<host::Json>("flags");
  if (!value) return std::unexpected(value.error());
  if (value->is_number_unsigned() && value->get<uint64_t>() <= std::numeric_limits<uint32_t>::max()) {
    return value->get<PlacementFlags>();
  }
  // Reached by integers outside the range, such as -1 or 4294967296; a fraction or a string falls
  // through to the type message.
  if (value->is_number_integer()) {
    return vorla::fail(call.invalid_args("flags", "invalid value: integer `" + value->dump() + "`, expected u32"));
  }
  return vorla::fail(call.invalid_args("flags", json::type_mismatch(*value, "u32")));
}

vorla::Result<PlacementFlags> checked_flags(const host::Call& call) {
  auto flags = flags_argument(call);
  if (!flags) return flags;
  // The six flags are single bits adding up to 63, so every value up to 63 is a valid combination,
  // 0 included, and 64 is the first one refused.
  if (*flags > PLACE_ALL) return vorla::fail(std::string(INVALID_FLAGS) + std::to_string(*flags));
  return flags;
}

}  // namespace

vorla::Result<> WindowState::initialise(host::App& app, const host::Json*) {
  auto file = placement_file(app.config().identifier);
  if (file) {
    store_->load(load_placements(*file));
    // One instance at a time saves this file: what an ended run left half-written goes.
    platform::remove_leftover_temporaries(*file);
  }
  // A failed folder lookup is kept, not returned: start-up goes on with an empty store, the save
  // command answers with this error, and the save at exit is skipped.
  file_ = std::make_shared<const vorla::Result<std::filesystem::path>>(std::move(file));
  return {};
}

void WindowState::register_commands(host::CommandGroup& commands) {
  using Answer = vorla::Result<host::Json>;
  commands.add_sync("filename", [](const host::Call&) -> Answer { return std::string(PLACEMENT_FILE_NAME); });
  // The command shares ownership of the store and the path, so both live as long as the command
  // does.
  commands.add_sync("save_window_state", [store = store_, file = file_](const host::Call& call) -> Answer {
    auto flags = checked_flags(call);
    if (!flags) return std::unexpected(flags.error());
    if (!*file) return std::unexpected(file->error());
    auto& app = call.app();
    auto saved = store->save(
        **file, [&app](std::string_view label) { return app.window(label); }, *flags);
    if (!saved) return std::unexpected(saved.error());
    return nullptr;
  });
  commands.add_sync("restore_state", [store = store_](const host::Call& call) -> Answer {
    auto label = call.arg<std::string>("label");
    if (!label) return std::unexpected(label.error());
    auto flags = checked_flags(call);
    if (!flags) return std::unexpected(flags.error());
    auto* window = call.app().window(*label);
    if (!window) return vorla::fail(std::string(NO_SUCH_WINDOW) + *label);
    auto restored = store->restore(*window, call.app().backend().monitors(), *flags);
    if (!restored) return std::unexpected(restored.error());
    return nullptr;
  });
}

std::string WindowState::page_script() const { return std::string(WINDOW_STATE_JS); }

void WindowState::on_event(host::App& app, const host::AppEvent& event) {
  using host::AppEventKind;
  using host::WindowEventKind;
  // Handled before the window lookup, so that the save does not depend on the event naming an open
  // window.
  if (event.kind == AppEventKind::exit_requested) {
    if (*file_)
      (void)store_->save(
          **file_, [&app](std::string_view label) { return app.window(label); }, PLACE_ALL);
    return;
  }
  auto* window = app.window(event.window.label);
  if (!window) return;
  if (event.kind == AppEventKind::window_created) {
    store_->window_created(*window, app.backend().monitors());
    return;
  }
  switch (event.window.kind) {
    case WindowEventKind::moved:
      store_->moved(*window, event.window.position);
      break;
    case WindowEventKind::resized:
      store_->resized(*window, event.window.size);
      break;
    case WindowEventKind::close_requested:
      store_->close_requested(*window);
      break;
    default:
      break;
  }
}

}  // namespace vorla::integrations::placement
