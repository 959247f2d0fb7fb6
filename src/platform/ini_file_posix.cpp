#include "platform/ini_file.h"
#include "platform/native_path.h"
#include "platform/whole_file.h"

bool WriteIniString(const std::u16string& path, const std::u16string& section,
                    const std::u16string& key, const std::u16string& value, std::string* error) {
  const std::string native = NativePath(path);
  std::string text;
  TWholeFileInfo info;
  info.mode = 0644;
  bool present = false;
  // A missing file is written new; one that cannot be read is left alone.
  if (!ReadWholeFileIfPresent(native, text, present, &info, error)) return false;
  const std::string updated =
      SetIniValue(text, NativePath(section), NativePath(key), NativePath(value));
  return ReplaceWholeFile(native, updated, info.mode, error);
}
