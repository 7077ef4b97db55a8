// Downloads: DownloadStarting, and the download operation with its bytes written to the file the
// program chose, its interruptions, and the runtime's own restarts.
#include "support.h"

#include <shlobj.h>

#include <fstream>

namespace webview2_runtime {

namespace {

// Plays a scripted download for a web view. download_command reads the script from a JSON command
// and posts the DownloadStarting event; once the program's handlers and their deferrals are done,
// the operation is either marked as cancelled by the user or given the path left in the event
// arguments and run. A run writes bytes to that file and posts the events that follow, and an
// interruption can lead through finish and resume into another run. The posted state changes share
// the state and can_resume fields with the program's own Cancel and Resume calls, so they look at
// the state again before they act.
class DownloadOperation final : public ICoreWebView2DownloadOperation_Stub, public Object {
 public:
  DownloadOperation(std::string uri, std::string mime, std::string bytes)
      : Object("ICoreWebView2DownloadOperation"), uri(std::move(uri)), mime(std::move(mime)), bytes(std::move(bytes)) {
    keep();
  }
  WEBVIEW2_RUNTIME_IUNKNOWN
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override {
    return rt().out_string(out, uri, "DownloadOperation::Uri");
  }
  HRESULT STDMETHODCALLTYPE get_ContentDisposition(LPWSTR* out) override {
    return rt().out_string(out, "", "DownloadOperation::ContentDisposition");
  }
  HRESULT STDMETHODCALLTYPE get_MimeType(LPWSTR* out) override {
    return rt().out_string(out, mime, "DownloadOperation::MimeType");
  }
  // The total is known from the start, because the whole body is handed to the constructor;
  // BytesReceived is the part that run() has accounted for so far.
  HRESULT STDMETHODCALLTYPE get_TotalBytesToReceive(INT64* out) override { return put<INT64>(out, bytes.size()); }
  HRESULT STDMETHODCALLTYPE get_BytesReceived(INT64* out) override { return put<INT64>(out, received); }
  HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* out) override {
    return rt().out_string(out, path, "DownloadOperation::ResultFilePath");
  }
  HRESULT STDMETHODCALLTYPE get_State(COREWEBVIEW2_DOWNLOAD_STATE* out) override { return put(out, state); }
  HRESULT STDMETHODCALLTYPE get_InterruptReason(COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON* out) override {
    return put(out, reason);
  }
  HRESULT STDMETHODCALLTYPE get_CanResume(BOOL* out) override { return put<BOOL>(out, can_resume); }
  // What happens depends on the state. A completed download is left alone. An interrupted one
  // keeps its state and gets a new reason and a record, but no StateChanged event. One in progress
  // goes through finish(), which fires the event, and the steps that run() has posted then find
  // the state changed and do nothing. Clearing can_resume also stops a restart by the runtime that
  // is already posted.
  HRESULT STDMETHODCALLTYPE Cancel() override {
    if (HRESULT checked = check("DownloadOperation::Cancel"); FAILED(checked)) return checked;
    if (state == COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED) return S_OK;
    // An interrupted download that is cancelled is over: nothing resumes it any more.
    can_resume = false;
    if (state == COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED) {
      reason = COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_USER_CANCELED;
      rt().record("download_state", {{"url", uri}, {"state", int(state)}, {"reason", int(reason)}, {"file", path}});
      return S_OK;
    }
    finish(COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED, COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_USER_CANCELED);
    return S_OK;
  }
  // Accepts the call and changes nothing: the state stays as it is and the posted steps go on.
  HRESULT STDMETHODCALLTYPE Pause() override { return S_OK; }
  // Only an interrupted download whose CanResume is true resumes; the state change comes later.
  HRESULT STDMETHODCALLTYPE Resume() override {
    if (HRESULT checked = check("DownloadOperation::Resume"); FAILED(checked)) return checked;
    // Resuming a download that is already running succeeds without starting a second run.
    if (state == COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS) return S_OK;
    if (state != COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED || !can_resume) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    resume("program");
    return S_OK;
  }
  WEBVIEW2_RUNTIME_EVENT(BytesReceivedChanged, ICoreWebView2BytesReceivedChangedEventHandler)
  WEBVIEW2_RUNTIME_EVENT(EstimatedEndTimeChanged, ICoreWebView2EstimatedEndTimeChangedEventHandler)
  WEBVIEW2_RUNTIME_EVENT(StateChanged, ICoreWebView2StateChangedEventHandler)

