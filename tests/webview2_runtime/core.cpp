/*
 * Queues the program's callbacks and delivers them one at a time through a message-only window,
 * while keeping a ledger of objects, references and CoTaskMem strings. start_on_this_thread comes
 * first: it fixes the thread that Object::check compares with and creates the window that post
 * needs. From there post appends to the queue and posts WM_DELIVER, window_procedure hands it to
 * dispatched, and deliver_next runs the front entry. Errors, leaks, unfreed strings and withheld
 * callbacks gather in the one Runtime and end up in the JSON report.
 */
#include "core.h"

#include <objbase.h>

#include <cstdio>
#include <cstring>

namespace webview2_runtime {

constexpr UINT WM_DELIVER = WM_APP + 1;
constexpr UINT WM_PROBE = WM_APP + 3;  // posted as a callback starts (WM_APP + 2: the pipe's commands)
// The process's status when the program runs a message loop inside a callback: abort()'s, as
// for a failed assertion.
constexpr UINT NESTED_LOOP_EXIT_STATUS = 3;

// Passing -1 makes the length include the terminator, so "é" measures 3 and yields a string of 2
// bytes. Null, empty and unconvertible text all give an empty string.
std::string narrow(const wchar_t* text) {
  if (!text || !*text) return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string result(length > 0 ? length - 1 : 0, '\0');
  if (length > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), length, nullptr, nullptr);
  return result;
}

// The size is passed explicitly, so no terminator is counted and embedded nulls survive, unlike in
// narrow.
std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
  std::wstring result(length, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), result.data(), length);
  return result;
}

std::string hex(HRESULT result) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08lX", static_cast<unsigned long>(result));
  return text;
}

// The error entry keeps the report from being clean even if the program ignores E_NOTIMPL.
HRESULT not_modelled(const char* method) {
  Runtime::get().error(std::string("not modelled: ") + method + " was called");
  return E_NOTIMPL;
}

// ---- objects ----

namespace {
// Returns the table's own entry, so two lookups of one interface give the same pointer; query
// relies on that when it compares entries by address.
const KnownInterface* known(REFIID iid) {
  for (const auto& entry : KNOWN_INTERFACES) {
    if (IsEqualIID(*entry.iid, iid)) return &entry;
  }
  return nullptr;
}

const KnownInterface* known(const std::string& name) {
  for (const auto& entry : KNOWN_INTERFACES) {
    if (name == entry.name) return &entry;
  }
  return nullptr;
}

std::string guid_text(REFIID iid) {
  char text[64];
  std::snprintf(text, sizeof(text), "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned long>(iid.Data1), iid.Data2, iid.Data3, iid.Data4[0], iid.Data4[1],
                iid.Data4[2], iid.Data4[3], iid.Data4[4], iid.Data4[5], iid.Data4[6], iid.Data4[7]);
  return text;
}

uint64_t next_object_id = 0;
}  // namespace

// Starts with no references; make adds the caller's first. The ledger keeps a raw pointer that
// report reads at the end, so an object must not be deleted.
Object::Object(const char* interface_name) : id_(++next_object_id), interface_(interface_name) {
  label_ = interface_ + "#" + std::to_string(id_);
  Runtime::get().add_object(this);
}

ULONG Object::add_ref() {
  if (released_ && !kept_) Runtime::get().error("AddRef on " + label_ + " after its last Release");
  return ULONG(++references_);
}

ULONG Object::release() {
  if (references_ <= 0) {
    Runtime::get().error("Release on " + label_ + " without a reference");
    return 0;
  }
  // released_ stays set even if add_ref raises the count again, so later calls are still reported
  // unless the object is kept.
  if (--references_ == 0) released_ = true;
  return ULONG(references_);
}

// A call from another thread is refused, but a call after the last Release is only reported: it
// still gets S_OK and the method goes on.
HRESULT Object::check(const char* method) {
  Runtime& runtime = Runtime::get();
  if (GetCurrentThreadId() != runtime.thread()) {
    runtime.error(std::string(method) + " on " + label_ + " called from another thread");
    return RPC_E_WRONG_THREAD;
  }
  if (released_ && !kept_) runtime.error(std::string(method) + " on " + label_ + " after its last Release");
  return S_OK;
}

