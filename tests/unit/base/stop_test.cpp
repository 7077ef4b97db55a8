// Stop requests: callbacks run once, whenever they are registered, and a wait ends on a stop
// however the two threads meet.
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "base/stop.h"

namespace vorla {
namespace {

TEST(Stop, CallbacksRunOnceAndOnlyWhileRegistered) {
  StopSource source;
  int early = 0, removed = 0, late = 0;
  StopCallback kept(source.token(), [&] { ++early; });
  std::optional<StopCallback> dropped(std::in_place, source.token(), [&] { ++removed; });
  dropped.reset();
  EXPECT_FALSE(source.token().stop_requested());

  source.request_stop();
  source.request_stop();
  StopCallback after(source.token(), [&] { ++late; });  // runs at once
  EXPECT_EQ(early, 1);
  EXPECT_EQ(removed, 0);
  EXPECT_EQ(late, 1);
  EXPECT_TRUE(source.token().stop_requested());

  int never = 0;
  StopToken unstoppable;
  StopCallback idle(unstoppable, [&] { ++never; });
  EXPECT_FALSE(unstoppable.stop_requested());
  EXPECT_EQ(never, 0);
}

// The race of an application's end: the stop's wake-up is still running on the stopping thread
// when the woken waiter takes it down. Many rounds, so that every interleaving comes up.
TEST(Stop, AWaitEndsOnAStopWhicheverThreadIsFirst) {
  for (int round = 0; round < 1000; ++round) {
    StopSource source;
    std::mutex mutex;
    std::condition_variable changed;
    bool waiting = false;
    std::optional<bool> result;
    std::thread waiter([&] {
      std::unique_lock lock(mutex);
      waiting = true;
      changed.notify_all();
      result = wait_unless_stopped(lock, changed, source.token(), [] { return false; });
    });
    if (round % 2) {
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return waiting; });
    }
    source.request_stop();
    waiter.join();
    ASSERT_EQ(result, false) << "round " << round;
  }
}

TEST(Stop, AWaitEndsWhenItsConditionHolds) {
  StopSource source;
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  std::thread setter([&] {
    std::lock_guard lock(mutex);
    done = true;
    changed.notify_all();
  });
  std::unique_lock lock(mutex);
  EXPECT_TRUE(wait_unless_stopped(lock, changed, source.token(), [&] { return done; }));
  EXPECT_TRUE(lock.owns_lock());
  lock.unlock();
  setter.join();
}

}  // namespace
}  // namespace vorla
