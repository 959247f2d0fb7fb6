// Fuzz target for the server's configuration reader: the input is the text
// of a configuration file. Whatever it holds, the reader either takes it or
// says which line it refused, and what it takes is within the options' rules.
#include <cstddef>
#include <cstdint>
#include <string>

#include "listening_socket.h"
#include "server_options.h"

namespace {

// "f.conf:<line>: " with 1 <= line <= the lines of text, then a message.
bool NamesALineOf(const std::string& error, const std::string& text) {
  const std::string prefix = "f.conf:";
  if (error.compare(0, prefix.size(), prefix) != 0) return false;
  size_t i = prefix.size();
  uint64_t line = 0;
  while (i < error.size() && error[i] >= '0' && error[i] <= '9' && line < (uint64_t{1} << 40)) {
    line = line * 10 + static_cast<uint64_t>(error[i++] - '0');
  }
  uint64_t lines = 1;
  for (const char c : text) lines += c == '\n';
  return line >= 1 && line <= lines && error.compare(i, 2, ": ") == 0 && error.size() > i + 2;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  TServerOptions options;
  std::string error;
  if (!ApplyConfigText(text, "f.conf", &options, &error)) {
    if (!NamesALineOf(error, text)) __builtin_trap();
    // A refused line's bytes never reach the message as control characters
    // (C0, DEL, or C1 in its UTF-8 form C2 80-9F).
    for (size_t i = 0; i < error.size(); ++i) {
      const auto c = static_cast<unsigned char>(error[i]);
      if ((c < 0x20 && c != '\t') || c == 0x7F) __builtin_trap();
      if (c == 0xC2 && i + 1 < error.size() && static_cast<unsigned char>(error[i + 1]) <= 0x9F) {
        __builtin_trap();
      }
    }
    return 0;
  }
  std::string canonical;
  if (!options.trusted_proxy.empty() && (!CanonicalAddressText(options.trusted_proxy, &canonical) ||
                                         canonical != options.trusted_proxy)) {
    __builtin_trap();
  }
  if (options.threads < 1 || options.port < 0 || options.port > 65535 ||
      options.max_body_bytes < 0 || options.cache_bytes < 0 || options.upload_limit < 0) {
    __builtin_trap();
  }
  return 0;
}