// `self` is handed out unchanged for every level of the interface chain, so it must be a valid
// pointer for each of them.
HRESULT Object::query(REFIID iid, void** out, void* self) {
  if (!out) return E_POINTER;
  *out = nullptr;
  Runtime& runtime = Runtime::get();
  if (IsEqualIID(iid, IID_IUnknown)) {
    *out = self;
    add_ref();
    return S_OK;
  }
  const KnownInterface* asked = known(iid);
  if (!asked) {
    // Only a note, so asking for a foreign interface leaves the report clean.
    runtime.note("QueryInterface on " + label_ + " for " + guid_text(iid) + ", no interface of WebView2");
    return E_NOINTERFACE;
  }
  // The object implements its interface and every one that interface extends.
  for (const KnownInterface* level = known(interface_); level; level = known(std::string(level->base))) {
    if (level == asked) {
      // An interface the script lists as unavailable is refused although the object implements it;
      // the break leads to E_NOINTERFACE.
      if (runtime.unavailable(asked->name)) break;
      *out = self;
      add_ref();
      return S_OK;
    }
  }
  return E_NOINTERFACE;
}

// ---- the runtime ----

namespace {
LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM w, LPARAM l);

// Sees every CoTaskMem block of the process, so that the strings crossing the interface can be
// checked in both directions.
class MallocSpy final : public IMallocSpy {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IMallocSpy)) {
      *out = static_cast<IMallocSpy*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The spy is a static object, so its counts are constants and never reach zero.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  SIZE_T STDMETHODCALLTYPE PreAlloc(SIZE_T size) override { return size; }
  void* STDMETHODCALLTYPE PostAlloc(void* block) override {
    if (block) Runtime::get().allocated(block);
    return block;
  }
  // COM frees the pointer returned here, so the nullptr that freeing gives for a second free turns
  // that free into a no-op.
  void* STDMETHODCALLTYPE PreFree(void* block, BOOL) override { return Runtime::get().freeing(block); }
  void STDMETHODCALLTYPE PostFree(BOOL) override {}
  // A reallocation counts as freeing the old address; PostRealloc then enters the resulting one,
  // which may be the same.
  SIZE_T STDMETHODCALLTYPE PreRealloc(void* block, SIZE_T size, void** out, BOOL) override {
    *out = Runtime::get().freeing(block);
    return size;
  }
  void* STDMETHODCALLTYPE PostRealloc(void* block, BOOL) override {
    if (block) Runtime::get().allocated(block);
    return block;
  }
  void* STDMETHODCALLTYPE PreGetSize(void* block, BOOL) override { return block; }
  SIZE_T STDMETHODCALLTYPE PostGetSize(SIZE_T size, BOOL) override { return size; }
  void* STDMETHODCALLTYPE PreDidAlloc(void* block, BOOL) override { return block; }
  int STDMETHODCALLTYPE PostDidAlloc(void*, BOOL, int actual) override { return actual; }
  void STDMETHODCALLTYPE PreHeapMinimize() override {}
  void STDMETHODCALLTYPE PostHeapMinimize() override {}
};
MallocSpy spy;
}  // namespace

Runtime& Runtime::get() {
  static Runtime* runtime = new Runtime();  // never destroyed: the report is written at process exit
  return *runtime;
}

// Runs inside the initialisation of get()'s static, so nothing called from here may call get()
// again.
Runtime::Runtime() {
  // Auto-reset: several signals before a wait collapse into one, and each wakes a single waiter.
  progress_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (const char* script = std::getenv("VORLA_WEBVIEW2_SCRIPT"); script && *script) {
    // Parsing without exceptions gives a discarded value for bad text. "[1]" parses but is no
    // object, so it too is replaced by an empty object, which unavailable can search.
    configuration = Json::parse(script, nullptr, false);
    if (configuration.is_discarded() || !configuration.is_object()) {
      configuration = Json::object();
      error("VORLA_WEBVIEW2_SCRIPT is not a JSON object");
    }
  }
}

