/*
 * Runs queued functions on a fixed set of worker threads, as soon as one is free or once a delay
 * has passed. One mutex guards both queues and the stop flag, and one condition variable serves
 * workers and sleepers alike. After stop(), new tasks are dropped silently; a task already running
 * is left to finish, and the destructor waits for it.
 */
#include "host/tasks.h"

#include <algorithm>

namespace vorla::host {

TaskExecutor::TaskExecutor(std::size_t workers) {
  for (std::size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

TaskExecutor::~TaskExecutor() {
  stop();
  for (auto& worker : workers_) worker.join();
}

void TaskExecutor::spawn(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    ready_.push_back(std::move(task));
  }
  wake_.notify_one();
}

void TaskExecutor::spawn_after(std::chrono::steady_clock::duration delay, std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    timed_.push_back({std::chrono::steady_clock::now() + delay, std::move(task)});
  }
  wake_.notify_all();
}

bool TaskExecutor::sleep_for(std::chrono::steady_clock::duration delay) {
  std::unique_lock lock(mutex_);
  return !wake_.wait_for(lock, delay, [this] { return stopping_; });
}

void TaskExecutor::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    ready_.clear();
    timed_.clear();
  }
  stop_source_.request_stop();
  wake_.notify_all();
}

void TaskExecutor::work() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    auto now = std::chrono::steady_clock::now();
    auto due = std::ranges::find_if(timed_, [&](const Timed& t) { return t.due <= now; });
    if (due != timed_.end()) {
      ready_.push_back(std::move(due->task));
      timed_.erase(due);
    }
    if (!ready_.empty()) {
      auto task = std::move(ready_.front());
      ready_.pop_front();
      // Unlocked while the task runs, so that it may itself call spawn() or sleep_for(), which
      // take this mutex.
      lock.unlock();
      task();
      lock.lock();
      continue;
    }
    if (timed_.empty()) {
      wake_.wait(lock);
    } else {
      // The time is copied out: waiting releases the mutex, and another thread may then change
      // `timed_`.
      auto next = std::ranges::min_element(timed_, {}, &Timed::due)->due;
      wake_.wait_until(lock, next);
    }
  }
}

}  // namespace vorla::host
