// Process failures: a crashed page comes back (within the crash-loop guard's bounds), and a dead
// browser process brings every web view of its environment back in a new one.
#include "host/win32/webview2_layer.h"
#include "platform/win32/system_text.h"

namespace vorla::host::win32::webview2_layer {

using platform::win32::to_wide;

namespace {

// The render process ended (the engine shows its error page): reloading brings the window back; a
// document that keeps crashing it gets the fallback page instead, and that page crashing too is
// left alone.
void recover_from_crash(ContentState& state) {
  const BackendSettings& settings = *state.settings;
  const auto recovery =
      decide_crash_recovery(state.crashes, settings, state.spec.window_label, state.last_url, "crashed");
  if (recovery == CrashRecovery::reload) state.webview->Reload();
  if (recovery == CrashRecovery::fallback) state.webview->Navigate(to_wide(settings.fallback_url).c_str());
}

}  // namespace

void attach_recovery(ICoreWebView2* webview, const Current& current) {
  EventRegistrationToken token;
  // A crashed page comes back; a dead browser process takes every web view with it, so all come
  // back in a new environment. From the loop: nothing is recreated inside the engine's callback.
  webview->add_ProcessFailed(
      handler<ICoreWebView2ProcessFailedEventHandler>([current](ICoreWebView2*,
                                                                ICoreWebView2ProcessFailedEventArgs* args) {
        auto state = current();
        COREWEBVIEW2_PROCESS_FAILED_KIND kind = COREWEBVIEW2_PROCESS_FAILED_KIND_UNKNOWN_PROCESS_EXITED;
        if (!state || FAILED(args->get_ProcessFailedKind(&kind))) return S_OK;
        std::weak_ptr<ContentState> weak = state;
        const uint64_t incarnation = state->incarnation;
        if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED) {
          state->post([weak, incarnation] {
            if (auto state = weak.lock(); state && state->incarnation == incarnation && state->ready) {
              recover_from_crash(*state);
            }
          });
        } else if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
          state->post([weak, incarnation] {
            auto state = weak.lock();
            if (!state || state->incarnation != incarnation || state->closed) return;
            // Every window of the old environment is recreated in one new environment, by the first
            // to hear. That failing leaves no window to show anything: the program ends with it.
            auto environment = state->environment;
            state->runtime->browser_process_exited();
            state->runtime->started = false;
            for (auto& content : state->runtime->contents()) {
              if (content->closed || content->environment.get() != environment.get()) continue;
              if (!content->pending_navigation && !content->last_url.empty()) {
                content->pending_navigation = content->last_url;
              }
              begin_web_view(content);
            }
          });
        }
        // Last: whoever hears of it may navigate the window again.
        if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED ||
            kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
          navigation_failed(*state, "the web process ended");
        }
        return S_OK;
      }).get(),
      &token);
}

}  // namespace vorla::host::win32::webview2_layer
