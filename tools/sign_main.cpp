// corvaneboot-sign: the publisher's tool for publication signatures.
//
//   corvaneboot-sign keygen PRIVATE-KEY-FILE
//   corvaneboot-sign pubkey PRIVATE-KEY-FILE
//   corvaneboot-sign sign PRIVATE-KEY-FILE FILE [--sequence N]
//   corvaneboot-sign verify PUBLIC-KEY FILE
//
// Exit status: 0 done, 1 refused or failed (message on standard error),
// 2 wrong usage.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "corvane_version.h"
#include "pack/signature_file.h"
#include "tools/publication_sign.h"

namespace {

constexpr char kUsage[] =
    "usage: corvaneboot-sign keygen PRIVATE-KEY-FILE\n"
    "       corvaneboot-sign pubkey PRIVATE-KEY-FILE\n"
    "       corvaneboot-sign sign PRIVATE-KEY-FILE FILE [--sequence N]\n"
    "       corvaneboot-sign verify PUBLIC-KEY FILE\n"
    "keygen writes a new Ed25519 private key (PEM, mode 0600, never over an existing\n"
    "file) and prints its public key text, which corvaneboot-stamp --publisher-key\n"
    "takes; pubkey prints it again. sign writes FILE.sig beside FILE; the sequence\n"
    "number (default: seconds since the epoch) must not fall from one publication\n"
    "to the next, or launchers refuse the older one. verify checks\n"
    "FILE.sig against FILE; PUBLIC-KEY is the public key text or a file holding it\n"
    "(or an Ed25519 key in PEM).\n"
    "  -h, --help  show this help and exit\n"
    "  --version   show the version and exit\n";

int Fail(const std::string& message) {
  std::fprintf(stderr, "corvaneboot-sign: %s\n", message.c_str());
  return 1;
}

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::fputs(VersionText("corvaneboot-sign").c_str(), stdout);
    return 0;
  }
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  std::string error, report;
  if (command == "keygen" && argc == 3) {
    std::string public_key_text;
    if (!GenerateKeyFile(argv[2], public_key_text, error)) return Fail(error);
    std::printf("%s\n", public_key_text.c_str());
    return 0;
  }
  if (command == "pubkey" && argc == 3) {
    std::string public_key_text;
    if (!PublicKeyTextOfKeyFile(argv[2], public_key_text, error)) return Fail(error);
    std::printf("%s\n", public_key_text.c_str());
    return 0;
  }
  if (command == "sign" && (argc == 4 || argc == 6)) {
    std::optional<uint64_t> sequence;
    if (argc == 6) {
      uint64_t value = 0;
      if (std::strcmp(argv[4], "--sequence") != 0) return Usage();
      if (!ReadUnsignedDecimal(argv[5], UINT64_MAX, value))
        return Fail(std::string("the sequence number is not a decimal number: ") + argv[5]);
      sequence = value;
    }
    if (!SignFile(argv[2], argv[3], sequence, report, error)) return Fail(error);
    std::printf("%s\n", report.c_str());
    return 0;
  }
  if (command == "verify" && argc == 4) {
    if (!VerifyFile(argv[2], argv[3], report, error)) return Fail(error);
    std::printf("%s\n", report.c_str());
    return 0;
  }
  return Usage();
}
