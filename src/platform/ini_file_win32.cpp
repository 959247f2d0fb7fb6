// Settings files through the system's own profile writer, as the rest of
// Windows writes them.
#include <windows.h>

#include "base/error.h"
#include "platform/ini_file.h"
#include "platform/native_path.h"
#include "platform/win32_text.h"

bool WriteIniString(const std::u16string& path, const std::u16string& section,
                    const std::u16string& key, const std::u16string& value, std::string* error) {
  if (WritePrivateProfileStringW(WinText(section).c_str(), WinText(key).c_str(),
                                 WinText(value).c_str(), WinText(path).c_str()))
    return true;
  return Fail(error, "cannot write settings file " + NativePath(path) + ": " +
                         SystemErrorText(GetLastError()));
}
