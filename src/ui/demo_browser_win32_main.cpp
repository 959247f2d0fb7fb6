// nimbara-demo.exe: the stand-in for the browser component on Windows,
// published by the tests and the demo as the server's Nimbara.exe.
//
//   nimbara-demo LAUNCH-STRING
//
// Decodes the launch string ("CORVANEBOOT=TRUE,BASE=<b64>,...", see
// ui/launch_string.h), prints the eleven values as KEY=VALUE lines (UTF-8)
// on standard output and keeps the launch string as it arrived in the file
// beside the program named like it with ".arg" added, so that a test can
// decode it on its own. Exit status 0, or 1 when the launch string is
// malformed.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "pack/text_encodings.h"
#include "platform/console.h"
#include "platform/native_path.h"
#include "platform/process.h"
#include "platform/whole_file.h"

namespace {

const char* const kKeys[] = {
    "CORVANEBOOT", "BASE",      "PORT",          "LOGINTYPE",      "CM_NO",
    "LOGINID",     "LOGINPASW", "CORVANEWEBDIR", "PARENT_EXENAME", "PARENT_PARENT_EXENAME",
    "PROXY_TYPE"};

// Standard Base64 (RFC 4648) with "=" fill; false for anything else.
bool DecodeBase64(const std::string& text, std::string& bytes) {
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return false;
  bytes.clear();
  for (size_t at = 0; at < text.size(); at += 4) {
    uint32_t group = 0;
    int fill = 0;
    for (size_t i = 0; i < 4; ++i) {
      const char ch = text[at + i];
      size_t value = 0;
      if (ch == '=' && at + 4 == text.size() && i >= 2) {
        ++fill;
      } else {
        value = kAlphabet.find(ch);
        if (value == std::string::npos || fill > 0) return false;
      }
      group = (group << 6) | static_cast<uint32_t>(value);
    }
    bytes += static_cast<char>(group >> 16);
    if (fill < 2) bytes += static_cast<char>((group >> 8) & 0xFF);
    if (fill < 1) bytes += static_cast<char>(group & 0xFF);
  }
  return true;
}

bool DecodeLaunchString(const std::string& text,
                        std::vector<std::pair<std::string, std::string>>& values,
                        std::string& error) {
  std::vector<std::string> entries;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    entries.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (entries.size() != 11) {
    error = "expected 11 entries, found " + std::to_string(entries.size());
    return false;
  }
  for (size_t i = 0; i < 11; ++i) {
    const size_t equals = entries[i].find('=');
    if (equals == std::string::npos || entries[i].substr(0, equals) != kKeys[i]) {
      error = "entry " + std::to_string(i + 1) + " is not " + kKeys[i] + "=";
      return false;
    }
    const std::string raw = entries[i].substr(equals + 1);
    std::string value = raw;
    if (i > 0 && !DecodeBase64(raw, value)) {
      error = std::string(kKeys[i]) + " is not Base64";
      return false;
    }
    values.emplace_back(kKeys[i], value);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  PrepareConsoleOutput();
  const std::vector<std::string> args = ProgramArguments(argc, argv);
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: nimbara-demo LAUNCH-STRING\n");
    return 1;
  }
  const std::string own = NativePath(SelfExecutablePath());
  if (!own.empty()) ReplaceWholeFile(own + ".arg", args[1], 0644);

  std::vector<std::pair<std::string, std::string>> values;
  std::string error;
  if (!DecodeLaunchString(args[1], values, error)) {
    std::fprintf(stderr, "nimbara-demo: malformed launch string: %s\n", error.c_str());
    return 1;
  }
  for (const auto& [key, value] : values) std::printf("%s=%s\n", key.c_str(), value.c_str());
  std::fflush(stdout);
  return 0;
}
