/*
 * Decodes the parts of a request envelope. Header fields are Base64 text in the wire alphabet,
 * unscrambled afterwards. The container and string list are 32-bit little-endian counts followed
 * by length-prefixed blocks. ReadInt32 and ReadBlock advance a shared position only past bytes
 * they have checked, and the parsers require it to stop exactly at the end. With a TDecodeBudget,
 * a parser charges the entry count before reserving room and each entry's bytes before copying
 * them, so a short input that claims many entries fails early.
 */
#include "wire_decoding.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "base/coding.h"
#include "base/wire_format.h"
#include "pack/text_encodings.h"

namespace {

constexpr size_t kListHeaderSize = static_cast<size_t>(kStringListHeaderSize);

// Reads a 32-bit signed little-endian integer at *pos; false when fewer than
// four bytes are left.
bool ReadInt32(std::string_view bytes, size_t* pos, int32_t* value) {
  // Relies on *pos never exceeding bytes.size(), which callers keep by advancing only past checked
  // bytes.
  if (bytes.size() - *pos < 4) return false;
  *value = static_cast<int32_t>(DecodeFixed32(bytes.data() + *pos));
  *pos += 4;
  return true;
}

// Reads a length-prefixed block (length: 32-bit signed LE) at *pos.
bool ReadBlock(std::string_view bytes, size_t* pos, std::string_view* block) {
  int32_t length = 0;
  if (!ReadInt32(bytes, pos, &length) || length < 0) return false;
  // The cast is sound because negative lengths were refused above.
  if (bytes.size() - *pos < static_cast<size_t>(length)) return false;
  *block = bytes.substr(*pos, static_cast<size_t>(length));
  *pos += static_cast<size_t>(length);
  return true;
}

bool ChargeOrRefuse(TDecodeBudget* budget, int64_t entries, int64_t bytes, std::string* error) {
  if (!budget || budget->Charge(entries, bytes)) return true;
  *error = "request too large to decode: it describes more than the decoding budget holds";
  return false;
}

}  // namespace

bool TDecodeBudget::Charge(int64_t entries, int64_t bytes) {
  if (entries < 0 || bytes < 0) return false;
  // Both are below 2^32 here, so the product cannot overflow.
  const int64_t cost = entries * kDecodedEntryOverhead + bytes;
  if (cost > left_) return false;
  left_ -= cost;
  return true;
}

bool Base64Decode(const std::string& alphabet, std::string_view text, std::string* out,
                  std::string* error) {
  out->clear();
  if (alphabet.size() != 64) {
    *error = "Base64 alphabet must hold 64 characters";
    return false;
  }
  std::array<int, 256> value;
  value.fill(-1);
  for (size_t i = 0; i < 64; ++i)
    value[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);

  if (text.size() % 4 != 0) {
    *error = "malformed Base64: length is not a multiple of 4";
    return false;
  }
  out->reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    // Pads are looked for only in the last group. An "=" anywhere else is decoded as an ordinary
    // character and fails unless the alphabet holds it.
    const bool last_group = i + 4 == text.size();
    size_t pads = 0;
    if (last_group) {
      if (text[i + 3] == '=') ++pads;
      if (pads == 1 && text[i + 2] == '=') ++pads;
    }
    uint32_t bits = 0;
    for (size_t k = 0; k < 4; ++k) {
      uint32_t v = 0;
      if (k < 4 - pads) {
        const int decoded = value[static_cast<unsigned char>(text[i + k])];
        if (decoded < 0) {
          *error = "malformed Base64: unexpected character";
          return false;
        }
        v = static_cast<uint32_t>(decoded);
      }
      // Four 6-bit values fill the low 24 bits, and pad positions add zeros. With two pads the
      // group is v0 << 18 | v1 << 12, which gives the one byte v0 << 2 | v1 >> 4, so the check
      // below needs the low four bits of v1 to be zero. With one pad, the low two bits of the
      // third value must be zero.
      bits = (bits << 6) | v;
    }
    // A padded group must not carry bits beyond its data bytes.
    if ((pads == 1 && (bits & 0xFF) != 0) || (pads == 2 && (bits & 0xFFFF) != 0)) {
      *error = "malformed Base64: non-canonical padding";
      return false;
    }
    out->push_back(static_cast<char>(bits >> 16));
    if (pads < 2) out->push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (pads < 1) out->push_back(static_cast<char>(bits & 0xFF));
  }
  return true;
}

