// The guard is a lock file held with flock; hand-overs arrive on a Unix socket beside it. Both
// live in the session's runtime folder, which must be the user's own and closed to everyone else:
// whoever can enter it could receive a launch's arguments (a sign-in code among them). The instance
// acknowledges each hand-over it has taken in; a launch without the acknowledgement tries again
// while it may, then says so and ends with NOT_DELIVERED_STATUS.
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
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
#include <deque>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/environment.h"
#include "platform/handover_reader.h"
#include "platform/posix/unique_fd.h"

namespace vorla::platform {

namespace {

using namespace std::chrono_literals;
using posix::UniqueFd;
using Clock = std::chrono::steady_clock;

// How long a later launch may take to have its hand-over acknowledged, tries again included: far
// more than a running instance needs even under load, and a hung one must not hang every later
// launch.
constexpr auto FORWARD_TIME_LIMIT = 10s;
// How long a later launch keeps trying while the running instance holds the lock but is not yet
// listening: the two happen one right after the other, so this only covers scheduling delays.
constexpr auto LISTEN_GAP_LIMIT = 2s;
// How long a connection may take for its whole hand-over, from its acceptance. A launch sends
// its few bytes right after connecting; this leaves room for a loaded machine, and bounds how
// long a client that trickles or sends nothing holds a place.
constexpr auto PAYLOAD_TIME_LIMIT = 3s;
// Connections still sending. Launches finish in well under a millisecond, so this many at once
// are stalled ones or a flood. The instance still takes every new connection at once (so that
// nothing holding connections open can keep a launch in the queue); one that has not sent its
// whole hand-over takes the place of the oldest idle past IDLE_LIMIT, or, when none is, is let
// go and its launch tries again. A connection that keeps sending is never dropped for room.
constexpr std::size_t MAX_SENDING = 32;
// A launch writes its whole hand-over right after it connects: a connection that has sent nothing
// for a second is stalled or no launch (even a loaded machine schedules a launch sooner), and is
// short against the launch's FORWARD_TIME_LIMIT, so that one evicted all the same can try again.
constexpr auto IDLE_LIMIT = 1s;
// When the process is out of descriptors, waiting launches stay queued this long before the
// next try.
constexpr auto ACCEPT_PAUSE = 100ms;

std::string error_text(int code) { return std::generic_category().message(code); }

InstanceClaim independent(const std::string& why) {
  return {InstanceRole::independent, nullptr,
          "single instance: " + why + "; this instance runs on its own and receives no hand-overs"};
}

InstanceClaim not_delivered(const std::string& why) {
  return {InstanceRole::not_delivered, nullptr, "single instance: " + why + "; nothing was handed over"};
}

void set_time_limit(int fd, int option, std::chrono::milliseconds limit) {
  timeval value{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

struct Folder {
  UniqueFd fd;
  std::string path;
};

// $XDG_CACHE_HOME, or ~/.cache: the user's own, where no other user can make a folder.
std::optional<std::string> cache_folder() {
  if (auto configured = environment_variable("XDG_CACHE_HOME"); configured && configured->starts_with('/')) {
    return *configured;
  }
  if (auto home = environment_variable("HOME"); home && home->starts_with('/')) return *home + "/.cache";
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir && entry->pw_dir[0] == '/') {
    return std::string(entry->pw_dir) + "/.cache";
  }
  return std::nullopt;
}

// $XDG_RUNTIME_DIR; without one, a folder of our own in the user's cache folder (a fixed name in
// /tmp could be made first by another user, and every launch would then run on its own). Either
// must be a real folder (not a link) that the user owns and nobody else can enter; what is
// checked is the folder opened, and everything after goes through that descriptor.
Result<Folder> runtime_folder(std::string_view identifier) {
  uid_t user = geteuid();
  std::string path;
  if (auto variable = environment_variable("XDG_RUNTIME_DIR"); variable && variable->starts_with('/')) {
    path = *variable;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
  } else {
    auto cache = cache_folder();
    if (!cache) return fail("neither $XDG_RUNTIME_DIR nor a home folder is set");
    path = *cache + "/" + std::string(identifier) + "-runtime";
    for (const std::string& folder : {*cache, path}) {
      if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail("cannot make the folder " + folder + ": " + error_text(errno));
      }
    }
  }
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    int error = errno;
    struct stat link;
    bool is_link = (error == ELOOP || error == ENOTDIR) && lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    return fail("cannot open the runtime folder " + path + ": " +
                (is_link ? "it is a symbolic link" : error_text(error)));
  }
  struct stat info;
  if (fstat(fd.get(), &info) != 0) return fail("cannot examine the runtime folder " + path);
  if (info.st_uid != user || (info.st_mode & 0077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return fail("the runtime folder " + path + " is not this user's private folder (owner " +
                std::to_string(info.st_uid) + ", mode " + mode + ")");
  }
  return Folder{std::move(fd), std::move(path)};
}

// The socket's address: its path in the folder, or, when that is longer than an address holds, the
// same file reached through this process's descriptor of the checked folder.
std::optional<sockaddr_un> socket_address(const Folder& folder, const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = folder.path + "/" + name;
  if (path.size() >= sizeof address.sun_path) path = "/proc/self/fd/" + std::to_string(folder.fd.get()) + "/" + name;
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
};

// The other end has closed the connection entirely (not only its sending side).
bool hung_up(int connection) {
  pollfd state{connection, 0, 0};
  return poll(&state, 1, 0) == 1 && (state.revents & (POLLHUP | POLLERR));
}

std::optional<FileId> socket_id(int folder, const std::string& name) {
  struct stat info;
  if (fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
  return FileId{info.st_dev, info.st_ino};
}

class SocketGuard final : public InstanceGuard {
 public:
  SocketGuard(Folder folder, UniqueFd lock, UniqueFd listener, std::string socket_name, HandoverReceiver receiver)
      : folder_(std::move(folder)),
        lock_(std::move(lock)),
        listener_(std::move(listener)),
        socket_name_(std::move(socket_name)),
        socket_id_(socket_id(folder_.fd.get(), socket_name_)),
        receiving_(std::make_shared<Receiving>(std::move(receiver))) {}

  ~SocketGuard() override {
    if (worker_.joinable()) {
      uint64_t one = 1;
      (void)!write(wake_.get(), &one, sizeof one);
      worker_.join();
    }
    // Hand-overs still queued for the UI thread find nobody; their launches are let go.
    receiving_->receiver = nullptr;
    // Removed while the lock is still held, and only the socket this instance made: never a
    // successor's, nor whatever else has come to be at its name.
    auto now_there = socket_id(folder_.fd.get(), socket_name_);
    if (socket_id_ && now_there && now_there->device == socket_id_->device && now_there->inode == socket_id_->inode) {
      unlinkat(folder_.fd.get(), socket_name_.c_str(), 0);
    }
    listener_.reset();
    lock_.reset();
  }

  void serve(UiPoster post_to_ui) override {
    if (worker_.joinable()) return;
    wake_.reset(eventfd(0, EFD_CLOEXEC));
    if (!wake_) return;
    worker_ = std::thread([this, post_to_ui = std::move(post_to_ui)] { serve_all(post_to_ui); });
  }

 private:
  struct Receiving {
    explicit Receiving(HandoverReceiver r) : receiver(std::move(r)) {}
    HandoverReceiver receiver;  // used and cleared on the UI thread only
  };

  // A connection whose hand-over has not fully arrived.
  struct Sending {
    UniqueFd connection;
    HandoverReader reader;
    Clock::time_point deadline;
    Clock::time_point last_read;  // its acceptance, or the last bytes it sent
  };

  // Reads what `sending` has sent so far; true when it is done with (handed to the UI thread, or
  // to be dropped).
  bool read_from(Sending& sending, const UiPoster& post_to_ui) {
    char buffer[4096];
    for (;;) {
      ssize_t count = recv(sending.connection.get(), buffer, sizeof buffer, 0);
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
      if (count > 0) sending.last_read = Clock::now();
      auto state = count == 0 ? sending.reader.end() : sending.reader.feed({buffer, static_cast<std::size_t>(count)});
      if (state == HandoverReader::State::too_long) return true;
      if (state == HandoverReader::State::complete) {
        // Acknowledged once the receiver has returned, which lets the launch end with 0. A launch
        // that has stopped waiting (it said so and ended) is not acted on after all.
        post_to_ui([receiving = receiving_, payload = std::move(sending.reader.payload()),
                    connection = std::make_shared<UniqueFd>(std::move(sending.connection))] {
          if (receiving->receiver && !hung_up(connection->get())) {
            receiving->receiver(payload);
            (void)!send(connection->get(), &HANDOVER_ACKNOWLEDGEMENT, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          }
          connection->reset();
        });
        return true;
      }
    }
  }

  // One thread waits on the listener and on every connection still sending, so that none of them
  // keeps another waiting; each complete hand-over goes to the UI thread.
  void serve_all(const UiPoster& post_to_ui) {
    std::deque<Sending> sending;  // oldest first, so deadlines are in order too
    std::vector<pollfd> watched;
    Clock::time_point accept_again{};
    for (;;) {
      auto now = Clock::now();
      while (!sending.empty() && sending.front().deadline <= now) sending.pop_front();
      bool accepting = now >= accept_again;
      watched.assign({{wake_.get(), POLLIN, 0}, {accepting ? listener_.get() : -1, POLLIN, 0}});
      for (const auto& each : sending) watched.push_back({each.connection.get(), POLLIN, 0});
      std::optional<Clock::time_point> next;
      if (!sending.empty()) next = sending.front().deadline;
      if (!accepting) next = next ? std::min(*next, accept_again) : accept_again;
      int timeout = -1;
      if (next)
        timeout = static_cast<int>(
            std::max<Clock::rep>(0, std::chrono::ceil<std::chrono::milliseconds>(*next - now).count()));

      if (poll(watched.data(), watched.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (watched[0].revents) return;
      for (std::size_t i = 0; i < sending.size(); ++i) {
        if (watched[i + 2].revents && read_from(sending[i], post_to_ui)) sending[i].connection.reset();
      }
      std::erase_if(sending, [](const Sending& each) { return !each.connection; });
      if (watched[1].revents) accept_waiting(sending, accept_again, post_to_ui);
    }
  }

  void accept_waiting(std::deque<Sending>& sending, Clock::time_point& accept_again, const UiPoster& post_to_ui) {
    for (;;) {
      int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) accept_again = Clock::now() + ACCEPT_PAUSE;
        return;
      }
      // Never blocks: the connection's buffer is empty.
      (void)!send(fd, &HANDOVER_GREETING, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      auto now = Clock::now();
      Sending arrived{UniqueFd(fd), HandoverReader(), now + PAYLOAD_TIME_LIMIT, now};
      // Its bytes are usually there already.
      if (read_from(arrived, post_to_ui)) continue;
      if (sending.size() >= MAX_SENDING) {
        auto idle =
            std::ranges::find_if(sending, [&](const Sending& each) { return now - each.last_read >= IDLE_LIMIT; });
        if (idle == sending.end()) continue;  // let go: no place is free
        sending.erase(idle);
      }
      sending.push_back(std::move(arrived));
    }
  }

  Folder folder_;
  UniqueFd lock_;
  UniqueFd listener_;
  std::string socket_name_;
  std::optional<FileId> socket_id_;
  std::shared_ptr<Receiving> receiving_;
  UniqueFd wake_;
  std::thread worker_;
};

// What one try to hand over came to; failing to reach the instance at all is the Result's error.
enum class Forwarding {
  acknowledged,             // the running instance took the hand-over in and said so
  closed_without_greeting,  // an instance that predates acknowledgements closed the connection
  not_taken,                // the connection ended before the hand-over was taken: try again
  not_listening,            // nobody listens at the socket (yet)
  timed_out,                // the time limit passed
};

// Sets the socket's send and receive limits to the time left until `deadline`; false when none is.
bool limit_to(int fd, Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left <= 0ms) return false;
  set_time_limit(fd, SO_SNDTIMEO, left);
  set_time_limit(fd, SO_RCVTIMEO, left);
  return true;
}

// Hands the payload to the instance listening at `address` and waits, until `deadline`, for its
// acknowledgement. The error is the system's text of what kept it from reaching the instance.
Result<Forwarding> forward(const Folder& folder, const std::string& socket_name, const sockaddr_un& address,
                           const std::string& bytes, Clock::time_point deadline) {
  // A link at the socket's name is never followed; the instance replaces it when it listens.
  if (!socket_id(folder.fd.get(), socket_name)) return Forwarding::not_listening;
  UniqueFd socket_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket_fd) return fail(error_text(errno));
  int fd = socket_fd.get();
  // The send limit also bounds connect() when the instance's queue is full.
  if (!limit_to(fd, deadline)) return Forwarding::timed_out;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno == ENOENT || errno == ECONNREFUSED) return Forwarding::not_listening;
    if (errno == EAGAIN) return Forwarding::timed_out;
    if (errno == EINTR) return Forwarding::not_taken;
    return fail(error_text(errno));
  }
  for (std::size_t sent = 0; sent < bytes.size();) {
    ssize_t count = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Forwarding::timed_out;
    if (count < 0) return Forwarding::not_taken;  // closed before it had the whole hand-over
    sent += count;
  }
  shutdown(fd, SHUT_WR);
  bool greeted = false;
  for (;;) {
    if (!limit_to(fd, deadline)) return Forwarding::timed_out;
    char answer;
    ssize_t count = recv(fd, &answer, 1, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Forwarding::timed_out;
    if (count == 1) {
      if (answer == HANDOVER_ACKNOWLEDGEMENT) return Forwarding::acknowledged;
      greeted = greeted || answer == HANDOVER_GREETING;
      continue;
    }
    // An instance that does not greet predates acknowledgements: it closes the connection once it
    // has processed the hand-over.
    return count == 0 && !greeted ? Forwarding::closed_without_greeting : Forwarding::not_taken;
  }
}

}  // namespace

InstanceClaim claim_single_instance(std::string_view identifier, const std::function<std::string()>& payload,
                                    HandoverReceiver receiver) {
  auto folder = runtime_folder(identifier);
  if (!folder) return independent(folder.error().message);
  std::string lock_name = std::string(identifier) + "-sim";
  std::string socket_name = std::string(identifier) + "-siw";
  std::string lock_path = folder->path + "/" + lock_name;
  std::string socket_path = folder->path + "/" + socket_name;

  UniqueFd lock(
      openat(folder->fd.get(), lock_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!lock) {
    return independent("cannot open the lock file " + lock_path + ": " +
                       (errno == ELOOP ? "a symbolic link is in its place" : error_text(errno)));
  }
  struct stat lock_info;
  if (fstat(lock.get(), &lock_info) != 0 || !S_ISREG(lock_info.st_mode)) {
    return independent("the lock file " + lock_path + " is not a regular file");
  }
  auto address = socket_address(*folder, socket_name);
  if (!address) return independent("the hand-over socket's path " + socket_path + " is too long");

  std::optional<std::string> bytes;
  auto start = Clock::now();
  auto pause = 1ms;
  for (;;) {
    if (flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      // First instance: listen at once, so that later launches never wait for the GUI. Whatever
      // is at the socket's name was left by an instance that ended (the lock is ours now); a link
      // there is removed, not followed.
      if (unlinkat(folder->fd.get(), socket_name.c_str(), 0) != 0 && errno != ENOENT) {
        return independent("cannot replace " + socket_path + ": " + error_text(errno));
      }
      UniqueFd listener(socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
      if (!listener || bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
          listen(listener.get(), SOMAXCONN) != 0) {
        return independent("cannot listen at " + socket_path + ": " + error_text(errno));
      }
      return {InstanceRole::first,
              std::make_unique<SocketGuard>(std::move(*folder), std::move(lock), std::move(listener), socket_name,
                                            std::move(receiver)),
              {}};
    }
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return independent("cannot lock " + lock_path + ": " + error_text(errno));
    // Built before connecting, so that the instance gets it at once.
    if (!bytes) {
      bytes = payload();
      std::size_t size = std::string_view(*bytes).substr(0, bytes->find('\0')).size();
      if (size > MAX_HANDOVER_BYTES) {
        return not_delivered("this launch's working folder and arguments come to " + std::to_string(size) +
                             " bytes, more than the " + std::to_string(MAX_HANDOVER_BYTES) + " a hand-over holds");
      }
    }
    auto unacknowledged = [] {
      return not_delivered("the running instance did not take the hand-over within " +
                           std::to_string(FORWARD_TIME_LIMIT.count()) + " s");
    };
    auto forwarding = forward(*folder, socket_name, *address, *bytes, start + FORWARD_TIME_LIMIT);
    if (!forwarding) {
      return independent("cannot reach the running instance at " + socket_path + ": " + forwarding.error().message);
    }
    switch (*forwarding) {
      // An older instance's close is its acknowledgement: trying again would hand the same launch
      // over twice.
      case Forwarding::acknowledged:
      case Forwarding::closed_without_greeting:
        return {InstanceRole::forwarded, nullptr, {}};
      case Forwarding::timed_out:
        return unacknowledged();
      case Forwarding::not_taken:
        if (Clock::now() >= start + FORWARD_TIME_LIMIT) return unacknowledged();
        break;
      case Forwarding::not_listening:
        // The holder has not started listening yet, or is just ending.
        if (Clock::now() >= start + LISTEN_GAP_LIMIT) {
          return independent("another instance holds " + lock_path + " but does not listen at " + socket_path);
        }
        break;
    }
    // Try both again shortly.
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::milliseconds>(pause * 2, 20ms);
  }
}

}  // namespace vorla::platform
