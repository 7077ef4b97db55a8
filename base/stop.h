// A stop request that long waits and transfers observe: the shape of std::stop_source,
// std::stop_token and std::stop_callback, built on a mutex and a condition variable. The
// standard library's own (GCC 12) waits for a running callback on an atomic semaphore that can
// miss its wake-up, so that ending a wait while the application stops could hang the exit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace vorla {

namespace detail {
struct StopState;
}

class StopToken {
 public:
  StopToken() = default;  // one that is never stopped
  bool stop_requested() const;

 private:
  friend class StopSource;
  friend class StopCallback;
  explicit StopToken(std::shared_ptr<detail::StopState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::StopState> state_;
};

class StopSource {
 public:
  StopSource();
  StopToken token() const { return StopToken(state_); }
  // Runs every registered callback once, on this thread; later requests do nothing.
  void request_stop();

 private:
  std::shared_ptr<detail::StopState> state_;
};

// Runs `callback` when a stop is requested, or at once when it already has been. Once the
// destructor returns, the callback is neither running nor will it run.
class StopCallback {
 public:
  StopCallback(const StopToken& token, std::function<void()> callback);
  ~StopCallback();
  StopCallback(const StopCallback&) = delete;
  StopCallback& operator=(const StopCallback&) = delete;

 private:
  friend struct detail::StopState;
  std::shared_ptr<detail::StopState> state_;
  std::function<void()> callback_;
  bool registered_ = false;
};

// Waits on `changed` until `done()` holds, a stop is requested or `deadline` has come; returns
// `done()`, evaluated under the lock. The lock is released while the wake-up on stop is set up
// and taken down.
template <class Predicate>
bool wait_unless_stopped(
    std::unique_lock<std::mutex>& lock, std::condition_variable& changed, const StopToken& stop, Predicate done,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max()) {
  if (done() || stop.stop_requested()) return done();
  lock.unlock();
  {
    // Taking the waiter's mutex to notify means a stop cannot fall between its check and its wait.
    StopCallback wake(stop, [&] {
      std::lock_guard relock(*lock.mutex());
      changed.notify_all();
    });
    lock.lock();
    const bool bounded = deadline != std::chrono::steady_clock::time_point::max();
    while (!done() && !stop.stop_requested()) {
      if (!bounded)
        changed.wait(lock);
      else if (changed.wait_until(lock, deadline) == std::cv_status::timeout)
        break;
    }
    lock.unlock();
  }  // taken down without the lock, which a running wake-up may be waiting for
  lock.lock();
  return done();
}

}  // namespace vorla
