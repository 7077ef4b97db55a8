// A hand-over on a stream connection (the Linux instance's socket): its bound, the running
// instance's answers, and the reading of its bytes. Apart from the sockets, so that it is tested and
// fuzzed on its own.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace vorla::platform {

// A hand-over is a working folder (at most PATH_MAX, 4 KiB) and a launch's few arguments (a deep
// link, a path or two): 64 KiB is far above any real one, and is all a connection that never
// stops sending can make the instance hold. A launch whose hand-over (before its NUL) is longer
// says so and ends without handing over.
inline constexpr std::size_t MAX_HANDOVER_BYTES = 64 * 1024;

// The running instance's answers on a hand-over connection. It greets each connection as it
// accepts it, and acknowledges the hand-over once its receiver has returned; a greeted connection
// that ends without the acknowledgement was not taken in, and the launch tries again.
inline constexpr char HANDOVER_GREETING = 'H';
inline constexpr char HANDOVER_ACKNOWLEDGEMENT = 'A';

// Collects a hand-over's bytes as they arrive, up to its NUL. Each byte is looked at once.
class HandoverReader {
 public:
  enum class State { reading, complete, too_long };

  explicit HandoverReader(std::size_t limit = MAX_HANDOVER_BYTES) : limit_(limit) {}

  State feed(std::string_view bytes) {
    if (state_ != State::reading) return state_;
    if (const void* end = std::memchr(bytes.data(), '\0', bytes.size())) {
      bytes = bytes.substr(0, static_cast<const char*>(end) - bytes.data());
      state_ = State::complete;
    }
    if (bytes.size() > limit_ - payload_.size()) {
      payload_.clear();
      return state_ = State::too_long;
    }
    payload_.append(bytes);
    return state_;
  }

  // The sender closed its side: what came so far is the hand-over.
  State end() {
    if (state_ == State::reading) state_ = State::complete;
    return state_;
  }

  State state() const { return state_; }
  // The bytes before the NUL, once complete.
  std::string& payload() { return payload_; }

 private:
  std::size_t limit_;
  std::string payload_;
  State state_ = State::reading;
};

}  // namespace vorla::platform
