// Downloads: the core decides each before anything is written, and every admitted one settles
// (completed, or interrupted for good), also where the runtime would leave it waiting.
#include <filesystem>

#include "host/admitted_download.h"
#include "host/win32/webview2_layer.h"
#include "platform/win32/system_text.h"

namespace vorla::host::win32::webview2_layer {

using platform::win32::from_wide;

// A download the engine writes into the file the core chose.
struct RunningDownload {
  ComPtr<ICoreWebView2DownloadOperation> operation;
  EventRegistrationToken token{};
  AdmittedDownload admitted;
  int restarts = 0;  // interruptions of the kinds the runtime may restart by itself
};

namespace {

// How many such interruptions a download gets over: the runtime may restart it by itself, and the
// layer does where it has not; past this it has failed.
constexpr int MAX_DOWNLOAD_RESTARTS = 3;

// Interruptions the engine resumes by itself (the contract's list): not the end of the download.
bool resumes_by_itself(ICoreWebView2DownloadOperation* operation, COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON reason) {
  BOOL can_resume = FALSE;
  if (FAILED(operation->get_CanResume(&can_resume)) || !can_resume) return false;
  return reason == COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_SERVER_NO_RANGE ||
         reason == COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_FILE_HASH_MISMATCH ||
         reason == COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_FILE_TOO_SHORT;
}

// The download is over: completed, or interrupted for good (its file removed, and cancelled, so
// that the runtime writes nothing more). Its handler goes with it.
void settle_download(ContentState& state, const std::shared_ptr<RunningDownload>& download,
                     COREWEBVIEW2_DOWNLOAD_STATE now, COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON reason) {
  download->operation->remove_StateChanged(download->token);
  std::erase(state.downloads, download);
  vorla::Result<> outcome;
  if (now != COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED) {
    download->operation->Cancel();
    outcome = std::unexpected("the download was interrupted (reason " + std::to_string(int(reason)) + ")");
  }
  if (auto report = download->admitted.settle(std::move(outcome))) state.post(std::move(report));
}

// The core decides every download before it writes anything: a refused one is cancelled, an
// admitted one goes to the file the core created, without the engine's own download UI.
void decide_download(const std::shared_ptr<ContentState>& state, ICoreWebView2DownloadStartingEventArgs* args) {
  // Cancelled unless admitted: a decision that fails half-way writes nothing.
  args->put_Cancel(TRUE);
  ComPtr<ICoreWebView2DownloadOperation> operation;
  LPWSTR uri = nullptr;
  LPWSTR default_path = nullptr;
  if (FAILED(args->get_DownloadOperation(operation.put())) || !operation || FAILED(operation->get_Uri(&uri))) {
    args->put_Cancel(TRUE);
    return;
  }
  const std::string url = take_string(uri);
  std::string suggested_name;
  if (SUCCEEDED(args->get_ResultFilePath(&default_path))) {
    suggested_name = from_wide(std::filesystem::path(take_string_wide(default_path)).filename().wstring());
  }
  std::optional<DownloadTarget> target;
  if (state->settings->on_download) {
    target = state->settings->on_download(
        DownloadRequest{state->spec.window_label, url, current_source(state->webview.get()), suggested_name});
  }
  if (!target) {
    args->put_Cancel(TRUE);
    return;
  }
  args->put_ResultFilePath(target->file.wstring().c_str());
  args->put_Handled(TRUE);
  args->put_Cancel(FALSE);
  auto download =
      std::make_shared<RunningDownload>(RunningDownload{operation, {}, AdmittedDownload(std::move(*target))});
  std::weak_ptr<ContentState> weak = state;
  std::weak_ptr<RunningDownload> weak_download = download;
  operation->add_StateChanged(
      handler<ICoreWebView2StateChangedEventHandler>([weak, weak_download](ICoreWebView2DownloadOperation* sender,
                                                                           IUnknown*) {
        auto state = weak.lock();
        auto download = weak_download.lock();
        if (!state || !download) return S_OK;
        COREWEBVIEW2_DOWNLOAD_STATE now = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
        if (FAILED(sender->get_State(&now)) || now == COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS) return S_OK;
        COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON reason = COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NONE;
        if (now == COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED) {
          sender->get_InterruptReason(&reason);
          // The runtime may restart it by itself, but need not: unless it has by the time the loop
          // comes to it, the layer does, a few times. Not settled meanwhile.
          if (resumes_by_itself(sender, reason) && download->restarts < MAX_DOWNLOAD_RESTARTS) {
            ++download->restarts;
            state->post([weak, weak_download, reason] {
              auto state = weak.lock();
              auto download = weak_download.lock();
              COREWEBVIEW2_DOWNLOAD_STATE now = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
              if (!state || !download || FAILED(download->operation->get_State(&now)) ||
                  now != COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED) {
                return;
              }
              if (FAILED(download->operation->Resume())) settle_download(*state, download, now, reason);
            });
            return S_OK;
          }
        }
        settle_download(*state, download, now, reason);
        return S_OK;
      }).get(),
      &download->token);
  state->downloads.push_back(std::move(download));
}

}  // namespace

// Ends downloads still running: cancelled, file removed, handler removed; nobody hears.
void cut_off_downloads(ContentState& state) {
  for (auto& download : std::exchange(state.downloads, {})) {
    download->operation->remove_StateChanged(download->token);
    download->operation->Cancel();
    download->admitted.cut_off();
  }
}

void attach_downloads(ICoreWebView2_4* with_frames, const Current& current) {
  EventRegistrationToken token;
  with_frames->add_DownloadStarting(
      handler<ICoreWebView2DownloadStartingEventHandler>([current](ICoreWebView2*,
                                                                   ICoreWebView2DownloadStartingEventArgs* args) {
        if (auto state = current()) {
          decide_download(state, args);
        } else {
          args->put_Cancel(TRUE);
        }
        return S_OK;
      }).get(),
      &token);
}

}  // namespace vorla::host::win32::webview2_layer
