// The Linux guard's running instance under clients that stall, trickle or never stop sending: a
// later launch's hand-over still goes through at once, and what the clients send stays bounded.
// A later launch against instances that acknowledge, drop its connection, or predate
// acknowledgements.
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/handover_reader.h"
#include "platform/posix/unique_fd.h"

namespace vorla::platform {
namespace {

using posix::UniqueFd;

// The UI thread: runs posted work in order.
class UiLoop {
 public:
  UiLoop() : thread_([this] { run(); }) {}
  ~UiLoop() {
    post({});
    thread_.join();
  }
  void post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
    ready_.notify_one();
  }

 private:
  void run() {
    for (;;) {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return !queue_.empty(); });
      auto work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      if (!work) return;
      work();
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::thread thread_;
};

class SingleInstanceServingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/vorla-guard-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    setenv("XDG_RUNTIME_DIR", folder, 1);
    first_ = claim_single_instance(
        IDENTIFIER, [] { return std::string(); },
        [this](std::string_view payload) {
          std::lock_guard lock(mutex_);
          received_.emplace_back(payload);
        });
    ASSERT_EQ(first_.role, InstanceRole::first) << first_.warning;
    ASSERT_TRUE(first_.guard);
    first_.guard->serve([this](std::function<void()> work) { ui_.post(std::move(work)); });
  }
  void TearDown() override {
    first_.guard.reset();
    std::filesystem::remove_all(folder_);
  }

  // A client of the running instance that sends nothing by itself.
  UniqueFd connect_client() {
    UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = folder_ + "/" + IDENTIFIER + "-siw";
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << errno;
    return fd;
  }

  // A later launch: returns once the running instance has processed its hand-over.
  void launch(const std::string& argument) {
    auto claim = claim_single_instance(
        IDENTIFIER, [&] { return "/work|vorla|" + argument + std::string(1, '\0'); },
        [](std::string_view) { ADD_FAILURE() << "the later launch received"; });
    EXPECT_EQ(claim.role, InstanceRole::forwarded) << claim.warning;
  }

  std::vector<std::string> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

  static constexpr const char* IDENTIFIER = "com.vorla.test.serving";
  std::string folder_;
  UiLoop ui_;
  InstanceClaim first_;
  std::mutex mutex_;
  std::vector<std::string> received_;
};

// What the instance has answered on a connection, and whether it has closed it: so far, or (with
// `until_closed`) in all.
struct Answers {
  std::string bytes;
  bool closed = false;
};
Answers answers(const UniqueFd& client, bool until_closed = false) {
  Answers seen;
  for (;;) {
    char byte;
    ssize_t count = recv(client.get(), &byte, 1, until_closed ? 0 : MSG_DONTWAIT);
    if (count == 1) {
      seen.bytes += byte;
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    seen.closed = count == 0 || errno != EAGAIN;
    return seen;
  }
}

// Greeted (a launch would know that it must be acknowledged) and still connected.
bool open_now(const UniqueFd& client) {
  auto seen = answers(client);
  return seen.bytes == std::string(1, HANDOVER_GREETING) && !seen.closed;
}

TEST_F(SingleInstanceServingTest, StalledClientsDoNotDelayALaunch) {
  // One that trickles, fifteen that send nothing.
  std::vector<UniqueFd> stalled;
  stalled.push_back(connect_client());
  ASSERT_EQ(send(stalled[0].get(), "/tm", 3, MSG_NOSIGNAL), 3);
  for (int i = 0; i < 15; ++i) stalled.push_back(connect_client());

  launch("one");
  EXPECT_EQ(received(), (std::vector<std::string>{"/work|vorla|one"}));
  for (const auto& client : stalled) EXPECT_TRUE(open_now(client));
}

TEST_F(SingleInstanceServingTest, ClientStillSendingKeepsItsPlace) {
  // A hand-over sent in pieces while more clients that send nothing come than the instance keeps.
  // Those over the bound are let go (greeted: a launch among them would try again); the one still
  // sending is never dropped to make room, and launches are still served at once.
  UniqueFd sending = connect_client();
  std::vector<UniqueFd> idle;
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(send(sending.get(), "/", 1, MSG_NOSIGNAL), 1);
    idle.push_back(connect_client());
  }
  launch("between");
  ASSERT_EQ(send(sending.get(), "w|v|pieces", 11, MSG_NOSIGNAL), 11);
  shutdown(sending.get(), SHUT_WR);
  auto answered = answers(sending, true);
  EXPECT_EQ(answered.bytes, (std::string{HANDOVER_GREETING, HANDOVER_ACKNOWLEDGEMENT}));
  EXPECT_EQ(received(), (std::vector<std::string>{"/work|vorla|between", std::string(40, '/') + "w|v|pieces"}));

  // 31 places beside the one sending; the launch took none.
  std::size_t let_go = 0;
  for (const auto& client : idle) {
    if (open_now(client)) continue;
    ++let_go;
  }
  EXPECT_EQ(let_go, 9u);
}

