#include "base/stop.h"

#include <thread>
#include <vector>

namespace vorla {

namespace detail {
struct StopState {
  std::mutex mutex;
  std::condition_variable callback_done;
  bool stopped = false;
  std::vector<StopCallback*> callbacks;  // registered and not yet run
  StopCallback* running = nullptr;       // the one request_stop is running now
  std::thread::id stopping_thread;

  void request_stop() {
    std::unique_lock lock(mutex);
    if (stopped) return;
    stopped = true;
    stopping_thread = std::this_thread::get_id();
    while (!callbacks.empty()) {
      running = callbacks.back();
      callbacks.pop_back();
      running->registered_ = false;
      // Run without the lock: a callback may take the lock of a thread that is removing its own.
      lock.unlock();
      running->callback_();
      lock.lock();
      running = nullptr;
      callback_done.notify_all();
    }
  }
};
}  // namespace detail

bool StopToken::stop_requested() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->stopped;
}

StopSource::StopSource() : state_(std::make_shared<detail::StopState>()) {}

void StopSource::request_stop() { state_->request_stop(); }

StopCallback::StopCallback(const StopToken& token, std::function<void()> callback)
    : state_(token.state_), callback_(std::move(callback)) {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->stopped) {
      state_->callbacks.push_back(this);
      registered_ = true;
      return;
    }
  }
  callback_();
}

StopCallback::~StopCallback() {
  if (!state_) return;
  std::unique_lock lock(state_->mutex);
  if (registered_) {
    std::erase(state_->callbacks, this);
    return;
  }
  // A callback that is removing itself from inside its own run must not wait for itself.
  if (state_->running == this && state_->stopping_thread != std::this_thread::get_id()) {
    state_->callback_done.wait(lock, [&] { return state_->running != this; });
  }
}

}  // namespace vorla
