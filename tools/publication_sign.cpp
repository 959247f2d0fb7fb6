/*
 * Implements the signing tool's operations: making a key file, recovering a key's public text,
 * signing a file into a signature file beside it, publishing a file with its signature into a
 * served folder, and verifying a signature file against a file and a public key. Operations that
 * take a private key read it first and sign an empty message with it, so an unusable key is
 * refused before any file is hashed. SignFile and PublishFile share SignatureTextOf, which fills a
 * TSignatureFile from a file's size, SHA-256 and a sequence number, signs it and formats its text.
 * PublishFile stages copies under hidden names in the target folder and renames them into place,
 * the signature first.
 */
#include "tools/publication_sign.h"

#include <ctime>
#include <exception>

#include "pack/signature_file.h"
#include "platform/file_ops.h"
#include "platform/file_stream.h"
#include "platform/folders.h"
#include "platform/native_path.h"
#include "platform/publisher_crypto.h"
#include "platform/whole_file.h"

namespace {

// Reads the whole file at path; on failure the message names what was read (for instance "the
// private key") followed by the reason ReadWholeFile gave.
bool ReadTextFile(const std::string& path, const std::string& what, std::string& bytes,
                  std::string& error) {
  std::string reason;
  if (ReadWholeFile(path, bytes, nullptr, &reason)) return true;
  error = "cannot read " + what + ": " + reason;
  return false;
}

// Drops bytes of value 32 or less from both ends; for example "  abc\n" gives "abc", and text made
// only of such bytes gives the empty string.
std::string Trimmed(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 32) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 32) --end;
  return text.substr(begin, end - begin);
}

}  // namespace

