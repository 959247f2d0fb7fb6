/*
 * Maps special-folder names to integer values through a fixed table and turns a directory text
 * into a base folder path. SpecialFolderByName narrows the wide name with WideToAnsi and scans the
 * table in order. BrowserBaseFolder builds on that lookup and asks SpecialFolderPath for the
 * folder's path.
 */
#include "app/special_folders.h"

#include "base/utf.h"
#include "platform/code_page.h"
#include "platform/special_folder_path.h"

namespace {

// Folds only 'a'..'z'; every other byte, including those at 0x80 and above, is compared as it is.
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The length check comes first, so a prefix of an entry such as "CSIDL_COMMON" never matches.
bool SameTextIgnoringCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  return true;
}

}  // namespace

// Built once on the first call and shared by all later calls. Every value is non-negative, so -1
// is free to mean "not found".
const std::vector<std::pair<std::string, int32_t>>& SpecialFolderNames() {
  static const std::vector<std::pair<std::string, int32_t>> names = {
      {"CSIDL_DESKTOP", 0},
      {"CSIDL_INTERNET", 1},
      {"CSIDL_PROGRAMS", 2},
      {"CSIDL_CONTROLS", 3},
      {"CSIDL_PRINTERS", 4},
      {"CSIDL_PERSONAL", 5},
      {"CSIDL_FAVORITES", 6},
      {"CSIDL_STARTUP", 7},
      {"CSIDL_RECENT", 8},
      {"CSIDL_SENDTO", 9},
      {"CSIDL_BITBUCKET", 10},
      {"CSIDL_STARTMENU", 11},
      {"CSIDL_MYDOCUMENTS", 12},
      {"CSIDL_MYMUSIC", 13},
      {"CSIDL_MYVIDEO", 14},
      {"CSIDL_DESKTOPDIRECTORY", 16},
      {"CSIDL_DRIVES", 17},
      {"CSIDL_NETWORK", 18},
      {"CSIDL_NETHOOD", 19},
      {"CSIDL_FONTS", 20},
      {"CSIDL_TEMPLATES", 21},
      {"CSIDL_COMMON_STARTMENU", 22},
      {"CSIDL_COMMON_PROGRAMS", 23},
      {"CSIDL_COMMON_STARTUP", 24},
      {"CSIDL_COMMON_DESKTOPDIRECTORY", 25},
      {"CSIDL_APPDATA", 26},
      {"CSIDL_PRINTHOOD", 27},
      {"CSIDL_LOCAL_APPDATA", 28},
      {"CSIDL_ALTSTARTUP", 29},
      {"CSIDL_COMMON_ALTSTARTUP", 30},
      {"CSIDL_COMMON_FAVORITES", 31},
      {"CSIDL_INTERNET_CACHE", 32},
      {"CSIDL_COOKIES", 33},
      {"CSIDL_HISTORY", 34},
      {"CSIDL_COMMON_APPDATA", 35},
      {"CSIDL_WINDOWS", 36},
      {"CSIDL_SYSTEM", 37},
      {"CSIDL_PROGRAM_FILES", 38},
      {"CSIDL_MYPICTURES", 39},
      {"CSIDL_PROFILE", 40},
      {"CSIDL_SYSTEMX86", 41},
      {"CSIDL_PROGRAM_FILESX86", 42},
      {"CSIDL_PROGRAM_FILES_COMMON", 43},
      {"CSIDL_PROGRAM_FILES_COMMONX86", 44},
      {"CSIDL_COMMON_TEMPLATES", 45},
      {"CSIDL_COMMON_DOCUMENTS", 46},
      {"CSIDL_COMMON_ADMINTOOLS", 47},
      {"CSIDL_ADMINTOOLS", 48},
      {"CSIDL_CONNECTIONS", 49},
      {"CSIDL_COMMON_MUSIC", 53},
      {"CSIDL_COMMON_PICTURES", 54},
      {"CSIDL_COMMON_VIDEO", 55},
      {"CSIDL_RESOURCES", 56},
      {"CSIDL_RESOURCES_LOCALIZED", 57},
      {"CSIDL_COMMON_OEM_LINKS", 58},
      {"CSIDL_CDBURN_AREA", 59},
      {"CSIDL_COMPUTERSNEARME", 61},
      {"CSIDL_PROFILES", 62},
      {"CSIDL_FLAG_CREATE", 0x8000},
      {"CSIDL_FLAG_DONT_VERIFY", 0x4000},
      {"CSIDL_FLAG_DONT_UNEXPAND", 0x2000},
      {"CSIDL_FLAG_NO_ALIAS", 0x1000},
      {"CSIDL_FLAG_PER_USER_INIT", 0x0800},
      {"CSIDL_FLAG_MASK", 0xFF00},
  };
  return names;
}

int32_t SpecialFolderByName(const std::u16string& name) {
  const std::string ansi = WideToAnsi(name);
  // The first match in table order wins. Flag entries match like the others, so
  // "csidl_flag_create" yields 0x8000.
  for (const auto& entry : SpecialFolderNames())
    if (SameTextIgnoringCase(entry.first, ansi)) return entry.second;
  return -1;
}

// 5 is the value the table pairs with CSIDL_PERSONAL.
bool MyDocumentsPath(std::u16string& path) { return SpecialFolderPath(5, path); }

std::u16string BrowserBaseFolder(const std::u16string& dir_text) {
  std::u16string base;
  // An empty text gives the documents folder. A text that is not a table name comes back unchanged
  // as a literal path. A name such as "CSIDL_APPDATA" gives the path for 26, and a failed path
  // lookup gives an empty string.
  if (!dir_text.empty()) {
    const int32_t folder = SpecialFolderByName(dir_text);
    if (folder < 0) return dir_text;
    if (!SpecialFolderPath(folder, base)) return std::u16string();
    return base;
  }
  if (!MyDocumentsPath(base)) return std::u16string();
  return base;
}
