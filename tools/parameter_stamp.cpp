/*
 * Writes a parameter string and a publisher key into a launcher program image and reads them back,
 * and describes or checks a parameter string by parsing it as launch parameters. Each target is a
 * block found by a begin and an end marker that must each occur exactly once, a fixed distance
 * apart. Stamping overwrites the block's payload area with a three-digit length, the text and '@'
 * padding, so the image keeps its size. A parameter string is checked for size and UTF-8 and split
 * over the parameter blocks in order, and reading joins what ExeAttachPayload takes from each
 * block.
 */
#include "tools/parameter_stamp.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "app/exe_attach.h"
#include "app/launch_params.h"
#include "pack/signature_file.h"
#include "pack/text_encodings.h"

namespace {

// Matches may overlap, because each search restarts one byte after the last match: "aa" occurs
// twice in "aaa". first gets the earliest match, or npos when there is none.
size_t CountOccurrences(const std::string& haystack, const std::string& needle, size_t& first) {
  size_t count = 0;
  first = std::string::npos;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1)) {
    if (count == 0) first = at;
    ++count;
  }
  return count;
}

// Zero-pads to three digits for n up to 999: 7 gives "007" and 42 gives "042".
std::string ThreeDigits(size_t n) {
  std::string digits = std::to_string(n);
  return std::string(3 - digits.size(), '0') + digits;
}

}  // namespace

bool IsWellFormedUtf8(const std::string& bytes) {
  // The well-formed multi-byte sequences: lead byte range, number of
  // continuation bytes, range of the first continuation byte (the others
  // are 80-BF). This excludes overlong forms, surrogates and code points
  // above U+10FFFF.
  struct TForm {
    unsigned char lead_low, lead_high;
    size_t continuation;
    unsigned char second_low, second_high;
  };
  static constexpr TForm kForms[] = {
      {0xC2, 0xDF, 1, 0x80, 0xBF}, {0xE0, 0xE0, 2, 0xA0, 0xBF}, {0xE1, 0xEC, 2, 0x80, 0xBF},
      {0xED, 0xED, 2, 0x80, 0x9F}, {0xEE, 0xEF, 2, 0x80, 0xBF}, {0xF0, 0xF0, 3, 0x90, 0xBF},
      {0xF1, 0xF3, 3, 0x80, 0xBF}, {0xF4, 0xF4, 3, 0x80, 0x8F},
  };
  size_t i = 0;
  while (i < bytes.size()) {
    const unsigned char lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    // A byte of 0x80 or above must fall in one of kForms, so stray continuation bytes and the
    // leads C0, C1 and F5-FF fail. E0 80 80 fails because after E0 the second byte must be A0-BF,
    // and ED A0 80 fails because after ED it must be at most 9F.
    const TForm* form = nullptr;
    for (const TForm& f : kForms)
      if (lead >= f.lead_low && lead <= f.lead_high) form = &f;
    // The last continuation byte sits at i + continuation and must lie inside the string: a lone
    // C3 (i = 0, size 1) fails because 0 + 1 >= 1.
    if (!form || i + form->continuation >= bytes.size()) return false;
    for (size_t k = 1; k <= form->continuation; ++k) {
      const unsigned char c = static_cast<unsigned char>(bytes[i + k]);
      const unsigned char low = k == 1 ? form->second_low : 0x80;
      const unsigned char high = k == 1 ? form->second_high : 0xBF;
      if (c < low || c > high) return false;
    }
    i += form->continuation + 1;
  }
  return true;
}

