// The options the WebView2 environment is created with, as a COM object of our own (the SDK's own
// options class needs WRL, which MinGW lacks).
#pragma once

#include <webview2_mingw.h>

#include <string>

#include "platform/win32/com_ptr.h"

namespace vorla::host::win32 {

// Every options interface of the SDK, with the contract's defaults, except: the runtime version
// the SDK targets, and `local_scheme` (unless empty) registered as secure with an authority, its
// own origins its only allowed ones.
platform::win32::ComPtr<ICoreWebView2EnvironmentOptions> environment_options(const std::string& local_scheme);

}  // namespace vorla::host::win32
