// Web process extension: the page-call transport and event delivery.
//
// A user-script message does not tell the UI process which frame sent it, so every frame gets its
// own __VORLA_IPC__ function, bound natively to that frame. The URL, origin and document number
// that travel with a call are read here from the engine, never taken from the page. A call, its
// reply and an event are bound to one document by its JavaScript global object: each new document
// gets a new one, and a document restored from the back/forward cache gets its old one back.
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "host/gtk/page_channel.h"
#include "platform/posix/glib_ptr.h"

namespace {

using namespace vorla::host::gtk;
namespace glib = vorla::glib;

struct FrameBinding;

// The documents of this web process that have the bridge's functions, by number.
std::unordered_map<guint64, FrameBinding*> documents;

// Lives as long as the extension's functions of one document and its calls that wait for their
// replies. Weak references only: a strong one to the frame, its context or the page's functions
// would keep every old document alive.
struct FrameBinding {
  GWeakRef frame;
  GWeakRef page;
  // Names the document to the UI process. Random rather than counted, so that the documents of
  // one window stay distinct when the engine moves it to another web process.
  guint64 document = 0;
  // The bridge's delivery function; the bridge keeps it alive as long as its document.
  glib::ObjectPtr<JSCWeakValue> deliver;
  // Read at the document's first call, in the extension's own world. The security origin stays
  // what it was while the document lives; the URL does not (history.pushState), so what is kept
  // for it is a function that reads it, compiled once rather than with every call.
  std::optional<std::string> origin;
  glib::ObjectPtr<JSCWeakValue> url_reader;
  FrameBinding(WebKitFrame* f, WebKitWebPage* p) {
    g_weak_ref_init(&frame, f);
    g_weak_ref_init(&page, p);
    do {
      document = (guint64(g_random_int()) << 32 | g_random_int()) & ((guint64(1) << 53) - 1);
    } while (document == 0 || documents.contains(document));
    documents.emplace(document, this);
  }
  ~FrameBinding() {
    documents.erase(document);
    g_weak_ref_clear(&frame);
    g_weak_ref_clear(&page);
  }
};

// Bytes of calls that wait for their replies, by page.
std::unordered_map<guint64, std::size_t> in_flight;

// One call waiting for its reply. Holding resolve and reject keeps the calling document's global
// object alive until then, which also makes the identity check below sound.
// The binding (not its document) is shared, for its weak reference to the frame.
struct PendingCall {
  std::shared_ptr<FrameBinding> binding;
  glib::ObjectPtr<JSCValue> resolve;
  glib::ObjectPtr<JSCValue> reject;
  guint64 page;
  std::size_t bytes;
  PendingCall(std::shared_ptr<FrameBinding> b, JSCValue* res, JSCValue* rej, guint64 page_id, std::size_t size)
      : binding(std::move(b)), resolve(glib::ref(res)), reject(glib::ref(rej)), page(page_id), bytes(size) {
    in_flight[page] += bytes;
  }
  ~PendingCall() {
    if ((in_flight[page] -= bytes) == 0) in_flight.erase(page);
  }
};

// The extension's own script world: page scripts cannot reach its globals or prototypes.
WebKitScriptWorld* own_world = nullptr;

// The text of `value`, or empty (which matches no origin) when it is not a string.
std::string text_of(JSCContext* context, JSCValue* value) {
  if (!value || !jsc_value_is_string(value)) {
    jsc_context_clear_exception(context);
    return {};
  }
  g_autofree char* text = jsc_value_to_string(value);
  return text;
}

// What follows reads the document that `frame` shows now in the extension's own world, where
// page scripts cannot replace anything. The frame's URI is not the document's: it names the
// document being committed while the old one still runs its pagehide and unload handlers.

// The document's security origin as the engine holds it: "null" for a sandboxed document,
// whatever its URL.
const std::string& origin_of(FrameBinding& binding, WebKitFrame* frame) {
  // An origin that could not be read (empty, which matches nothing) is tried again.
  if (!binding.origin || binding.origin->empty()) {
    glib::ObjectPtr<JSCContext> context{webkit_frame_get_js_context_for_script_world(frame, own_world)};
    glib::ObjectPtr<JSCValue> value{jsc_context_evaluate(context.get(), "self.origin", -1)};
    binding.origin = text_of(context.get(), value.get());
  }
  return *binding.origin;
}

// The name under which the URL reader lives on the own world's global object, which keeps it as
// long as the document.
constexpr char URL_READER[] = "readURL";

std::string url_of(FrameBinding& binding, WebKitFrame* frame) {
  glib::ObjectPtr<JSCValue> reader;
  if (binding.url_reader) reader.reset(jsc_weak_value_get_value(binding.url_reader.get()));
  if (!reader) {
    glib::ObjectPtr<JSCContext> context{webkit_frame_get_js_context_for_script_world(frame, own_world)};
    reader.reset(jsc_context_evaluate(context.get(), "(function () { return document.URL; })", -1));
    if (!reader || !jsc_value_is_function(reader.get())) {
      jsc_context_clear_exception(context.get());
      return {};
    }
    glib::ObjectPtr<JSCValue> global{jsc_context_get_global_object(context.get())};
    jsc_value_object_set_property(global.get(), URL_READER, reader.get());
    binding.url_reader.reset(jsc_weak_value_new(reader.get()));
  }
  glib::ObjectPtr<JSCValue> value{jsc_value_function_call(reader.get(), G_TYPE_NONE)};
  return text_of(jsc_value_get_context(reader.get()), value.get());
}

// True when `context` belongs to the document that `frame` shows now.
bool is_current_document(WebKitFrame* frame, JSCContext* context) {
  glib::ObjectPtr<JSCContext> current{webkit_frame_get_js_context(frame)};
  return current.get() == context;
}

void settle(PendingCall& call, unsigned char outcome, const char* json) {
  glib::ObjectPtr<WebKitFrame> frame{WEBKIT_FRAME(g_weak_ref_get(&call.binding->frame))};
  if (!frame) return;
  JSCContext* context = jsc_value_get_context(call.resolve.get());
  // The frame shows another document now: the answer belongs to a page that is gone.
  if (!is_current_document(frame.get(), context)) return;

  glib::ObjectPtr<JSCValue> value{jsc_value_new_from_json(context, json)};
  if (!value) {
    jsc_context_clear_exception(context);
    outcome = REPLY_REJECT;
    value.reset(jsc_value_new_string(context, "malformed reply from the host"));
  }
  JSCValue* target = outcome == REPLY_RESOLVE ? call.resolve.get() : call.reject.get();
  glib::ObjectPtr<JSCValue> result{jsc_value_function_call(target, JSC_TYPE_VALUE, value.get(), G_TYPE_NONE)};
  jsc_context_clear_exception(context);
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingCall> call{static_cast<PendingCall*>(data)};
  GError* error = nullptr;
  glib::ObjectPtr<WebKitUserMessage> reply{
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error)};
  if (!reply) {
    // The view went away or nobody handled the call: nothing can answer it any more.
    g_clear_error(&error);
    return;
  }
  GVariant* params = webkit_user_message_get_parameters(reply.get());
  if (g_strcmp0(webkit_user_message_get_name(reply.get()), REPLY_MESSAGE) != 0 || !params ||
      !g_variant_is_of_type(params, G_VARIANT_TYPE(REPLY_SIGNATURE))) {
    return;
  }
  // Read member by member: a format string costs more than the rest of this.
  glib::VariantPtr outcome{g_variant_get_child_value(params, 0)};
  glib::VariantPtr json{g_variant_get_child_value(params, 1)};
  if (g_variant_get_byte(outcome.get()) == REPLY_DROP) return;
  settle(*call, g_variant_get_byte(outcome.get()), g_variant_get_string(json.get(), nullptr));
}