TEST_F(SingleInstanceServingTest, EndlessSenderIsCutAtTheBound) {
  UniqueFd client = connect_client();
  const std::string chunk(4096, 'a');
  std::size_t sent = 0;
  // Far beyond any bound the instance may keep.
  while (sent < 16 * 1024 * 1024) {
    ssize_t count = send(client.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL);
    if (count < 0) break;
    sent += count;
  }
  EXPECT_LT(sent, 16u * 1024 * 1024) << "never cut";
  EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << errno;

  launch("after");
  EXPECT_EQ(received(), (std::vector<std::string>{"/work|vorla|after"}));
}

TEST_F(SingleInstanceServingTest, TricklingSenderIsCutAtItsDeadline) {
  UniqueFd client = connect_client();
  // A byte at a time, more slowly than any launch, until the instance closes the connection: each
  // byte arriving must not give it more time.
  for (;;) {
    if (send(client.get(), "x", 1, MSG_NOSIGNAL) < 0) break;
    pollfd closed{client.get(), POLLIN, 0};
    if (poll(&closed, 1, 200) == 1) break;
  }
  EXPECT_EQ(answers(client, true).bytes, std::string(1, HANDOVER_GREETING));
  EXPECT_TRUE(received().empty());
}

// A stand-in for the running instance: holds the lock and answers the launch's connections in
// turn, each with its bytes once the launch has sent all, then closes it.
class ScriptedInstance {
 public:
  ScriptedInstance(const std::string& folder, const std::string& identifier, std::vector<std::string> script)
      : lock_(open((folder + "/" + identifier + "-sim").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)),
        listener_(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    EXPECT_EQ(flock(lock_.get(), LOCK_EX | LOCK_NB), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    (folder + "/" + identifier + "-siw").copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(listener_.get(), 8), 0);
    thread_ = std::thread([this, script = std::move(script)] {
      for (const auto& answer : script) {
        UniqueFd connection(accept(listener_.get(), nullptr, nullptr));
        if (!connection) return;
        std::string payload;
        char buffer[256];
        for (ssize_t count; (count = recv(connection.get(), buffer, sizeof buffer, 0)) > 0;) payload.append(buffer, count);
        received_.push_back(payload);
        (void)!send(connection.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
      }
    });
  }
  // The payloads of the connections answered. The launch has returned: it makes no more.
  std::vector<std::string> received() {
    shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
    return received_;
  }

 private:
  UniqueFd lock_;
  UniqueFd listener_;
  std::thread thread_;
  std::vector<std::string> received_;
};

TEST(SingleInstanceForwardingTest, LaunchTriesAgainUntilAcknowledged) {
  const std::string greeting(1, HANDOVER_GREETING);
  const std::string acknowledged = greeting + HANDOVER_ACKNOWLEDGEMENT;
  struct Case {
    const char* name;
    std::vector<std::string> script;
  };
  const Case cases[] = {
      {"acknowledged", {acknowledged}},
      // Greeted, then closed unacknowledged (dropped for room, or the instance ended): not taken.
      {"dropped twice", {greeting, greeting, acknowledged}},
      // No greeting: an instance that predates acknowledgements, for which closing is the
      // acknowledgement. Trying again would hand the launch over twice.
      {"older instance", {""}},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.name);
    char folder[] = "/tmp/vorla-guard-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    setenv("XDG_RUNTIME_DIR", folder, 1);
    const std::string identifier = "com.vorla.test.forwarding";
    ScriptedInstance instance(folder, identifier, each.script);
    const std::string payload = "/work|vorla|x" + std::string(1, '\0');
    auto claim = claim_single_instance(
        identifier, [&] { return payload; }, [](std::string_view) { ADD_FAILURE() << "the launch received"; });
    EXPECT_EQ(claim.role, InstanceRole::forwarded) << claim.warning;
    EXPECT_EQ(instance.received(), std::vector<std::string>(each.script.size(), payload));
    std::filesystem::remove_all(folder);
  }
}

}  // namespace
}  // namespace vorla::platform
