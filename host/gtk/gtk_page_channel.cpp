// Page calls in, their answers and events out: the user messages to and from the web process
// extension (host/gtk/page_channel.h).
#include <cstring>

#include "host/gtk/gtk_backend.h"
#include "host/gtk/page_channel.h"

namespace vorla::host::gtk {
namespace {

// The reply's parameters, REPLY_SIGNATURE, made from their serialized form rather than through a
// format string (which costs more than the rest of the reply together): the outcome byte, then
// the text with its NUL. The text is the last and only variable-sized member, so there is no
// offset table. Not trusted: the web process reads a text that is not valid UTF-8 as empty.
GVariant* reply_parameters(unsigned char outcome, const std::string& json) {
  const std::size_t size = json.size() + 2;
  auto* data = static_cast<char*>(g_malloc(size));
  data[0] = static_cast<char>(outcome);
  std::memcpy(data + 1, json.data(), json.size());
  data[size - 1] = '\0';
  return g_variant_new_from_data(G_VARIANT_TYPE(REPLY_SIGNATURE), data, size, FALSE, g_free, data);
}

// The answer to one page call. A reply that the core drops without calling still releases the
// call in the web process (without settling it there), so nothing waits there for ever.
class ReplyChannel {
 public:
  explicit ReplyChannel(WebKitUserMessage* message) : message_(glib::ref(message)) {}
  ReplyChannel(const ReplyChannel&) = delete;
  ReplyChannel& operator=(const ReplyChannel&) = delete;
  ~ReplyChannel() {
    if (message_) send(std::move(message_), REPLY_DROP, {});
  }

  void answer(bool ok, std::string json) {
    if (message_) send(std::move(message_), ok ? REPLY_RESOLVE : REPLY_REJECT, std::move(json));
  }

 private:
  // WebKit objects are touched on the UI thread only.
  static void send(std::shared_ptr<WebKitUserMessage> message, unsigned char outcome, std::string json) {
    auto deliver = [message = std::move(message), outcome, json = std::move(json)] {
      webkit_user_message_send_reply(message.get(),
                                     webkit_user_message_new(REPLY_MESSAGE, reply_parameters(outcome, json)));
    };
    if (on_ui_thread())
      deliver();
    else
      post(std::move(deliver));
  }

  glib::ObjectPtr<WebKitUserMessage> message_;  // emptied once answered
};

}  // namespace

gboolean GtkBackendWindow::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  auto* self = static_cast<GtkBackendWindow*>(data);
  GVariant* params = webkit_user_message_get_parameters(message);
  if (g_strcmp0(webkit_user_message_get_name(message), INVOKE_MESSAGE) != 0 || !params ||
      !g_variant_is_of_type(params, G_VARIANT_TYPE(INVOKE_SIGNATURE))) {
    return FALSE;
  }
  const char* url = nullptr;
  const char* origin = nullptr;
  guint64 document = 0;
  gboolean main_frame = FALSE;
  const char* key = nullptr;
  const char* body = nullptr;
  g_variant_get(params, "(&s&stb&s&s)", &url, &origin, &document, &main_frame, &key, &body);

  auto channel = std::make_shared<ReplyChannel>(message);
  PageReply reply = [channel](bool ok, std::string json) { channel->answer(ok, std::move(json)); };
  auto& on_page_call = self->backend_.settings().on_page_call;
  if (!on_page_call) return TRUE;  // the channel releases the call
  on_page_call(
      PageMessage{CallerDocument{self->label_, self->label_, url, origin, bool(main_frame), document}, key, body},
      std::move(reply));
  return TRUE;
}

void GtkBackendWindow::deliver_event(uint64_t document, uint64_t handler, const std::string& message,
                                     std::function<void()> gone) {
  if (document == 0) return;  // a caller the extension did not name cannot be reached
  WebKitUserMessage* event = webkit_user_message_new(
      EVENT_MESSAGE, g_variant_new(EVENT_SIGNATURE, guint64(document), guint64(handler), message.c_str()));
  webkit_web_view_send_message_to_page(
      WEBKIT_WEB_VIEW(view_), event, deliveries_.get(),
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void()>> gone{static_cast<std::function<void()>*>(data)};
        GError* error = nullptr;
        glib::ObjectPtr<WebKitUserMessage> reply{
            webkit_web_view_send_message_to_page_finish(WEBKIT_WEB_VIEW(source), result, &error)};
        if (error) {
          bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
          g_error_free(error);
          if (cancelled) return;  // the window is gone, and its listeners with it
        }
        GVariant* params = reply ? webkit_user_message_get_parameters(reply.get()) : nullptr;
        gboolean delivered = FALSE;
        if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(EVENT_REPLY_SIGNATURE))) {
          g_variant_get(params, EVENT_REPLY_SIGNATURE, &delivered);
        }
        if (!delivered && *gone) (*gone)();
      },
      new std::function<void()>(std::move(gone)));
}

}  // namespace vorla::host::gtk
