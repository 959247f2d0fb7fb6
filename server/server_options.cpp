#include "server_options.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>

namespace {

bool ParseCount(const std::string& text, int64_t max, int64_t* value) {
  if (text.empty() || text.size() > 18) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > max) return false;
  *value = v;
  return true;
}

bool ParseListen(const std::string& text, std::string* address, int* port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  int64_t p = 0;
  if (host.empty() || !ParseCount(text.substr(colon + 1), 65535, &p)) return false;
  *address = host;
  *port = static_cast<int>(p);
  return true;
}

enum class TKind { kFlag, kText, kCount, kBytes, kListen };

// One option: its name, what its value is, the usage line and how it is
// stored. A count is checked against [min, max].
struct TOption {
  const char* name;
  TKind kind;
  const char* value_name;
  std::string help;
  int64_t min = 0;
  int64_t max = 0;
  std::function<void(TServerOptions*, const std::string&, int64_t)> store;
};

std::string CountText(int64_t n) { return std::to_string(n); }

const std::vector<TOption>& Options() {
  using namespace server_defaults;
  static const std::vector<TOption> options = {
      {"--root", TKind::kText, "DIR", "folder the server file names map below (required)", 0, 0,
       [](TServerOptions* o, const std::string& v, int64_t) { o->root = v; }},
      {"--listen", TKind::kListen, "ADDRESS:PORT",
       std::string("address and port to listen on (default ") + kListenAddress + ":" +
           CountText(kPort) + ";\nport 0 picks a free port; IPv6 as [::1]:PORT)",
       0, 0, nullptr},
      {"--login-key", TKind::kText, "KEY",
       std::string("login key every request must carry (default ") + kLoginKey + ")", 0, 0,
       [](TServerOptions* o, const std::string& v, int64_t) { o->login_key = v; }},
      {"--threads", TKind::kCount, "N", "worker threads (default: one per core, at least 2)", 1,
       256, [](TServerOptions* o, const std::string&, int64_t n) { o->threads = int(n); }},
      {"--max-connections", TKind::kCount, "N",
       "connections open at once (default " + CountText(kMaxConnections) + ")", 1, 100000,
       [](TServerOptions* o, const std::string&, int64_t n) { o->max_connections = int(n); }},
      {"--timeout", TKind::kCount, "SECONDS",
       "idle connections are closed after this (default " + CountText(kIdleTimeoutSeconds) + ")", 1,
       86400,
       [](TServerOptions* o, const std::string&, int64_t n) {
         o->connection_timeout_seconds = int(n);
       }},
      {"--upload-dir", TKind::kText, "DIR",
       "folder for upload streams (default: a private folder\nbelow $TMPDIR, removed at exit)", 0,
       0, [](TServerOptions* o, const std::string& v, int64_t) { o->upload_dir = v; }},
      {"--upload-limit", TKind::kBytes, "BYTES",
       "largest upload stream (default " + ByteCountText(kUploadStreamBytes) + ")", 0, 0,
       [](TServerOptions* o, const std::string&, int64_t n) { o->upload_limit = n; }},
      {"--max-upload-streams", TKind::kCount, "N",
       "upload streams open at once (default " + CountText(kMaxUploadStreams) + ")", 1, 100000,
       [](TServerOptions* o, const std::string&, int64_t n) { o->max_upload_streams = int(n); }},
      {"--cache", TKind::kBytes, "BYTES",
       "memory for packed pieces and digests (default " + ByteCountText(kCacheBytes) +
           ";\n0 disables the cache)",
       0, 0, [](TServerOptions* o, const std::string&, int64_t n) { o->cache_bytes = n; }},
      {"--max-body", TKind::kBytes, "BYTES",
       "largest HTTP request body (default " + ByteCountText(kMaxBodyBytes) + ")", 0, 0,
       [](TServerOptions* o, const std::string&, int64_t n) { o->max_body_bytes = n; }},
      {"--max-unpacked", TKind::kBytes, "BYTES",
       "largest unpacked request part (default " + ByteCountText(kMaxUnpackedBytes) + ")", 0, 0,
       [](TServerOptions* o, const std::string&, int64_t n) { o->max_unpacked_bytes = n; }},
      {"--max-piece", TKind::kBytes, "BYTES",
       "largest piece one request may ask for (default " + ByteCountText(kMaxPieceBytes) + ")", 1,
       0, [](TServerOptions* o, const std::string&, int64_t n) { o->max_piece_bytes = n; }},
      {"--no-prefetch", TKind::kFlag, "", "do not pack the next pieces ahead", 0, 0,
       [](TServerOptions* o, const std::string&, int64_t) { o->prefetch = false; }},
      {"--quiet", TKind::kFlag, "", "no log line per request", 0, 0,
       [](TServerOptions* o, const std::string&, int64_t) { o->log_requests = false; }},
  };
  return options;
}

