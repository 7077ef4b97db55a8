// Window placement's pure parts: the monitor test, the file format, and the rules that read a
// window into its record and apply a record to a window.
#include <gtest/gtest.h>

#include <climits>

#include "integrations/placement/placement.h"
#include "integrations/placement/window_state.h"
#include "tests/unit/host/fake_backend.h"

namespace vorla::integrations::placement {

// GoogleTest finds this by argument-dependent lookup, which does not look into an unnamed
// namespace, so it has to stay outside the one below. Without it a failed comparison would not
// show the record in the file's readable form.
void PrintTo(const WindowPlacement& p, std::ostream* out) { *out << serialize_placements({{"record", p}}); }

namespace {

using host::Monitor;
using host::WindowEvent;
using host::WindowEventKind;
using host::WindowSpec;
using host::testing::FakeWindow;

Monitor monitor(int32_t x, int32_t y, uint32_t width, uint32_t height) {
  Monitor m;
  m.position = {x, y};
  m.size = {width, height};
  return m;
}

// Leaves the previous place at 0,0 and the states at their defaults: visible and decorated on,
// maximised and fullscreen off. A test that needs anything else sets it afterwards.
WindowPlacement rect(int32_t x, int32_t y, uint32_t width, uint32_t height) {
  WindowPlacement p;
  p.x = x;
  p.y = y;
  p.width = width;
  p.height = height;
  return p;
}

// A window touches a monitor when at least one of its four corners lies on it. The monitor's left
// and top edges belong to it, its right and bottom edges do not. The far corner is position plus
// size, so x = -800 with width 800 gives 0 and counts, while -801 gives -1 and does not.
TEST(MonitorTouch, CornersAgainstInclusiveAndExclusiveEdges) {
  const Monitor screen = monitor(0, 0, 1920, 1080);
  struct Case {
    const char* what;
    WindowPlacement window;
    bool touches;
  };
  // Overlap alone is not enough: the window at -10,-10 sized 2000x1200 covers the whole screen,
  // but its corners are at x -10 or 1990 and y -10 or 1190, all outside. In the extreme case the
  // far corner is 2147483647 + 4294967295 = 6442450942, which does not fit in 32 bits, so the sum
  // needs a wider type.
  const Case cases[] = {
      {"wholly inside", rect(100, 100, 800, 600), true},
      {"top-left corner on the monitor's top-left pixel", rect(0, 0, 800, 600), true},
      {"left edge: far corner on x = 0 counts", rect(-800, 100, 800, 600), true},
      {"left of it by one pixel", rect(-801, 100, 800, 600), false},
      {"top edge: far corner on y = 0 counts", rect(100, -600, 800, 600), true},
      {"above it by one pixel", rect(100, -601, 800, 600), false},
      {"right edge is outside: starting on x = 1920", rect(1920, 100, 800, 600), false},
      {"starting on the last column", rect(1919, 100, 800, 600), true},
      {"bottom edge is outside: starting on y = 1080", rect(100, 1080, 800, 600), false},
      {"starting on the last row", rect(100, 1079, 800, 600), true},
      {"only the bottom-right corner inside", rect(-700, -500, 800, 600), true},
      {"only the top-right corner inside", rect(-700, 1000, 800, 600), true},
      {"larger than the monitor, no corner on it", rect(-10, -10, 2000, 1200), false},
      {"far away", rect(5000, 5000, 800, 600), false},
      {"extreme values do not wrap", rect(INT32_MAX, INT32_MAX, UINT32_MAX, UINT32_MAX), false},
      {"extreme negative values", rect(INT32_MIN, INT32_MIN, 0, 0), false},
  };
  for (const auto& c : cases) EXPECT_EQ(touches(c.window, screen), c.touches) << c.what;

  // A second monitor left of the first, with negative coordinates.
  const Monitor left = monitor(-1280, 0, 1280, 1024);
  EXPECT_TRUE(touches(rect(-1280, 0, 100, 100), left));
  EXPECT_FALSE(touches(rect(0, 0, 100, 100), left));  // its right edge is x = 0, outside
  EXPECT_FALSE(touches(rect(-1280, 1024, 100, 100), left));
}

// ---- the file ---------------------------------------------------------------------------------

constexpr const char* FULL_RECORD = R"("width": 800, "height": 600, "x": -10, "y": 20, "prev_x": 5, "prev_y": 6,)"
                                    R"( "maximized": true, "visible": false, "decorated": false, "fullscreen": true)";

// Wraps bare members as the single record "main"; the caller supplies the commas between them.
std::string file_with(std::string record_members) { return "{\"main\": {" + record_members + "}}"; }

TEST(PlacementFile, ReadsEveryMemberAndSkipsOthers) {
  auto read = parse_placements(
      file_with(std::string(FULL_RECORD) + R"(, "extra": {"deep": [1, {"x": "y"}], "x": 1}, "more": [], "z": null)"));
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 1u);
  const WindowPlacement& p = read->at("main");
  EXPECT_EQ(p.width, 800u);
  EXPECT_EQ(p.height, 600u);
  // The skipped "extra" object has an "x" of its own, with value 1. Reading -10 here shows that
  // members nested in a skipped value do not leak into the record.
  EXPECT_EQ(p.x, -10);
  EXPECT_EQ(p.y, 20);
  EXPECT_EQ(p.prev_x, 5);
  EXPECT_EQ(p.prev_y, 6);
  EXPECT_TRUE(p.maximized);
  EXPECT_FALSE(p.visible);
  EXPECT_FALSE(p.decorated);
  EXPECT_TRUE(p.fullscreen);
}

TEST(PlacementFile, AcceptsTheLimitsOfEachTypeAndWhiteSpaceAround) {
  auto read = parse_placements(
      " \n\t{\"a\": {\"width\": 4294967295, \"height\": 0, \"x\": -2147483648, \"y\": 2147483647, \"prev_x\": -0, "
      "\"prev_y\": 0, \"maximized\": false, \"visible\": true, \"decorated\": true, \"fullscreen\": false}, "
      "\"\": {\"fullscreen\": false, \"decorated\": true, \"visible\": true, \"maximized\": false, \"prev_y\": 1, "
      "\"prev_x\": 1, \"y\": 1, \"x\": 1, \"height\": 1, \"width\": 1}}\r\n ");
  ASSERT_TRUE(read);
  // The largest u32. Sizes are unsigned and places signed, so each has its own limits, and the
  // "-0" given for prev_x must pass as an integer.
  EXPECT_EQ(read->at("a").width, 4294967295u);
  EXPECT_EQ(read->at("a").x, INT32_MIN);
  EXPECT_EQ(read->at("a").y, INT32_MAX);
  EXPECT_EQ(read->at("").prev_y, 1);  // members in any order, any label
  EXPECT_EQ(parse_placements("{}").value().size(), 0u);
}

TEST(PlacementFile, AnyFaultMakesTheWholeFileUnreadable) {
  const std::string record = FULL_RECORD;
  // A valid record placed beside a faulty one. The file must still be refused as a whole; the good
  // record is not rescued.
  const std::string good = "\"ok\": {" + record + "}";
  struct Case {
    const char* what;
    std::string text;
  };
  // Swaps one member's value in the full record. The start skips the name plus four characters,
  // its two quotes, the colon and the space: for "width" that is 0 + 5 + 4 = 9, where 800 begins.
  // The end is the next comma, or the end of the text for the last member, "fullscreen". Searching
  // with the opening quote keeps "x" from matching inside "prev_x".
  auto replaced = [&](std::string_view member, std::string_view value) {
    std::string r = record;
    auto start = r.find("\"" + std::string(member) + "\": ") + member.size() + 4;
    auto end = r.find(',', start);
    r.replace(start, (end == std::string::npos ? r.size() : end) - start, value);
    return "{" + good + ", \"main\": {" + r + "}}";
  };
  // Values are judged by how they are written as well as by what they amount to: 1.0 and 1e2 are
  // whole numbers but are refused. Duplicates are refused at each level, even for a member that
  // would be skipped, so no rule about which one wins is needed.
  const Case cases[] = {
      {"a record without \"fullscreen\"",
       "{" + good +
           R"(, "main": {"width": 1, "height": 1, "x": 1, "y": 1, "prev_x": 1, "prev_y": 1,)"
           R"( "maximized": false, "visible": true, "decorated": true}})"},
      {"a member given twice", file_with(record + ", \"width\": 800")},
      {"a skipped member given twice", file_with(record + ", \"extra\": 1, \"extra\": 2")},
      {"a label given twice", "{" + good + ", " + good + "}"},
      {"width below 0", replaced("width", "-1")},
      {"width above u32", replaced("width", "4294967296")},
      {"height far above u64", replaced("height", "123456789012345678901234567890")},
      {"x above i32", replaced("x", "2147483648")},
      {"y below i32", replaced("y", "-2147483649")},
      {"a fraction", replaced("prev_x", "1.0")},
      {"an exponent", replaced("prev_y", "1e2")},
      {"a number as text", replaced("width", "\"800\"")},
      {"a number as boolean", replaced("maximized", "1")},
      {"a boolean as text", replaced("visible", "\"true\"")},
      {"null for a boolean", replaced("decorated", "null")},
      {"an object for a number", replaced("x", "{}")},
      {"an array for a boolean", replaced("fullscreen", "[]")},
      {"a record that is not an object", "{" + good + ", \"main\": [1]}"},
      {"a record that is a number", "{\"main\": 1}"},
      {"an array", "[]"},
      {"a string", "\"main\""},
      {"null", "null"},
      {"a number", "1"},
      {"nothing", ""},
      {"white space only", " \n"},
      {"two objects", "{} {}"},
      {"text after the object", "{}x"},
      {"a byte order mark", "\xEF\xBB\xBF{}"},
      {"broken JSON", "{\"main\": {"},
      {"a trailing comma", "{" + good + ",}"},
      {"a comment", "{} // note"},
      {"invalid UTF-8 in a label", "{\"\xFF\": {" + record + "}}"},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_placements(c.text)) << c.what << "\n" << c.text;
}

TEST(PlacementFile, WritesTheExactText) {
  Placements store;
  store["main"] = rect(120, -40, 1280, 820);
  store["main"].prev_x = 7;
  store["main"].prev_y = -8;
  // Added after "main" but written before it: records come out sorted by label, and members in a
  // fixed order. The default record also shows that zeros are written out and not left out.
  store["child-3f"] = WindowPlacement{};
  store["child-3f"].maximized = true;
  store["child-3f"].fullscreen = true;
  store["child-3f"].visible = false;
  store["child-3f"].decorated = false;
  EXPECT_EQ(serialize_placements(store),
            "{\n"
            "  \"child-3f\": {\n"
            "    \"width\": 0,\n"
            "    \"height\": 0,\n"
            "    \"x\": 0,\n"
            "    \"y\": 0,\n"
            "    \"prev_x\": 0,\n"
            "    \"prev_y\": 0,\n"
            "    \"maximized\": true,\n"
            "    \"visible\": false,\n"
            "    \"decorated\": false,\n"
            "    \"fullscreen\": true\n"
            "  },\n"
            "  \"main\": {\n"
            "    \"width\": 1280,\n"
            "    \"height\": 820,\n"
            "    \"x\": 120,\n"
            "    \"y\": -40,\n"
            "    \"prev_x\": 7,\n"
            "    \"prev_y\": -8,\n"
            "    \"maximized\": false,\n"
            "    \"visible\": true,\n"
            "    \"decorated\": true,\n"
            "    \"fullscreen\": false\n"
            "  }\n"
            "}");
  // An empty store is still an object, which the parser reads back as no records.
  EXPECT_EQ(serialize_placements({}), "{}");
  // Labels are JSON strings; what is written reads back the same.
  store["a \"quoted\"\\label\n"] = rect(INT32_MIN, INT32_MAX, UINT32_MAX, 1);
  // The label added last has quotes, a backslash and a line break, and its numbers sit at the
  // limits of their types, so both the escaping and the ranges must survive the round trip.
  EXPECT_EQ(parse_placements(serialize_placements(store)), store);
}

// ---- a window into its record -----------------------------------------------------------------

FakeWindow fake(std::string label = "main") {
  WindowSpec spec;
  spec.label = std::move(label);
  FakeWindow window(spec);
  // Differs from every value in the records used below, so a member that was read from the window
  // can be told from one that was kept.
  window.outer = {300, 200};
  window.inner = {1000, 700};
  return window;
}

TEST(UpdateFromWindow, SizeAndPositionOnlyFromANormalWindow) {
  // The starting record of each case. Its previous place is set too, so that a change to it would
  // be noticed.
  const WindowPlacement before = [] {
    WindowPlacement p = rect(10, 20, 640, 480);
    p.prev_x = 1;
    p.prev_y = 2;
    return p;
  }();
  struct Case {
    const char* what;
    std::function<void(FakeWindow&)> set_up;
    PlacementFlags flags;
    WindowPlacement expected;
  };
  // Builds an expected record from a copy of the starting one. A case names just the members that
  // must change, and the comparison then also proves that the others did not.
  auto with = [&](auto change) {
    WindowPlacement p = before;
    change(p);
    return p;
  };
  // Place and size are taken when the window is neither maximised nor minimised, and a size
  // additionally needs both sides above zero. The flags decide which parts are looked at. The last
  // case shows that the maximised check for place and size does not depend on the flag that stores
  // the maximised state.
  const Case cases[] = {
      {"normal: everything read, prev untouched", [](FakeWindow&) {}, PLACE_ALL, with([](WindowPlacement& p) {
         p.x = 300;
         p.y = 200;
         p.width = 1000;
         p.height = 700;
       })},
      {"maximised: the state, not the system's size and corner", [](FakeWindow& w) { w.maximized = true; }, PLACE_ALL,
       with([](WindowPlacement& p) { p.maximized = true; })},
      {"minimised: the pre-minimise size and place stay", [](FakeWindow& w) { w.minimized = true; }, PLACE_ALL, before},
      {"0x0 is not a size",
       [](FakeWindow& w) {
         w.inner = {0, 0};
       },
       PLACE_ALL, with([](WindowPlacement& p) {
         p.x = 300;
         p.y = 200;
       })},
      {"nor is 0 high",
       [](FakeWindow& w) {
         w.inner = {500, 0};
       },
       PLACE_SIZE, before},
      {"states",
       [](FakeWindow& w) {
         w.fullscreen = true;
         w.decorated = false;
         w.visible = false;
       },
       PLACE_FULLSCREEN | PLACE_DECORATIONS | PLACE_VISIBLE, with([](WindowPlacement& p) {
         p.fullscreen = true;
         p.decorated = false;
         p.visible = false;
       })},
      {"only what the flags select", [](FakeWindow& w) { w.fullscreen = true; }, PLACE_POSITION,
       with([](WindowPlacement& p) {
         p.x = 300;
         p.y = 200;
       })},
      {"maximised, without PLACE_MAXIMIZED: the state is not stored but size and place still kept",
       [](FakeWindow& w) { w.maximized = true; }, PLACE_SIZE | PLACE_POSITION, before},
  };
  for (const auto& c : cases) {
    // A fresh window for each case, so one case's states cannot carry over into the next.
    FakeWindow window = fake();
    c.set_up(window);
    WindowPlacement p = before;
    ASSERT_TRUE(update_from_window(p, window, c.flags)) << c.what;
    EXPECT_EQ(p, c.expected) << c.what;
  }
}

TEST(UpdateFromWindow, TheFirstFailingQueryEndsIt) {
  FakeWindow window = fake();
  // Makes the query of this name fail. The checks below pin the order around it: the states are
  // read before the size, the position after it.
  window.failing = "inner_size";
  window.fullscreen = true;
  WindowPlacement p;
  auto updated = update_from_window(p, window, PLACE_ALL);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().message, "inner_size failed");
  // An update that fails midway is not rolled back, so a caller may be left with a partly
  // refreshed record.
  EXPECT_TRUE(p.fullscreen);  // read before the failure
  EXPECT_EQ(p.x, 0);          // not reached
  // Queries the flags do not need are not made.
  EXPECT_TRUE(update_from_window(p, window, PLACE_POSITION | PLACE_FULLSCREEN));
}