bool Runtime::start_on_this_thread() {
  // A second call never moves the runtime; it only tells whether the caller is on the original
  // thread.
  if (window_) return GetCurrentThreadId() == thread_;
  thread_ = GetCurrentThreadId();
  WNDCLASSEXW type{};
  type.cbSize = sizeof(type);
  type.lpfnWndProc = window_procedure;
  type.hInstance = GetModuleHandleW(nullptr);
  type.lpszClassName = L"VorlaWebView2RuntimeDelivery";
  RegisterClassExW(&type);
  window_ = CreateWindowExW(0, type.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, type.hInstance, nullptr);
  // live_ fills only through the spy, so take_string checks blocks against it only when spying_ is
  // set.
  if (CoRegisterMallocSpy(&spy) == S_OK) {
    spying_ = true;
  } else {
    note("CoRegisterMallocSpy failed: CoTaskMem strings are counted, not watched");
  }
  return window_ != nullptr;
}

void Runtime::post(std::string what, std::function<void()> run) {
  queue_.push_back({std::move(what), std::move(run)});
  PostMessageW(window_, WM_DELIVER, 0, 0);
}

void Runtime::dispatched(UINT message) {
  // A message arriving while depth_ is 1 means a loop runs inside the callback. An OwnLoop opened
  // in that callback sets own_loop_depth_ to 1 and is allowed. One opened outside sets 0, so a
  // program's loop in a callback delivered from it is still caught (0 against 1).
  if (depth_ > 0 && own_loop_depth_ != depth_) end_in_nested_loop();
  if (message == WM_DELIVER) {
    deliver_next();
  } else {
    SetEvent(progress_);  // the probe of a callback that has returned: the program's loop runs again
  }
}

void Runtime::deliver_next() {
  // Messages can outnumber entries because of the repost below; the spare ones end here.
  if (queue_.empty()) return;
  if (depth_ > 0) {
    // The runtime's rule: nothing is delivered while one of its callbacks has not returned.
    if (!front_withheld_) {
      // Further messages can arrive while the same entry waits; the flag logs it once.
      front_withheld_ = true;
      withhold(queue_.front().what);
      SetEvent(progress_);
    }
    return;
  }
  // Taken off the queue before it runs, so the callback can post more entries without disturbing
  // this one.
  Delivery delivery = std::move(queue_.front());
  queue_.pop_front();
  front_withheld_ = false;
  ++depth_;
  running_ = delivery.what;
  // Comes back before the callback has returned only through a message loop run inside it.
  PostMessageW(window_, WM_PROBE, 0, 0);
  // An escaping exception would leave depth_ raised and block every later delivery.
  try {
    delivery.run();
  } catch (const std::exception& exception) {
    error("an exception from the program's " + delivery.what + ": " + exception.what());
  } catch (...) {
    error("an exception from the program's " + delivery.what);
  }
  running_.clear();
  --depth_;
  // An own loop inside the callback may have used up the messages of waiting entries. If B was
  // withheld while A ran, its WM_DELIVER is gone, and without this one B would wait for the next
  // post.
  if (!queue_.empty()) PostMessageW(window_, WM_DELIVER, 0, 0);
  SetEvent(progress_);
}

// Reads running_, so it must be called before the callback's name is cleared. Any entry makes the
// report not clean.
void Runtime::withhold(const std::string& what) {
  withheld_.push_back("withheld: " + what + " (while " + running_ + " has not returned)");
  record("withheld", {{"callback", what}, {"running", running_}});
}

