// Control interface of the scripted WebView2 runtime (the test double built as WebView2Loader.dll).
//
// The double implements the loader's entry points and the runtime's interfaces as the SDK's
// contract describes them, without an engine: it runs no JavaScript and fetches nothing. A test
// acts as the page through it, and reads what the program did from its timeline and its report.
//
// One entry point takes a command as a JSON object and answers with a JSON object:
//   {"ok": true, ...}  or  {"ok": false, "error": "<text>"}
// In-process (a test program linked against the double): webview2_runtime_control(), on the thread
// that created the environment. Whole program: the same commands, one JSON object per line, over
// the named pipe \\.\pipe\<VORLA_WEBVIEW2_PIPE> (see webview2_drive.exe). Commands that act run on
// the program's UI thread (the pipe sends them to the double's message-only window).
//
// Views are numbered 1, 2, ... in the order their controllers were created; frame 0 is a view's
// top document, other frames have the numbers the double gave them (see "state").
//
// Commands ("op"):
//   state                                  -> {"views":[{view, hwnd, parent, bounds:[l,t,r,b],
//                                              visible, closed, source, document, settings:{...},
//                                              frames:[{frame, parent, name, url, document}]}],
//                                              "withheld":[...], "queued":n}
//   scripts     {view}                     -> {"scripts":["<text>", ...]} in the order added
//   post        {view, frame, json|string, source?}   the page posts a web message; `source`
//                                              defaults to the frame's document URL
//   navigate    {view, frame, url, redirects?:[url..], user_initiated?, status?, error?}
//                                          `error`: a COREWEBVIEW2_WEB_ERROR_STATUS number; the
//                                          navigation fails and the engine's error page commits
//   create_frame {view, parent?, name?, url?} -> {"frame": n}  (parent 0: a first-level frame)
//   destroy_frame {view, frame}
//   new_window  {view, frame?, url, name?, user_initiated?}
//   download    {view, url, text?, mime?, name?, interrupt?: reason, resumable?: bool,
//                interruptions?: n (1), stall?: bool}
//                                          interrupted n times before it completes; a resumable
//                                          one of the kinds the contract lists (SERVER_NO_RANGE,
//                                          FILE_HASH_MISMATCH, FILE_TOO_SHORT) is resumed by the
//                                          runtime from 0 while "download_auto_resumes" lasts
//                                          (configure; 1), else it stays interrupted until Resume;
//                                          a stalled one stays in progress half-way
//   permission  {view, frame?, url, kind, user_initiated?}
//   context_menu {view, target?: "page"|"link"|"image"|"selection"}
//                                          the user asks for the context menu; the menu shown (the
//                                          default items the handlers left) is in the timeline
//   process_failed {view, kind, frames?}   kind: the COREWEBVIEW2_PROCESS_FAILED_KIND number; a
//                                          render process's exit shows the engine's error page (in
//                                          the listed `frames` for FRAME_RENDER_PROCESS_EXITED)
//   external    {view, url, origin?, user_initiated?}
//   resource    {view, frame?, url, context?, method?: "GET", origin?, source?: "document"|
//                "shared_worker"|"service_worker"}
//                                          a request the frame's document makes (`origin`: its
//                                          origin, by default the document's); the outcome in the
//                                          timeline ("resource": refused, raised or not, response);
//                                          a worker's request reaches every view of the environment
//   messages    {view, frame?, document?}  -> {"messages":[json, ...]} delivered to that document
//   timeline    {since?}                   -> {"timeline":[{"seq":n,"event":"...",...}]}; what became
//                                          of a request the program decides ("new_window",
//                                          "permission", "external_scheme") is in `outcome`, a
//                                          token, with `meaning` beside it
//   report                                 -> {"report":{clean, errors, leaks, withheld, ...}}
//   configure   {fail_environment?: {hresult: "0x80070002", mode: "sync"|"async"|"never"},
//                fail_controller?: {...the same}, unavailable?: ["ICoreWebView2_4", ...],
//                hold_messages?: bool, navigation_errors?: {"<url>": status},
//                download_auto_resumes?: n}
//                                          start-up failures, older runtimes, navigations (the
//                                          program's own too) that fail, and the choices the
//                                          contract leaves open (also from VORLA_WEBVIEW2_SCRIPT)
//   release_messages                       lets the messages held by hold_messages go (each is
//                                          dropped if its document has gone meanwhile)
//   run_until_idle {timeout_ms?}          delivers every queued callback; fails with the withheld log
//   step        {until}                    (in-process only) delivers the queued callbacks one by
//                                          one until one named `until` ("SourceChanged", ...) has run
//   wait        {views?: n, navigated?: {view, url}, replied?: {view, frame?, id}, timeout_ms?}
//                                          (pipe only; in-process: pumps); `replied`: the answer to
//                                          page call `id` has reached the frame's current document
//
// The environment:
//   VORLA_WEBVIEW2_REPORT  the report's file, written at process exit (JSON, "clean": true|false)
//   VORLA_WEBVIEW2_PIPE    the pipe's name; no pipe without it
//   VORLA_WEBVIEW2_SCRIPT  a "configure" object applied before the first call
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

#ifdef WEBVIEW2_RUNTIME_BUILDING
#define WEBVIEW2_RUNTIME_API __declspec(dllexport)
#else
#define WEBVIEW2_RUNTIME_API __declspec(dllimport)
#endif

// Runs one command; the answer is freed with webview2_runtime_free.
WEBVIEW2_RUNTIME_API char* webview2_runtime_control(const char* command_json);
WEBVIEW2_RUNTIME_API void webview2_runtime_free(char* answer);

#ifdef __cplusplus
}

#include <string>

namespace webview2_runtime {
// The answer to `command_json` as text.
inline std::string control(const std::string& command_json) {
  char* answer = webview2_runtime_control(command_json.c_str());
  std::string text = answer ? answer : "";
  webview2_runtime_free(answer);
  return text;
}
}  // namespace webview2_runtime
#endif
