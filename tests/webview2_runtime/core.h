// The double's machinery: the ledger of objects, references and strings, the delivery of callbacks
// on the creating thread, and the timeline. Everything here runs on that thread, except the string
// checks (any thread may free a block) and the pipe's hand-over of commands.
#pragma once

#include <windows.h>

#include <nlohmann/json.hpp>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "webview2_stubs.h"

namespace webview2_runtime {

using Json = nlohmann::json;

std::string narrow(const wchar_t* text);
std::wstring wide(const std::string& text);
std::string hex(HRESULT result);

// One object the double handed out. Objects are never freed: after their last Release they stay as
// records, so that a late call or Release is reported instead of touching freed memory.
class Object {
 public:
  explicit Object(const char* interface_name);
  virtual ~Object() = default;
  uint64_t id() const { return id_; }
  const std::string& label() const { return label_; }
  ULONG add_ref();
  ULONG release();
  long references() const { return references_; }
  // Every modelled method starts here: the thread, and a call after the last Release.
  HRESULT check(const char* method);
  HRESULT query(REFIID iid, void** out, void* self);
  // The runtime holds the object itself (a web view, a frame...): the program may drop its last
  // reference and meet the object again as an event's sender.
  void keep() { kept_ = true; }

 private:
  uint64_t id_;
  std::string interface_;
  std::string label_;
  long references_ = 0;
  bool released_ = false;  // its references reached 0 once
  bool kept_ = false;
};

#define WEBVIEW2_RUNTIME_IUNKNOWN                                                                       \
  ULONG STDMETHODCALLTYPE AddRef() override { return add_ref(); }                                   \
  ULONG STDMETHODCALLTYPE Release() override { return release(); }                                 \
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {                       \
    return query(iid, out, this);                                                                   \
  }

// A new object with one reference, for the caller.
template <class T, class... Args>
T* make(Args&&... args) {
  T* object = new T(std::forward<Args>(args)...);
  object->add_ref();
  return object;
}

// The event handlers registered for one event.
template <class Handler>
class EventList {
 public:
  HRESULT add(Handler* handler, EventRegistrationToken* token);
  HRESULT remove(EventRegistrationToken token);
  void clear();
  bool empty() const { return handlers_.empty(); }
  // Invokes each handler registered now, in the order of registration.
  template <class... Args>
  void fire(const char* event, Args... args);

 private:
  std::vector<std::pair<int64_t, Handler*>> handlers_;
};

struct Delivery {
  std::string what;
  std::function<void()> run;
};

class Runtime {
 public:
  static Runtime& get();

  // The creating thread and the message-only window that delivers callbacks there.
  bool start_on_this_thread();
  DWORD thread() const { return thread_; }
  HWND window() const { return window_; }

  // Queues a callback; it runs later from the window's messages, never inside another callback.
  void post(std::string what, std::function<void()> run);
  void deliver_next();
  // The double's window got a posted message of its own (a delivery or a callback's probe).
  void dispatched(UINT message);
  bool idle() const { return queue_.empty(); }
  bool in_callback() const { return depth_ > 0; }
  // Runs `invoke` as one callback of the program: its HRESULT and exceptions are recorded.
  void call_handler(const std::string& what, const std::function<HRESULT()>& invoke);
  // Held by the double's own waits (in-process `wait`, `run_until_idle`): the one message loop
  // that may run inside a callback, as it returns the withheld log to its caller.
  class OwnLoop {
   public:
    OwnLoop() : outer_(std::exchange(get().own_loop_depth_, get().depth_)) {}
    ~OwnLoop() { get().own_loop_depth_ = outer_; }
    OwnLoop(const OwnLoop&) = delete;
    OwnLoop& operator=(const OwnLoop&) = delete;

   private:
    int outer_;
  };

  // The ledger.
  void add_object(Object* object) { objects_.push_back(object); }
  void error(std::string text);
  void note(std::string text);
  Json& record(const std::string& event, Json fields = Json::object());
  int64_t next_token() { return ++tokens_; }

  // Strings: handed out through CoTaskMemAlloc, to be freed once by the program; and blocks given
  // to the double, which must be live.
  LPWSTR out_string(const std::wstring& text, const std::string& what);
  HRESULT out_string(LPWSTR* out, const std::string& text, const std::string& what);
  void take_string(LPWSTR text, const std::string& what);  // frees a block the program gave us
  void allocated(void* block);
  void* freeing(void* block);  // returns the block to free, or nullptr for one already freed
  bool spying() const { return spying_; }

  Json configuration = Json::object();
  bool unavailable(const std::string& interface_name) const;

  Json report();
  Json timeline(int64_t since) const;
  const std::vector<std::string>& withheld() const { return withheld_; }
  size_t queued() const { return queue_.size(); }
  const std::string& next_queued() const { return queue_.front().what; }
  HANDLE progress() const { return progress_; }
  void write_report_file();

 private:
  Runtime();
  DWORD thread_ = 0;
  HWND window_ = nullptr;
  std::deque<Delivery> queue_;
  void withhold(const std::string& what);
  void end_in_nested_loop();
  int depth_ = 0;            // callbacks running: 1 at most
  int own_loop_depth_ = -1;  // the depth at which the innermost own loop runs
  std::string running_;
  bool front_withheld_ = false;
  std::vector<std::string> withheld_;
  std::vector<Object*> objects_;
  std::vector<std::string> errors_;
  std::vector<std::string> notes_;
  Json timeline_ = Json::array();
  int64_t sequence_ = 0;
  int64_t tokens_ = 0;
  HANDLE progress_ = nullptr;  // set whenever something was delivered

  mutable std::mutex strings_lock_;
  std::map<void*, std::string> handed_out_;  // strings the program still has to free
  std::map<void*, std::string> freed_;       // strings it has freed (until the block is reused)
  std::set<void*> live_;                     // CoTaskMem blocks allocated while the spy watches
  bool spying_ = false;
};

template <class Handler>
HRESULT EventList<Handler>::add(Handler* handler, EventRegistrationToken* token) {
  if (!handler || !token) return E_POINTER;
  handler->AddRef();
  token->value = Runtime::get().next_token();
  handlers_.emplace_back(token->value, handler);
  return S_OK;
}

template <class Handler>
HRESULT EventList<Handler>::remove(EventRegistrationToken token) {
  for (auto it = handlers_.begin(); it != handlers_.end(); ++it) {
    if (it->first == token.value) {
      Handler* handler = it->second;
      handlers_.erase(it);
      handler->Release();
      return S_OK;
    }
  }
  return S_OK;  // an unknown token is ignored, as the runtime does
}

template <class Handler>
void EventList<Handler>::clear() {
  auto handlers = std::move(handlers_);
  handlers_.clear();
  for (auto& entry : handlers) entry.second->Release();
}

template <class Handler>
template <class... Args>
void EventList<Handler>::fire(const char* event, Args... args) {
  // A handler may remove itself or others meanwhile: each one still registered is invoked.
  std::vector<std::pair<int64_t, Handler*>> now = handlers_;
  for (auto& [token, handler] : now) {
    bool registered = false;
    for (auto& entry : handlers_) registered = registered || entry.first == token;
    if (!registered) continue;
    handler->AddRef();
    Runtime::get().call_handler(event, [&] { return handler->Invoke(args...); });
    handler->Release();
  }
}

}  // namespace webview2_runtime