  // The interruptions the contract says the runtime may resume by itself, from the start.
  static bool restarts_by_itself(int why) {
    return why == COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_SERVER_NO_RANGE ||
           why == COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_FILE_HASH_MISMATCH ||
           why == COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_FILE_TOO_SHORT;
  }

  // Writes the bytes (from the start, or on from what was received), or up to half of them when an
  // interruption or a stall comes first; then the state changes (a stalled one stays in progress).
  void run() {
    // Both a scripted reason and a remaining count are needed; with a count of 0 the run goes
    // through to the end.
    const bool interrupted = interrupt_reason && interruptions > 0;
    // Integer division: the default text has 17 bytes, so a run that is cut short stops at 8.
    const size_t count = interrupted || stall ? bytes.size() / 2 : bytes.size();
    const bool from_start = received == 0;
    // A first run or a restart truncates the file; a continued one appends. With 8 of 17 bytes
    // received, the next full run appends the other 9.
    std::ofstream file(wide(path).c_str(), std::ios::binary | (from_start ? std::ios::trunc : std::ios::app));
    // A second interruption of a continued download stops at the same half, where nothing is left
    // to write.
    if (size_t(received) < count) file.write(bytes.data() + received, std::streamsize(count - received));
    file.close();
    received = int64_t(count);
    rt().post("BytesReceivedChanged", [this] { on_BytesReceivedChanged.fire("BytesReceivedChanged", this, nullptr); });
    // A stalled run posts no state change, so the download stays in progress until the program
    // cancels it. A scripted interruption goes first; the stall shows in the run after the last
    // one.
    if (stall && !interrupted) return;
    if (interrupted) {
      // Counted down here so that the run after a resume sees the smaller number: with 1, the
      // first run is interrupted and the second is not.
      --interruptions;
      rt().post("StateChanged", [this, why = *interrupt_reason] {
        // The program may have cancelled between the post and this step.
        if (state != COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS) return;
        finish(COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED, COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON(why));
        // What the runtime resumes by itself, while it still does ("download_auto_resumes").
        if (can_resume && restarts_by_itself(why) && auto_resumes > 0) {
          --auto_resumes;
          rt().post("StateChanged", [this] {
            // Checked again because a StateChanged handler may have resumed or cancelled the
            // download in the meantime.
            if (state == COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED && can_resume) resume("runtime");
          });
        }
      });
    } else {
      rt().post("StateChanged", [this] {
        if (state == COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS) finish(COREWEBVIEW2_DOWNLOAD_STATE_COMPLETED, {});
      });
    }
  }
  // Back in progress: an interruption of the kinds the runtime restarts begins again from 0.
  void resume(const char* by) {
    // This has to come before the reason is reset below, since the reason decides whether the
    // bytes received so far still count.
    if (restarts_by_itself(reason)) received = 0;
    state = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
    reason = COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NONE;
    rt().record("download_resumed", {{"url", uri}, {"by", by}, {"received", received}});
    // The state is already in progress when resume() returns, while the event and the next run
    // wait for this posted step.
    rt().post("StateChanged", [this] {
      if (state != COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS) return;
      on_StateChanged.fire("StateChanged", this, nullptr);
      run();
    });
  }
  void finish(COREWEBVIEW2_DOWNLOAD_STATE now, COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON why) {
    // State and reason are set before the event fires, so that a handler reading them gets the new
    // values.
    state = now;
    reason = why;
    rt().record("download_state", {{"url", uri}, {"state", int(now)}, {"reason", int(why)}, {"file", path}});
    on_StateChanged.fire("StateChanged", this, nullptr);
  }

