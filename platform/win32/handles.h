// Owning wrappers for Win32 handles: kernel HANDLEs, registry keys and CoTaskMem blocks.
#pragma once

#include <objbase.h>
#include <windows.h>

#include <memory>
#include <type_traits>

namespace vorla::platform::win32 {

struct HandleClose {
  void operator()(HANDLE handle) const {
    if (handle && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};
struct KeyClose {
  void operator()(HKEY key) const { RegCloseKey(key); }
};
struct CoTaskMemFreer {
  void operator()(void* memory) const { CoTaskMemFree(memory); }
};

// A kernel handle (process, mutex, file); both null and INVALID_HANDLE_VALUE mean none.
using UniqueHandle = std::unique_ptr<std::remove_pointer_t<HANDLE>, HandleClose>;
using UniqueKey = std::unique_ptr<std::remove_pointer_t<HKEY>, KeyClose>;
// Memory a COM call allocated for the caller: CoTaskMemPtr<wchar_t> for an LPWSTR result.
template <class T>
using CoTaskMemPtr = std::unique_ptr<T, CoTaskMemFreer>;

}  // namespace vorla::platform::win32
