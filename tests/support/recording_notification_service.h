// A stand-in org.freedesktop.Notifications service on the session bus that records every Notify
// call. It runs on its own connection and thread, so the code under test calls it over the bus
// exactly as it would call a desktop's notification daemon.
#pragma once

#include <gio/gio.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vorla::testing {

struct RecordedNotification {
  std::string app_name;
  std::string summary;
  std::string body;
  std::optional<std::string> sound_name;
  std::optional<bool> suppress_sound;
};

class RecordingNotificationService {
 public:
  // `body_markup`: whether the service advertises the "body-markup" capability.
  explicit RecordingNotificationService(bool body_markup = false);
  ~RecordingNotificationService();
  RecordingNotificationService(const RecordingNotificationService&) = delete;
  RecordingNotificationService& operator=(const RecordingNotificationService&) = delete;

  // Empty when the service is up; otherwise why it is not.
  const std::string& failure() const { return failure_; }
  std::vector<RecordedNotification> received() const;
  // Waits up to `seconds` for the count to reach `count`.
  bool wait_for(std::size_t count, int seconds = 10) const;

 private:
  static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                             GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);

  bool body_markup_;
  std::string failure_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  GDBusNodeInfo* node_ = nullptr;
  guint registration_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedNotification> received_;
};

}  // namespace vorla::testing
