// corvaneboot-sign: the publisher's tool for publication signatures.
//
//   corvaneboot-sign keygen PRIVATE-KEY-FILE
//   corvaneboot-sign pubkey PRIVATE-KEY-FILE
//   corvaneboot-sign sign PRIVATE-KEY-FILE FILE [--sequence N]
//   corvaneboot-sign publish [--key PRIVATE-KEY-FILE] FILE FOLDER [--sequence N]
//   corvaneboot-sign verify PUBLIC-KEY FILE
//
// Exit status: 0 done, 1 refused or failed (message on standard error),
// 2 wrong usage.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "pack/signature_file.h"
#include "tools/publication_sign.h"
#include "tools/tool_command_line.h"

namespace {

// Printed to standard output for --help and to standard error by Usage on wrong use.
constexpr char kUsage[] =
    "usage: corvaneboot-sign keygen PRIVATE-KEY-FILE\n"
    "       corvaneboot-sign pubkey PRIVATE-KEY-FILE\n"
    "       corvaneboot-sign sign PRIVATE-KEY-FILE FILE [--sequence N]\n"
    "       corvaneboot-sign publish [--key PRIVATE-KEY-FILE] FILE FOLDER [--sequence N]\n"
    "       corvaneboot-sign verify PUBLIC-KEY FILE\n"
    "keygen writes a new Ed25519 private key (PEM, mode 0600, never over an existing\n"
    "file) and prints its public key text, which corvaneboot-stamp --publisher-key\n"
    "takes; pubkey prints it again. sign writes FILE.sig beside FILE; the sequence\n"
    "number (default: seconds since the epoch) must not fall from one publication\n"
    "to the next, or launchers refuse the older one. publish copies FILE into\n"
    "FOLDER (the served folder, e.g. /srv/corvane/_WEBPATH/CorvanePage), signs the\n"
    "copy with the --key (or takes FILE.sig made by sign on another machine) and\n"
    "puts both in place by renaming, so that launchers\n"
    "running meanwhile get the old or the new publication, never a part; to go back\n"
    "to an older browser, publish it again (it gets a new sequence number). verify\n"
    "checks FILE.sig against FILE; PUBLIC-KEY is the public key text or a file\n"
    "holding it (or an Ed25519 key in PEM).\n"
    "  -h, --help     show this help and exit\n"
    "  -V, --version  show the version and exit\n"
    "Exit status: 0 done, 1 refused or failed, 2 wrong usage.\n";

// Holds the name prefixed to every message and the usage text; ReadCommandLine, Fail and Usage all
// go through it.
const TToolProgram kProgram("corvaneboot-sign", kUsage);

}  // namespace

int main(int argc, char** argv) {
  TToolCommandLine line;
  int exit_status = 0;
  // No flags are accepted; --sequence and --key each take the following argument as their value.
  if (!kProgram.ReadCommandLine(argc, argv, {{}, {"--sequence", "--key"}}, &line, &exit_status)) {
    return exit_status;
  }
  const std::vector<std::string>& operands = line.operands;
  const std::string* sequence_text = line.Value("--sequence");
  // operands[0] is the command; each branch checks the exact operand count, so any other count or
  // command falls through to Usage at the end with status 2.
  if (operands.empty()) return kProgram.Usage();
  const std::string& command = operands[0];
  const std::string* key_file = line.Value("--key");
  // Options the command does not use are wrong usage rather than ignored: --sequence goes only
  // with sign and publish, --key only with publish.
  if (sequence_text && command != "sign" && command != "publish") return kProgram.Usage();
  if (key_file && command != "publish") return kProgram.Usage();
  std::string error, report;
  if ((command == "keygen" || command == "pubkey") && operands.size() == 2) {
    std::string public_key_text;
    const bool ok = command == "keygen"
                        ? GenerateKeyFile(operands[1], public_key_text, error)
                        : PublicKeyTextOfKeyFile(operands[1], public_key_text, error);
    if (!ok) return kProgram.Fail(error);
    std::printf("%s\n", public_key_text.c_str());
    return 0;
  }
  // Both commands take three operands: sign KEY FILE and publish FILE FOLDER, publish getting its
  // key from --key.
  if ((command == "sign" && operands.size() == 3) ||
      (command == "publish" && operands.size() == 3)) {
    std::optional<uint64_t> sequence;
    if (sequence_text) {
      uint64_t value = 0;
      // Any decimal value up to UINT64_MAX is accepted, 0 included; text that ReadUnsignedDecimal
      // rejects exits with status 1, not 2.
      if (!ReadUnsignedDecimal(*sequence_text, UINT64_MAX, value))
        return kProgram.Fail("the sequence number is not a decimal number: " + *sequence_text);
      sequence = value;
    }
    std::optional<std::string> key;
    if (key_file) key = *key_file;
    // key is always empty for sign, since --key was refused above for any command but publish.
    const bool ok = command == "sign"
                        ? SignFile(operands[1], operands[2], sequence, report, error)
                        : PublishFile(key, operands[1], operands[2], sequence, report, error);
    if (!ok) return kProgram.Fail(error);
    std::printf("%s\n", report.c_str());
    return 0;
  }
  if (command == "verify" && operands.size() == 3) {
    if (!VerifyFile(operands[1], operands[2], report, error)) return kProgram.Fail(error);
    std::printf("%s\n", report.c_str());
    return 0;
  }
  return kProgram.Usage();
}
