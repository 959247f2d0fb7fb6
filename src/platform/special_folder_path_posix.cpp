#include "base/error.h"
#include "base/utf.h"
#include "platform/environment.h"
#include "platform/folders.h"
#include "platform/native_path.h"
#include "platform/special_folder_path.h"
#include "platform/whole_file.h"

// Special-folder paths on this platform: XDG base and user directories and
// a few fixed system folders.

namespace {

constexpr char16_t kSeparator = u'/';

// Where a special folder lies on this platform.
enum class TFolderSource {
  kUserDir,     // an XDG user directory (user-dirs.dirs), default below home
  kDataHome,    // $XDG_DATA_HOME, default ~/.local/share, plus a sub-path
  kConfigHome,  // $XDG_CONFIG_HOME, default ~/.config, plus a sub-path
  kCacheHome,   // $XDG_CACHE_HOME, default ~/.cache
  kHome,        // the home folder
  kFixed,       // a fixed system folder
};

struct TFolderRule {
  int32_t value;
  TFolderSource source;
  const char* name;  // user-dirs variable, or the fixed path
  const char* sub;   // below home (user dir default) or below the base dir
};

// Every special folder with a path on this platform; every other value (the
// virtual folders, the flag values, values without an entry) fails.
constexpr TFolderRule kFolderRules[] = {
    {0, TFolderSource::kUserDir, "XDG_DESKTOP_DIR", "Desktop"},       // CSIDL_DESKTOP
    {2, TFolderSource::kDataHome, nullptr, "applications"},           // CSIDL_PROGRAMS
    {5, TFolderSource::kUserDir, "XDG_DOCUMENTS_DIR", "Documents"},   // CSIDL_PERSONAL
    {7, TFolderSource::kConfigHome, nullptr, "autostart"},            // CSIDL_STARTUP
    {11, TFolderSource::kDataHome, nullptr, "applications"},          // CSIDL_STARTMENU
    {12, TFolderSource::kUserDir, "XDG_DOCUMENTS_DIR", "Documents"},  // CSIDL_MYDOCUMENTS
    {13, TFolderSource::kUserDir, "XDG_MUSIC_DIR", "Music"},          // CSIDL_MYMUSIC
    {14, TFolderSource::kUserDir, "XDG_VIDEOS_DIR", "Videos"},        // CSIDL_MYVIDEO
    {16, TFolderSource::kUserDir, "XDG_DESKTOP_DIR", "Desktop"},      // CSIDL_DESKTOPDIRECTORY
    {20, TFolderSource::kFixed, "/usr/share/fonts", nullptr},         // CSIDL_FONTS
    {21, TFolderSource::kUserDir, "XDG_TEMPLATES_DIR", "Templates"},  // CSIDL_TEMPLATES
    {22, TFolderSource::kFixed, "/usr/share/applications", nullptr},  // CSIDL_COMMON_STARTMENU
    {23, TFolderSource::kFixed, "/usr/share/applications", nullptr},  // CSIDL_COMMON_PROGRAMS
    {24, TFolderSource::kFixed, "/etc/xdg/autostart", nullptr},       // CSIDL_COMMON_STARTUP
    {26, TFolderSource::kConfigHome, nullptr, nullptr},               // CSIDL_APPDATA
    {28, TFolderSource::kDataHome, nullptr, nullptr},                 // CSIDL_LOCAL_APPDATA
    {32, TFolderSource::kCacheHome, nullptr, nullptr},                // CSIDL_INTERNET_CACHE
    {35, TFolderSource::kFixed, "/var/lib", nullptr},                 // CSIDL_COMMON_APPDATA
    {38, TFolderSource::kFixed, "/opt", nullptr},                     // CSIDL_PROGRAM_FILES
    {39, TFolderSource::kUserDir, "XDG_PICTURES_DIR", "Pictures"},    // CSIDL_MYPICTURES
    {40, TFolderSource::kHome, nullptr, nullptr},                     // CSIDL_PROFILE
    {42, TFolderSource::kFixed, "/opt", nullptr},                     // CSIDL_PROGRAM_FILESX86
    {62, TFolderSource::kFixed, "/home", nullptr},                    // CSIDL_PROFILES
};

std::u16string Join(const std::u16string& base, const char* sub) {
  if (!sub || !*sub) return base;
  std::u16string joined = base;
  while (!joined.empty() && joined.back() == kSeparator) joined.pop_back();
  return joined + kSeparator + AsciiToWide(sub);
}

// "$HOME" at the start of a value becomes the home folder; an absolute path
// stays; anything else (a relative path) is no usable value.
bool ExpandUserDirValue(const std::u16string& raw, const std::u16string& home,
                        std::u16string& path) {
  const std::u16string prefix = u"$HOME";
  if (raw.compare(0, prefix.size(), prefix) == 0 &&
      (raw.size() == prefix.size() || raw[prefix.size()] == kSeparator)) {
    if (home.empty()) return false;
    path = home + raw.substr(prefix.size());
    return true;
  }
  if (!raw.empty() && raw[0] == kSeparator) {
    path = raw;
    return true;
  }
  return false;
}

// The value of variable name in a user-dirs.dirs text: lines NAME="VALUE",
// "#" comments, backslash escapes inside the quotes. Empty when absent.
std::u16string UserDirsFileValue(const std::string& text, const std::string& name) {
  size_t start = 0;
  std::string found;
  bool have = false;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos || line[i] == '#') continue;
    if (line.compare(i, name.size(), name) != 0 || i + name.size() >= line.size() ||
        line[i + name.size()] != '=')
      continue;
    i += name.size() + 1;
    std::string value;
    if (i < line.size() && line[i] == '"') {
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        value += line[i];
      }
    } else {
      value = line.substr(i);
      while (!value.empty() && (value.back() == '\r' || value.back() == ' ')) value.pop_back();
    }
    found = value;  // the last assignment wins, as a shell would read it
    have = true;
  }
  return have ? Utf8ToWide(found) : std::u16string();
}

