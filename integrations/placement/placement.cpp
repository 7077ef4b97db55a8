/*
 * Reads and writes saved window placements as JSON, refreshes one from a live window and tests one
 * against a monitor. parse_placements feeds the text through Reader, which is all or nothing: a
 * wrong type, a missing or repeated member or a repeated label makes the whole text unreadable, so
 * no half-filled record gets out. serialize_placements writes each member Reader demands, so the
 * two must change together. update_from_window overwrites only what its flags select and leaves
 * prev_x and prev_y alone.
 */
#include "integrations/placement/placement.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <limits>
#include <set>

namespace vorla::integrations::placement {

namespace {

// The record's members in file order; the reader checks their types against this table.
enum class Kind { unsigned32, signed32, boolean };
struct Member {
  std::string_view name;
  Kind kind;
};
// The index in this table is the member's identity: assign's cases and the seen_ array count on
// it, so a new row or another order means changing assign too.
constexpr std::array<Member, 10> MEMBERS = {{
    {"width", Kind::unsigned32},
    {"height", Kind::unsigned32},
    {"x", Kind::signed32},
    {"y", Kind::signed32},
    {"prev_x", Kind::signed32},
    {"prev_y", Kind::signed32},
    {"maximized", Kind::boolean},
    {"visible", Kind::boolean},
    {"decorated", Kind::boolean},
    {"fullscreen", Kind::boolean},
}};

// number has already passed scalar's range check, so the narrowing casts lose nothing. Of number
// and flag, only the one that fits the member's kind is used.
void assign(WindowPlacement& p, std::size_t member, int64_t number, bool flag) {
  switch (member) {
    case 0:
      p.width = static_cast<uint32_t>(number);
      break;
    case 1:
      p.height = static_cast<uint32_t>(number);
      break;
    case 2:
      p.x = static_cast<int32_t>(number);
      break;
    case 3:
      p.y = static_cast<int32_t>(number);
      break;
    case 4:
      p.prev_x = static_cast<int32_t>(number);
      break;
    case 5:
      p.prev_y = static_cast<int32_t>(number);
      break;
    case 6:
      p.maximized = flag;
      break;
    case 7:
      p.visible = flag;
      break;
    case 8:
      p.decorated = flag;
      break;
    default:
      p.fullscreen = flag;
      break;
  }
}

// Reads the file as a stream of JSON events, so that a name given twice is seen (a tree would
// keep only one of them) and nothing but the records is ever built.
class Reader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  Placements placements;

