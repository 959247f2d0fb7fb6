/*
 * Turns command-line arguments and configuration-file text into TServerOptions, and builds the
 * usage text. One table of option descriptions drives all of these: each entry has a name, a value
 * kind, help lines and a store callback, and Apply checks a value by its kind before handing it to
 * the callback. ParseArguments walks the arguments through the table, ApplyConfigText does the
 * same for "name = value" lines after text and quote checks, and ParseServerProgramOptions runs
 * defaults, file and command line in that order so the command line wins. ByteCountText and
 * ParseByteCount are the two directions of the K/M/G byte notation.
 */
#include "server_options.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>

#include "base/decimal.h"
#include "base/utf.h"
#include "config_file.h"
#include "listening_socket.h"
#include "pack/signature_file.h"

namespace {

// Digits only, at most max (max >= 0).
bool ParseCount(const std::string& text, int64_t max, int64_t* value) {
  uint64_t count = 0;
  // A negative max is refused before the cast, so it can never turn into a huge unsigned limit;
  // digits and the limit are left to ParseUnsignedDecimal.
  if (max < 0 || !ParseUnsignedDecimal(text, static_cast<uint64_t>(max), count)) return false;
  *value = static_cast<int64_t>(count);
  return true;
}

// "ADDRESS:PORT", "[V6]:PORT", "HOST:PORT", or "PORT" alone (on the default
// address).
bool ParseListen(const std::string& text, std::string* address, int* port) {
  // The last colon splits host from port, so a bracketed IPv6 address keeps its inner colons:
  // "[::1]:8080" gives host "::1" and port 8080, while "8080" alone has no colon and takes the
  // default address.
  const size_t colon = text.rfind(':');
  int64_t p = 0;
  if (colon == std::string::npos) {
    if (!ParseCount(text, 65535, &p)) return false;
    *address = server_defaults::kListenAddress;
    *port = static_cast<int>(p);
    return true;
  }
  std::string host = text.substr(0, colon);
  // Brackets are dropped only when both are present, so "[::1" keeps its bracket as part of the
  // host.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // An empty host (":8080" or "[]:8080") or a port outside 0 to 65535 refuses the text and leaves
  // *address and *port untouched; port 0 passes here.
  if (host.empty() || !ParseCount(text.substr(colon + 1), 65535, &p)) return false;
  *address = host;
  *port = static_cast<int>(p);
  return true;
}

// The kind picks the check Apply runs on a value and what it passes to the store callback.
enum class TKind { kFlag, kText, kCount, kBytes, kListen, kAddress, kHostPort, kPublisherKey };

// One option: its name, what its value is, the usage line and how it is
// stored. A count is checked against [min, max].
struct TOption {
  const char* name;
  TKind kind;
  const char* value_name;
  std::string help;
  // kCount checks both min and max; kBytes checks only min (0 lets any parsed size through); the
  // other kinds ignore both.
  int64_t min = 0;
  int64_t max = 0;
  // Receives the value text (or the converted text for host, key and address kinds) and the parsed
  // number; null only for --listen, which Apply stores itself.
  std::function<void(TServerOptions*, const std::string&, int64_t)> store;
};

std::string CountText(int64_t n) { return std::to_string(n); }

const std::vector<TOption>& Options() {
  using namespace server_defaults;
  // Built once on first use, as a function-local static, so help strings can be assembled from
  // server_defaults at run time; table order is the order of the usage text.
  static const std::vector<TOption> options = {
      {"--root", TKind::kText, "DIR", "folder the server file names map below (required)", 0, 0,
       [](TServerOptions* o, const std::string& v, int64_t) { o->root = v; }},
      {"--listen", TKind::kListen, "ADDRESS:PORT",
       std::string("address and port to listen on (default ") + kListenAddress + ":" +
           CountText(kPort) +
           ";\nPORT alone keeps the default address; a host name is\n"
           "resolved; port 0 picks a free port; IPv6 as [::1]:PORT)",
       0, 0, nullptr},
      {"--login-key", TKind::kText, "KEY",
       std::string("login key every request must carry (default ") + kLoginKey.narrow +
           ");\nlaunchers always send the default: another key locks them out",
       0, 0, [](TServerOptions* o, const std::string& v, int64_t) { o->login_key = v; }},
      {"--threads", TKind::kCount, "N", "worker threads (default: one per core, at least 2)", 1,
       256, [](TServerOptions* o, const std::string&, int64_t n) { o->threads = int(n); }},
      {"--max-connections", TKind::kCount, "N",
       "connections open at once (default " + CountText(kMaxConnections) + ")", 1, 100000,
       [](TServerOptions* o, const std::string&, int64_t n) { o->max_connections = int(n); }},
      {"--max-connections-per-address", TKind::kCount, "N",
       "connections open at once from one client address (default " +
           CountText(kMaxConnectionsPerAddress) +
           ");\nbehind --trusted-proxy: requests in progress per forwarded client",
       1, 100000,
       [](TServerOptions* o, const std::string&, int64_t n) {
         o->max_connections_per_address = int(n);
       }},
      {"--header-timeout", TKind::kCount, "SECONDS",
       "a request head must arrive within this (default " + CountText(kHeaderTimeoutSeconds) + ")",
       1, 86400,
       [](TServerOptions* o, const std::string&, int64_t n) {
         o->header_timeout_seconds = int(n);
       }},
      {"--min-body-rate", TKind::kBytes, "BYTES",
       "slowest request body accepted, per second, after " + CountText(kBodyGraceSeconds) +
           " s\n(default " + ByteCountText(kMinBodyBytesPerSecond) + ")",
       0, 0,
       [](TServerOptions* o, const std::string&, int64_t n) { o->min_body_bytes_per_second = n; }},
      {"--min-answer-rate", TKind::kBytes, "BYTES",
       "slowest taking of an answer accepted, per second, after " + CountText(kAnswerGraceSeconds) +
           " s\n(default " + ByteCountText(kMinAnswerBytesPerSecond) + ")",
       0, 0,
       [](TServerOptions* o, const std::string&, int64_t n) {
         o->min_answer_bytes_per_second = n;
       }},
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
      {"--max-upload-streams-per-address", TKind::kCount, "N",
       "upload streams open at once for one client address\n(default " +
           CountText(kMaxUploadStreamsPerAddress) + ")",
       1, 100000,
       [](TServerOptions* o, const std::string&, int64_t n) {
         o->max_upload_streams_per_address = int(n);
       }},
      {"--upload-lifetime", TKind::kCount, "SECONDS",
       "an upload stream is dropped this long after it was opened\n(default " +
           CountText(kUploadLifetimeSeconds) + ")",
       1, int64_t{86400} * 7,
       [](TServerOptions* o, const std::string&, int64_t n) {
         o->upload_lifetime_seconds = int(n);
       }},
      {"--upload-disk", TKind::kBytes, "BYTES",
       "disk for all upload streams together (default " + ByteCountText(kUploadDiskBytes) + ")", 0,
       0, [](TServerOptions* o, const std::string&, int64_t n) { o->upload_disk_bytes = n; }},
      {"--no-uploads", TKind::kFlag, "", "refuse divided uploads (the launcher never needs them)",
       0, 0, [](TServerOptions* o, const std::string&, int64_t) { o->uploads = false; }},
      {"--cache", TKind::kBytes, "BYTES",
       "memory for packed pieces and digests (default " + ByteCountText(kCacheBytes) +
           ";\n0 disables the cache)",
       0, 0, [](TServerOptions* o, const std::string&, int64_t n) { o->cache_bytes = n; }},
      {"--max-body", TKind::kBytes, "BYTES",
       "largest HTTP request body (default " + ByteCountText(kMaxBodyBytes) + ")", 0, 0,
       [](TServerOptions* o, const std::string&, int64_t n) { o->max_body_bytes = n; }},
      {"--body-memory", TKind::kBytes, "BYTES",
       "memory for all request bodies held at once (default " + ByteCountText(kBodyMemoryBytes) +
           ")",
       0, 0, [](TServerOptions* o, const std::string&, int64_t n) { o->body_memory_bytes = n; }},
      {"--answer-memory", TKind::kBytes, "BYTES",
       "memory for all answers waiting to be sent and the pieces\npacked ahead (default " +
           ByteCountText(kAnswerMemoryBytes) + ")",
       0, 0, [](TServerOptions* o, const std::string&, int64_t n) { o->answer_memory_bytes = n; }},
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
      {"--log-file", TKind::kText, "FILE",
       "write the log to FILE instead of standard error;\nSIGHUP reopens it (for log rotation)", 0,
       0, [](TServerOptions* o, const std::string& v, int64_t) { o->log_file = v; }},
      {"--mirror-of", TKind::kHostPort, "HOST:PORT",
       "serve DIR as a mirror of the server at HOST:PORT: a file\nlaunchers ask about is "
       "fetched from there and kept up to\ndate; uploads are refused (docs/server.md, Mirrors)",
       0, 0,
       [](TServerOptions* o, const std::string& v, int64_t n) {
         // For this option the text is the host and the number is the port, as Apply's kHostPort
         // case passes them.
         o->mirror_host = v;
         o->mirror_port = int(n);
       }},
      {"--mirror-check", TKind::kCount, "SECONDS",
       "a mirror asks its origin about a file at most this often\n(default 30)", 1, 86400,
       [](TServerOptions* o, const std::string&, int64_t n) { o->mirror_check_seconds = int(n); }},
      {"--mirror-publisher-key", TKind::kPublisherKey, "BASE64",
       "a mirror takes a new version only when its signature\nchecks out against this "
       "publisher key",
       0, 0, [](TServerOptions* o, const std::string& v, int64_t) { o->mirror_publisher_key = v; }},
      {"--trusted-proxy", TKind::kAddress, "ADDRESS",
       "requests from this address come through a reverse proxy:\nthe log and the per-address "
       "limits take the client of\ntheir X-Forwarded-For header",
       0, 0, [](TServerOptions* o, const std::string& v, int64_t) { o->trusted_proxy = v; }},
  };
  return options;
}

// Exact, case-sensitive match on the name with its "--"; --config, --help and the other program
// switches are not in the table and give null.
const TOption* FindOption(const std::string& name) {
  for (const TOption& option : Options()) {
    if (name == option.name) return &option;
  }
  return nullptr;
}

// Checks and stores one option's value; false with a message naming it.
bool Apply(const TOption& option, const std::string& value, TServerOptions* options,
           std::string* error) {
  // Returns false so each case can end with return bad(...); the message quotes the value exactly
  // as given.
  auto bad = [&](const std::string& what) {
    *error = std::string("bad value for ") + option.name + " (" + what + "): " + value;
    return false;
  };
  int64_t number = 0;
  switch (option.kind) {
    case TKind::kFlag:
      break;
    case TKind::kText:
      // Every kText option refuses empty text; the hint follows the value name, e.g.
      // "--login-key=" gives "bad value for --login-key (a non-empty key): ".
      if (value.empty()) {
        const std::string what = option.value_name;
        return bad(what == "KEY" ? "a non-empty key" : what == "DIR" ? "a folder" : "a value");
      }
      break;
    case TKind::kListen:
      // Writes straight into listen_address and port and returns before the store call at the end,
      // which would be null for this option.
      if (!ParseListen(value, &options->listen_address, &options->port)) {
        return bad("ADDRESS:PORT");
      }
      return true;
    case TKind::kHostPort: {
      std::string host;
      int port = 0;
      // Demands a colon, so a bare port that ParseListen would accept on the default address is
      // refused, and so is port 0.
      if (value.find(':') == std::string::npos || !ParseListen(value, &host, &port) || port == 0) {
        return bad("HOST:PORT");
      }
      option.store(options, host, port);
      return true;
    }
    case TKind::kPublisherKey: {
      std::string key, why;
      // The decoded key, not the Base64 text, is stored.
      if (!DecodePublisherKey(value, key, &why)) return bad("a publisher key: " + why);
      option.store(options, key, 0);
      return true;
    }
    case TKind::kAddress: {
      // Stored in the form peers are compared in.
      std::string canonical;
      if (!CanonicalAddressText(value, &canonical)) return bad("an IPv4 or IPv6 address");
      option.store(options, canonical, 0);
      return true;
    }
    case TKind::kCount:
      // For --threads (1 to 256), "300" fails ParseCount's limit and "0" passes it but fails the
      // minimum; both give "bad value for --threads (1 to 256): ...".
      if (!ParseCount(value, option.max, &number) || number < option.min) {
        return bad(CountText(option.min) + " to " + CountText(option.max) +
                   (option.value_name == std::string("SECONDS") ? " seconds" : ""));
      }
      break;
    case TKind::kBytes:
      // Only --max-piece has a minimum of 1, so "0" is refused for it; the other byte options
      // store any parsed size, 0 included.
      if (!ParseByteCount(value, &number)) return bad("bytes");
      if (number < option.min) return bad("at least " + CountText(option.min));
      break;
  }
  // Flag, text, count and byte kinds end here; a flag's value is empty and its callback ignores
  // it.
  option.store(options, value, number);
  return true;
}

}  // namespace

