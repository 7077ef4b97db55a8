// Toasts through the system's toast notification manager (WinRT, called through its ABI).
#include <roapi.h>
#include <windows.h>

#include <cstdio>
#include <vector>

#include "platform/notifications.h"
#include "platform/utf8.h"
#include "platform/win32/com_ptr.h"
#include "platform/win32/winrt_toast.h"

namespace vorla::platform {
namespace {

using win32::ComPtr;

// Owns one HSTRING. Used as a temporary inside a call, it lives until the end of that statement,
// so the handle stays valid while the call runs.
class HString {
 public:
  explicit HString(std::wstring_view text) {
    // Null is WinRT's own form of the empty string, so value_ can be passed on and deleted in
    // either case.
    if (FAILED(WindowsCreateString(text.data(), static_cast<UINT32>(text.size()), &value_))) value_ = nullptr;
  }
  // A copy would hold the same handle and delete it twice.
  HString(const HString&) = delete;
  HString& operator=(const HString&) = delete;
  ~HString() { WindowsDeleteString(value_); }
  HSTRING get() const { return value_; }

 private:
  HSTRING value_ = nullptr;
};

// Balances a successful RoInitialize on this worker thread.
class RoApartment {
 public:
  RoApartment() : result_(RoInitialize(RO_INIT_MULTITHREADED)) {}
  ~RoApartment() {
    if (SUCCEEDED(result_)) RoUninitialize();
  }
  // A thread already in a single-threaded apartment can still make the calls.
  bool usable() const { return SUCCEEDED(result_) || result_ == RPC_E_CHANGED_MODE; }
  HRESULT result() const { return result_; }

 private:
  // Decides whether the destructor uninitializes. S_FALSE, for a thread already initialized the
  // same way, is a success too and needs its own RoUninitialize; RPC_E_CHANGED_MODE took no
  // reference and must not be balanced.
  HRESULT result_;
};

// For example, step "Show" with E_ACCESSDENIED gives "Show failed (0x80070005)". A longer text is
// cut to the buffer, with its NUL kept.
std::unexpected<std::string> failure(const char* step, HRESULT hr) {
  char text[96];
  std::snprintf(text, sizeof text, "%s failed (0x%08lx)", step, static_cast<unsigned long>(hr));
  return std::unexpected(std::string(text));
}

// The class's activation factory, asked for as the interface `factory` holds.
template <class Factory>
HRESULT activation_factory(const wchar_t* class_name, ComPtr<Factory>& factory) {
  // The interface ID is taken from the pointer's own type, so the two cannot disagree.
  return RoGetActivationFactory(HString(class_name).get(), __uuidof(Factory), factory.put_void());
}

// wchar_t is 16 bits wide on Windows, so the UTF-16 units are copied one to one, surrogate pairs
// included.
std::wstring wide(std::string_view utf8) {
  auto utf16 = to_utf16(utf8);
  return std::wstring(utf16.begin(), utf16.end());
}

}  // namespace

// Builds the toast in three stages: the XML text becomes a document, the document a notification,
// and a notifier made for the application's ID shows it. The first failing step ends the work and
// is named in the error.
Result<void> show_notification(const DesktopNotification& notification) {
  // Declared before the COM pointers so that it is destroyed after them: their objects must be
  // released while the apartment still exists.
  RoApartment apartment;
  if (!apartment.usable()) return failure("RoInitialize", apartment.result());

  ComPtr<IInspectable> document;
  HRESULT hr = RoActivateInstance(HString(winrt::XML_DOCUMENT_CLASS).get(), document.put());
  if (FAILED(hr)) return failure("XmlDocument", hr);
  ComPtr<winrt::IXmlDocumentIO> loader;
  // One document object is used through two interfaces: IXmlDocumentIO parses the text, and
  // IXmlDocument is what the notification factory takes.
  hr = document.query(loader);
  if (FAILED(hr)) return failure("IXmlDocumentIO", hr);
  // Malformed XML in toast_xml is reported here, before a notification is created.
  hr = loader->LoadXml(HString(wide(notification.toast_xml)).get());
  if (FAILED(hr)) return failure("LoadXml", hr);
  ComPtr<winrt::IXmlDocument> xml;
  hr = document.query(xml);
  if (FAILED(hr)) return failure("IXmlDocument", hr);

  ComPtr<winrt::IToastNotificationFactory> factory;
  hr = activation_factory(winrt::TOAST_NOTIFICATION_CLASS, factory);
  if (FAILED(hr)) return failure("ToastNotification", hr);
  ComPtr<winrt::IToastNotification> toast;
  hr = factory->CreateToastNotification(xml.get(), toast.put());
  if (FAILED(hr)) return failure("CreateToastNotification", hr);

  ComPtr<winrt::IToastNotificationManagerStatics> manager;
  hr = activation_factory(winrt::TOAST_NOTIFICATION_MANAGER_CLASS, manager);
  if (FAILED(hr)) return failure("ToastNotificationManager", hr);
  ComPtr<winrt::IToastNotifier> notifier;
  hr = manager->CreateToastNotifierWithId(HString(wide(notification.app_id)).get(), notifier.put());
  if (FAILED(hr)) return failure("CreateToastNotifierWithId", hr);
  // Success means that the system took the toast, not that the user saw it: Show does not wait for
  // display.
  hr = notifier->Show(toast.get());
  if (FAILED(hr)) return failure("Show", hr);
  return {};
}

// Gives 0 when the version cannot be found out. Windows 10 and 11 both give 10.
unsigned toast_system_major() {
  // GetVersionEx reports what the manifest claims; RtlGetVersion reports the system itself.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  // ntdll is mapped into every Windows process, and GetModuleHandleW takes no reference, so there
  // is nothing to free.
  auto ntdll = GetModuleHandleW(L"ntdll.dll");
  auto get_version =
      ntdll ? reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
            : nullptr;
  OSVERSIONINFOW info{};
  // The size must be set before the call, which uses it to tell which form of the structure it was
  // given.
  info.dwOSVersionInfoSize = sizeof(info);
  if (!get_version || get_version(&info) != 0) return 0;
  return info.dwMajorVersion;
}

Result<std::string> executable_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return failure("GetModuleFileNameW", HRESULT_FROM_WIN32(GetLastError()));
    // When n equals the buffer size the path was cut off, so the buffer is doubled and the call
    // repeated.
    if (n < buffer.size()) {
      // Windows file names may hold unpaired surrogates, which have no UTF-8 form; such a path
      // becomes an error.
      auto path = to_utf8(std::u16string(buffer.begin(), buffer.begin() + n));
      if (!path) return std::unexpected(std::string("the executable's path is not valid Unicode"));
      return *path;
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace vorla::platform