bool GenerateKeyFile(const std::string& private_key_path, std::string& public_key_text,
                     std::string& error) {
  // The presence check gives a clear message early; CreateExclusive below still fails when the
  // name appears between this check and the creation.
  if (FileIsPresent(WidePath(private_key_path))) {
    error = private_key_path + " exists; a key file is never overwritten";
    return false;
  }
  std::string pem, public_key;
  if (!GenerateEd25519Key(pem, public_key, &error)) return false;
  try {
    // Created new (failing when the name appeared meanwhile), owner only.
    TFileStream file = TFileStream::CreateExclusive(WidePath(private_key_path));
    file.WriteBuffer(pem.data(), static_cast<int64_t>(pem.size()));
    file.Close();
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
  // The public key text is produced only after the PEM was written and closed without an
  // exception, so a failed write prints no key.
  public_key_text = EncodePublisherKey(public_key);
  return true;
}

bool PublicKeyTextOfKeyFile(const std::string& private_key_path, std::string& public_key_text,
                            std::string& error) {
  std::string pem;
  if (!ReadTextFile(private_key_path, "the private key", pem, error)) return false;
  std::string problem, probe, public_key;
  // Signing an empty message checks that the PEM is a usable signing key before its public key is
  // taken; either failure leaves its reason in problem, which is prefixed with the key's path.
  if (!SignEd25519(pem, "", probe, &problem) || !Ed25519PublicKeyOfPem(pem, public_key, &problem)) {
    error = private_key_path + ": " + problem;
    return false;
  }
  public_key_text = EncodePublisherKey(public_key);
  return true;
}

namespace {

// The private key in private_key_path, tried once before any file is read
// (reading and hashing a browser may take a while).
bool ReadSigningKey(const std::string& private_key_path, std::string& pem, std::string& error) {
  if (!ReadTextFile(private_key_path, "the private key", pem, error)) return false;
  std::string problem, probe;
  if (SignEd25519(pem, "", probe, &problem)) return true;
  error = private_key_path + ": " + problem;
  return false;
}

// The signature file text for file, signed with pem.
bool SignatureTextOf(const std::string& private_key_path, const std::string& pem,
                     const std::u16string& file, std::optional<uint64_t> sequence,
                     TSignatureFile& signature, std::string& text, std::string& error) {
  // FileSha256Hex fills the digest and size fields of signature directly.
  if (!FileSha256Hex(file, signature.Sha256Hex, signature.Size, &error)) return false;
  // Without a given sequence the current time in seconds since the epoch is used; a given number
  // is used as it is, 0 included.
  signature.Sequence = sequence ? *sequence : static_cast<uint64_t>(std::time(nullptr));
  std::string problem;
  if (!SignSignatureFile(pem, signature, &problem)) {
    error = private_key_path + ": " + problem;
    return false;
  }
  text = FormatSignatureFile(signature);
  return true;
}

// For example what "wrote a.bin.sig", sequence 42 and key id K give "wrote a.bin.sig (sequence 42,
// key id K)".
std::string SignedReport(const std::string& what, const TSignatureFile& signature) {
  return what + " (sequence " + std::to_string(signature.Sequence) + ", key id " + signature.KeyId +
         ")";
}

}  // namespace

bool SignFile(const std::string& private_key_path, const std::string& file,
              std::optional<uint64_t> sequence, std::string& report, std::string& error) {
  std::string pem, text;
  TSignatureFile signature;
  // The key is checked before the file is hashed, so a bad key fails before a long read.
  if (!ReadSigningKey(private_key_path, pem, error) ||
      !SignatureTextOf(private_key_path, pem, WidePath(file), sequence, signature, text, error))
    return false;
  const std::string path = file + kSignatureFileExtension;
  if (!ReplaceWholeFile(path, text, 0644, &error)) return false;
  report = SignedReport("wrote " + path, signature);
  return true;
}

bool PublishFile(const std::optional<std::string>& private_key_path, const std::string& file,
                 const std::string& folder, std::optional<uint64_t> sequence, std::string& report,
                 std::string& error) {
  if (!FolderExists(WidePath(folder))) {
    error = "the folder to publish into does not exist: " + folder;
    return false;
  }
  // Only the part after the last '/' becomes the published name: "build/page.bin" goes to
  // folder/page.bin, while "build/" gives an empty name and is refused.
  const size_t slash = file.find_last_of('/');
  const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    error = "not a file name: " + file;
    return false;
  }
  const std::string target = folder + "/" + name;
  const std::string signature_target = target + kSignatureFileExtension;
  // This check applies only to unsigned publication; with a key or a FILE.sig beside file, a new
  // signature replaces the one in the folder.
  if (!private_key_path && FileIsPresent(WidePath(signature_target)) &&
      !FileIsPresent(WidePath(file + kSignatureFileExtension))) {
    error = signature_target +
            " exists: publish with --key or a FILE.sig beside FILE (launchers that carry a "
            "publisher key refuse an unsigned file)";
    return false;
  }
  // The files are made complete under names no launcher asks for, beside
  // their targets (the same file system, so the renames below are atomic).
  const std::u16string staged = WidePath(folder + "/." + name + ".publishing");
  const std::string staged_signature = folder + "/." + name + ".sig.publishing";
  // Every failure after staging goes through fail, which removes both staged names before
  // reporting; refusals before the copy return directly.
  const auto fail = [&](std::string why) {
    RemoveFile(staged);
    RemoveFile(WidePath(staged_signature));
    error = std::move(why);
    return false;
  };

  std::string pem, text, problem;
  TSignatureFile signature;
  const std::string given_signature = file + kSignatureFileExtension;
  // presigned can only hold without a key: with --key any FILE.sig beside file is ignored and the
  // staged copy is signed afresh.
  const bool presigned = !private_key_path && FileIsPresent(WidePath(given_signature));
  // The key and the given signature are read and parsed before anything is copied, so these
  // refusals leave the folder as it was.
  if (private_key_path && !ReadSigningKey(*private_key_path, pem, error)) return false;
  if (presigned && !ReadTextFile(given_signature, "the signature file", text, error)) return false;
  if (presigned && !ParseSignatureFile(text, signature, &problem)) {
    error = given_signature + ": " + problem;
    return false;
  }
  // The copy is made even for unsigned publication, so the served name is only ever reached by a
  // rename within the folder.
  if (!CopyFileOver(WidePath(file), staged, &problem)) return fail(problem);
  if (!private_key_path && !presigned) {
    if (!MoveFileOver(staged, WidePath(target), &problem)) return fail(problem);
    report = "published " + target + " (unsigned)";
    return true;
  }
  if (presigned) {
    // Signed elsewhere: the signature must be for the very bytes that go out.
    std::string hex;
    int64_t size = 0;
    // Both size and digest must match; the given signature's sequence and key id go out unchanged,
    // and the sequence argument is not used in this case.
    if (!FileSha256Hex(staged, hex, size, &problem)) return fail(problem);
    if (size != signature.Size || hex != signature.Sha256Hex)
      return fail(given_signature + " is not the signature of " + file +
                  " (another size or digest)");
    // The signature text is written as it was read, not reformatted.
    if (!ReplaceWholeFile(staged_signature, text, 0644, &problem)) return fail(problem);
  } else if (!SignatureTextOf(*private_key_path, pem, staged, sequence, signature, text, problem) ||
             !ReplaceWholeFile(staged_signature, text, 0644, &problem)) {
    // What is signed is the staged copy: the very bytes that go out.
    return fail(problem);
  }
  // The signature first, then the file, one rename right after the other.
  // A launcher that fetched the signature of one publication and the file
  // of the other sees the server's files change under it and fetches the
  // pair again, so it never refuses a publication made this way.
  if (!MoveFileOver(WidePath(staged_signature), WidePath(signature_target), &problem) ||
      !MoveFileOver(staged, WidePath(target), &problem))
    return fail(problem);
  report = SignedReport("published " + target + " and " + signature_target, signature);
  return true;
}

