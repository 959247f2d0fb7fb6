// corvaneboot-sign as a program: keys, signatures and every refusal with
// its message, exit status 1 and nothing written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "app/run_program.h"
#include "pack/signature_file.h"
#include "support/test_support.h"

namespace {

// The signing tool is run as a child process from the build's binary folder; every test works on
// files in a temporary folder.
const std::string kSign = CORVANE_BIN_DIR "/corvaneboot-sign";

// SetUp runs keygen once per test. Its stdout is the 44-character public key text plus a newline
// (45 bytes), kept in key_text_; the private key goes to key_. The 300000-byte file file_ is what
// the tests sign.
class SignToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = temp_.File("publisher.pem");
    const TRunResult keygen = RunProgram({kSign, "keygen", key_});
    ASSERT_EQ(keygen.exit_status, 0) << keygen.err;
    ASSERT_EQ(keygen.out.size(), 45u);
    key_text_ = keygen.out.substr(0, 44);
    file_ = temp_.File("Nimbara.exe");
    WriteFileBytes(file_, ExecutableLikeBytes(300000));
  }

  TTempDir temp_;
  std::string key_, key_text_, file_;
};

TEST_F(SignToolTest, KeygenSignVerify) {
  struct stat st;
  ASSERT_EQ(stat(key_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the private key is for its owner only";
  std::string raw, error;
  EXPECT_TRUE(DecodePublisherKey(key_text_, raw, &error)) << error;
  // "pubkey" prints the same text that keygen printed, so a public key can be recovered later from
  // the private key file.
  EXPECT_EQ(RunProgram({kSign, "pubkey", key_}).out, key_text_ + "\n");

  const TRunResult sign = RunProgram({kSign, "sign", key_, file_, "--sequence", "42"});
  ASSERT_EQ(sign.exit_status, 0) << sign.err;
  EXPECT_EQ(sign.out,
            "wrote " + file_ + ".sig (sequence 42, key id " + PublisherKeyId(raw) + ")\n");
  TSignatureFile signature;
  // The ".sig" file is parsed back, and its size, sequence and signature are checked against the
  // file and the decoded raw key.
  ASSERT_TRUE(ParseSignatureFile(ReadFileBytes(file_ + ".sig"), signature, &error)) << error;
  EXPECT_EQ(signature.Size, 300000);
  EXPECT_EQ(signature.Sequence, 42u);
  EXPECT_EQ(CheckSignature(signature, raw), TSignatureCheck::kValid);

  // The public key as text, as a file holding the text, as the private key.
  WriteFileBytes(temp_.File("publisher.pub"), key_text_ + "\n");
  // verify accepts the public key as text, as a file holding that text, or as the private key
  // file, and gives the same output for each.
  for (const std::string& key : {key_text_, temp_.File("publisher.pub"), key_}) {
    const TRunResult verify = RunProgram({kSign, "verify", key, file_});
    EXPECT_EQ(verify.exit_status, 0) << key << ": " << verify.err;
    EXPECT_EQ(verify.out,
              file_ + ": good signature, sequence 42, key id " + PublisherKeyId(raw) + "\n");
  }

  // Without --sequence: seconds since the epoch, so later signatures grow.
  ASSERT_EQ(RunProgram({kSign, "sign", key_, file_}).exit_status, 0);
  ASSERT_TRUE(ParseSignatureFile(ReadFileBytes(file_ + ".sig"), signature, &error));
  // Without --sequence the sequence is the current time in seconds, so this allows up to 60
  // seconds between signing and checking.
  EXPECT_GE(signature.Sequence, static_cast<uint64_t>(time(nullptr)) - 60);
  EXPECT_LE(signature.Sequence, static_cast<uint64_t>(time(nullptr)));
}

TEST_F(SignToolTest, RefusesWithAClearMessageAndWritesNothing) {
  WriteFileBytes(temp_.File("ec.pem"), kEcPrivateKey);
  WriteFileBytes(temp_.File("garbage.pem"), "not a key\n");
  const std::string other_key = temp_.File("other.pem");
  ASSERT_EQ(RunProgram({kSign, "keygen", other_key}).exit_status, 0);
  // Only the stdout of this keygen is kept; its first 44 characters are the public key text of a
  // key that did not sign file_.
  const std::string other_text = RunProgram({kSign, "keygen", temp_.File("third.pem")}).out;
  ASSERT_EQ(RunProgram({kSign, "sign", key_, file_, "--sequence", "7"}).exit_status, 0);
  const std::string signature = ReadFileBytes(file_ + ".sig");
  const std::string unreadable_file = temp_.File("folder");
  ASSERT_EQ(mkdir(unreadable_file.c_str(), 0700), 0);
  // Taken after every setup file exists, so each refusal can be checked for leaving the folder
  // unchanged.
  const std::vector<std::string> before = ListFolder(temp_.path());

  const struct {
    const char* what;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"keygen over an existing file",
       {"keygen", key_},
       key_ + " exists; a key file is never overwritten"},
      {"keygen into a missing folder",
       {"keygen", temp_.File("none/key.pem")},
       "Cannot create file " + temp_.File("none/key.pem") + ": No such file or directory"},
      {"sign with a missing key",
       {"sign", temp_.File("missing.pem"), file_},
       "cannot read the private key: cannot open " + temp_.File("missing.pem") +
           ": No such file or directory"},
      {"sign with a key of another type",
       {"sign", temp_.File("ec.pem"), file_},
       temp_.File("ec.pem") + ": a key of type EC, not Ed25519"},
      {"pubkey of a key of another type",
       {"pubkey", temp_.File("ec.pem")},
       temp_.File("ec.pem") + ": a key of type EC, not Ed25519"},
      {"sign with no key at all",
       {"sign", temp_.File("garbage.pem"), file_},
       temp_.File("garbage.pem") + ": not a PEM private key"},
      {"sign a missing file",
       {"sign", key_, temp_.File("missing")},
       "Cannot open file " + temp_.File("missing") + ": No such file or directory"},
      {"sign a folder",
       {"sign", key_, unreadable_file},
       "Cannot read file " + unreadable_file + ": Is a directory"},
      {"sequence not a number",
       {"sign", key_, file_, "--sequence", "-1"},
       "the sequence number is not a decimal number: -1"},
      {"public key of 31 bytes",
       {"verify", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==", file_},
       "the public key text holds 31 bytes; an Ed25519 public key is 32 bytes"},
      {"public key of another type",
       {"verify", temp_.File("ec.pem"), file_},
       temp_.File("ec.pem") + ": a key of type EC, not Ed25519"},
      {"verify with another key", {"verify", other_key, file_}, "was made with another key"},
      {"verify another key's text",
       {"verify", other_text.substr(0, 44), file_},
       "was made with another key"},
      {"verify a file without signature",
       {"verify", key_text_, temp_.File("ec.pem")},
       "cannot read the signature file: cannot open " + temp_.File("ec.pem") +
           ".sig: No such file or directory"},
  };
  // Each refusal must exit 1, start stderr with the tool's name, print nothing on stdout, add no
  // file and leave file_.sig as the earlier sign wrote it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {kSign};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const TRunResult run = RunProgram(argv);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err.rfind("corvaneboot-sign: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(ListFolder(temp_.path()), before);
    EXPECT_EQ(ReadFileBytes(file_ + ".sig"), signature);
  }
  // Usage errors exit 2: no command, "sign" without a file, and the unknown option "--seq".
  EXPECT_EQ(RunProgram({kSign}).exit_status, 2);
  EXPECT_EQ(RunProgram({kSign, "sign", key_}).exit_status, 2);
  EXPECT_EQ(RunProgram({kSign, "sign", key_, file_, "--seq", "1"}).exit_status, 2);
}

TEST_F(SignToolTest, VerifySaysWhatIsWrong) {
  ASSERT_EQ(RunProgram({kSign, "sign", key_, file_, "--sequence", "7"}).exit_status, 0);
  const std::string signature = ReadFileBytes(file_ + ".sig");
  const std::string content = ReadFileBytes(file_);
  std::string changed = content;
  // Flips the lowest bit of one byte, so the size stays 300000 and only the digest check can catch
  // it.
  changed[1000] ^= 1;
  std::string edited = signature;
  // The sequence is changed in the signature file's text, so that file still parses but its
  // signature no longer matches what it signs.
  edited.replace(edited.find("sequence 7"), 10, "sequence 8");

  const struct {
    const char* what;
    std::string content, signature, message;
  } cases[] = {
      {"one byte changed", changed, signature,
       " does not have the SHA-256 digest the signature is for"},
      {"one byte more", content + "x", signature,
       " is 300001 bytes long; the signature is for 300000"},
      {"sequence edited", content, edited, "the signature does not verify"},
      {"truncated signature", content, signature.substr(0, 60), "ends before line 3"},
  };
  // Each case overwrites both the file and its ".sig" before verifying, so no case depends on the
  // one before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileBytes(file_, c.content);
    WriteFileBytes(file_ + ".sig", c.signature);
    const TRunResult run = RunProgram({kSign, "verify", key_text_, file_});
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
}

}  // namespace

