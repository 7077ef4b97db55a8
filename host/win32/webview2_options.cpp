/*
 * Builds the options object that is handed to WebView2 when an environment is created, and answers
 * its COM property calls from plain member fields. Getters and setters pass through the small
 * `get` and `put` helpers, whose string overloads copy text out for the caller and accept a null
 * on the way in. A local scheme given to the factory becomes a registration object in the options'
 * list, which the engine fetches and then questions about the scheme's name, security and allowed
 * origins. Memory and references given out by the getters belong to the caller.
 */
#include "host/win32/webview2_options.h"

#include <vector>

#include "host/win32/webview2_com.h"

namespace vorla::host::win32 {
namespace {

using platform::win32::ComPtr;
using platform::win32::to_wide;

// The local origin's scheme: secure, with a host, so that its pages get an origin of their own.
// Its pages' own requests that carry an Origin header (every POST, even to the same origin) need
// that origin listed in AllowedOrigins; no other origin is, so no other page's request reaches it.
class SchemeRegistration final : public ComObject<ICoreWebView2CustomSchemeRegistration> {
 public:
  explicit SchemeRegistration(std::wstring scheme) : scheme_(std::move(scheme)), allowed_(scheme_ + L"://*") {}
  HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) override {
    *name = copy_for_caller(scheme_);
    // A null copy means that the allocation failed; otherwise the caller owns the string and frees
    // it.
    return *name ? S_OK : E_OUTOFMEMORY;
  }
  HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* value) override {
    *value = TRUE;
    return S_OK;
  }
  // The registration is fixed once constructed, so its setters refuse instead of ignoring the
  // value.
  HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL) override { return E_NOTIMPL; }
  // Array and string are separate allocations, both for the caller to free. The count stays 0
  // until both exist, so a failed call never announces an entry.
  HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) override {
    *count = 0;
    *origins = static_cast<LPWSTR*>(CoTaskMemAlloc(sizeof(LPWSTR)));
    if (!*origins) return E_OUTOFMEMORY;
    (*origins)[0] = copy_for_caller(allowed_);
    if (!(*origins)[0]) {
      // The array would leak here, as a caller that sees a failure frees nothing; the pointer is
      // nulled so that it does not dangle.
      CoTaskMemFree(*origins);
      *origins = nullptr;
      return E_OUTOFMEMORY;
    }
    *count = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32, LPCWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* value) override {
    *value = TRUE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL) override { return E_NOTIMPL; }

 private:
  // Must stay declared before `allowed_`: members are initialised in declaration order, and
  // `allowed_` reads this one.
  std::wstring scheme_;
  std::wstring allowed_;  // the scheme's own origins, whatever their host: all are the program's pages
};

// A property of the options: what its setter stored, its default until then.
template <class T>
HRESULT get(T* out, const T& value) {
  if (!out) return E_POINTER;
  *out = value;
  return S_OK;
}
// Strings need their own overload: the template cannot match, as T would have to be LPWSTR and
// std::wstring at once, and the caller must get a copy it can free.
HRESULT get(LPWSTR* out, const std::wstring& value) {
  if (!out) return E_POINTER;
  *out = copy_for_caller(value);
  return *out ? S_OK : E_OUTOFMEMORY;
}
template <class T, class From>
HRESULT put(T& value, From given) {
  value = given;
  return S_OK;
}
// A call such as put(language_, value) fits the template equally well, and the non-template wins
// the tie. That matters for null, which the template would assign to a std::wstring, with
// undefined behaviour; here it becomes an empty string.
HRESULT put(std::wstring& value, LPCWSTR given) {
  value = given ? given : L"";
  return S_OK;
}