bool ReadPublicKeyArgument(const std::string& argument, std::string& public_key,
                           std::string& error) {
  std::string key_problem;
  // The argument is first tried as a key text; only when that fails and a file of that name exists
  // is the file read, otherwise the key-text decoding problem is the error.
  if (DecodePublisherKey(argument, public_key, &key_problem)) return true;
  if (!FileIsPresent(WidePath(argument))) {
    error = key_problem;
    return false;
  }
  std::string text;
  if (!ReadTextFile(argument, "the public key", text, error)) return false;
  // A file holding "-----BEGIN" is taken as PEM; anything else is taken as a key text.
  if (text.find("-----BEGIN") != std::string::npos) {
    if (Ed25519PublicKeyOfPem(text, public_key, &error)) return true;
    error = argument + ": " + error;
    return false;
  }
  // Trimming lets a key text file end with a newline or carry surrounding spaces.
  if (DecodePublisherKey(Trimmed(text), public_key, &error)) return true;
  error = argument + ": " + error;
  return false;
}

bool VerifyFile(const std::string& public_key_argument, const std::string& file,
                std::string& report, std::string& error) {
  std::string public_key;
  // The order is key, parse of the signature file, signature check, then size and digest, so the
  // size and digest in the signature file are compared only once its signature verifies.
  if (!ReadPublicKeyArgument(public_key_argument, public_key, error)) return false;
  const std::string path = file + kSignatureFileExtension;
  std::string text;
  if (!ReadTextFile(path, "the signature file", text, error)) return false;
  TSignatureFile signature;
  std::string problem;
  if (!ParseSignatureFile(text, signature, &problem)) {
    error = path + ": " + problem;
    return false;
  }
  switch (CheckSignature(signature, public_key)) {
    case TSignatureCheck::kValid:
      break;
    case TSignatureCheck::kOtherKey:
      error = path + " was made with another key (key id " + signature.KeyId + ", this key's is " +
              PublisherKeyId(public_key) + ")";
      return false;
    case TSignatureCheck::kBadSignature:
      error = path + ": the signature does not verify (the signature file was changed)";
      return false;
  }
  std::string hex;
  int64_t size = 0;
  if (!FileSha256Hex(WidePath(file), hex, size, &error)) return false;
  // Size is compared before the digest so that a shorter or longer file gets the more specific
  // message.
  if (size != signature.Size) {
    error = file + " is " + std::to_string(size) + " bytes long; the signature is for " +
            std::to_string(signature.Size) + " bytes";
    return false;
  }
  if (hex != signature.Sha256Hex) {
    error = file + " does not have the SHA-256 digest the signature is for (changed content)";
    return false;
  }
  report = file + ": good signature, sequence " + std::to_string(signature.Sequence) + ", key id " +
           signature.KeyId;
  return true;
}