void invoke(JSCValue* key, JSCValue* body, JSCValue* resolve, JSCValue* reject, gpointer data) {
  auto* binding = static_cast<std::shared_ptr<FrameBinding>*>(data)->get();
  JSCContext* context = jsc_value_get_context(body);
  glib::ObjectPtr<WebKitFrame> frame{WEBKIT_FRAME(g_weak_ref_get(&binding->frame))};
  glib::ObjectPtr<WebKitWebPage> page{WEBKIT_WEB_PAGE(g_weak_ref_get(&binding->page))};
  // A function kept from a document that its frame no longer shows cannot speak for the frame's
  // current document: such calls are dropped.
  if (!frame || !page || !is_current_document(frame.get(), context)) return;

  if (!jsc_value_is_string(key) || !jsc_value_is_string(body) || !jsc_value_is_function(resolve) ||
      !jsc_value_is_function(reject)) {
    jsc_context_throw_with_name(context, "TypeError",
                                "__VORLA_IPC__(key, body, resolve, reject) expects two strings and two functions");
    return;
  }
  glib::CharPtr key_text{jsc_value_to_string(key)};
  glib::CharPtr text{jsc_value_to_string(body)};
  const std::size_t bytes = std::strlen(key_text.get()) + std::strlen(text.get());
  if (bytes > MAX_FORWARDED_BYTES) {
    jsc_context_throw_with_name(context, "RangeError", "page call too large");
    return;
  }
  const guint64 page_id = webkit_web_page_get_id(page.get());
  if (auto waiting = in_flight.find(page_id);
      waiting != in_flight.end() && waiting->second + bytes > MAX_IN_FLIGHT_BYTES) {
    jsc_context_throw_with_name(context, "RangeError", "too many page calls in flight");
    return;
  }
  const std::string url = url_of(*binding, frame.get());
  const std::string& origin = origin_of(*binding, frame.get());
  // INVOKE_SIGNATURE, built from its members, which costs less than a format string; the key and
  // the body, the call's largest parts, are handed over rather than copied.
  GVariant* members[] = {g_variant_new_string(url.c_str()),
                         g_variant_new_string(origin.c_str()),
                         g_variant_new_uint64(binding->document),
                         g_variant_new_boolean(webkit_frame_is_main_frame(frame.get())),
                         g_variant_new_take_string(key_text.release()),
                         g_variant_new_take_string(text.release())};
  GVariant* params = g_variant_new_tuple(members, G_N_ELEMENTS(members));
  WebKitUserMessage* message = webkit_user_message_new(INVOKE_MESSAGE, params);
  webkit_web_page_send_message_to_view(page.get(), message, nullptr, on_reply,
                                       new PendingCall(*static_cast<std::shared_ptr<FrameBinding>*>(data), resolve, reject, page_id, bytes));
}

