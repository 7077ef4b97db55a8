// The Linux guard's running instance under clients that stall, trickle or never stop sending: a
// later launch's hand-over still goes through at once, and what the clients send stays bounded.
#include "platform/single_instance.h"

#include <poll.h>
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

// Still connected: the instance has not closed it (nothing to read, no end).
bool open_now(const UniqueFd& client) {
  char byte;
  return recv(client.get(), &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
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
  ASSERT_EQ(send(stalled[0].get(), "p", 1, MSG_NOSIGNAL), 1);

  // More stalled clients than the instance keeps: the oldest make room, in order, and the launch
  // that comes after them is served at once.
  for (int i = 0; i < 25; ++i) stalled.push_back(connect_client());
  launch("two");
  EXPECT_EQ(received(), (std::vector<std::string>{"/work|vorla|one", "/work|vorla|two"}));
  // 41 stalled and the launch: the 32 kept are the last 31 stalled and the launch.
  for (std::size_t i = 0; i < stalled.size(); ++i) EXPECT_EQ(open_now(stalled[i]), i >= 10) << "client " << i;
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
  char byte;
  EXPECT_EQ(recv(client.get(), &byte, 1, 0), 0);
  EXPECT_TRUE(received().empty());
}

}  // namespace
}  // namespace vorla::platform
