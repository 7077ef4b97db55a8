// Background work: a few worker threads and delayed tasks, stopped when the application exits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/stop.h"

namespace vorla::host {

class TaskExecutor {
 public:
  explicit TaskExecutor(std::size_t workers = 2);
  ~TaskExecutor();  // cancels what has not started and joins the workers
  TaskExecutor(const TaskExecutor&) = delete;
  TaskExecutor& operator=(const TaskExecutor&) = delete;

  void spawn(std::function<void()> task);
  void spawn_after(std::chrono::steady_clock::duration delay, std::function<void()> task);
  // Sleeps for `delay` unless the executor stops first; returns false when it stopped.
  bool sleep_for(std::chrono::steady_clock::duration delay);
  void stop();
  // Signalled by stop(): lets a task that waits on something else (a network transfer) end early.
  StopToken stop_token() const { return stop_source_.token(); }

 private:
  struct Timed {
    std::chrono::steady_clock::time_point due;
    std::function<void()> task;
  };
  void work();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> ready_;
  std::vector<Timed> timed_;
  bool stopping_ = false;
  StopSource stop_source_;
  std::vector<std::thread> workers_;
};

}  // namespace vorla::host