// Size and UTF-8 are checked before splitting, and payloads is replaced only on success. Every
// block gets an entry, so once the string runs out the remaining blocks hold empty payloads.
bool SplitParameterString(const std::string& parameter, std::vector<std::string>& payloads,
                          std::string& error) {
  if (parameter.size() > kExeAttachMaxTotal) {
    error = "the parameter string is " + std::to_string(parameter.size()) +
            " bytes long; the five blocks hold at most " + std::to_string(kExeAttachMaxTotal) +
            " bytes";
    return false;
  }
  if (!IsWellFormedUtf8(parameter)) {
    error = "the parameter string is not valid UTF-8";
    return false;
  }
  std::vector<std::string> parts;
  size_t at = 0;
  for (int block = 1; block <= kExeAttachBlockCount; ++block) {
    size_t take = std::min(kExeAttachMaxPayload, parameter.size() - at);
    // A full block may not end in a byte of 32 or less, so that byte moves on to the next block.
    // With a maximum of M, if byte M of the string is a space, block 1 takes M - 1 bytes and block
    // 2 starts with the space.
    if (take == kExeAttachMaxPayload && static_cast<unsigned char>(parameter[at + take - 1]) <= 32)
      --take;
    parts.push_back(parameter.substr(at, take));
    at += take;
  }
  if (at < parameter.size()) {
    error =
        "the parameter string does not fit into the five blocks: a block that is full "
        "cannot end in a blank or control character, and moving it on leaves too little room";
    return false;
  }
  payloads.swap(parts);
  return true;
}

namespace {

// The offset of the block that begin and end mark, where each marker occurs
// exactly once and end stands end_offset bytes after begin. name says which
// block the messages speak of; missing_means, what a missing marker tells.
bool FindMarkedBlock(const std::string& image, const std::string& begin, const std::string& end,
                     size_t end_offset, const std::string& name, const char* missing_means,
                     size_t& offset, std::string& error) {
  size_t begin_at = 0;
  size_t end_at = 0;
  const size_t begins = CountOccurrences(image, begin, begin_at);
  const size_t ends = CountOccurrences(image, end, end_at);
  // The begin marker is checked first, so when both markers are wrong, its error is the one
  // reported.
  for (const auto& [marker, count] : {std::pair{&begin, begins}, std::pair{&end, ends}}) {
    if (count == 0) {
      error = "the marker " + *marker + " of " + name + " is missing: " + missing_means;
      return false;
    }
    if (count > 1) {
      error = "the marker " + *marker + " of " + name + " occurs " + std::to_string(count) +
              " times; it must occur exactly once";
      return false;
    }
  }
  if (end_at != begin_at + end_offset) {
    error = name + " is damaged: its end marker is not " + std::to_string(end_offset) +
            " bytes after its begin marker";
    return false;
  }
  offset = begin_at;
  return true;
}

}  // namespace

// Blocks are searched for in order, and the first failure stops the search. offsets is replaced,
// in block order, only when all blocks were found.
bool FindParameterBlocks(const std::string& image, std::vector<size_t>& offsets,
                         std::string& error) {
  std::vector<size_t> found;
  for (int block = 1; block <= kExeAttachBlockCount; ++block) {
    size_t offset = 0;
    if (!FindMarkedBlock(image, ExeAttachBeginMarker(block), ExeAttachEndMarker(block),
                         kExeAttachEndOffset, "parameter block " + std::to_string(block),
                         "not a launcher program", offset, error)) {
      return false;
    }
    found.push_back(offset);
  }
  offsets.swap(found);
  return true;
}

// Nothing is copied until the string is split and every block is found, so on error stamped is
// left as it was. A payload "ab" becomes "002ab" padded with '@' to kExeAttachPayloadAreaSize and
// is written kExeAttachPayloadOffset bytes past its begin marker.
bool StampImage(const std::string& image, const std::string& parameter, std::string& stamped,
                std::string& error) {
  std::vector<std::string> payloads;
  if (!SplitParameterString(parameter, payloads, error)) return false;
  std::vector<size_t> offsets;
  if (!FindParameterBlocks(image, offsets, error)) return false;
  std::string result = image;
  for (size_t i = 0; i < offsets.size(); ++i) {
    std::string area = ThreeDigits(payloads[i].size()) + payloads[i];
    area.resize(kExeAttachPayloadAreaSize, '@');
    result.replace(offsets[i] + kExeAttachPayloadOffset, kExeAttachPayloadAreaSize, area);
  }
  stamped.swap(result);
  return true;
}

bool ReadStampedParameter(const std::string& image, std::string& parameter, std::string& error) {
  std::vector<size_t> offsets;
  if (!FindParameterBlocks(image, offsets, error)) return false;
  std::string joined;
  for (size_t i = 0; i < offsets.size(); ++i) {
    try {
      // Each block goes to ExeAttachPayload as a kExeAttachBlockSize view from its begin marker. A
      // std::invalid_argument from that call is reported as a non-decimal length in that block.
      joined += ExeAttachPayload(std::string_view(image).substr(offsets[i], kExeAttachBlockSize));
    } catch (const std::invalid_argument&) {
      error = "the length of parameter block " + std::to_string(i + 1) +
              " is not a decimal number; the launcher would read no parameters";
      return false;
    }
  }
  parameter.swap(joined);
  return true;
}