// The loader reads what it knows of these through QueryInterface, so each interface is answered.
class EnvironmentOptions final : public ComObject<ICoreWebView2EnvironmentOptions, ICoreWebView2EnvironmentOptions2,
                                                  ICoreWebView2EnvironmentOptions3, ICoreWebView2EnvironmentOptions4,
                                                  ICoreWebView2EnvironmentOptions5, ICoreWebView2EnvironmentOptions6,
                                                  ICoreWebView2EnvironmentOptions7, ICoreWebView2EnvironmentOptions8> {
 public:
  explicit EnvironmentOptions(const std::string& local_scheme) {
    // An empty scheme registers nothing, and the list stays empty.
    if (!local_scheme.empty()) {
      schemes_.push_back(
          ComPtr<ICoreWebView2CustomSchemeRegistration>::adopt(new SchemeRegistration(to_wide(local_scheme))));
    }
  }

  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override { return get(value, arguments_); }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override { return put(arguments_, value); }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return get(value, language_); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override { return put(language_, value); }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return get(value, target_version_);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override {
    return put(target_version_, value);
  }
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* value) override {
    return get(value, single_sign_on_);
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL value) override {
    return put(single_sign_on_, value);
  }
  HRESULT STDMETHODCALLTYPE get_ExclusiveUserDataFolderAccess(BOOL* value) override {
    return get(value, exclusive_folder_);
  }
  HRESULT STDMETHODCALLTYPE put_ExclusiveUserDataFolderAccess(BOOL value) override {
    return put(exclusive_folder_, value);
  }
  HRESULT STDMETHODCALLTYPE get_IsCustomCrashReportingEnabled(BOOL* value) override {
    return get(value, custom_crash_reporting_);
  }
  HRESULT STDMETHODCALLTYPE put_IsCustomCrashReportingEnabled(BOOL value) override {
    return put(custom_crash_reporting_, value);
  }
  // Gives the caller an array to free, with one reference per entry to release. One slot more than
  // needed is allocated, so that an empty list still asks for a nonzero size: with no schemes the
  // result is S_OK, a count of 0 and a valid array, and null can only mean a lack of memory.
  HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(UINT32* count,
                                                         ICoreWebView2CustomSchemeRegistration*** out) override {
    if (!count || !out) return E_POINTER;
    *count = 0;
    *out = static_cast<ICoreWebView2CustomSchemeRegistration**>(
        CoTaskMemAlloc(sizeof(ICoreWebView2CustomSchemeRegistration*) * (schemes_.size() + 1)));
    if (!*out) return E_OUTOFMEMORY;
    for (auto& scheme : schemes_) {
      // Added before the raw pointer is stored, since the caller's reference must outlast the one
      // held in `schemes_`.
      scheme->AddRef();
      (*out)[(*count)++] = scheme.get();
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(UINT32 count,
                                                         ICoreWebView2CustomSchemeRegistration** given) override {
    // Checked before the list is cleared, so a refused call changes nothing. A count of 0 with a
    // null array is valid and empties the list.
    if (count && !given) return E_POINTER;
    schemes_.clear();
    for (UINT32 index = 0; index < count; ++index) {
      // The caller keeps its own references; the list takes one more for each entry.
      schemes_.push_back(ComPtr<ICoreWebView2CustomSchemeRegistration>::retain(given[index]));
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_EnableTrackingPrevention(BOOL* value) override {
    return get(value, tracking_prevention_);
  }
  HRESULT STDMETHODCALLTYPE put_EnableTrackingPrevention(BOOL value) override {
    return put(tracking_prevention_, value);
  }
  HRESULT STDMETHODCALLTYPE get_AreBrowserExtensionsEnabled(BOOL* value) override { return get(value, extensions_); }
  HRESULT STDMETHODCALLTYPE put_AreBrowserExtensionsEnabled(BOOL value) override { return put(extensions_, value); }
  HRESULT STDMETHODCALLTYPE get_ChannelSearchKind(COREWEBVIEW2_CHANNEL_SEARCH_KIND* value) override {
    return get(value, channel_search_);
  }
  HRESULT STDMETHODCALLTYPE put_ChannelSearchKind(COREWEBVIEW2_CHANNEL_SEARCH_KIND value) override {
    return put(channel_search_, value);
  }
  HRESULT STDMETHODCALLTYPE get_ReleaseChannels(COREWEBVIEW2_RELEASE_CHANNELS* value) override {
    return get(value, channels_);
  }
  HRESULT STDMETHODCALLTYPE put_ReleaseChannels(COREWEBVIEW2_RELEASE_CHANNELS value) override {
    return put(channels_, value);
  }
  HRESULT STDMETHODCALLTYPE get_ScrollBarStyle(COREWEBVIEW2_SCROLLBAR_STYLE* value) override {
    return get(value, scroll_bars_);
  }
  HRESULT STDMETHODCALLTYPE put_ScrollBarStyle(COREWEBVIEW2_SCROLLBAR_STYLE value) override {
    return put(scroll_bars_, value);
  }

 private:
  // The defaults the contract gives; the target version "defaults to the WebView2 Runtime version
  // that corresponds with the version of the SDK".
  std::wstring arguments_;
  std::wstring language_;
  // The macro must expand to a wide string, as it initialises a std::wstring.
  std::wstring target_version_ = VORLA_WEBVIEW2_TARGET_VERSION;
  BOOL single_sign_on_ = FALSE;
  BOOL exclusive_folder_ = FALSE;
  BOOL custom_crash_reporting_ = FALSE;
  std::vector<ComPtr<ICoreWebView2CustomSchemeRegistration>> schemes_;
  // The one flag here that starts switched on.
  BOOL tracking_prevention_ = TRUE;
  BOOL extensions_ = FALSE;
  COREWEBVIEW2_CHANNEL_SEARCH_KIND channel_search_ = COREWEBVIEW2_CHANNEL_SEARCH_KIND_MOST_STABLE;
  // Bit flags, joined so that no release channel is ruled out; the search kind above decides which
  // is tried first.
  COREWEBVIEW2_RELEASE_CHANNELS channels_ = COREWEBVIEW2_RELEASE_CHANNELS_STABLE | COREWEBVIEW2_RELEASE_CHANNELS_BETA |
                                            COREWEBVIEW2_RELEASE_CHANNELS_DEV | COREWEBVIEW2_RELEASE_CHANNELS_CANARY;
  COREWEBVIEW2_SCROLLBAR_STYLE scroll_bars_ = COREWEBVIEW2_SCROLLBAR_STYLE_DEFAULT;
};

}  // namespace

ComPtr<ICoreWebView2EnvironmentOptions> environment_options(const std::string& local_scheme) {
  return ComPtr<ICoreWebView2EnvironmentOptions>::adopt(new EnvironmentOptions(local_scheme));
}

}  // namespace vorla::host::win32