// An XDG base directory: the variable when it holds an absolute path,
// otherwise home + default_below_home.
bool BaseDirectory(const char* variable, const char* default_below_home, std::u16string& path) {
  const std::u16string value = EnvironmentVariable(variable);
  if (!value.empty() && value[0] == kSeparator) {
    path = value;
    return true;
  }
  const std::u16string home = HomeFolder();
  if (home.empty()) return false;
  path = Join(home, default_below_home);
  return true;
}

bool UserDirectory(const char* variable, const char* default_below_home, std::u16string& path) {
  const std::u16string home = HomeFolder();
  if (ExpandUserDirValue(EnvironmentVariable(variable), home, path)) return true;
  std::u16string config;
  if (BaseDirectory("XDG_CONFIG_HOME", ".config", config)) {
    std::string text;
    if (ReadWholeFile(NativePath(config + u"/user-dirs.dirs"), text) &&
        ExpandUserDirValue(UserDirsFileValue(text, variable), home, path))
      return true;
  }
  if (home.empty()) return false;
  path = Join(home, default_below_home);
  return true;
}

bool ResolveRule(const TFolderRule& rule, std::u16string& path) {
  switch (rule.source) {
    case TFolderSource::kUserDir:
      return UserDirectory(rule.name, rule.sub, path);
    case TFolderSource::kDataHome:
      if (!BaseDirectory("XDG_DATA_HOME", ".local/share", path)) return false;
      path = Join(path, rule.sub);
      return true;
    case TFolderSource::kConfigHome:
      if (!BaseDirectory("XDG_CONFIG_HOME", ".config", path)) return false;
      path = Join(path, rule.sub);
      return true;
    case TFolderSource::kCacheHome:
      return BaseDirectory("XDG_CACHE_HOME", ".cache", path);
    case TFolderSource::kHome:
      path = HomeFolder();
      return !path.empty();
    case TFolderSource::kFixed:
      path = AsciiToWide(rule.name);
      return true;
  }
  return false;
}

}  // namespace

bool SpecialFolderPath(int32_t folder, std::u16string& path, std::string* error) {
  const std::string what = "special folder " + std::to_string(folder);
  for (const TFolderRule& rule : kFolderRules) {
    if (rule.value != folder) continue;
    std::u16string found;
    if (!ResolveRule(rule, found)) return Fail(error, what + ": no home folder is known");
    path = RemoveTrailingBackslash(found);
    return true;
  }
  return Fail(error, what + " has no path on this system");
}

bool LogBaseFolderPath(std::u16string& path, std::string* error) {
  return SpecialFolderPath(32, path, error);  // CSIDL_INTERNET_CACHE: $XDG_CACHE_HOME
}
