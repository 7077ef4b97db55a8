// Owning pointer for COM interfaces: Release on destruction, AddRef on copy.
#pragma once

#include <unknwn.h>

#include <utility>

namespace vorla::platform::win32 {

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr& other) : ptr_(other.ptr_) {
    if (ptr_) ptr_->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  ~ComPtr() { reset(); }

  // Adopts a pointer whose reference the caller already holds (a callback's argument is not one).
  static ComPtr adopt(T* ptr) {
    ComPtr result;
    result.ptr_ = ptr;
    return result;
  }
  // Takes a reference of its own to a pointer that someone else owns.
  static ComPtr retain(T* ptr) {
    if (ptr) ptr->AddRef();
    return adopt(ptr);
  }

  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }
  // The out-parameter of a call that returns a new reference; releases what was held.
  T** put() {
    reset();
    return &ptr_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  void reset() {
    if (T* old = std::exchange(ptr_, nullptr)) old->Release();
  }

  template <class U>
  HRESULT query(ComPtr<U>& out) const {
    return ptr_->QueryInterface(__uuidof(U), out.put_void());
  }

 private:
  T* ptr_ = nullptr;
};

}  // namespace vorla::platform::win32
