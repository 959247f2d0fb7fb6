/*
 * Builds the comma-separated launch string from LaunchParams, each value encoded behind its key,
 * and starts programs through SpawnProgram. All three StartProgram overloads hand their spawn
 * result to Started. Started turns that result into a process identifier, or 0 on failure. When a
 * reason pointer is given, it also fills in the error text with the leading "cannot start <path>:
 * " removed.
 */
#include "launcher/launch_string.h"

#include <string>
#include <utility>

#include "app/launch_params.h"
#include "base/utf.h"
#include "pack/text_encodings.h"
#include "platform/native_path.h"
#include "platform/process.h"

namespace {

// Values such as the port are turned into decimal text first, so every entry goes through the same
// wide base64 encoding.
std::u16string Encoded(const std::u16string& value) {
  return WideBase64Encode(AsciiToWide(StandardBase64Alphabet), value);
}

}  // namespace

std::u16string BuildLaunchString(const std::u16string& browser_folder,
                                 const std::u16string& parent_exe_name) {
  const std::pair<const char16_t*, std::u16string> entries[] = {
      {u"BASE=", LaunchParams.ServerHost},
      {u"PORT=", DecimalText(LaunchParams.ServerPort)},
      {u"LOGINTYPE=", DecimalText(LaunchParams.ModuleIndex)},
      {u"CM_NO=", LaunchParams.CmNo},
      {u"LOGINID=", LaunchParams.LoginId},
      {u"LOGINPASW=", LaunchParams.LoginPasw},
      {u"CORVANEWEBDIR=", browser_folder},
      {u"PARENT_EXENAME=", OwnExecutablePath()},
      {u"PARENT_PARENT_EXENAME=", parent_exe_name},
      {u"PROXY_TYPE=", DecimalText(ProxyType)},
  };
  std::u16string text = u"CORVANEBOOT=TRUE";
  // Each entry adds ",KEY=" and its encoded value, in the array's order; an empty value leaves its
  // key with nothing after it.
  for (const auto& [key, value] : entries) {
    text += u',';
    text += key;
    text += Encoded(value);
  }
  return text;
}

int64_t StartProgram(const std::u16string& file, const std::u16string& parameters,
                     int32_t show_command) {
  // A null reason pointer means Started produces no reason text.
  return StartProgram(file, parameters, show_command, nullptr);
}

namespace {

// What StartProgram returns for one SpawnProgram call's result.
int64_t Started(bool spawned, int64_t pid, std::string error, const std::u16string& file,
                std::u16string* reason) {
  // A spawn that reports success but yields pid 0 counts as a failure and gets its own error text.
  if (spawned && pid == 0) error = "the identifier of the started process cannot be read";
  if (reason) {
    // The callers name the program themselves.
    const std::string named = "cannot start " + NativePath(file) + ": ";
    // The prefix is removed only when the error text starts with it exactly.
    if (error.compare(0, named.size(), named) == 0) error.erase(0, named.size());
    *reason = spawned && pid != 0 ? std::u16string() : Utf8ToWide(error);
  }
  return spawned ? pid : 0;
}

}  // namespace

int64_t StartProgram(const std::u16string& file, const std::u16string& parameters,
                     int32_t show_command, std::u16string* reason) {
  int64_t pid = 0;
  std::string error;
  const bool spawned = SpawnProgram(file, parameters, pid, &error, show_command);
  return Started(spawned, pid, error, file, reason);
}

int64_t StartProgram(const THeldProgram& program, const std::u16string& parameters,
                     int32_t show_command, std::u16string* reason) {
  int64_t pid = 0;
  std::string error;
  const bool spawned = SpawnProgram(program, parameters, pid, &error, show_command);
  return Started(spawned, pid, error, program.Path(), reason);
}

std::u16string OwnExecutablePath() { return SelfExecutablePath(); }
