// corvaneboot-sign: the publisher's tool for publication signatures (the
// signature file and the key texts are described in pack/signature_file.h).
//
// All functions return false and put a message (English, naming the file
// or the key) into error when they refuse; none throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Writes a new Ed25519 private key as PEM to private_key_path, readable by
// its owner only (0600). Refuses when the path exists (a key is never
// overwritten). public_key_text receives the public key text.
bool GenerateKeyFile(const std::string& private_key_path, std::string& public_key_text,
                     std::string& error);

// The public key text of the private key in private_key_path (refused like
// SignFile refuses a key).
bool PublicKeyTextOfKeyFile(const std::string& private_key_path, std::string& public_key_text,
                            std::string& error);

// Signs file: writes "<file>.sig" (mode 0644, replacing an older one) with
// the file's size and SHA-256, the sequence number (default: seconds since
// the epoch) and the signature by the private key in private_key_path.
// report receives the signature file's path and sequence number.
bool SignFile(const std::string& private_key_path, const std::string& file,
              std::optional<uint64_t> sequence, std::string& report, std::string& error);

// Publishes file into folder (the folder the server serves it from, e.g.
// <root>/_WEBPATH/CorvanePage): copies it there under a staging name
// beside the target and, with a private key, signs that copy as SignFile
// does (without one, a "<file>.sig" beside file, made elsewhere with sign,
// goes out with it once its size and SHA-256 are found to be the copy's);
// then renames the signature and the file over
// "<folder>/<file name>.sig" and "<folder>/<file name>", one right after
// the other. A launcher fetching meanwhile gets the old pair or the new pair
// (it fetches again when it sees the pair change under it); neither target
// is ever a partly written file. Unsigned (no key, no signature beside
// file), it refuses a folder that holds a signature for the file
// (launchers with a key would refuse the unsigned one). On failure the staged files are removed and
// the published pair is left as it was, unless the failure came between the two renames (then the
// new signature is out with the old file: launchers refuse until the command is run again).
bool PublishFile(const std::optional<std::string>& private_key_path, const std::string& file,
                 const std::string& folder, std::optional<uint64_t> sequence, std::string& report,
                 std::string& error);

// The 32 raw bytes of a public key given as a key text, or as a file that
// holds a key text, an Ed25519 public key PEM or an Ed25519 private key PEM.
bool ReadPublicKeyArgument(const std::string& argument, std::string& public_key,
                           std::string& error);

// Checks "<file>.sig" against file and the public key (see
// ReadPublicKeyArgument). report says what was found good; error says why
// it is not (damaged signature file, another key, a signature that does
// not verify, a size or digest that is not the file's).
bool VerifyFile(const std::string& public_key_argument, const std::string& file,
                std::string& report, std::string& error);