// Tries G, then M, then K, and uses the largest unit that divides the size exactly: 512 << 20 is
// not a whole number of GiB but is of MiB, so it prints "512M"; 4096 prints "4K"; 0, negatives and
// sizes that are not a multiple of 1024 print plain digits.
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
    // The option column is padded to 27 characters, or one blank past the head when it is longer,
    // so help never runs into the head.
    head.resize(std::max<size_t>(head.size() + 1, 27), ' ');
    size_t start = 0;
    // Each "\n" in a help string starts a continuation line indented by 27 blanks; a help text
    // ending in "\n" would print one more, empty line.
    while (start <= option.help.size()) {
      size_t end = option.help.find('\n', start);
      if (end == std::string::npos) end = option.help.size();
      text += (start == 0 ? head : std::string(27, ' ')) + option.help.substr(start, end - start) +
              "\n";
      start = end + 1;
    }
  }
  // The program switches are written by hand because they are not in the option table; keep this
  // block in step with ParseArguments.
  text +=
      "\n"
      "  --config FILE            read options from FILE first: one \"name = value\" per\n"
      "                           line, the names of the options above (with or without\n"
      "                           \"--\"); the command line wins; # starts a comment; a\n"
      "                           value wholly in \"...\" or '...' loses the quotes; a\n"
      "                           regular file of at most 1 MiB\n"
      "  --check-config           check the options and the configuration file, then exit\n"
      "  -h, --help               this text\n"
      "  -V, --version            the program's version\n"
      "\n"
      "BYTES accepts a plain number or a K, M or G suffix (binary multiples, either case).\n"
      "SIGINT, SIGTERM and SIGQUIT stop the server after the requests in flight; SIGHUP\n"
      "reopens the log file and re-reads the configuration file's limits.\n"
      "\n"
      "Exit status: 0 stopped by a signal (also --help, --version, a good --check-config),\n"
      "1 could not start (served folder, log file, listening address), 2 wrong usage or\n"
      "unusable settings.\n";
  return text;
}

