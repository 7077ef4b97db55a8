/*
 * Checks a single update cycle with fake steps, then the schedule that repeats cycles on an
 * executor. The cycle tests pass lambdas for the steps and compare the lines written and the
 * number of installs. In the schedule tests the steps run on worker threads, so a mutex guards the
 * counters and a condition variable tells the test thread when to look at them.
 */
#include "updates/task.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/tasks.h"

namespace vorla::updates {
namespace {

Result<UpdateClient> a_client() { return UpdateClient{}; }

TEST(UpdateCycle, WritesOneLinePerFailedCycle) {
  AvailableUpdate update;
  update.version = "0.2.0";
  struct Case {
    const char* what;
    Result<UpdateClient> built;
    Result<std::optional<AvailableUpdate>> checked;
    Result<> applied;
    std::vector<std::string> lines;
    int applies;
  };
  // The rows follow the order of a cycle: no client, a failed check, no offer, a failed install.
  // Where applies is 0 the apply step is not called, so the row's applied value is only a filler.
  const Case cases[] = {
      {"no client",
       no_endpoints(),
       std::optional<AvailableUpdate>{},
       {},
       {"unavailable: Updater does not have any endpoints set."},
       0},
      {"check fails",
       a_client(),
       release_not_found(),
       {},
       {"check failed: Could not fetch a valid release JSON from the remote"},
       0},
      {"no update", a_client(), std::optional<AvailableUpdate>{}, {}, {}, 0},
      {"install fails",
       a_client(),
       std::optional<AvailableUpdate>{update},
       fail("The signature verification failed"),
       {"failed to install 0.2.0: The signature verification failed"},
       1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> lines;
    int applies = 0;
    run_update_cycle({
        .build = [&] { return c.built; },
        .check = [&](const UpdateClient&) { return c.checked; },
        .apply =
            [&](const AvailableUpdate& offered) {
              ++applies;
              EXPECT_EQ(offered.version, "0.2.0");
              return c.applied;
            },
        .write_line = [&](const std::string& line) { lines.push_back(line); },
    });
    EXPECT_EQ(lines, c.lines) << c.what;
    EXPECT_EQ(applies, c.applies) << c.what;
  }
}

// The last window closed while a step waited: what the end cut off is no failure to report.
TEST(UpdateCycle, StepsCutOffByTheEndOfTheProgramWriteNoLine) {
  AvailableUpdate update;
  update.version = "0.2.0";
  // With true, the check itself is cut off; with false, the check offers 0.2.0 and the install is
  // cut off instead.
  for (bool in_check : {true, false}) {
    bool ending = false;
    std::vector<std::string> lines;
    run_update_cycle({
        .build = [] { return a_client(); },
        .check = [&](const UpdateClient&) -> Result<std::optional<AvailableUpdate>> {
          if (!in_check) return std::optional<AvailableUpdate>{update};
          // The flag is set before the failure is returned, so the cycle already finds the program
          // ending when it handles the error.
          ending = true;
          return fail("the request was cancelled");
        },
        .apply = [&](const AvailableUpdate&) -> Result<> {
          ending = true;
          return fail("the request was cancelled");
        },
        .write_line = [&](const std::string& line) { lines.push_back(line); },
        .ending = [&] { return ending; },
    });
    // The streamed part is evaluated only if the expectation fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(lines.empty()) << lines.front();
  }
}

TEST(UpdateTask, CyclesRunOnTheExecutorUntilItStops) {
  // 21,600 seconds are six hours.
  EXPECT_EQ(UPDATE_INTERVAL, std::chrono::seconds(21'600));
  // The shared state is declared outside the executor's block, so it outlives the workers that
  // write to it.
  std::mutex mutex;
  std::condition_variable changed;
  int builds = 0;
  int starts = 0;
  std::vector<std::thread::id> threads;
  {
    host::TaskExecutor tasks(2);
    // The third cycle stops the executor: it still ends, and nothing comes after it, although the
    // next cycle is due a millisecond later and a worker is free.
    start_update_task(tasks,
                      {.build =
                           [&] {
                             std::lock_guard lock(mutex);
                             // Checked in every build: at_start ran once before the first cycle
                             // and does not run again for later ones.
                             EXPECT_EQ(starts, 1);
                             threads.push_back(std::this_thread::get_id());
                             if (++builds == 3) tasks.stop();
                             changed.notify_all();
                             // A failed build ends the cycle, which is why check and apply can be
                             // left empty.
                             return Result<UpdateClient>(release_not_found());
                           },
                       .check = {},
                       .apply = {},
                       .write_line = [](const std::string&) {},
                       .at_start =
                           [&] {
                             std::lock_guard lock(mutex);
                             EXPECT_EQ(builds, 0);
                             ++starts;
                           }},
                      std::chrono::milliseconds(1));
    // Declared after the executor, so the lock is released before the executor's destructor joins
    // the workers. In the other order, a worker waiting for the mutex would block the join
    // forever.
    std::unique_lock lock(mutex);
    // Using >= lets an unwanted fourth build wake the test too; the exact count is checked after
    // the join.
    changed.wait(lock, [&] { return builds >= 3; });
  }  // the executor's end joins its workers
  // No lock is needed from here on, since the workers have ended.
  for (auto id : threads) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_EQ(builds, 3);
  EXPECT_EQ(starts, 1);
}

TEST(UpdateTask, TheFirstCycleStartsAtOnceAndTheNextWaitsForTheInterval) {
  std::mutex mutex;
  std::condition_variable changed;
  int builds = 0;
  // One worker only: the task spawned below can run only if waiting for the interval does not
  // occupy that worker.
  host::TaskExecutor tasks(1);
  start_update_task(tasks,
                    {.build =
                         [&] {
                           std::lock_guard lock(mutex);
                           ++builds;
                           changed.notify_all();
                           return Result<UpdateClient>(no_endpoints());
                         },
                     .check = {},
                     .apply = {},
                     .write_line = [](const std::string&) {}},
                    UPDATE_INTERVAL);
  std::unique_lock lock(mutex);
  changed.wait(lock, [&] { return builds == 1; });
  // The second cycle is six hours away: a task queued now runs before it.
  bool other_ran = false;
  // The test still holds the mutex here, so the task cannot set its flag until the wait below
  // releases it.
  tasks.spawn([&] {
    std::lock_guard inner(mutex);
    other_ran = true;
    changed.notify_all();
  });
  changed.wait(lock, [&] { return other_ran; });
  EXPECT_EQ(builds, 1);
}

}  // namespace
}  // namespace vorla::updates