bool FindPublisherKeyBlock(const std::string& image, size_t& offset, std::string& error) {
  return FindMarkedBlock(image, PublisherKeyBeginMarker(), PublisherKeyEndMarker(),
                         kPublisherKeyEndOffset, "the publisher key block",
                         "a launcher program built without one", offset, error);
}

// The key text is decoded only to check it. The raw bytes are dropped and the text itself is
// stored, behind its three-digit length and '@' padding, as in StampImage.
bool StampPublisherKey(const std::string& image, const std::string& key_text, std::string& stamped,
                       std::string& error) {
  std::string raw;
  if (!DecodePublisherKey(key_text, raw, &error)) return false;
  size_t offset = 0;
  if (!FindPublisherKeyBlock(image, offset, error)) return false;
  std::string area = ThreeDigits(key_text.size()) + key_text;
  area.resize(kPublisherKeyPayloadAreaSize, '@');
  std::string result = image;
  result.replace(offset + kPublisherKeyPayloadOffset, kPublisherKeyPayloadAreaSize, area);
  stamped.swap(result);
  return true;
}

bool ReadStampedPublisherKey(const std::string& image, std::string& key_text, std::string& error) {
  size_t offset = 0;
  if (!FindPublisherKeyBlock(image, offset, error)) return false;
  key_text = PublisherKeyPayload(std::string_view(image).substr(offset, kPublisherKeyBlockSize));
  return true;
}

// Parses the string as the launcher does. A std::invalid_argument from the parse is taken as a
// port that is not a number, and the description then stops after the host. Otherwise every field
// follows: proxy type 1 reads as a direct connection, any other as the system settings, and module
// -1 as none.
std::string DescribeParameterString(const std::string& parameter) {
  const std::u16string wide = Utf8ToWide(parameter);
  TLaunchParams params;
  int32_t proxy_type = 0;
  bool port_ok = true;
  try {
    ParseLaunchParams(wide, params, proxy_type);
  } catch (const std::invalid_argument&) {
    port_ok = false;
  }
  std::string out = "parameter string: " + parameter + "\n";
  // The length counted is in UTF-16 code units, not UTF-8 bytes: three CJK characters take 9 bytes
  // but count as 3.
  if (wide.size() < 5)
    out +=
        "note: shorter than 5 characters; started without an argument, the launcher "
        "shows \"mPARA_STR:" +
        parameter + "\" three times\n";
  out += "host: " + WideToUtf8(params.ServerHost) + "\n";
  if (!port_ok) {
    out += "port: not a decimal number; the launcher reads no further fields\n";
    return out;
  }
  out += "port: " + std::to_string(params.ServerPort) + "\n";
  out += "folder: " + WideToUtf8(params.DataDir) + "\n";
  out += std::string("proxy: ") +
         (proxy_type == 1 ? "direct connection (*PROXY*)" : "system proxy settings") + "\n";
  out += "module: " + std::to_string(params.ModuleIndex) +
         (params.ModuleIndex == -1 ? " (none)" : "") + "\n";
  out += "CM_NO: " + WideToUtf8(params.CmNo) + "\n";
  out += "LOGINID: " + WideToUtf8(params.LoginId) + "\n";
  out += "LOGINPASW: " + WideToUtf8(params.LoginPasw) + "\n";
  return out;
}

bool CheckStampParameter(const std::string& parameter, std::string& error) {
  const std::string problem = StampedStringProblem(Utf8ToWide(parameter), kModuleCount);
  if (problem.empty()) return true;
  error = problem;
  return false;
}

bool StampParameterHasPassword(const std::string& parameter) {
  TLaunchParams params;
  int32_t proxy_type = 0;
  try {
    ParseLaunchParams(Utf8ToWide(parameter), params, proxy_type);
  } catch (const std::invalid_argument&) {
    return false;  // the parse stops before the login fields
  }
  return !params.LoginPasw.empty();
}
