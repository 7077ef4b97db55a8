// The user messages between the web process extension and the UI process. Shared by both sides so
// the names and GVariant shapes cannot drift apart.
#pragma once

namespace vorla::host::gtk {

// Web process -> UI: one page call. Parameters (s url, b main_frame, s key, s body).
inline constexpr char INVOKE_MESSAGE[] = "vorla-invoke";
inline constexpr char INVOKE_SIGNATURE[] = "(sbss)";

// UI -> web process, the reply to INVOKE_MESSAGE. Parameters (y outcome, s json).
inline constexpr char REPLY_MESSAGE[] = "vorla-reply";
inline constexpr char REPLY_SIGNATURE[] = "(ys)";

// The outcome of a reply. DROP releases the call in the web process without settling its promise
// (the core chose never to answer it).
inline constexpr unsigned char REPLY_RESOLVE = 0;
inline constexpr unsigned char REPLY_REJECT = 1;
inline constexpr unsigned char REPLY_DROP = 2;

// The global function the extension defines in every frame's main world.
inline constexpr char IPC_FUNCTION[] = "__VORLA_IPC__";

}  // namespace vorla::host::gtk