// The first function a document registers is the one its events go through: the bridge's, which
// runs before any page script.
void register_events(JSCValue* deliver, gpointer data) {
  auto* binding = static_cast<std::shared_ptr<FrameBinding>*>(data)->get();
  JSCContext* context = jsc_value_get_context(deliver);
  glib::ObjectPtr<WebKitFrame> frame{WEBKIT_FRAME(g_weak_ref_get(&binding->frame))};
  if (!frame || !is_current_document(frame.get(), context) || binding->deliver || !jsc_value_is_function(deliver)) {
    return;
  }
  binding->deliver.reset(jsc_weak_value_new(deliver));
}

// Delivers one event into the document it names, if that document still shows in its frame.
bool deliver_event(guint64 document, guint64 handler, const char* message) {
  auto found = documents.find(document);
  if (found == documents.end() || !found->second->deliver) return false;
  FrameBinding& binding = *found->second;
  glib::ObjectPtr<WebKitFrame> frame{WEBKIT_FRAME(g_weak_ref_get(&binding.frame))};
  if (!frame) return false;
  glib::ObjectPtr<JSCValue> deliver{jsc_weak_value_get_value(binding.deliver.get())};
  if (!deliver) return false;
  JSCContext* context = jsc_value_get_context(deliver.get());
  if (!is_current_document(frame.get(), context)) return false;
  glib::ObjectPtr<JSCValue> value{jsc_value_new_from_json(context, message)};
  if (!value) {
    jsc_context_clear_exception(context);
    return true;  // not the document's fault; keep its listeners
  }
  glib::ObjectPtr<JSCValue> id{jsc_value_new_number(context, double(handler))};
  glib::ObjectPtr<JSCValue> result{
      jsc_value_function_call(deliver.get(), JSC_TYPE_VALUE, id.get(), JSC_TYPE_VALUE, value.get(), G_TYPE_NONE)};
  jsc_context_clear_exception(context);
  return true;
}

gboolean on_page_message(WebKitWebPage*, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), EVENT_MESSAGE) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  gboolean delivered = FALSE;
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(EVENT_SIGNATURE))) {
    guint64 document = 0;
    guint64 handler = 0;
    const char* text = nullptr;
    g_variant_get(params, "(tt&s)", &document, &handler, &text);
    delivered = deliver_event(document, handler, text);
  }
  webkit_user_message_send_reply(
      message, webkit_user_message_new(EVENT_REPLY_MESSAGE, g_variant_new(EVENT_REPLY_SIGNATURE, delivered)));
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  glib::ObjectPtr<JSCContext> context{webkit_frame_get_js_context_for_script_world(frame, world)};
  auto binding = std::make_shared<FrameBinding>(frame, page);
  auto release = [](gpointer data) { delete static_cast<std::shared_ptr<FrameBinding>*>(data); };
  glib::ObjectPtr<JSCValue> ipc{jsc_value_new_function(
      context.get(), IPC_FUNCTION, G_CALLBACK(invoke), new std::shared_ptr<FrameBinding>(binding), release, G_TYPE_NONE,
      4, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE)};
  glib::ObjectPtr<JSCValue> events{jsc_value_new_function(context.get(), EVENTS_FUNCTION, G_CALLBACK(register_events),
                                                          new std::shared_ptr<FrameBinding>(binding), release,
                                                          G_TYPE_NONE, 1, JSC_TYPE_VALUE)};
  glib::ObjectPtr<JSCValue> global{jsc_context_get_global_object(context.get())};
  // Neither writable nor configurable: no page script can replace them before the bridge takes them.
  jsc_value_object_define_property_data(global.get(), IPC_FUNCTION, JSCValuePropertyFlags(0), ipc.get());
  jsc_value_object_define_property_data(global.get(), EVENTS_FUNCTION, JSCValuePropertyFlags(0), events.get());
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  own_world = webkit_script_world_new();
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
