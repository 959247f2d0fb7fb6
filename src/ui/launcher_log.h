// The launcher's log: a small text file in the user's cache folder,
// $XDG_CACHE_HOME/CorvaneBoot/launcher.log (~/.cache/CorvaneBoot/...; on
// Windows in the local application data folder,
// %LOCALAPPDATA%\CorvaneBoot\launcher.log), that both front ends append
// to: the start with its parameters (never the login fields), every failure
// with its cause, and how the run ended. One line per event:
//
//   2026-12-12T15:41:26Z corvaneboot-cli[4711] failure: 網站不存在: ...
//
// When a line would take the file past its size limit, the file first
// becomes launcher.log.1 (replacing the one before) and a new file starts,
// so at most twice the limit is kept. Main thread only; several processes
// may append at once (each line is one write in append mode).
#pragma once

#include <cstdint>
#include <string>

#include "app/launch_params.h"

inline constexpr int64_t kLauncherLogLimit = int64_t{256} * 1024;

class TLauncherLog {
 public:
  // program: the name at the start of each line. An empty path logs
  // nothing.
  TLauncherLog(std::string path, std::string program, int64_t limit = kLauncherLogLimit);

  // CorvaneBoot/launcher.log in the cache folder ($XDG_CACHE_HOME; on
  // Windows the user's local application data folder), joined with the platform's
  // separator, or empty when there is no cache folder.
  static std::string DefaultPath();

  // Appends one line (line ends inside text become blanks), creating the
  // folder when needed. False with error when the file cannot be written;
  // the launcher goes on without its log.
  bool Write(const std::string& text, std::string& error);
  // The same, for a caller that has no use for the reason.
  void Write(const std::string& text);

  const std::string& path() const { return path_; }

 private:
  // Write's steps, which may throw.
  bool Append(const std::string& text, std::string& error);

  std::string path_;
  std::string program_;
  int64_t limit_;
};

// "start: host 127.0.0.1, port 8080, folder ..., module 1, company C001,
// login id demo, proxy 0, parameters from the command line": everything the
// parameters hold except the password, and where they came from
// (LaunchParamsOriginText, app/launch_params.h).
std::string LaunchParamsLogText(const TLaunchParams& params, int32_t proxy_type);

// "2026-12-12T15:41:26Z": the current time in UTC.
std::string LogTimeStamp();
