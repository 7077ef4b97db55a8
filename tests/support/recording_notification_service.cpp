/*
 * Claims the desktop notification name on the session bus and keeps a copy of what each Notify
 * call carried. The constructor does the whole set-up on the caller's thread and starts the loop
 * thread only when no step failed. From then on the handler runs on that thread and appends to
 * received_ under mutex_, while tests read the list through received() and wait_for(). The
 * destructor stops the thread before it releases what the handler uses.
 */
#include "tests/support/recording_notification_service.h"

#include <chrono>

namespace vorla::testing {
namespace {

// GDBus checks incoming calls against this description and refuses unlisted methods and wrong
// argument types itself, so the handler can unpack its parameters unchecked.
constexpr const char* INTERFACE_XML = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

// Takes ownership: the error is freed here, so the caller's pointer must not be used afterwards.
// Null is accepted.
std::string take_message(GError* error) {
  std::string message = error ? error->message : "unknown error";
  g_clear_error(&error);
  return message;
}

}  // namespace

RecordingNotificationService::RecordingNotificationService(bool body_markup) : body_markup_(body_markup) {
  // Without this check the address lookup below could fall back to the desktop's real session bus.
  if (!g_getenv("DBUS_SESSION_BUS_ADDRESS")) {
    failure_ = "no private session bus (run under dbus-run-session)";
    return;
  }
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  // GDBus delivers an object's calls to the context that was thread-default at registration, so
  // this one must be pushed before registering; the loop thread runs it later.
  g_main_context_push_thread_default(context_);
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address) {
    // A connection of its own rather than GLib's shared one, which code in the same process may be
    // using. The message-bus flag makes GDBus introduce itself to the bus, which must happen
    // before other calls.
    connection_ =
        g_dbus_connection_new_for_address_sync(address,
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &error);
    g_free(address);
  }
  if (connection_) {
    node_ = g_dbus_node_info_new_for_xml(INTERFACE_XML, nullptr);
    static const GDBusInterfaceVTable VTABLE{&RecordingNotificationService::on_method_call, nullptr, nullptr, {}};
    // The object is registered before the name is requested, so no caller can find the name
    // without the object behind it. A result of 0 means failure and skips the request.
    registration_ = g_dbus_connection_register_object(connection_, "/org/freedesktop/Notifications",
                                                      node_->interfaces[0], &VTABLE, this, nullptr, &error);
  }
  if (registration_) {
    // With this flag the bus answers at once when the name is taken, instead of queueing this
    // connection behind the owner. A reply of 1 means the name is now ours.
    constexpr guint32 DO_NOT_QUEUE = 4;
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.Notifications", DO_NOT_QUEUE),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (reply) {
      guint32 result = 0;
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
      if (result != 1) failure_ = "org.freedesktop.Notifications is already owned on this bus";
    }
  }
  g_main_context_pop_thread_default(context_);
  // Each step runs only if the one before it succeeded, so at most one error is set and a single
  // check covers them all.
  if (error) failure_ = take_message(error);
  if (!failure_.empty()) return;
  // Started last, once failure_ has its final value, which is why failure() can read it without a
  // lock.
  thread_ = std::thread([this] {
    g_main_context_push_thread_default(context_);
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
}

RecordingNotificationService::~RecordingNotificationService() {
  // After the join no handler can still be using the members released below. The checks on each
  // member also cover a constructor that gave up halfway.
  if (thread_.joinable()) {
    g_main_loop_quit(loop_);
    thread_.join();
  }
  if (registration_) g_dbus_connection_unregister_object(connection_, registration_);
  if (connection_) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  if (node_) g_dbus_node_info_unref(node_);
  if (loop_) g_main_loop_unref(loop_);
  if (context_) g_main_context_unref(context_);
}

std::vector<RecordedNotification> RecordingNotificationService::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

bool RecordingNotificationService::wait_for(std::size_t count, int seconds) const {
  std::unique_lock lock(mutex_);
  // `count` is the total since construction, not the number of new calls: with two already
  // recorded, waiting for 2 returns true at once. A timeout returns false.
  return changed_.wait_for(lock, std::chrono::seconds(seconds), [&] { return received_.size() >= count; });
}

void RecordingNotificationService::on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                                  const gchar* method, GVariant* parameters,
                                                  GDBusMethodInvocation* invocation, gpointer user_data) {
  auto* self = static_cast<RecordingNotificationService*>(user_data);
  std::string_view name = method;
  if (name == "GetCapabilities") {
    const gchar* with_markup[] = {"body", "body-markup", "sound", nullptr};
    const gchar* plain[] = {"body", "sound", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", self->body_markup_ ? with_markup : plain));
    return;
  }
  if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "recorder", "vorla", "1", "1.2"));
    return;
  }
  const gchar *app_name, *icon, *summary, *body;
  guint32 replaces;
  gint32 timeout;
  GVariantIter* actions;
  GVariant* hints;
  // The "&s" strings point into `parameters` and are copied into the record below; the actions
  // iterator and the hints are owned here and must be released.
  g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app_name, &replaces, &icon, &summary, &body, &actions, &hints,
                &timeout);
  RecordedNotification recorded{app_name, summary, body, std::nullopt, std::nullopt};
  const gchar* sound = nullptr;
  // A missing hint, or one of another type, leaves the optional empty, so a test can tell
  // "suppress-sound" sent as false from not sent.
  if (g_variant_lookup(hints, "sound-name", "&s", &sound)) recorded.sound_name = sound;
  gboolean suppress = FALSE;
  if (g_variant_lookup(hints, "suppress-sound", "b", &suppress)) recorded.suppress_sound = suppress != FALSE;
  g_variant_iter_free(actions);
  g_variant_unref(hints);
  {
    std::lock_guard lock(self->mutex_);
    self->received_.push_back(std::move(recorded));
  }
  self->changed_.notify_all();
  // Replying only after recording means that a caller who has its reply will find the notification
  // in received(). Every notification gets the id 1.
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
}

}  // namespace vorla::testing
