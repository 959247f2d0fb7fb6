// The parts of the launch parameters that need no process state: the
// grammar of the parameter string and the reading of one parameter block.

#include <algorithm>
#include <stdexcept>
#include <string>

#include "app/exe_attach.h"
#include "app/launch_params.h"
#include "base/decimal.h"
#include "pack/text_encodings.h"

namespace {

// A decimal integer: an optional sign and at least one digit, nothing else,
// within the 32-bit range. Throws std::invalid_argument otherwise.
template <typename Text>
int32_t DecimalInteger(const Text& text) {
  int32_t value = 0;
  if (!ParseDecimalInt32(text, value)) throw std::invalid_argument("not a 32-bit decimal integer");
  return value;
}

bool StartsWithTag(const std::u16string& s, const char* tag) {
  size_t i = 0;
  for (; tag[i] != '\0'; ++i) {
    if (i >= s.size()) return false;
    char16_t c = s[i];
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
    if (c != static_cast<char16_t>(tag[i])) return false;
  }
  return true;
}

// The working copy of the parameter string and its current separator
// position; positions are 0-based here, npos meaning "no separator".
class TFieldReader {
 public:
  explicit TFieldReader(std::u16string s) : s_(std::move(s)) { Find(); }
  void Find() { p_ = s_.find(u'$'); }
  std::u16string Field() const {
    return p_ == std::u16string::npos ? std::u16string() : s_.substr(0, p_);
  }
  void Drop() {
    if (p_ != std::u16string::npos) s_.erase(0, p_ + 1);
  }
  const std::u16string& Rest() const { return s_; }
  size_t Separator() const { return p_; }

 private:
  std::u16string s_;
  size_t p_ = std::u16string::npos;
};

}  // namespace

std::string ExeAttachBeginMarker(int number) {
  return std::to_string(number * 100) + "$_ExeAttach_$00" + std::to_string(number) + "_Begin";
}

std::string ExeAttachEndMarker(int number) {
  return std::to_string(number * 100) + "$_ExeAttach_$00" + std::to_string(number) + "_End";
}

// Put together at run time, like the parameter blocks' markers, so that
// the block holds the only copy of each marker.
std::string PublisherKeyBeginMarker() {
  return std::to_string(900) + "$_PublisherKey_$00" + std::to_string(1) + "_Begin";
}
std::string PublisherKeyEndMarker() {
  return std::to_string(900) + "$_PublisherKey_$00" + std::to_string(1) + "_End";
}

std::string PublisherKeyPayload(std::string_view block) {
  const std::string_view area = block.substr(std::min(block.size(), kPublisherKeyPayloadOffset),
                                             kPublisherKeyPayloadAreaSize);
  // Exactly the two shapes the build and the stamper write.
  const auto filled_from = [&area](size_t at) {
    return area.find_first_not_of('@', at) == std::string_view::npos;
  };
  if (area.size() != kPublisherKeyPayloadAreaSize) return kDamagedPublisherKeyBlock;
  if (area.substr(0, 3) == "000" && filled_from(3)) return std::string();
  if (area.substr(0, 3) == "044" && filled_from(3 + 44) &&
      area.substr(3, 44).find('@') == std::string_view::npos)
    return std::string(area.substr(3, 44));
  return kDamagedPublisherKeyBlock;
}

std::string ExeAttachPayload(std::string_view block) {
  std::string_view area =
      block.substr(std::min(block.size(), kExeAttachPayloadOffset), kExeAttachPayloadAreaSize);
  while (!area.empty() && static_cast<unsigned char>(area.front()) <= 32) area.remove_prefix(1);
  while (!area.empty() && static_cast<unsigned char>(area.back()) <= 32) area.remove_suffix(1);
  const int32_t length = DecimalInteger(area.substr(0, 3));
  if (length <= 0 || area.size() <= 3) return std::string();
  return std::string(area.substr(3, static_cast<size_t>(length)));
}

bool ExeAttachAreaAsBuilt(std::string_view block) {
  if (block.size() != kExeAttachBlockSize) return false;
  const std::string_view area = block.substr(kExeAttachPayloadOffset, kExeAttachPayloadAreaSize);
  return area.substr(0, 3) == "000" &&
         area.find_first_not_of(kExeAttachBuiltPad, 3) == std::string_view::npos;
}

