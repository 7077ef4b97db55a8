/*
 * Checks when a crashed page is reloaded, replaced by the fallback page or left alone. The first
 * test feeds crash times straight to a guard; the second goes through decide_crash_recovery(),
 * which works out from the settings and the crashed URL whether the fallback page was showing. A
 * guard remembers earlier crashes, so every case starts with a new one and order matters within a
 * case. Times are made up, so nothing waits.
 */
#include "host/crash_loop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorla::host {
namespace {

using namespace std::chrono_literals;

struct Crash {
  std::chrono::milliseconds at;
  bool on_fallback;
  CrashRecovery expected;
};

struct Case {
  std::string name;
  std::vector<Crash> crashes;
};

constexpr auto RELOAD = CrashRecovery::reload;
constexpr auto FALLBACK = CrashRecovery::fallback;
constexpr auto LEAVE = CrashRecovery::leave;

TEST(CrashLoopGuard, ReloadsAFewTimesAMinuteThenFallsBack) {
  // In the last case, the crash at 61.5 s still has those at 2, 3 and 50 s within its minute, so
  // it falls back. At 63 s the one at 3 s is exactly a minute old and no longer counts, which
  // leaves two and allows a reload.
  const std::vector<Case> cases = {
      {"a loop: three reloads, then the fallback page, which is left alone when it crashes too",
       {{0s, false, RELOAD}, {0s, false, RELOAD}, {0s, false, RELOAD}, {0s, false, FALLBACK}, {1s, true, LEAVE}}},
      {"the fallback page is reloaded like any page while reloads are left",
       {{0s, true, RELOAD}, {1s, true, RELOAD}}},
      {"the minute slides: a crash a minute after the oldest of three is reloaded",
       {{0s, false, RELOAD}, {20s, false, RELOAD}, {40s, false, RELOAD}, {59999ms, false, FALLBACK},
        {60s, false, FALLBACK}, {120s, false, RELOAD}}},
      {"a crash every half minute is always reloaded",
       {{0s, false, RELOAD}, {30s, false, RELOAD}, {60s, false, RELOAD}, {90s, false, RELOAD},
        {120s, false, RELOAD}, {150s, false, RELOAD}}},
      {"crashes that led to the fallback page count too: a loop must calm down before the next reload",
       {{0s, false, RELOAD}, {1s, false, RELOAD}, {2s, false, RELOAD}, {3s, false, FALLBACK},
        {50s, false, FALLBACK}, {61500ms, false, FALLBACK}, {63s, false, RELOAD}}},
  };
  // Only the distances between crashes matter to the expected results; this is just a common
  // starting point well past the clock's epoch.
  const auto start = CrashLoopGuard::Clock::time_point{} + 1000h;
  for (const Case& c : cases) {
    CrashLoopGuard guard;
    for (std::size_t i = 0; i < c.crashes.size(); ++i) {
      const Crash& crash = c.crashes[i];
      EXPECT_EQ(guard.on_crash(start + crash.at, crash.on_fallback), crash.expected) << c.name << ", crash " << i + 1;
    }
  }
}

TEST(CrashLoopGuard, TheWindowsDecisionKnowsTheFallbackPageByTheLocalScheme) {
  struct Decision {
    std::string name;
    std::string local_scheme;
    std::string fallback_url;
    std::string crashed_url;  // of the crash past the reloads
    CrashRecovery expected;
  };
  const std::vector<Decision> decisions = {
      {"a page of the web gets the fallback page", "vorla-app", "vorla-app://localhost/fallback.html",
       "https://example.com/", FALLBACK},
      {"the fallback page itself is left", "vorla-app", "vorla-app://localhost/fallback.html",
       "vorla-app://localhost/fallback.html", LEAVE},
      {"only the scheme followed by its colon is the local origin", "vorla-app", "vorla-app://localhost/",
       "vorla-application://localhost/", FALLBACK},
      {"without a fallback page the window is left", "vorla-app", "", "https://example.com/", LEAVE},
      {"without a local scheme nothing is the fallback page", "", "https://example.com/fallback",
       "https://example.com/fallback", FALLBACK},
  };
  const auto now = CrashLoopGuard::Clock::time_point{} + 1000h;
  for (const Decision& d : decisions) {
    BackendSettings settings;
    settings.local_scheme = d.local_scheme;
    settings.fallback_url = d.fallback_url;
    settings.now = [now] { return now; };
    CrashLoopGuard guard;
    // Uses up the reloads first. The clock stands still, so these crashes share one minute, and
    // even a crash of the fallback page is reloaded here. Only the next decision depends on the
    // URLs.
    for (std::size_t i = 0; i < CrashLoopGuard::MAX_RELOADS; ++i) {
      EXPECT_EQ(decide_crash_recovery(guard, settings, "main", d.crashed_url, "crashed"), RELOAD) << d.name;
    }
    EXPECT_EQ(decide_crash_recovery(guard, settings, "main", d.crashed_url, "crashed"), d.expected) << d.name;
  }
}

}  // namespace
}  // namespace vorla::host