// The program runs a message loop inside a callback. Re-entrancy is not supported: the runtime
// delivers nothing until the callback returns, so a loop that waits for a callback hangs, and so
// does a test waiting in this thread. The process ends here instead, with the log.
void Runtime::end_in_nested_loop() {
  const std::string what = "the program ran a message loop inside " + running_;
  error(what);
  // deliver_next may already have logged the front entry; with three queued, only entries 1 and 2
  // are then added.
  for (size_t i = front_withheld_ ? 1 : 0; i < queue_.size(); ++i) withhold(queue_[i].what);
  std::string text = "webview2 double: " + what + "; the process ends\n";
  for (const std::string& line : withheld_) text += "  " + line + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), text.data(), DWORD(text.size()), &written, nullptr);
  // TerminateProcess does not call DllMain, so the report has to be written here.
  write_report_file();
  TerminateProcess(GetCurrentProcess(), NESTED_LOOP_EXIT_STATUS);
}

// Catching here lets EventList::fire release the handler and go on to the next one.
void Runtime::call_handler(const std::string& what, const std::function<HRESULT()>& invoke) {
  HRESULT result = S_OK;
  try {
    result = invoke();
  } catch (const std::exception& exception) {
    error("the program's " + what + " handler threw: " + exception.what());
    return;
  } catch (...) {
    error("the program's " + what + " handler threw");
    return;
  }
  // A failed HRESULT goes to the timeline only and does not make the report unclean.
  if (FAILED(result)) record("handler_failed", {{"handler", what}, {"hresult", hex(result)}});
}

// The timeline has no lock, so only the creating thread writes to it; errors from other threads
// reach just the report. strings_lock_ is not recursive: code that already holds it must append to
// errors_ directly, as take_string and freeing do.
void Runtime::error(std::string text) {
  if (GetCurrentThreadId() == thread_) record("error", {{"text", text}});
  std::lock_guard lock(strings_lock_);
  errors_.push_back(std::move(text));
}

void Runtime::note(std::string text) {
  // Notes beyond 200 are dropped silently.
  if (notes_.size() < 200) notes_.push_back(std::move(text));
}

// Numbering starts at 1. The returned reference holds only until the next record, which may move
// the entries.
Json& Runtime::record(const std::string& event, Json fields) {
  fields["seq"] = ++sequence_;
  fields["event"] = event;
  timeline_.push_back(std::move(fields));
  return timeline_.back();
}

Json Runtime::timeline(int64_t since) const {
  Json result = Json::array();
  for (const auto& entry : timeline_) {
    // Strictly greater, so passing the last number seen returns just what is new: of five events,
    // 3 gives 4 and 5.
    if (entry["seq"].get<int64_t>() > since) result.push_back(entry);
  }
  return result;
}

bool Runtime::unavailable(const std::string& interface_name) const {
  auto list = configuration.find("unavailable");
  if (list == configuration.end() || !list->is_array()) return false;
  for (const auto& name : *list) {
    if (name.is_string() && name.get<std::string>() == interface_name) return true;
  }
  return false;
}

