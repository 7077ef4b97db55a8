// What the WebView2 layer's files share to speak COM with the engine: reference-counted objects of
// our own, handlers calling functions, and the engine's CoTaskMem strings.
#pragma once

#include <webview2_mingw.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "base/log.h"
#include "platform/win32/com_ptr.h"
#include "platform/win32/handles.h"
#include "platform/win32/system_text.h"

namespace vorla::host::win32 {

// A string the engine allocated for us.
inline std::wstring take_string_wide(LPWSTR text) {
  platform::win32::CoTaskMemPtr<wchar_t> owned(text);
  return owned ? std::wstring(owned.get()) : std::wstring();
}

inline std::string take_string(LPWSTR text) { return platform::win32::from_wide(take_string_wide(text)); }

// A string the engine frees; null when out of memory.
inline LPWSTR copy_for_caller(const std::wstring& text) {
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  if (copy) std::copy(text.c_str(), text.c_str() + text.size() + 1, copy);
  return copy;
}

// The COM reference counting every object of ours shares.
template <class... Interfaces>
class ComObject : public Interfaces... {
 public:
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown) {
      *out = static_cast<IUnknown*>(static_cast<typename First<Interfaces...>::Type*>(this));
    } else {
      ((iid == __uuidof(Interfaces) ? (*out = static_cast<Interfaces*>(this), true) : false) || ...);
    }
    if (!*out) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }

 protected:
  virtual ~ComObject() = default;

 private:
  template <class T, class...>
  struct First {
    using Type = T;
  };
  std::atomic<ULONG> references_{1};
};

// One event or completion handler of the engine, calling a function. No exception crosses into
// the engine: it is reported and the engine told that the handler failed.
template <class Interface, class... Args>
class Handler final : public ComObject<Interface> {
 public:
  explicit Handler(std::function<HRESULT(Args...)> function) : function_(std::move(function)) {}
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    try {
      return function_(args...);
    } catch (const std::exception& error) {
      log_line("host", std::string("a web view handler failed: ") + error.what());
    } catch (...) {
      log_line("host", "a web view handler failed");
    }
    return E_UNEXPECTED;
  }

 private:
  std::function<HRESULT(Args...)> function_;
};

template <class Interface, class Method>
struct HandlerFor;
template <class Interface, class Class, class... Args>
struct HandlerFor<Interface, HRESULT (STDMETHODCALLTYPE Class::*)(Args...)> {
  using Type = Handler<Interface, Args...>;
};

// A handler of `Interface` whose Invoke calls `function`.
template <class Interface, class Function>
platform::win32::ComPtr<Interface> handler(Function&& function) {
  using Type = typename HandlerFor<Interface, decltype(&Interface::Invoke)>::Type;
  return platform::win32::ComPtr<Interface>::adopt(new Type(std::forward<Function>(function)));
}

}  // namespace vorla::host::win32