bool ParseByteCount(const std::string& text, int64_t* bytes) {
  // Leading digits end at the first non-digit and the rest must be a suffix: "64M" gives 64 and
  // "M"; "1KiB" gives 1 and "KiB", trimmed to "K" below.
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  std::string suffix = text.substr(digits);
  int shift = 0;
  // K, M and G in either case, alone or with "iB" or "B"; all binary.
  if (suffix == "B" || suffix == "b") suffix.clear();
  if (suffix.size() == 3 && suffix.compare(1, 2, "iB") == 0) suffix.resize(1);
  if (suffix.size() == 2 && (suffix[1] == 'B' || suffix[1] == 'b')) suffix.resize(1);
  if (suffix.empty()) {
    shift = 0;
  } else if (suffix == "K" || suffix == "k") {
    shift = 10;
  } else if (suffix == "M" || suffix == "m") {
    shift = 20;
  } else if (suffix == "G" || suffix == "g") {
    shift = 30;
  } else {
    // Any other suffix, such as "T" or "KB2", refuses the whole text.
    return false;
  }
  int64_t value = 0;
  // The limit is INT64_MAX >> 31, that is 4294967295, so even the G shift of 30 stays below
  // INT64_MAX: "4294967295G" is the largest accepted value.
  if (!ParseCount(text.substr(0, digits), std::numeric_limits<int64_t>::max() >> 31, &value)) {
    return false;
  }
  *bytes = value << shift;
  return true;
}

