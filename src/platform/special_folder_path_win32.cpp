// Special folders through the shell.
// windows.h comes first.
// clang-format off
#include <windows.h>
#include <shlobj.h>
// clang-format on

#include "base/error.h"
#include "platform/folders.h"
#include "platform/special_folder_path.h"
#include "platform/win32_text.h"

bool SpecialFolderPath(int32_t folder, std::u16string& path, std::string* error) {
  wchar_t buffer[MAX_PATH + 1] = {};
  // SHGFP_TYPE_CURRENT: where the folder is now, not its default place.
  if (FAILED(SHGetFolderPathW(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, buffer)) ||
      buffer[0] == L'\0')
    return Fail(error, "special folder " + std::to_string(folder) + " has no path here");
  path = RemoveTrailingBackslash(FromWinText(buffer));
  return true;
}

bool LogBaseFolderPath(std::u16string& path, std::string* error) {
  return SpecialFolderPath(CSIDL_LOCAL_APPDATA, path, error);
}