const TOption* FindOption(const std::string& name) {
  for (const TOption& option : Options()) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

// Checks and stores one option's value; false with a message naming it.
bool Apply(const TOption& option, const std::string& value, TServerOptions* options,
           std::string* error) {
  auto bad = [&](const std::string& what) {
    *error = std::string("bad value for ") + option.name + " (" + what + "): " + value;
    return false;
  };
  int64_t number = 0;
  switch (option.kind) {
    case TKind::kFlag:
      break;
    case TKind::kText:
      if (value.empty())
        return bad(option.value_name == std::string("KEY") ? "a non-empty key" : "a folder");
      break;
    case TKind::kListen:
      if (!ParseListen(value, &options->listen_address, &options->port)) {
        return bad("ADDRESS:PORT");
      }
      return true;
    case TKind::kCount:
      if (!ParseCount(value, option.max, &number) || number < option.min) {
        return bad(CountText(option.min) + " to " + CountText(option.max) +
                   (option.value_name == std::string("SECONDS") ? " seconds" : ""));
      }
      break;
    case TKind::kBytes:
      if (!ParseByteCount(value, &number)) return bad("bytes");
      if (number < option.min) return bad("at least " + CountText(option.min));
      break;
  }
  option.store(options, value, number);
  return true;
}

}  // namespace

std::string ByteCountText(int64_t bytes) {
  static const char kSuffix[] = "KMG";
  for (int i = 2; i >= 0; --i) {
    const int shift = 10 * (i + 1);
    if (bytes > 0 && bytes % (int64_t{1} << shift) == 0) {
      return std::to_string(bytes >> shift) + kSuffix[i];
    }
  }
  return std::to_string(bytes);
}

std::string ServerUsageText() {
  std::string text =
      "Usage: corvane-server --root DIR [options]\n"
      "\n"
      "Serves the files below DIR to the launcher, over HTTP on " +
      std::string(server_defaults::kListenAddress) + ":" + std::to_string(server_defaults::kPort) +
      " by default.\n"
      "\n"
      "Options:\n";
  for (const TOption& option : Options()) {
    std::string head = std::string("  ") + option.name;
    if (option.kind != TKind::kFlag) head += std::string(" ") + option.value_name;
    head.resize(std::max<size_t>(head.size() + 1, 27), ' ');
    size_t start = 0;
    while (start <= option.help.size()) {
      size_t end = option.help.find('\n', start);
      if (end == std::string::npos) end = option.help.size();
      text += (start == 0 ? head : std::string(27, ' ')) + option.help.substr(start, end - start) +
              "\n";
      start = end + 1;
    }
  }
  text +=
      "  --help                   this text\n"
      "\n"
      "BYTES accepts a plain number or a K, M or G suffix (binary multiples).\n"
      "SIGINT and SIGTERM stop the server after the requests in flight.\n";
  return text;
}

bool ParseByteCount(const std::string& text, int64_t* bytes) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  std::string suffix = text.substr(digits);
  int shift = 0;
  if (suffix.empty() || suffix == "B") {
    shift = 0;
  } else if (suffix == "K" || suffix == "KiB" || suffix == "k") {
    shift = 10;
  } else if (suffix == "M" || suffix == "MiB") {
    shift = 20;
  } else if (suffix == "G" || suffix == "GiB") {
    shift = 30;
  } else {
    return false;
  }
  int64_t value = 0;
  if (!ParseCount(text.substr(0, digits), std::numeric_limits<int64_t>::max() >> 31, &value)) {
    return false;
  }
  *bytes = value << shift;
  return true;
}

bool ParseServerOptions(const std::vector<std::string>& args, TServerOptions* options, bool* help,
                        std::string* error) {
  *help = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool has_value = false;
    const size_t eq = name.find('=');
    if (name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "--help" || name == "-h") {
      *help = true;
      return true;
    }
    const TOption* option = FindOption(name);
    if (!option) {
      *error = "unknown option: " + args[i];
      return false;
    }
    if (option->kind == TKind::kFlag) {
      if (has_value) {
        *error = "option " + name + " takes no value";
        return false;
      }
    } else if (!has_value) {
      if (i + 1 >= args.size()) {
        *error = "option " + name + " needs a value";
        return false;
      }
      value = args[++i];
    }
    if (!Apply(*option, value, options, error)) return false;
  }
  if (options->root.empty()) {
    *error = "missing --root DIR (the folder to serve)";
    return false;
  }
  return true;
}