  // The path stays empty until the DownloadStarting event is settled; it is then copied from the
  // event arguments.
  std::string uri, mime, bytes, path;
  int64_t received = 0;
  bool can_resume = false;
  // The reason the script asks for, as opposed to the reason field, which holds what
  // get_InterruptReason reports now.
  std::optional<int> interrupt_reason;
  int interruptions = 0;  // how often it is interrupted before it completes
  int auto_resumes = 0;   // how often the runtime still resumes it by itself
  bool stall = false;     // stops half-way and stays in progress
  COREWEBVIEW2_DOWNLOAD_STATE state = COREWEBVIEW2_DOWNLOAD_STATE_IN_PROGRESS;
  COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON reason = COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_NONE;
};

class DownloadStartingArgs final : public ICoreWebView2DownloadStartingEventArgs_Stub,
                                   public Object,
                                   public Deferrable {
 public:
  DownloadStartingArgs(DownloadOperation* operation, std::string path)
      : Object("ICoreWebView2DownloadStartingEventArgs"), operation_(operation), path(std::move(path)) {}
  WEBVIEW2_RUNTIME_IUNKNOWN
  HRESULT STDMETHODCALLTYPE get_DownloadOperation(ICoreWebView2DownloadOperation** out) override {
    return hand_out<ICoreWebView2DownloadOperation>(out, operation_);
  }
  HRESULT STDMETHODCALLTYPE get_Cancel(BOOL* out) override { return put(out, cancel); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL value) override {
    cancel = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ResultFilePath(LPWSTR* out) override {
    return rt().out_string(out, path, "DownloadStartingEventArgs::ResultFilePath");
  }
  // Replaces the suggested path. It counts if it is set in the handler or before the last deferral
  // completes, because the continuation reads it then.
  HRESULT STDMETHODCALLTYPE put_ResultFilePath(LPCWSTR value) override {
    if (!value) return E_INVALIDARG;
    path = narrow(value);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Handled(BOOL* out) override { return put(out, handled); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL value) override {
    handled = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetDeferral(ICoreWebView2Deferral** out) override { return defer(out); }
  BOOL cancel = FALSE, handled = FALSE;

 private:
  DownloadOperation* operation_;

 public:
  std::string path;
};

std::string downloads_folder() {
  PWSTR path = nullptr;
  std::string folder;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Downloads, 0, nullptr, &path))) folder = narrow(path);
  // Called on failure too: the shell function asks for the free in either case, and CoTaskMemFree
  // accepts null. On failure the folder is empty.
  CoTaskMemFree(path);
  return folder;
}

}  // namespace

Json download_command(WebView* view, uint64_t frame, const Json& command) {
  const std::string url = command.value("url", "");
  // The default name is what follows the last slash: "files/a.txt" gives "a.txt". Without a slash,
  // npos + 1 wraps to 0 and the whole string is the name; with a slash at the end the name is
  // empty and becomes "download" below.
  std::string name = command.value("name", url.substr(url.find_last_of('/') + 1));
  if (name.empty()) name = "download";
  const std::string text = command.value("text", std::string("downloaded bytes\n"));
  const std::string mime = command.value("mime", "application/octet-stream");
  std::optional<int> interrupt;
  if (command.contains("interrupt")) interrupt = command["interrupt"].get<int>();
  const bool resumable = command.value("resumable", false);
  const int interruptions = command.value("interruptions", 1);
  const bool stall = command.value("stall", false);
  // This limit comes from the runtime's configuration, not from the command, and is read when the
  // command arrives.
  const int auto_resumes = rt().configuration.value("download_auto_resumes", 1);
  const std::string folder = downloads_folder();
  rt().post("DownloadStarting",
            [view, url, name, text, mime, interrupt, resumable, interruptions, stall, auto_resumes, folder] {
              if (view->closed) return;
              auto* operation = make<DownloadOperation>(url, mime, text);
              operation->can_resume = resumable;
              operation->interrupt_reason = interrupt;
              operation->interruptions = interruptions;
              operation->auto_resumes = auto_resumes;
              operation->stall = stall;
              auto* args = make<DownloadStartingArgs>(operation, folder + "\\" + name);
              view->on_DownloadStarting.fire("DownloadStarting", static_cast<ICoreWebView2*>(view), args);
              // Called after fire(), so that deferrals taken by the handlers are counted before it
              // decides whether to wait.
              args->after([view, args, operation, url] {
                rt().record("download", {{"view", view->number()},
                                         {"url", url},
                                         {"cancelled", args->cancel != FALSE},
                                         {"handled", args->handled != FALSE},
                                         {"file", args->path}});
                if (args->cancel) {
                  // Set directly instead of through finish(): a download refused at the start
                  // opens no file, fires no StateChanged event and leaves no "download_state"
                  // record.
                  operation->state = COREWEBVIEW2_DOWNLOAD_STATE_INTERRUPTED;
                  operation->reason = COREWEBVIEW2_DOWNLOAD_INTERRUPT_REASON_USER_CANCELED;
                } else {
                  operation->path = args->path;
                  operation->run();
                }
                args->Release();
                operation->Release();
              });
            });
  return {{"ok", true}};
}

}  // namespace webview2_runtime
