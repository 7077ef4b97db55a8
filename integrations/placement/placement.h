// Window placement: what is remembered of each window, the file that keeps it across runs, and
// the rules that read a window into a record. Portable: windows are reached through the host's
// backend interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "host/backend.h"

namespace vorla::integrations::placement {

// One window's placement, in physical pixels; members in the order of the file.
struct WindowPlacement {
  uint32_t width = 0;  // inner size
  uint32_t height = 0;
  int32_t x = 0;  // outer position, frame included
  int32_t y = 0;
  int32_t prev_x = 0;  // the position before the latest move: where a maximised window returns
  int32_t prev_y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;

  bool operator==(const WindowPlacement&) const = default;
  // The neutral record stands for "nothing saved".
  bool is_neutral() const { return *this == WindowPlacement{}; }
};

// Which parts of a placement are saved and restored.
using PlacementFlags = uint32_t;
inline constexpr PlacementFlags PLACE_SIZE = 1;
inline constexpr PlacementFlags PLACE_POSITION = 2;
inline constexpr PlacementFlags PLACE_MAXIMIZED = 4;
inline constexpr PlacementFlags PLACE_VISIBLE = 8;
inline constexpr PlacementFlags PLACE_DECORATIONS = 16;
inline constexpr PlacementFlags PLACE_FULLSCREEN = 32;
inline constexpr PlacementFlags PLACE_ALL = 63;

// Placements by window label.
using Placements = std::map<std::string, WindowPlacement, std::less<>>;

inline constexpr std::string_view PLACEMENT_FILE_NAME = ".window-state.json";
// The largest placement file read. The widest record (a child window's label, every number at its
// widest) takes 280 bytes, so this holds about 30,000 windows: far more than anyone opens, and
// still read and parsed in a blink. A larger file is treated as unreadable.
inline constexpr std::size_t PLACEMENT_FILE_MAX_BYTES = std::size_t{8} << 20;

// Whether a corner of the record's rectangle (outer position, inner size) lies on the monitor;
// the monitor's left and top edges belong to it, its right and bottom edges do not.
bool touches(const WindowPlacement& placement, const host::Monitor& monitor);

// The file's records, or nothing when the text is not exactly one well-formed placement object:
// every record has all ten members with values of their types and ranges, no name appears twice
// in one object, members with other names are skipped.
std::optional<Placements> parse_placements(std::string_view text);

// The file's text: two blanks of indentation, members in the record's order, no final line break.
std::string serialize_placements(const Placements& placements);

// Reads the parts `flags` selects from the window into `placement`. Size and position are kept
// while the window is maximised or minimised (they would be the system's, not the user's), and an
// empty size is never taken. The first failing query ends the update.
vorla::Result<void> update_from_window(WindowPlacement& placement, const host::BackendWindow& window,
                                       PlacementFlags flags);

}  // namespace vorla::integrations::placement