LPWSTR Runtime::out_string(const std::wstring& text, const std::string& what) {
  // Allocated before the lock is taken, because the spy's PostAlloc enters allocated, which takes
  // the same lock. Empty text still gets a block holding its terminator, which the program must
  // free.
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (!copy) return nullptr;
  std::memcpy(copy, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  std::lock_guard lock(strings_lock_);
  handed_out_[copy] = what;
  freed_.erase(copy);
  return copy;
}

HRESULT Runtime::out_string(LPWSTR* out, const std::string& text, const std::string& what) {
  if (!out) return E_POINTER;
  *out = out_string(wide(text), what);
  return *out ? S_OK : E_OUTOFMEMORY;
}

void Runtime::take_string(LPWSTR text, const std::string& what) {
  if (!text) return;
  {
    std::lock_guard lock(strings_lock_);
    if (spying_ && !live_.count(text)) {
      errors_.push_back("the program gave " + what + " in a block that is no live CoTaskMem allocation");
      return;
    }
  }
  // Outside the locked scope, because the spy's PreFree takes the lock again in freeing.
  CoTaskMemFree(text);
}

void Runtime::allocated(void* block) {
  std::lock_guard lock(strings_lock_);
  live_.insert(block);
  // The heap reuses addresses; without this, freeing the new block would look like a second free
  // of the old string.
  freed_.erase(block);
}

void* Runtime::freeing(void* block) {
  if (!block) return block;
  std::lock_guard lock(strings_lock_);
  live_.erase(block);
  // The first free of a handed-out string moves it from handed_out_ to freed_ and lets the block
  // through. A second finds it in freed_, logs the error and frees nothing. Blocks in neither map
  // pass unchanged.
  if (auto out = handed_out_.find(block); out != handed_out_.end()) {
    freed_[block] = out->second;
    handed_out_.erase(out);
    return block;
  }
  if (auto gone = freed_.find(block); gone != freed_.end()) {
    // Not freed again: the heap would be corrupted and the run would end in a crash elsewhere.
    errors_.push_back("freed twice: the string of " + gone->second);
    return nullptr;
  }
  return block;
}

Json Runtime::report() {
  Json leaks = Json::array();
  for (Object* object : objects_) {
    if (object->references() > 0) {
      leaks.push_back(object->label() + " holds " + std::to_string(object->references()) + " reference(s)");
    }
  }
  Json strings = Json::array();
  std::vector<std::string> errors;
  {
    std::lock_guard lock(strings_lock_);
    for (const auto& [block, what] : handed_out_) strings.push_back("not freed: the string of " + what);
    errors = errors_;
  }
  // Notes and failed handlers do not count against "clean"; errors, leaks, unfreed strings and
  // withheld callbacks do.
  return Json{{"clean", errors.empty() && leaks.empty() && strings.empty() && withheld_.empty()},
              {"errors", errors},
              {"leaks", leaks},
              {"strings", strings},
              {"withheld", withheld_},
              {"notes", notes_},
              {"objects", objects_.size()},
              {"malloc_spy", spying_}};
}

void Runtime::write_report_file() {
  const char* path = std::getenv("VORLA_WEBVIEW2_REPORT");
  if (!path || !*path) return;
  const std::string text = report().dump(2) + "\n";
  // A new file renamed over the old one.
  const std::wstring target = wide(path);
  const std::wstring temporary = target + L".partial";
  HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  // After a failed or short write the partial file is not renamed, so an earlier report stays in
  // place.
  const bool ok = WriteFile(file, text.data(), DWORD(text.size()), &written, nullptr) && written == text.size();
  CloseHandle(file);
  if (ok) MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING);
}

Json dispatch(const Json& command);

namespace {
constexpr UINT WM_COMMAND_FROM_PIPE = WM_APP + 2;

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  if (message == WM_DELIVER || message == WM_PROBE) {
    Runtime::get().dispatched(message);
    return 0;
  }
  // Commands bypass dispatched, so one that arrives during a callback is not taken for a nested
  // loop.
  if (message == WM_COMMAND_FROM_PIPE) {
    auto* exchange = reinterpret_cast<std::pair<const Json*, Json*>*>(l);
    *exchange->second = dispatch(*exchange->first);
    return 1;
  }
  return DefWindowProcW(window, message, w, l);
}
}  // namespace

// Runs `command` on the creating thread (from the pipe's thread); false when that thread does
// not answer within `timeout_ms`, i.e. it waits outside any message loop.
bool run_on_ui_thread(const Json& command, Json& answer, UINT timeout_ms) {
  HWND window = Runtime::get().window();
  // Before the runtime has started there is no creating thread to send to, so the command runs on
  // the caller's.
  if (!window) {
    answer = dispatch(command);
    return true;
  }
  std::pair<const Json*, Json*> exchange{&command, &answer};
  DWORD_PTR result = 0;
  return SendMessageTimeoutW(window, WM_COMMAND_FROM_PIPE, 0, reinterpret_cast<LPARAM>(&exchange),
                             SMTO_NORMAL, timeout_ms, &result) != 0;
}

}  // namespace webview2_runtime

// A null `reserved` on detach means the DLL is being unloaded by FreeLibrary, and then no report
// is written.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  // At process exit (reserved != nullptr) the program has run its destructors: what it still
  // holds is leaked.
  if (reason == DLL_PROCESS_DETACH && reserved) webview2_runtime::Runtime::get().write_report_file();
  return TRUE;
}