// ---- a record onto a window -------------------------------------------------------------------

class RestoreTest : public ::testing::Test {
 protected:
  // Moves and resizes reach the store at once, as the Win32 backend reports them.
  RestoreTest() : window_(make_window()) {}

  FakeWindow make_window() {
    WindowSpec spec;
    spec.label = "main";
    // The window starts hidden, so showing it is a separate step that the restore has to make and
    // that appears among its operations.
    spec.hidden = true;
    // Passes the address of the callback, not a copy, so the function assigned a few lines further
    // down is the one the window will use.
    FakeWindow window(spec, &on_event_);
    window.outer = {50, 60};
    window.inner = {1280, 820};
    // Refers to window_, which does not exist until this function has returned. That works because
    // the lines above set plain fields and report no event.
    on_event_ = [this](const WindowEvent& event) {
      if (event.kind == WindowEventKind::moved) store_.moved(window_, event.position);
      if (event.kind == WindowEventKind::resized) store_.resized(window_, event.size);
    };
    return window;
  }

  // The order of these members matters. They are initialised as declared, and building window_
  // assigns on_event_, so on_event_ must already exist by then; store_ comes before window_
  // because the events end up in it.
  std::function<void(const WindowEvent&)> on_event_;
  PlacementStore store_;
  FakeWindow window_;
  // Two monitors side by side: x from 0 to 1919, then from 1920 to 3839.
  std::vector<Monitor> monitors_ = {monitor(0, 0, 1920, 1080), monitor(1920, 0, 1920, 1080)};
};

