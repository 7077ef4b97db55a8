// The user messages between the web process extension and the UI process. Shared by both sides so
// the names and GVariant shapes cannot drift apart.
#pragma once

#include <cstddef>

namespace vorla::host::gtk {

// Web process -> UI: one page call. Parameters (s url, s origin, t document,
// b main_frame, s key, s body); the origin is the document's serialized security origin ("null"
// when opaque), the document a number that names the calling document for its lifetime.
inline constexpr char INVOKE_MESSAGE[] = "vorla-invoke";
inline constexpr char INVOKE_SIGNATURE[] = "(sstbss)";

// The most key and body together that the extension forwards. It cannot check the key, so it
// leaves the limit of a call to the host (which answers an admitted page that exceeds it), but
// no page makes the UI process copy more than this: larger calls throw in the page.
inline constexpr std::size_t MAX_FORWARDED_BYTES = 2 << 20;
// The most key and body bytes of one page's calls that wait for their replies at once: the UI
// process reads calls one after another, and what waits meanwhile is held there. Past it, a call
// throws in the page.
inline constexpr std::size_t MAX_IN_FLIGHT_BYTES = 8 << 20;

// UI -> web process, the reply to INVOKE_MESSAGE. Parameters (y outcome, s json).
inline constexpr char REPLY_MESSAGE[] = "vorla-reply";
inline constexpr char REPLY_SIGNATURE[] = "(ys)";

// The outcome of a reply. DROP releases the call in the web process without settling its promise
// (the core chose never to answer it).
inline constexpr unsigned char REPLY_RESOLVE = 0;
inline constexpr unsigned char REPLY_REJECT = 1;
inline constexpr unsigned char REPLY_DROP = 2;

// UI -> web process: one event for one page listener of one document. Parameters (t document,
// t handler, s message). The reply, (b delivered), is false once that document is gone or no
// longer shows: its listeners can be forgotten.
inline constexpr char EVENT_MESSAGE[] = "vorla-event";
inline constexpr char EVENT_SIGNATURE[] = "(tts)";
inline constexpr char EVENT_REPLY_MESSAGE[] = "vorla-event-reply";
inline constexpr char EVENT_REPLY_SIGNATURE[] = "(b)";

// The global functions the extension defines in every frame's main world: the call, and the
// registration of the bridge's own event delivery function (the first one a document gives).
inline constexpr char IPC_FUNCTION[] = "__VORLA_IPC__";
inline constexpr char EVENTS_FUNCTION[] = "__VORLA_EVENTS__";

}  // namespace vorla::host::gtk