namespace {

// The program's own switches, outside TServerOptions.
struct TProgramFlags {
  bool help = false;
  bool version = false;
  bool check_config = false;
  // Set by each --config, so the last one given wins; empty when there is none.
  std::string config_file;
};

// Parses arguments into *options and *flags (stops at --help). False with a
// message naming the offending option.
bool ParseArguments(const std::vector<std::string>& args, TServerOptions* options,
                    TProgramFlags* flags, std::string* error) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool has_value = false;
    const size_t eq = name.find('=');
    // Only "--name=value" is split; a short form such as "-h=1" keeps the "=" in its name and is
    // reported as an unknown option.
    if (name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    // Help returns at once: later arguments, even wrong ones, are not examined, while options
    // before it are already stored.
    if (name == "--help" || name == "-h") {
      flags->help = true;
      return true;
    }
    if (name == "-V") name = "--version";
    if (name == "--version" || name == "--check-config") {
      if (has_value) {
        *error = "option " + name + " takes no value";
        return false;
      }
      (name == "--version" ? flags->version : flags->check_config) = true;
      continue;
    }
    // --config is not in the table, so a null option under that name continues to the value
    // handling below.
    const TOption* option = FindOption(name);
    if (!option && name != "--config") {
      *error = "unknown option: " + args[i];
      return false;
    }
    if (option && option->kind == TKind::kFlag) {
      if (has_value) {
        *error = "option " + name + " takes no value";
        return false;
      }
    } else if (!has_value) {
      // A separate value is the next argument whatever it looks like: "--root --quiet" takes
      // "--quiet" as the folder.
      if (i + 1 >= args.size()) {
        *error = "option " + name + " needs a value";
        return false;
      }
      value = args[++i];
    }
    if (!option) {
      if (value.empty()) {
        *error = "bad value for --config (a file): ";
        return false;
      }
      flags->config_file = value;
      continue;
    }
    if (!Apply(*option, value, options, error)) return false;
  }
  return true;
}