TEST_F(RestoreTest, ARecordOnAMonitorIsAppliedInOrderThenShownAndFocused) {
  // The corner at 2000,100 lies on the second monitor, so the saved position is used.
  WindowPlacement saved = rect(2000, 100, 1000, 700);
  saved.decorated = false;
  store_.load({{"main", saved}});
  ASSERT_TRUE(store_.restore(window_, monitors_, PLACE_ALL));
  // Decorations and fullscreen are set whichever value the record has, whereas a record that is
  // not maximised causes no set_maximized call. Showing comes last, so the window appears in its
  // final form.
  EXPECT_EQ(window_.operations,
            (std::vector<std::string>{"set_decorated off", "set_outer_position 2000,100", "set_inner_size 1000x700",
                                      "set_fullscreen off", "set_visible on"}));
  EXPECT_EQ(window_.focus_requests, 1);
  // The restore's own move and resize were not recorded as the user's.
  EXPECT_EQ(store_.get("main"), saved);
}

TEST_F(RestoreTest, AMaximisedRecordGoesToItsPreviousPlaceThenMaximises) {
  // For a maximised record x and y are the maximised corner, here 0,0, and the user's own place is
  // in prev. The window is moved to 200,150 and sized first, then maximised, so that is its normal
  // place underneath.
  WindowPlacement saved = rect(0, 0, 1000, 700);
  saved.prev_x = 200;
  saved.prev_y = 150;
  saved.maximized = true;
  store_.load({{"main", saved}});
  ASSERT_TRUE(store_.restore(window_, monitors_, PLACE_ALL));
  EXPECT_EQ(window_.operations,
            (std::vector<std::string>{"set_decorated on", "set_outer_position 200,150", "set_inner_size 1000x700",
                                      "set_maximized on", "set_fullscreen off", "set_visible on"}));
}

