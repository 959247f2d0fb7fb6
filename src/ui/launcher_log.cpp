#include "ui/launcher_log.h"

#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <system_error>

#include "base/utf.h"
#include "platform/folders.h"
#include "platform/native_path.h"
#include "platform/process_identity.h"
#include "platform/special_folder_path.h"
#include "platform/whole_file.h"

namespace {

// The file system's name for a UTF-8 path. A plain narrow string would be
// read in the ANSI code page on Windows, which turns a folder with Chinese
// letters (a user's name) into another folder.
std::filesystem::path FileSystemPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace

TLauncherLog::TLauncherLog(std::string path, std::string program, int64_t limit)
    : path_(std::move(path)), program_(std::move(program)), limit_(limit) {}

std::string TLauncherLog::DefaultPath() {
  std::u16string base;
  if (!LogBaseFolderPath(base) || base.empty()) return {};
  return NativePath(base + kPathSeparator + u"CorvaneBoot" + kPathSeparator + u"launcher.log");
}

bool TLauncherLog::Write(const std::string& text, std::string& error) {
  if (path_.empty()) return true;
  // The file system library throws where a name cannot be converted (a
  // path that is not UTF-8) and when memory runs out.
  try {
    return Append(text, error);
  } catch (const std::exception& e) {
    error = "cannot write " + path_ + ": " + e.what();
    return false;
  }
}

bool TLauncherLog::Append(const std::string& text, std::string& error) {
  namespace fs = std::filesystem;
  const fs::path path = FileSystemPath(path_);
  std::error_code code;
  std::string folder_error;
  // The log names the host, the company and the login id: for this user's
  // eyes only.
  if (path.has_parent_path()) {
    if (!ForceFolder(path.parent_path().u16string(), &folder_error, 0700)) {
      error = "cannot create the folder of " + path_ + ": " + folder_error;
      return false;
    }
    KeepFolderPrivate(path.parent_path().u16string());
  }
  // One line per event: line ends become blanks, and any other character
  // that could steer a terminal showing the log is written as an escape.
  std::string event = text;
  for (char& c : event)
    if (c == '\n' || c == '\r') c = ' ';
  const std::string line = LogTimeStamp() + " " + program_ + "[" +
                           std::to_string(CurrentProcessId()) + "] " +
                           EscapeControls(std::string_view(event)) + "\n";

  const uintmax_t size = fs::file_size(path, code);
  if (!code && size > 0 && static_cast<int64_t>(size + line.size()) > limit_) {
    fs::rename(path, FileSystemPath(path_ + ".1"), code);
    if (code) {
      error = "cannot rotate " + path_ + ": " + code.message();
      return false;
    }
  }
  return AppendToPrivateFile(path_, line, &error);
}

void TLauncherLog::Write(const std::string& text) {
  std::string ignored;
  Write(text, ignored);
}

std::string LaunchParamsLogText(const TLaunchParams& params, int32_t proxy_type) {
  return "start: host " + WideToUtf8(params.ServerHost) + ", port " +
         std::to_string(params.ServerPort) + ", folder " + WideToUtf8(params.DataDir) +
         ", module " + std::to_string(params.ModuleIndex) + ", company " + WideToUtf8(params.CmNo) +
         ", login id " + WideToUtf8(params.LoginId) + ", proxy " + std::to_string(proxy_type) +
         ", parameters from " +
         (params.FromCommandLine ? std::string("the command line") : LaunchParamsOriginText());
}

std::string LogTimeStamp() {
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date(day);
  const hh_mm_ss<seconds> time(now - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02lld:%02lld:%02lldZ",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<long long>(time.hours().count()),
                static_cast<long long>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()));
  return text;
}