// True only for the listed words, setting *value; anything else, e.g. "Yes" (the match is
// case-sensitive), returns false and leaves *value as it was.
bool FlagValue(const std::string& text, bool* value) {
  for (const char* yes : {"true", "yes", "on", "1"}) {
    if (text == yes) return (*value = true);
  }
  for (const char* no : {"false", "no", "off", "0"}) {
    // Assigns false and returns true, like the branch above.
    if (text == no) return !(*value = false);
  }
  return false;
}

// Blanks, tabs and carriage returns only; an all-blank text gives the empty string.
std::string Trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r");
  if (begin == std::string::npos) return std::string();
  const size_t end = text.find_last_not_of(" \t\r");
  return text.substr(begin, end - begin + 1);
}

// False with a message when the line is not text: a NUL byte or another
// control character (tab aside; C1 controls too), or bytes that are not
// UTF-8.
bool CheckLineIsText(const std::string& line, std::string* error) {
  bool ascii = true;
  for (const char ch : line) {
    const auto c = static_cast<unsigned char>(ch);
    // Tab is the only C0 control let through; DEL is refused too.
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      char code[8];
      std::snprintf(code, sizeof(code), "0x%02X", c);
      *error = std::string("binary data (byte ") + code + "), not text";
      return false;
    }
    if (c >= 0x80) ascii = false;
  }
  // The UTF-8 check runs only when a byte of 0x80 or above was seen, so plain ASCII lines skip it.
  if (!ascii && !IsUtf8Text(line)) {
    *error = "not UTF-8 text";
    return false;
  }
  // The C1 controls U+0080-U+009F, in UTF-8 C2 80 to C2 9F.
  for (size_t i = line.find('\xC2'); i != std::string::npos; i = line.find('\xC2', i + 1)) {
    // After the UTF-8 check every C2 byte starts a two-byte sequence, so line[i + 1] exists and C2
    // xx is code point U+00xx: C2 85 is reported as U+0085.
    const auto next = static_cast<unsigned char>(line[i + 1]);  // well-formed: present
    if (next <= 0x9F) {
      char code[8];
      std::snprintf(code, sizeof(code), "U+%04X", next);
      *error = std::string("control character ") + code + ", not text";
      return false;
    }
  }
  return true;
}