  bool null() override { return scalar(std::nullopt, false, false); }
  bool boolean(bool value) override { return scalar(std::nullopt, value, true); }
  bool number_integer(number_integer_t value) override { return scalar(value, false, false); }
  bool number_unsigned(number_unsigned_t value) override {
    // Beyond every member's range either way; kept apart from negative numbers.
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return scalar(std::numeric_limits<int64_t>::max(), false, false);
    return scalar(static_cast<int64_t>(value), false, false);
  }
  bool number_float(number_float_t, const string_t&) override { return scalar(std::nullopt, false, false, true); }
  bool string(string_t&) override { return scalar(std::nullopt, false, false); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override {
    if (skipping_ > 0 || skip_next_) return open_skipped();
    if (level_ == 0) {
      level_ = 1;
      return true;
    }
    if (level_ == 1 && have_label_) {
      level_ = 2;
      record_ = {};
      seen_ = {};
      return true;
    }
    return false;  // a record member holding an object
  }
  bool key(string_t& name) override {
    if (skipping_ > 0) return true;
    if (level_ == 1) {
      // A label seen before ends the read at once, even if both records are the same.
      if (!labels_.insert(name).second) return false;
      label_ = name;
      have_label_ = true;
      return true;
    }
    // level 2: a member of a record
    member_ = MEMBERS.size();
    for (std::size_t i = 0; i < MEMBERS.size(); ++i) {
      if (MEMBERS[i].name == name) member_ = i;
    }
    // An unknown name is tolerated, though not twice in one record. member_ is then past the
    // table's end, and skip_next_ makes scalar return before it indexes with it.
    if (member_ == MEMBERS.size()) {
      if (!other_names_.insert(name).second) return false;
      skip_next_ = true;
      return true;
    }
    if (seen_[member_]) return false;
    seen_[member_] = true;
    return true;
  }
  bool end_object() override {
    if (skipping_ > 0) {
      --skipping_;
      return true;
    }
    if (level_ == 2) {
      // All ten members are required; a record with only width and height is refused.
      for (bool seen : seen_) {
        if (!seen) return false;
      }
      placements.emplace(std::move(label_), record_);
      // Unknown names are unique per record, so the next record starts afresh; labels_ is kept for
      // the whole file.
      other_names_.clear();
      have_label_ = false;
      level_ = 1;
      return true;
    }
    level_ = 3;  // the whole object is read
    return true;
  }
  bool start_array(std::size_t) override {
    if (skipping_ > 0 || skip_next_) return open_skipped();
    return false;
  }
  bool end_array() override {
    --skipping_;  // arrays are only ever opened while skipping
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  // From here the depth in skipping_ takes over from skip_next_: for the value {"a": [1]} it goes
  // 1, 2, 1, 0, and the next key is read normally again.
  bool open_skipped() {
    skip_next_ = false;
    ++skipping_;
    return true;
  }
  // Null, strings, booleans and floats arrive without a number and so fail for numeric members; a
  // number fails for a boolean one.
  bool scalar(std::optional<int64_t> number, bool flag, bool is_boolean, bool is_float = false) {
    if (skipping_ > 0) return true;
    if (skip_next_) {
      skip_next_ = false;
      return true;
    }
    if (level_ != 2) return false;  // the file or a record is not an object
    switch (MEMBERS[member_].kind) {
      case Kind::boolean:
        if (!is_boolean) return false;
        break;
      case Kind::unsigned32:
        // For width, 4294967295 passes while -1 and 800.0 fail; x takes -1 but not 2147483648.
        if (is_float || !number || *number < 0 || *number > std::numeric_limits<uint32_t>::max()) return false;
        break;
      case Kind::signed32:
        if (is_float || !number || *number < std::numeric_limits<int32_t>::min() ||
            *number > std::numeric_limits<int32_t>::max()) {
          return false;
        }
        break;
    }
    assign(record_, member_, number.value_or(0), flag);
    return true;
  }

  int level_ = 0;  // 0 before the file's object, 1 in it, 2 in a record, 3 after it
  int skipping_ = 0;
  bool skip_next_ = false;
  bool have_label_ = false;
  std::string label_;
  std::set<std::string, std::less<>> labels_;
  std::set<std::string, std::less<>> other_names_;
  WindowPlacement record_;
  std::array<bool, MEMBERS.size()> seen_{};
  std::size_t member_ = 0;
};

// Quotes and escapes the text; invalid UTF-8 becomes the replacement character, where dump would
// throw by default.
std::string json_string(std::string_view text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

// Counts a placement as on the monitor when one of its four corners is. Left and top edges belong
// to the monitor, right and bottom do not: for a monitor at 0 and 1920 wide, x 1919 is inside and
// 1920 outside.
bool touches(const WindowPlacement& p, const host::Monitor& monitor) {
  const int64_t left = monitor.position.x;
  const int64_t top = monitor.position.y;
  const int64_t right = left + monitor.size.width;
  const int64_t bottom = top + monitor.size.height;
  auto inside = [&](int64_t x, int64_t y) { return x >= left && x < right && y >= top && y < bottom; };
  const int64_t x = p.x;
  const int64_t y = p.y;
  // The sums need 64 bits: the reader accepts x 2147483647 together with width 4294967295.
  const int64_t far_x = x + p.width;
  const int64_t far_y = y + p.height;
  return inside(x, y) || inside(far_x, y) || inside(x, far_y) || inside(far_x, far_y);
}

std::optional<Placements> parse_placements(std::string_view text) {
  // A byte order mark is not white space; the JSON reader would pass over it.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  Reader reader;
  // The final true makes the parser demand the end of the text after the object, so trailing
  // characters fail the read.
  if (!nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, true)) return std::nullopt;
  return std::move(reader.placements);
}

std::string serialize_placements(const Placements& placements) {
  if (placements.empty()) return "{}";
  std::string out = "{";
  bool first = true;
  for (const auto& [label, p] : placements) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    out += json_string(label);
    out += ": {\n    \"width\": " + std::to_string(p.width);
    out += ",\n    \"height\": " + std::to_string(p.height);
    out += ",\n    \"x\": " + std::to_string(p.x);
    out += ",\n    \"y\": " + std::to_string(p.y);
    out += ",\n    \"prev_x\": " + std::to_string(p.prev_x);
    out += ",\n    \"prev_y\": " + std::to_string(p.prev_y);
    out += std::string(",\n    \"maximized\": ") + (p.maximized ? "true" : "false");
    out += std::string(",\n    \"visible\": ") + (p.visible ? "true" : "false");
    out += std::string(",\n    \"decorated\": ") + (p.decorated ? "true" : "false");
    out += std::string(",\n    \"fullscreen\": ") + (p.fullscreen ? "true" : "false");
    out += "\n  }";
  }
  out += "\n}";
  return out;
}

// An error does not undo what was written before it: if the position cannot be read, the state and
// size selected by flags are already updated.
vorla::Result<void> update_from_window(WindowPlacement& p, const host::BackendWindow& window, PlacementFlags flags) {
  const host::WindowSnapshot state = window.snapshot();
  if (flags & PLACE_MAXIMIZED) p.maximized = state.maximized;
  if (flags & PLACE_FULLSCREEN) p.fullscreen = state.fullscreen;
  if (flags & PLACE_DECORATIONS) p.decorated = state.decorated;
  if (flags & PLACE_VISIBLE) p.visible = state.visible;
  // A maximized or minimized window keeps the size and position stored earlier, so its normal
  // bounds are not lost; the state flags above are updated all the same.
  if (state.maximized || state.minimized) return {};
  if (flags & PLACE_SIZE) {
    auto size = window.inner_size();
    if (!size) return std::unexpected(size.error());
    // An empty size leaves the earlier one in place.
    if (size->width > 0 && size->height > 0) {
      p.width = size->width;
      p.height = size->height;
    }
  }
  if (flags & PLACE_POSITION) {
    auto position = window.outer_position();
    if (!position) return std::unexpected(position.error());
    p.x = position->x;
    p.y = position->y;
  }
  return {};
}

}  // namespace vorla::integrations::placement
