#include "launcher/launch_string.h"

#include <string>
#include <utility>

#include "app/launch_params.h"
#include "base/utf.h"
#include "pack/text_encodings.h"
#include "platform/process.h"

namespace {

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
  for (const auto& [key, value] : entries) {
    text += u',';
    text += key;
    text += Encoded(value);
  }
  return text;
}

int64_t StartProgram(const std::u16string& file, const std::u16string& parameters,
                     int32_t show_command) {
  int64_t pid = 0;
  return SpawnProgram(file, parameters, pid, nullptr, show_command) ? pid : 0;
}

std::u16string OwnExecutablePath() { return SelfExecutablePath(); }