// Maximised on the right monitor, which is gone now: the maximised corner (just left of the
// monitor's edge) still touches the left one, but the place it would return to does not.
TEST_F(RestoreTest, AMaximisedRecordWhosePreviousPlaceIsOnNoMonitorKeepsTheCreatedPosition) {
  // On the remaining monitor the left side at x = 1912 is still inside the edge at 1920, and its
  // lower corner, at y = -8 + 700 = 692, touches. The previous place begins at x = 2200, which is
  // outside, so no set_outer_position is expected although the size and the maximised state are
  // restored.
  WindowPlacement saved = rect(1912, -8, 1000, 700);
  saved.prev_x = 2200;
  saved.prev_y = 150;
  saved.maximized = true;
  store_.load({{"main", saved}});
  const std::vector<Monitor> left_only = {monitors_[0]};
  ASSERT_TRUE(store_.restore(window_, left_only, PLACE_ALL));
  EXPECT_EQ(window_.operations, (std::vector<std::string>{"set_decorated on", "set_inner_size 1000x700",
                                                          "set_maximized on", "set_fullscreen off", "set_visible on"}));
}

TEST_F(RestoreTest, OffEveryMonitorTheCreatedPositionStaysAndTheRestIsRestored) {
  // Starts past the right edge at 3840 and below the bottom at 1080, so none of its corners is on
  // a monitor.
  WindowPlacement saved = rect(4000, 2000, 900, 650);
  saved.fullscreen = true;
  store_.load({{"main", saved}});
  ASSERT_TRUE(store_.restore(window_, monitors_, PLACE_ALL));
  EXPECT_EQ(window_.operations, (std::vector<std::string>{"set_decorated on", "set_inner_size 900x650",
                                                          "set_fullscreen on", "set_visible on"}));
  EXPECT_EQ(window_.outer.x, 50);
}

