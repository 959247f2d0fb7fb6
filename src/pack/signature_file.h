// The publication signature file ("<file>.sig" beside a published file) and
// the publisher key text.
//
// A signature file is a small text of six lines, each "name value" ended by
// one line feed ("\n", no carriage return), in this order and nothing else:
//
//   line  content                        value
//      1  "corvaneboot-signature 1"      the format version (1)
//      2  "size " N                      the file's size in bytes
//      3  "sha256 " H                    SHA-256 of the file, 64 lowercase hex digits
//      4  "sequence " Q                  the publication sequence number
//      5  "key-id " K                    the signing key's id, 16 lowercase hex digits
//      6  "signature " S                 Ed25519 signature, standard Base64 (88 characters)
//
// N and Q are decimal numbers without sign or leading zeros (0 is "0"), N
// below 2^63 and Q below 2^64. The signature is made over the signed text:
// lines 1 to 5 exactly as they stand, line feeds included. A file of more
// than kMaxSignatureFileSize bytes is refused unread.
//
// The key id is the first 8 bytes of SHA-256 over the 32 raw public key
// bytes, in hex: it tells "signed by another key" apart from "damaged". The
// publisher key text is the standard Base64 of the 32 raw public key bytes
// (44 characters), as `corvaneboot-sign keygen` prints it and
// `corvaneboot-stamp --publisher-key` takes it.
//
// Functions return false and put a short English message into error
// (base/error.h) when they refuse; none throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr size_t kMaxSignatureFileSize = 4096;
inline constexpr char kSignatureFileExtension[] = ".sig";

struct TSignatureFile {
  int64_t Size = 0;
  std::string Sha256Hex;  // 64 lowercase hex digits
  uint64_t Sequence = 0;
  std::string KeyId;      // 16 lowercase hex digits
  std::string Signature;  // 64 raw bytes
};

// A decimal number without sign, blanks or leading zeros ("0" itself is
// one) that is at most limit; false (value untouched) otherwise. The form
// of every number in the signature file.
bool ReadUnsignedDecimal(std::string_view text, uint64_t limit, uint64_t& value);

// Lowercase hex of bytes.
std::string LowerHex(std::string_view bytes);

// The key id of a raw public key.
std::string PublisherKeyId(std::string_view public_key);

// The publisher key text of 32 raw bytes, and back. Decoding refuses a
// text that is not strict standard Base64 or does not hold exactly 32 bytes.
std::string EncodePublisherKey(std::string_view public_key);
bool DecodePublisherKey(std::string_view text, std::string& public_key, std::string* error);

// The SHA-256 of the file at path in lowercase hex and the number of bytes
// read, reading it in chunks; false with the reason in error when it cannot
// be read.
bool FileSha256Hex(const std::u16string& path, std::string& hex, int64_t& size, std::string* error);

// Lines 1 to 5 of signature (what the signature is made over).
std::string SignedText(const TSignatureFile& signature);
// The whole file: the signed text and line 6.
std::string FormatSignatureFile(const TSignatureFile& signature);

// Reads a signature file strictly as laid out above. On failure says which
// line is wrong and how; signature is untouched.
bool ParseSignatureFile(std::string_view text, TSignatureFile& signature, std::string* error);

// Why a parsed signature file does not hold for a public key.
enum class TSignatureCheck {
  kValid,
  kOtherKey,      // made for another key id
  kBadSignature,  // right key id, but the signature does not verify
};

// Checks the signature of a parsed file against the 32 raw bytes of
// public_key. It says nothing about the signed file itself; the caller
// compares Size and Sha256Hex with the file.
TSignatureCheck CheckSignature(const TSignatureFile& signature, std::string_view public_key);

// Signs: fills KeyId and Signature of signature (Size, Sha256Hex and
// Sequence as given) with the Ed25519 private key in private_pem.
bool SignSignatureFile(const std::string& private_pem, TSignatureFile& signature,
                       std::string* error);
