// What a window does when the process that runs its web content has died: it reloads its
// document while that happens now and then, and shows the fallback page once it happens in a loop.
// Header-only: the GTK backend module links none of the host core.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

#include "base/log.h"
#include "host/backend.h"

namespace vorla::host {

enum class CrashRecovery {
  reload,    // load the window's document again
  fallback,  // show the fallback page instead
  leave,     // the fallback page itself keeps crashing: loading anything more only spins
};

class CrashLoopGuard {
 public:
  using Clock = std::chrono::steady_clock;

  // One crash now and then (the system's out-of-memory killer, a GPU reset, a one-off engine
  // fault) is cured by one reload. A page that crashes the engine each time it loads would
  // otherwise keep the window flashing blank while every attempt costs a new web process and the
  // application's start-up requests: three reloads in any minute is past bad luck. A minute is
  // long enough to catch a page that takes a few seconds to crash, and short enough that a window
  // open for days that crashes once an hour is always reloaded.
  static constexpr std::size_t MAX_RELOADS = 3;
  static constexpr Clock::duration PERIOD = std::chrono::minutes(1);

  // `on_fallback`: the document that crashed was the fallback page.
  CrashRecovery on_crash(Clock::time_point now, bool on_fallback) {
    while (!recent_.empty() && now - recent_.front() >= PERIOD) recent_.pop_front();
    const bool reload = recent_.size() < MAX_RELOADS;
    recent_.push_back(now);
    // Only whether MAX_RELOADS crashes came within the period matters.
    if (recent_.size() > MAX_RELOADS) recent_.pop_front();
    if (reload) return CrashRecovery::reload;
    return on_fallback ? CrashRecovery::leave : CrashRecovery::fallback;
  }

 private:
  std::deque<Clock::time_point> recent_;  // the latest crashes, at most MAX_RELOADS
};

// What window `label` does now that its web process has died (`what` it did: "crashed") while it
// showed `url`; the decision goes to standard error. The fallback page is the local origin's:
// without one, past the reloads the window is left as it is.
inline CrashRecovery decide_crash_recovery(CrashLoopGuard& crashes, const BackendSettings& settings,
                                           std::string_view label, std::string_view url, std::string_view what) {
  const bool on_fallback = !settings.local_scheme.empty() && url.starts_with(settings.local_scheme + ":");
  auto recovery = crashes.on_crash(settings.now ? settings.now() : CrashLoopGuard::Clock::now(), on_fallback);
  if (recovery == CrashRecovery::fallback && settings.fallback_url.empty()) recovery = CrashRecovery::leave;
  const char* outcome = recovery == CrashRecovery::reload     ? "; reloading its page"
                        : recovery == CrashRecovery::fallback ? " again; showing the fallback page"
                                                              : " again; leaving the window as it is";
  log_line("host", "the web process of window `" + std::string(label) + "` " + std::string(what) + outcome);
  return recovery;
}

}  // namespace vorla::host
