// The guard is a lock file held with flock; hand-overs arrive on a Unix socket beside it. Both
// live in the session's runtime folder, which only the user can enter.
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "platform/environment.h"
#include "platform/posix/unique_fd.h"

namespace vorla::platform {

namespace {

using namespace std::chrono_literals;
using posix::UniqueFd;

// How long a later launch waits for a running instance that has accepted its hand-over but does
// not answer (a hung instance must not hang every later launch).
constexpr auto FORWARD_TIME_LIMIT = 10s;
// How long a later launch keeps trying while the running instance holds the lock but is not yet
// listening: the two happen one right after the other, so this only covers scheduling delays.
constexpr auto LISTEN_GAP_LIMIT = 2s;
// How long the running instance waits for the bytes of one hand-over.
constexpr auto READ_TIME_LIMIT = 2s;

void set_time_limit(int fd, int option, std::chrono::milliseconds limit) {
  timeval value{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

// $XDG_RUNTIME_DIR; without one, a folder of our own in /tmp that only this user can enter.
std::optional<std::string> runtime_folder(std::string_view identifier) {
  if (auto folder = environment_variable("XDG_RUNTIME_DIR"); folder && folder->starts_with('/')) return *folder;
  uid_t user = geteuid();
  std::string folder = "/tmp/" + std::string(identifier) + "-" + std::to_string(user);
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  // Someone else may have made it first: it must be ours, a real folder, and closed to others.
  struct stat info;
  if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != user ||
      (info.st_mode & 0077) != 0) {
    return std::nullopt;
  }
  return folder;
}

// The bytes of one hand-over, up to its NUL or the end of the stream; nothing when the sender
// stalls or fails.
std::optional<std::string> read_payload(int connection) {
  set_time_limit(connection, SO_RCVTIMEO, READ_TIME_LIMIT);
  std::string payload;
  char buffer[4096];
  for (;;) {
    ssize_t count = recv(connection, buffer, sizeof buffer, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    if (count == 0) return payload;
    payload.append(buffer, count);
    if (auto end = payload.find('\0'); end != std::string::npos) {
      payload.resize(end);
      return payload;
    }
  }
}

class SocketGuard final : public InstanceGuard {
 public:
  SocketGuard(UniqueFd lock, UniqueFd listener, std::string socket_path, HandoverReceiver receiver)
      : lock_(std::move(lock)),
        listener_(std::move(listener)),
        socket_path_(std::move(socket_path)),
        receiving_(std::make_shared<Receiving>(std::move(receiver))) {}

  ~SocketGuard() override {
    if (worker_.joinable()) {
      uint64_t one = 1;
      (void)!write(wake_.get(), &one, sizeof one);
      worker_.join();
    }
    // Hand-overs still queued for the UI thread find nobody; their launches are let go.
    receiving_->receiver = nullptr;
    // Removed while the lock is still held, so that it never removes a successor's socket.
    if (listener_) unlink(socket_path_.c_str());
    listener_.reset();
    lock_.reset();
  }

  void serve(UiPoster post_to_ui) override {
    if (!listener_ || worker_.joinable()) return;
    wake_.reset(eventfd(0, EFD_CLOEXEC));
    if (!wake_) return;
    worker_ = std::thread([this, post_to_ui = std::move(post_to_ui)] { accept_all(post_to_ui); });
  }

 private:
  struct Receiving {
    explicit Receiving(HandoverReceiver r) : receiver(std::move(r)) {}
    HandoverReceiver receiver;  // used and cleared on the UI thread only
  };

  // Accepts on a thread of its own and passes each complete hand-over to the UI thread; the
  // connection is closed there once the receiver has returned, which lets the launch end.
  void accept_all(const UiPoster& post_to_ui) {
    pollfd watched[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    for (;;) {
      if (poll(watched, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (watched[1].revents) return;
      UniqueFd connection(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) continue;
      auto payload = read_payload(connection.get());
      if (!payload) continue;
      post_to_ui([receiving = receiving_, payload = std::move(*payload),
                  connection = std::make_shared<UniqueFd>(std::move(connection))] {
        if (receiving->receiver) receiving->receiver(payload);
        connection->reset();
      });
    }
  }

  UniqueFd lock_;
  UniqueFd listener_;
  std::string socket_path_;
  std::shared_ptr<Receiving> receiving_;
  UniqueFd wake_;
  std::thread worker_;
};

enum class Forwarding { delivered, not_listening, failed };

// Hands the payload to the instance listening at `address` and waits until it has processed it
// (it closes the connection), for at most FORWARD_TIME_LIMIT.
Forwarding forward(const sockaddr_un& address, const std::function<std::string()>& payload) {
  UniqueFd socket_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket_fd) return Forwarding::failed;
  int fd = socket_fd.get();
  // The send limit also bounds connect() when the instance's backlog is full.
  set_time_limit(fd, SO_SNDTIMEO, FORWARD_TIME_LIMIT);
  set_time_limit(fd, SO_RCVTIMEO, FORWARD_TIME_LIMIT);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) return Forwarding::not_listening;
    // Gave up waiting on an instance that does not take connections.
    return errno == EAGAIN || errno == EINTR ? Forwarding::delivered : Forwarding::failed;
  }
  std::string bytes = payload();
  for (std::size_t sent = 0; sent < bytes.size();) {
    ssize_t count = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return Forwarding::delivered;  // the instance went away or stalled
    sent += count;
  }
  shutdown(fd, SHUT_WR);
  // The instance closes the connection once it has processed the hand-over.
  char ignored;
  for (;;) {
    ssize_t count = recv(fd, &ignored, 1, 0);
    if (count > 0 || (count < 0 && errno == EINTR)) continue;
    return Forwarding::delivered;
  }
}

}  // namespace

InstanceClaim claim_single_instance(std::string_view identifier, const std::function<std::string()>& payload,
                                    HandoverReceiver receiver) {
  auto folder = runtime_folder(identifier);
  if (!folder) return {InstanceRole::first, nullptr};
  std::string base = *folder + "/" + std::string(identifier);
  std::string lock_path = base + "-sim";
  std::string socket_path = base + "-siw";

  UniqueFd lock(open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock) return {InstanceRole::first, nullptr};

  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  bool addressable = socket_path.size() < sizeof address.sun_path;
  if (addressable) std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);

  auto deadline = std::chrono::steady_clock::now() + LISTEN_GAP_LIMIT;
  auto pause = 1ms;
  for (;;) {
    if (flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      // First instance: listen at once, so that later launches never wait for the GUI.
      UniqueFd listener;
      if (addressable) {
        listener.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        unlink(socket_path.c_str());  // left by an instance that crashed; the lock is ours now
        if (listener && (bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                         listen(listener.get(), SOMAXCONN) != 0)) {
          listener.reset();
        }
      }
      return {InstanceRole::first,
              std::make_unique<SocketGuard>(std::move(lock), std::move(listener), socket_path, std::move(receiver))};
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return {InstanceRole::first, nullptr};
    if (!addressable) return {InstanceRole::independent, nullptr};
    switch (forward(address, payload)) {
      case Forwarding::delivered:
        return {InstanceRole::forwarded, nullptr};
      case Forwarding::failed:
        return {InstanceRole::independent, nullptr};
      case Forwarding::not_listening:
        break;
    }
    // The holder has not started listening yet, or is just ending: try both again shortly.
    if (std::chrono::steady_clock::now() >= deadline) return {InstanceRole::independent, nullptr};
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::milliseconds>(pause * 2, 20ms);
  }
}

}  // namespace vorla::platform