// The value after "=": blanks around it and a "#" comment dropped. A value
// that starts with a double or single quote ends with the same quote, which
// are both dropped; inside, a backslash keeps that quote or a backslash
// itself, and "#" is no comment. False with a message for an unmatched
// quote or text after the closing one.
bool ReadConfigValue(const std::string& text, std::string* value, std::string* error) {
  const size_t begin = text.find_first_not_of(" \t");
  // Nothing after "=", or only a comment, gives an empty value; Apply then decides whether the
  // option accepts it.
  if (begin == std::string::npos || text[begin] == '#') {
    value->clear();
    return true;
  }
  const char quote = text[begin];
  if (quote != '"' && quote != '\'') {
    *value = Trim(text.substr(begin, text.find('#', begin) - begin));
    // A value such as abc" ends in a quote it never opened; it is refused instead of keeping the
    // quote silently.
    if (value->back() == '"' || value->back() == '\'') {
      *error = std::string("unmatched ") + value->back() +
               " quote at the end of the value (quote the whole value, or none of it)";
      return false;
    }
    return true;
  }
  std::string unquoted;
  for (size_t i = begin + 1; i < text.size(); ++i) {
    // Inside quotes only a backslash before the opening quote character or before another
    // backslash escapes; any other backslash stays, so "C:\dir" keeps its backslash.
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == quote || text[i + 1] == '\\')) {
      unquoted += text[++i];
    } else if (text[i] == quote) {
      // After the closing quote only blanks or a comment may follow.
      const std::string rest = Trim(text.substr(i + 1));
      if (!rest.empty() && rest[0] != '#') {
        *error = "text after the closing quote: " + rest;
        return false;
      }
      *value = unquoted;
      return true;
    } else {
      unquoted += text[i];
    }
  }
  *error = std::string("unmatched ") + quote + " quote (a quoted value ends with the same quote)";
  return false;
}

// One line of a configuration file: the option's name and, when the line
// has "=", its value.
struct TConfigLine {
  std::string name;
  std::string value;
  // Tells "name =" with an empty value apart from a bare "name", which matters for flags and for
  // the "needs a value" message.
  bool has_value = false;
};

// Splits one line (without its line end); a blank or comment line gives an
// empty name and no value. False with a message (without file and line).
bool SplitConfigLine(std::string line, TConfigLine* out, std::string* error) {
  // A CRLF file leaves "\r" at the end of each line; it is dropped before the text check, which
  // would otherwise refuse it as a control byte.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!CheckLineIsText(line, error)) return false;
  const size_t eq = line.find('=');
  const size_t hash = line.find('#');
  // A "#" before the first "=" makes the rest a comment, so "quiet # a = b" is the bare name
  // "quiet" and "# x = 1" is a blank line.
  if (eq == std::string::npos || hash < eq) {
    out->name = Trim(line.substr(0, hash));
    return true;
  }
  // Split at the first "=", so the value may itself contain "=".
  out->name = Trim(line.substr(0, eq));
  out->has_value = true;
  return ReadConfigValue(line.substr(eq + 1), &out->value, error);
}

}  // namespace

