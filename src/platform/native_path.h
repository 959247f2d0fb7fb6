// Paths are wide texts inside the system and UTF-8 bytes at the file system.
#pragma once

#include <string>

#include "base/utf.h"

// The separator between a folder and a name in paths of this platform.
#ifdef _WIN32
inline constexpr char16_t kPathSeparator = u'\\';
#else
inline constexpr char16_t kPathSeparator = u'/';
#endif

// The position of the last separator in path, or npos. Windows takes "/"
// as a separator as well as "\\".
inline size_t LastPathSeparator(const std::u16string& path) {
#ifdef _WIN32
  return path.find_last_of(u"\\/");
#else
  return path.rfind(u'/');
#endif
}

inline std::string NativePath(const std::u16string& path) { return WideToUtf8(path); }
inline std::u16string WidePath(const std::string& native) { return Utf8ToWide(native); }
