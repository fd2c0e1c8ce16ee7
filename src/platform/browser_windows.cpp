#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include "platform/browser.h"
#include "platform/unicode.h"

namespace tarnquill::platform {

// ShellExecuteW opens the URL with the user's default browser. The shell may use
// COM, so the calling thread is initialised for it first.
void open_in_browser(const std::string &url) {
  HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  (void)::ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  if (SUCCEEDED(com)) {
    ::CoUninitialize();
  }
}

}  // namespace tarnquill::platform