void UnscrambleHeaderText(std::string& text) {
  uint16_t key = kScrambleSeed;
  for (char& c : text) {
    const uint8_t scrambled = static_cast<uint8_t>(c);
    // The key's high byte masks this byte. The key then advances from the scrambled byte, so each
    // byte's key depends on every byte before it, and the text must be unscrambled from its start,
    // in order.
    c = static_cast<char>(scrambled ^ static_cast<uint8_t>(key >> 8));
    key = NextScrambleKey(key, scrambled);
  }
}

bool DecodeHeaderField(std::string_view wire, std::string* plain, std::string* error) {
  // At most one underscore is removed from each end.
  if (!wire.empty() && wire.front() == '_') wire.remove_prefix(1);
  if (!wire.empty() && wire.back() == '_') wire.remove_suffix(1);
  if (!Base64Decode(WireAlphabet, wire, plain, error)) return false;
  UnscrambleHeaderText(*plain);
  return true;
}

bool ParseContainer(std::string_view bytes, TContainerEntries* entries, std::string* error,
                    TDecodeBudget* budget) {
  entries->clear();
  size_t pos = 0;
  int32_t count = 0;
  if (!ReadInt32(bytes, &pos, &count) || count < 0) {
    *error = "damaged container: bad entry count";
    return false;
  }
  // Each entry needs at least its two length fields.
  if (static_cast<uint64_t>(count) * 8 > bytes.size() - pos) {
    *error = "damaged container: entry count exceeds its size";
    return false;
  }
  // The count was first bounded by the bytes, at eight per entry, computed in 64 bits: with 12
  // bytes after the count, only a count of 0 or 1 passes. The budget is then charged for the
  // entries before reserve allocates room for them.
  if (!ChargeOrRefuse(budget, count, 0, error)) return false;
  entries->reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    std::string_view name, data;
    if (!ReadBlock(bytes, &pos, &name) || !ReadBlock(bytes, &pos, &data)) {
      *error = "damaged container: entry " + std::to_string(i) + " runs past the end";
      return false;
    }
    if (!ChargeOrRefuse(budget, 0, static_cast<int64_t>(name.size() + data.size()), error)) {
      return false;
    }
    entries->emplace_back(std::string(name), std::string(data));
  }
  // Trailing bytes make the container invalid instead of being ignored.
  if (pos != bytes.size()) {
    *error = "damaged container: bytes after the last entry";
    return false;
  }
  return true;
}

bool ParseStringList(std::string_view bytes, std::vector<std::string>* strings, std::string* error,
                     TDecodeBudget* budget) {
  strings->clear();
  if (bytes.size() < kListHeaderSize ||
      std::memcmp(bytes.data(), kStringListHeader, kListHeaderSize) != 0) {
    *error = "damaged string list: wrong header";
    return false;
  }
  size_t pos = kListHeaderSize;
  int32_t count = 0;
  // Each string needs at least its four-byte length, which bounds the count before anything is
  // reserved.
  if (!ReadInt32(bytes, &pos, &count) || count < 0 ||
      static_cast<uint64_t>(count) * 4 > bytes.size() - pos) {
    *error = "damaged string list: bad count";
    return false;
  }
  if (!ChargeOrRefuse(budget, count, 0, error)) return false;
  strings->reserve(static_cast<size_t>(count));
  for (int32_t i = 0; i < count; ++i) {
    std::string_view s;
    if (!ReadBlock(bytes, &pos, &s)) {
      *error = "damaged string list: string " + std::to_string(i) + " runs past the end";
      return false;
    }
    if (!ChargeOrRefuse(budget, 0, static_cast<int64_t>(s.size()), error)) return false;
    strings->emplace_back(s);
  }
  if (pos != bytes.size()) {
    *error = "damaged string list: bytes after the last string";
    return false;
  }
  return true;
}