TEST_F(RestoreTest, OnlyTheSelectedPartsAndNoShowForAnInvisibleRecord) {
  WindowPlacement saved = rect(10, 10, 900, 650);
  saved.visible = false;
  // Set in the record but not selected by the flags, so no set_maximized may follow.
  saved.maximized = true;
  store_.load({{"main", saved}});
  ASSERT_TRUE(store_.restore(window_, monitors_, PLACE_SIZE | PLACE_VISIBLE));
  EXPECT_EQ(window_.operations, (std::vector<std::string>{"set_inner_size 900x650"}));
  // Focus goes together with showing: a record saved as invisible brings neither.
  EXPECT_EQ(window_.focus_requests, 0);
}

TEST_F(RestoreTest, WithoutARecordTheWindowIsRecordedAsItIsAndShown) {
  // Having no record and having one that equals the default are treated alike. A default record
  // has size 0x0 and says nothing useful about a window, so it is filled from the window instead
  // of being applied.
  for (auto existing : {std::optional<WindowPlacement>{}, std::optional<WindowPlacement>{WindowPlacement{}}}) {
    // A store for each round. The window's events go to the fixture's store, so they cannot alter
    // the one under test.
    PlacementStore store;
    if (existing) store.load({{"main", *existing}});
    // The window is shared by both rounds, so its log and its visibility are put back before each
    // restore.
    window_.operations.clear();
    window_.visible = false;
    ASSERT_TRUE(store.restore(window_, monitors_, PLACE_SIZE | PLACE_POSITION | PLACE_VISIBLE));
    // The place and size the fixture gave the window, read from it and not applied to it, which is
    // why showing is the sole operation.
    WindowPlacement expected = rect(50, 60, 1280, 820);
    expected.visible = false;  // read before it was shown
    EXPECT_EQ(store.get("main"), expected);
    EXPECT_EQ(window_.operations, (std::vector<std::string>{"set_visible on"}));
  }
}