void ParseLaunchParams(const std::u16string& S, TLaunchParams& params, int32_t& proxy_type) {
  TFieldReader reader(S);

  params.ServerHost = reader.Field();
  const size_t colon = params.ServerHost.find(u':');
  if (colon != std::u16string::npos) params.ServerHost.resize(colon);
  reader.Drop();

  reader.Find();
  params.ServerPort = DecimalInteger(reader.Field());
  reader.Drop();

  reader.Find();
  if (StartsWithTag(reader.Rest(), "*DIR*")) {
    const size_t p = reader.Separator();
    params.DataDir = p == std::u16string::npos ? std::u16string() : reader.Rest().substr(5, p - 5);
    reader.Drop();
    reader.Find();
  }
  if (StartsWithTag(reader.Rest(), "*PROXY*")) {
    proxy_type = 1;
    reader.Drop();
    reader.Find();
  }

  const std::u16string module = reader.Field();
  if (module == u"*") {
    params.ModuleIndex = -1;
  } else {
    try {
      params.ModuleIndex = DecimalInteger(module);
    } catch (const std::invalid_argument&) {
      params.ModuleIndex = 0;
    }
  }

  for (std::u16string* value : {&params.CmNo, &params.LoginId, &params.LoginPasw}) {
    reader.Drop();
    reader.Find();
    *value = reader.Field();
  }
}

namespace {

// The field as found, in UTF-8, so that a message shows it as typed.
std::string Quoted(const std::u16string& text) { return "'" + WideToUtf8(text) + "'"; }

constexpr char kWritten[] = "host$port$module$company$login id$password$";
constexpr char kShellHint[] = " (in a shell, put the string in single quotes)";

// The raw host field, the host as the launcher keeps it, and the problem of
// the first two fields, or empty.
std::string HostAndPortProblem(const std::u16string& S, std::u16string& raw_host) {
  if (S.empty()) return std::string("the parameter string is empty; it is written ") + kWritten;
  TFieldReader reader(S);
  if (reader.Separator() == std::u16string::npos) {
    if (S.find(u':') != std::u16string::npos)
      return "host:port is written host$port$, found " + Quoted(S) + kShellHint;
    return std::string("every field ends in \"$\" (") + kWritten + "), found " + Quoted(S) +
           kShellHint;
  }
  raw_host = reader.Field();
  std::u16string host = raw_host;
  if (const size_t colon = host.find(u':'); colon != std::u16string::npos) host.resize(colon);
  if (host.empty()) return "host: expected a name or address, found " + Quoted(raw_host);
  if (host.find(u'/') != std::u16string::npos)
    return "host: expected a name or address without '/', found " + Quoted(host);
  reader.Drop();
  reader.Find();
  if (reader.Separator() == std::u16string::npos)
    return "port: expected a number ending in \"$\", found " + Quoted(reader.Rest()) + kShellHint;
  int32_t port = 0;
  try {
    port = DecimalInteger(reader.Field());
  } catch (const std::invalid_argument&) {
    return "port: expected a number, found " + Quoted(reader.Field());
  }
  if (port < 1 || port > 65535)
    return "port: expected a number from 1 to 65535, found " + Quoted(reader.Field());
  // "host:port" in the host field is read as the host alone; a port there
  // that is not the port field's means the port field is missing and every
  // later field has slid one place ("127.0.0.1:8080$1$C001$$$").
  if (const size_t colon = raw_host.find(u':');
      colon != std::u16string::npos && raw_host.find(u':', colon + 1) == std::u16string::npos) {
    const std::u16string host_port = raw_host.substr(colon + 1);
    try {
      if (DecimalInteger(host_port) != port)
        return "host: expected a name or address without ':' (the port is the next field, here " +
               Quoted(reader.Field()) + "), found " + Quoted(raw_host);
    } catch (const std::invalid_argument&) {
    }
  }
  return {};
}

}  // namespace

std::string ParameterStringProblem(const std::u16string& S) {
  std::u16string raw_host;
  return HostAndPortProblem(S, raw_host);
}

std::string StampedStringProblem(const std::u16string& S, int32_t module_count) {
  std::u16string raw_host;
  if (std::string problem = HostAndPortProblem(S, raw_host); !problem.empty()) return problem;
  if (raw_host.find(u':') != std::u16string::npos)
    return "host: expected a name or address without ':' (the port is the next field), found " +
           Quoted(raw_host);
  // The fields as ParseLaunchParams walks them, up to the module field.
  TFieldReader reader(S);
  reader.Drop();
  reader.Find();
  reader.Drop();
  reader.Find();
  if (StartsWithTag(reader.Rest(), "*DIR*")) {
    reader.Drop();
    reader.Find();
  }
  if (StartsWithTag(reader.Rest(), "*PROXY*")) {
    reader.Drop();
    reader.Find();
  }
  const std::u16string module = reader.Field();
  const std::string expected = "module: expected \"*\" or a number from 0 to " +
                               std::to_string(module_count - 1) + ", found ";
  // A missing or empty module field is module 0, as the launcher reads it.
  if (module.empty()) return {};
  if (module == u"*") return {};
  try {
    const int32_t index = DecimalInteger(module);
    if (index < 0 || index >= module_count) return expected + Quoted(module);
  } catch (const std::invalid_argument&) {
    return expected + Quoted(module);
  }
  return {};
}
