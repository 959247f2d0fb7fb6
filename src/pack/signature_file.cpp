/*
 * Writes, parses, signs and checks a six-line signature file: a version line, then size, sha256,
 * sequence, key-id and signature, each line ending in a newline. SignedText builds the first five
 * lines, which are exactly the bytes that Ed25519 signs and verifies. FormatSignatureFile appends
 * the Base64 signature line to them. ParseSignatureFile accepts only the canonical forms that
 * SignedText produces, so the text rebuilt from parsed fields matches the lines that were read.
 * FileSha256Hex supplies the size and the digest of a file.
 */
#include "pack/signature_file.h"

#include <exception>
#include <vector>

#include "base/coding.h"
#include "base/decimal.h"
#include "base/error.h"
#include "pack/text_encodings.h"
#include "platform/file_stream.h"
#include "platform/publisher_crypto.h"

namespace {

constexpr char kVersionLine[] = "corvaneboot-signature 1";
constexpr size_t kKeyIdBytes = 8;
// Each read takes 262,144 bytes.
constexpr int64_t kHashChunk = int64_t{256} * 1024;

// Upper-case digits are rejected, so the text rebuilt for verification stays identical to what was
// parsed.
bool IsLowerHex(std::string_view text, size_t length) {
  if (text.size() != length) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

// "007" is rejected, while "0" is accepted, so that std::to_string in SignedText gives back the
// same digits.
bool ReadUnsignedDecimal(std::string_view text, uint64_t limit, uint64_t& value) {
  if (text.size() > 1 && text[0] == '0') return false;
  return ParseUnsignedDecimal(text, limit, value);
}

std::string LowerHex(std::string_view bytes) { return HexText(bytes, THexCase::kLower); }

std::string PublisherKeyId(std::string_view public_key) {
  return LowerHex(Sha256(public_key).substr(0, kKeyIdBytes));
}

std::string EncodePublisherKey(std::string_view public_key) {
  return Base64Encode(StandardBase64Alphabet, std::string(public_key));
}

bool DecodePublisherKey(std::string_view text, std::string& public_key, std::string* error) {
  std::string raw;
  if (!StandardBase64Decode(text, raw)) {
    return Fail(error, "the public key text is not standard Base64");
  }
  if (raw.size() != kEd25519PublicKeySize) {
    return Fail(error, "the public key text holds " + std::to_string(raw.size()) +
                           " bytes; an Ed25519 public key is 32 bytes");
  }
  // The output key is touched only on success.
  public_key.swap(raw);
  return true;
}

// The size counts the bytes actually read until a read returns less than 1. An exception from
// opening or reading becomes the error text, and hex and size are then left as they were.
bool FileSha256Hex(const std::u16string& path, std::string& hex, int64_t& size,
                   std::string* error) {
  try {
    TFileStream file = TFileStream::OpenRead(path);
    std::vector<char> chunk(kHashChunk);
    TSha256 sha;
    int64_t total = 0;
    for (;;) {
      const int64_t n = file.Read(chunk.data(), kHashChunk);
      if (n < 1) break;
      sha.Update(chunk.data(), static_cast<size_t>(n));
      total += n;
    }
    hex = LowerHex(sha.Finish());
    size = total;
    return true;
  } catch (const std::exception& e) {
    return Fail(error, e.what());
  }
}

std::string SignedText(const TSignatureFile& signature) {
  return std::string(kVersionLine) + "\n" + "size " + std::to_string(signature.Size) + "\n" +
         "sha256 " + signature.Sha256Hex + "\n" + "sequence " + std::to_string(signature.Sequence) +
         "\n" + "key-id " + signature.KeyId + "\n";
}

std::string FormatSignatureFile(const TSignatureFile& signature) {
  return SignedText(signature) + "signature " +
         Base64Encode(StandardBase64Alphabet, signature.Signature) + "\n";
}

bool ParseSignatureFile(std::string_view text, TSignatureFile& signature, std::string* error) {
  if (text.size() > kMaxSignatureFileSize) {
    return Fail(error, "the signature file is " + std::to_string(text.size()) +
                           " bytes long; at most " + std::to_string(kMaxSignatureFileSize) +
                           " are allowed");
  }
  static const char* const kNames[] = {nullptr,    "size",   "sha256",
                                       "sequence", "key-id", "signature"};
  std::vector<std::string_view> values;
  size_t at = 0;
  for (int line = 1; line <= 6; ++line) {
    const size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      return Fail(error, "the signature file ends before line " + std::to_string(line) +
                             " is complete (truncated?)");
    }
    const std::string_view content = text.substr(at, end - at);
    at = end + 1;
    if (line == 1) {
      if (content != kVersionLine) {
        return Fail(error, content.starts_with("corvaneboot-signature ")
                               ? "unknown signature file version: " + std::string(content)
                               : "not a signature file: line 1 is not \"" +
                                     std::string(kVersionLine) + "\"");
      }
      continue;
    }
    const std::string name = std::string(kNames[line - 1]) + " ";
    if (!content.starts_with(name)) {
      return Fail(error, "line " + std::to_string(line) + " must begin with \"" + name + "\"");
    }
    values.push_back(content.substr(name.size()));
  }
  // Exactly six lines are allowed: any byte after the sixth newline fails.
  if (at != text.size()) {
    return Fail(error, "the signature file has something after line 6");
  }
  TSignatureFile read;
  uint64_t size = 0;
  // The INT64_MAX limit makes the cast to int64_t below lossless.
  if (!ReadUnsignedDecimal(values[0], INT64_MAX, size)) {
    return Fail(error, "line 2: the size is not a decimal number");
  }
  read.Size = static_cast<int64_t>(size);
  if (!IsLowerHex(values[1], 2 * kSha256Size)) {
    return Fail(error, "line 3: the SHA-256 digest is not 64 lowercase hex digits");
  }
  read.Sha256Hex = values[1];
  if (!ReadUnsignedDecimal(values[2], UINT64_MAX, read.Sequence)) {
    return Fail(error, "line 4: the sequence number is not a decimal number");
  }
  if (!IsLowerHex(values[3], 2 * kKeyIdBytes)) {
    return Fail(error, "line 5: the key id is not 16 lowercase hex digits");
  }
  read.KeyId = values[3];
  if (!StandardBase64Decode(values[4], read.Signature) ||
      read.Signature.size() != kEd25519SignatureSize) {
    return Fail(error, "line 6: the signature is not 64 bytes of standard Base64");
  }
  // The output is replaced only after every field has been checked.
  signature = std::move(read);
  return true;
}

TSignatureCheck CheckSignature(const TSignatureFile& signature, std::string_view public_key) {
  // A different key id is reported before any verification, as a separate outcome from a bad
  // signature.
  if (signature.KeyId != PublisherKeyId(public_key)) return TSignatureCheck::kOtherKey;
  return VerifyEd25519(public_key, SignedText(signature), signature.Signature)
             ? TSignatureCheck::kValid
             : TSignatureCheck::kBadSignature;
}

bool SignSignatureFile(const std::string& private_pem, TSignatureFile& signature,
                       std::string* error) {
  std::string public_key;
  if (!Ed25519PublicKeyOfPem(private_pem, public_key, error)) return false;
  // Works on a copy, so the caller's signature is left unchanged on failure. The key id is set
  // before signing because it is part of the signed text.
  TSignatureFile signed_file = signature;
  signed_file.KeyId = PublisherKeyId(public_key);
  if (!SignEd25519(private_pem, SignedText(signed_file), signed_file.Signature, error))
    return false;
  signature = std::move(signed_file);
  return true;
}