namespace {

TEST_F(SignToolTest, PublishPutsTheSignedPairInPlaceAndLeavesNothingElse) {
  TTempDir served;
  const std::string target = served.File("Nimbara.exe");
  // Unsigned into an empty folder: the file alone.
  const TRunResult plain = RunProgram({kSign, "publish", file_, served.path()});
  ASSERT_EQ(plain.exit_status, 0) << plain.err;
  EXPECT_EQ(plain.out, "published " + target + " (unsigned)\n");
  EXPECT_EQ(ListFolder(served.path()), std::vector<std::string>{"Nimbara.exe"});
  EXPECT_EQ(ReadFileBytes(target), ReadFileBytes(file_));

  // Signed: the pair, the signature made for the published bytes.
  WriteFileBytes(file_, ExecutableLikeBytes(200000));
  // With --key, publish signs the file and puts both the file and its ".sig" in the folder; verify
  // with the public key text must then accept the published copy.
  const TRunResult sign =
      RunProgram({kSign, "publish", "--key", key_, file_, served.path(), "--sequence", "7"});
  ASSERT_EQ(sign.exit_status, 0) << sign.err;
  EXPECT_EQ(sign.out.rfind("published " + target + " and " + target + ".sig (sequence 7,", 0), 0u)
      << sign.out;
  EXPECT_EQ(ListFolder(served.path()),
            (std::vector<std::string>{"Nimbara.exe", "Nimbara.exe.sig"}));
  EXPECT_EQ(ReadFileBytes(target), ReadFileBytes(file_));
  const TRunResult verify = RunProgram({kSign, "verify", key_text_, target});
  EXPECT_EQ(verify.exit_status, 0) << verify.err;
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  // The published file is given mode 0644 whatever the source file's mode.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Refusals leave the published pair exactly as it was.
  const std::string before = ReadFileBytes(target) + ReadFileBytes(target + ".sig");
  const struct {
    std::vector<std::string> args;
    std::string err;
  } refusals[] = {
      {{"publish", file_, served.path()},
       "corvaneboot-sign: " + target +
           ".sig exists: publish with --key or a FILE.sig beside FILE (launchers that carry a "
           "publisher key refuse an unsigned file)\n"},
      {{"publish", "--key", key_, temp_.File("missing.exe"), served.path()}, ""},
      {{"publish", "--key", key_, file_, served.File("no-such-folder")},
       "corvaneboot-sign: the folder to publish into does not exist: " +
           served.File("no-such-folder") + "\n"},
      {{"publish", "--key", temp_.File("no-key.pem"), file_, served.path()}, ""},
  };
  // Cases with an empty expected message only require a non-empty stderr; every refusal must exit
  // 1 and leave both published files as they were.
  for (const auto& r : refusals) {
    std::vector<std::string> argv = {kSign};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    const TRunResult run = RunProgram(argv);
    // Prints the second-to-last argument on failure, naming the source file or folder of the case
    // that failed.
    EXPECT_EQ(run.exit_status, 1) << r.args[r.args.size() - 2];
    if (!r.err.empty()) {
      EXPECT_EQ(run.err, r.err);
    }
    EXPECT_FALSE(run.err.empty());
    EXPECT_EQ(ListFolder(served.path()),
              (std::vector<std::string>{"Nimbara.exe", "Nimbara.exe.sig"}));
    EXPECT_EQ(ReadFileBytes(target) + ReadFileBytes(target + ".sig"), before);
  }
  // "sign" takes the key as a positional argument, so "--key" there is a usage error, exit 2.
  EXPECT_EQ(RunProgram({kSign, "sign", "--key", key_, file_}).exit_status, 2);

  // Signed on another machine: the signature beside the file goes out with
  // it, when it is the file's.
  WriteFileBytes(file_, ExecutableLikeBytes(100000));
  ASSERT_EQ(RunProgram({kSign, "sign", key_, file_, "--sequence", "9"}).exit_status, 0);
  const std::string signature = ReadFileBytes(file_ + ".sig");
  // The file is rewritten at 100001 bytes after signing 100000, so the ".sig" beside it no longer
  // matches and publish refuses, leaving the published pair alone.
  WriteFileBytes(file_, ExecutableLikeBytes(100001));
  const TRunResult stale = RunProgram({kSign, "publish", file_, served.path()});
  EXPECT_EQ(stale.exit_status, 1);
  EXPECT_EQ(stale.err, "corvaneboot-sign: " + file_ + ".sig is not the signature of " + file_ +
                           " (another size or digest)\n");
  EXPECT_EQ(ReadFileBytes(target) + ReadFileBytes(target + ".sig"), before);
  // Writing the 100000-byte content again makes the ".sig" beside it valid once more; publish
  // copies that signature as it is instead of signing again.
  WriteFileBytes(file_, ExecutableLikeBytes(100000));
  const TRunResult presigned = RunProgram({kSign, "publish", file_, served.path()});
  ASSERT_EQ(presigned.exit_status, 0) << presigned.err;
  EXPECT_EQ(ReadFileBytes(target + ".sig"), signature);
  EXPECT_EQ(RunProgram({kSign, "verify", key_text_, target}).exit_status, 0);
  EXPECT_EQ(ListFolder(served.path()),
            (std::vector<std::string>{"Nimbara.exe", "Nimbara.exe.sig"}));
}

}  // namespace