TEST_F(RestoreTest, TheFirstFailingOperationEndsTheRestore) {
  store_.load({{"main", rect(10, 10, 900, 650)}});
  window_.failing = "set_inner_size";
  auto restored = store_.restore(window_, monitors_, PLACE_ALL);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().message, "set_inner_size failed");
  // What was done before the failure stays done: the window keeps the new position, but is neither
  // shown nor focused.
  EXPECT_EQ(window_.operations, (std::vector<std::string>{"set_decorated on", "set_outer_position 10,10"}));
  EXPECT_EQ(window_.focus_requests, 0);

  // At creation the failure is dropped and the window still gets its record.
  PlacementStore fresh;
  window_.failing = "inner_size";
  fresh.window_created(window_, monitors_);
  // The record exists, so later moves and sizes can be tracked, but it still has the default
  // values because its first reading failed.
  EXPECT_EQ(fresh.get("main"), WindowPlacement{});
}

// ---- notifications ----------------------------------------------------------------------------

TEST_F(RestoreTest, MovesShiftThePreviousPlaceResizesTakeTheSize) {
  store_.load({{"main", rect(100, 100, 800, 600)}});
  store_.moved(window_, {300, 200});
  store_.resized(window_, {1000, 700});
  WindowPlacement expected = rect(300, 200, 1000, 700);
  // The move to 300,200 pushed the old place 100,100 into prev; the resize replaced the size and
  // has no previous value to keep.
  expected.prev_x = 100;
  expected.prev_y = 100;
  EXPECT_EQ(store_.get("main"), expected);

  // The system maximises: the corner becomes x/y, the user's place moves to prev; the maximised
  // size is not the user's. A repeated report of the same place changes nothing.
  window_.maximized = true;
  store_.moved(window_, {0, 0});
  store_.resized(window_, {1920, 1050});
  // If this repeat were treated as a move, the corner 0,0 would be shifted into prev and the
  // user's place 300,200 would be lost.
  store_.moved(window_, {0, 0});
  expected = rect(0, 0, 1000, 700);
  expected.prev_x = 300;
  expected.prev_y = 200;
  EXPECT_EQ(store_.get("main"), expected);

  // Minimised: the system's off-screen place is not recorded.
  window_.maximized = false;
  window_.minimized = true;
  // Minimised is set before the reports arrive, since the store asks the window for its state when
  // deciding whether a place or size counts.
  store_.moved(window_, {-32000, -32000});
  store_.resized(window_, {0, 0});
  EXPECT_EQ(store_.get("main"), expected);

  // A window without a record is not tracked.
  FakeWindow other = fake("child-1");
  // A report must not create a record as a side effect; the label has to be in the store already.
  store_.moved(other, {1, 1});
  EXPECT_FALSE(store_.get("child-1"));
}

TEST_F(RestoreTest, CloseRequestedRefreshesTheRecord) {
  store_.load({{"main", rect(100, 100, 800, 600)}});
  // Writing the fields directly sends no events, so the store still holds the old values until the
  // close request makes it read the window again.
  window_.outer = {640, 480};
  window_.inner = {900, 500};
  window_.decorated = false;
  window_.visible = true;
  store_.close_requested(window_);
  // The previous place is expected to stay 0,0: rereading a window replaces its current place
  // without shifting the old one into prev, unlike a reported move.
  WindowPlacement expected = rect(640, 480, 900, 500);
  expected.decorated = false;
  EXPECT_EQ(store_.get("main"), expected);
}

}  // namespace
}  // namespace vorla::integrations::placement