// Command line only, with no configuration file: one pass over the given options, which keep
// whatever they held before; a root is required unless help was asked for.
bool ParseServerOptions(const std::vector<std::string>& args, TServerOptions* options, bool* help,
                        std::string* error) {
  TProgramFlags flags;
  if (!ParseArguments(args, options, &flags, error)) return false;
  *help = flags.help;
  if (!flags.help && options->root.empty()) {
    *error = "missing --root DIR (the folder to serve)";
    return false;
  }
  return true;
}

bool ApplyConfigText(const std::string& text, const std::string& file_name, TServerOptions* options,
                     std::string* error) {
  // A byte-order mark some editors put first.
  size_t start = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
  // A final line without "\n" is still read, while a trailing "\n" adds no empty line because
  // start then equals the size.
  for (int line_number = 1; start < text.size(); ++line_number) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // The message prefix names the file and the 1-based line number, e.g. "FILE:3: ", counted with
    // the byte-order mark skipped.
    const std::string where = file_name + ":" + std::to_string(line_number) + ": ";
    TConfigLine line;
    if (!SplitConfigLine(text.substr(start, end - start), &line, error)) {
      *error = where + *error;
      return false;
    }
    start = end + 1;
    // Blank and comment lines are skipped; a line like "= x" has a value but no name and fails
    // below as an unknown option with an empty name.
    if (line.name.empty() && !line.has_value) continue;
    std::string name = line.name;
    if (name.rfind("--", 0) != 0) name = "--" + name;
    const TOption* option = FindOption(name);
    if (!option) {
      *error = where + "unknown option: " + name.substr(2);
      return false;
    }
    // For a flag, "quiet" or "quiet = yes" applies it; "quiet = no" calls no store and leaves the
    // field as earlier lines or the defaults set it.
    if (option->kind == TKind::kFlag) {
      bool on = true;
      if (line.has_value && !FlagValue(line.value, &on)) {
        *error = where + "bad value for " + name.substr(2) + " (true or false): " + line.value;
        return false;
      }
      if (on) option->store(options, line.value, 0);
      continue;
    }
    if (!line.has_value) {
      *error = where + "option " + name.substr(2) + " needs a value (name = value)";
      return false;
    }
    if (!Apply(*option, line.value, options, error)) {
      *error = where + *error;
      return false;
    }
  }
  return true;
}

bool ParseServerProgramOptions(const std::vector<std::string>& args, TServerProgramOptions* out,
                               std::string* error) {
  // First only to find --config and the switches; then defaults, the file,
  // and the command line again so that it wins.
  TServerOptions scratch;
  TProgramFlags flags;
  if (!ParseArguments(args, &scratch, &flags, error)) return false;
  out->help = flags.help;
  out->version = flags.version;
  out->check_config = flags.check_config;
  out->config_file = flags.config_file;
  // Help and version skip the configuration file and the root check; --check-config does not.
  if (flags.help || flags.version) return true;
  // Fresh defaults, so only the file and the second command-line pass set anything.
  TServerOptions options;
  if (!flags.config_file.empty()) {
    std::string text;
    if (!ReadConfigFile(flags.config_file, &text, error)) return false;
    if (!ApplyConfigText(text, flags.config_file, &options, error)) return false;
  }
  // Applying the command line after the file lets any option given in both take the command line's
  // value; the switches are set in flags again, which are not read after this.
  if (!ParseArguments(args, &options, &flags, error)) return false;
  // The root may come from the file or from the command line; without either, parsing fails even
  // with --check-config.
  if (options.root.empty()) {
    *error = "missing --root DIR (the folder to serve)";
    return false;
  }
  out->server = options;
  return true;
}
