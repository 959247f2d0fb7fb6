// DownloadSignedServerFile against the reference server on 127.0.0.1: a
// signed publication is accepted, and every way a publication can be forged
// or rolled back is refused with the target left exactly as it was.
#include "sync/signed_download.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "corvane_server.h"
#include "pack/signature_file.h"
#include "pack/text_encodings.h"
#include "platform/file_ops.h"
#include "platform/native_path.h"
#include "platform/process.h"
#include "platform/publisher_crypto.h"
#include "support/in_process_download.h"
#include "support/test_support.h"
#include "tools/publication_sign.h"

namespace {

constexpr int32_t kPiece = 4096;
constexpr char16_t kServerName[] = u"_WEBPATH\\CorvanePage\\Nimbara.exe";
constexpr uint64_t kUnixEpochInFileTime = 116444736000000000ULL;

using TKeyPair = TTestPublisherKey;

TKeyPair NewKey() { return NewTestPublisherKey(); }

std::string SignatureText(const std::string& content, uint64_t sequence, const TKeyPair& key) {
  return SignatureFor(content, sequence, key);
}

void SetWriteTime(const std::string& path, uint64_t file_time) {
  const uint64_t since_1970 = file_time - kUnixEpochInFileTime;
  const struct timespec t = {static_cast<time_t>(since_1970 / 10000000),
                             static_cast<long>(since_1970 % 10000000) * 100};
  const struct timespec times[2] = {t, t};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// What a failure must leave: the local folder's files, byte for byte, and
// the target's write time.
struct TLocalState {
  std::map<std::string, std::string> files;
  uint64_t target_write_time = 0;
  bool operator==(const TLocalState&) const = default;
};

void PrintTo(const TLocalState& state, std::ostream* os) {
  *os << "write time " << state.target_write_time;
  for (const auto& [name, bytes] : state.files)
    *os << "; " << name << " (" << bytes.size() << " bytes"
        << (name.ends_with(".accepted") || name.ends_with(".sig") ? ": " + bytes : "") << ")";
}

class SignedDownloadTest : public TInProcessDownloadTest {
 protected:
  void SetUp() override {
    TInProcessDownloadTest::SetUp();
    if (HasFatalFailure()) return;
    const TCommandHandler piece = server_->Handler("GET_SERVER_FILE_STREAM");
    ASSERT_TRUE(piece);
    server_->RegisterCommand("GET_SERVER_FILE_STREAM", [this, piece](const TServerRequest& r) {
      std::function<void(const TServerRequest&, TServerAnswer&)> rewrite;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        rewrite = rewrite_piece_;
      }
      TServerAnswer answer = piece(r);
      if (answer.ok && rewrite && r.Item("_FILENAME") == WideToUtf8(kServerName))
        rewrite(r, answer);
      return answer;
    });
  }

  // Puts content and a signature text (nullptr: none) on the server, each
  // with a write time of its own, so that the launcher sees them changed.
  void Serve(const std::string& content, const std::string* signature) {
    WriteFileBytes(server_path_, content);
    SetWriteTime(server_path_, NextTime());
    std::filesystem::remove(server_path_ + ".sig");
    if (signature) {
      WriteFileBytes(server_path_ + ".sig", *signature);
      SetWriteTime(server_path_ + ".sig", NextTime());
    }
  }
  void Publish(const std::string& content, uint64_t sequence, const TKeyPair& key) {
    const std::string signature = SignatureText(content, sequence, key);
    Serve(content, &signature);
  }
  uint64_t NextTime() { return 133445996000000000ULL + 10000000ULL * ++published_; }

  void RewritePieces(std::function<void(const TServerRequest&, TServerAnswer&)> rewrite) {
    std::lock_guard<std::mutex> lock(mutex_);
    rewrite_piece_ = std::move(rewrite);
  }

  // One run with publisher key.
  bool Run(const TKeyPair& key, std::u16string& error, bool& rejected,
           const TRunControl& control = {}, THeldProgram* held = nullptr) {
    return DownloadSignedServerFile(key.public_key, u"pelkwarn", u"127.0.0.1", server_->Port(),
                                    kServerName, WidePath(target_), error, &bar_, &label_, kPiece,
                                    control, rejected, held);
  }
  // The SHA-256 (hex) of what held reads, or "" when it holds nothing.
  static std::string HeldHex(THeldProgram& held) {
    std::string digest;
    int64_t size = 0;
    if (!held.IsOpen() || !held.Sha256(digest, size)) return std::string();
    return LowerHex(digest);
  }
  // A run stopped once the new file holds three pieces: its pieces stay
  // for the next run to resume from.
  void RunStoppedAfterThreePieces(const TKeyPair& key) {
    TCancelToken token;
    TRunControl control;
    control.Terminated = &token;
    control.ProcessMessages = [&] {
      struct stat st;
      if (stat(local_.File("Nimbara.download").c_str(), &st) == 0 && st.st_size >= 3 * kPiece)
        token.Cancel();
    };
    std::u16string error;
    bool rejected = true;
    EXPECT_FALSE(Run(key, error, rejected, control));
    EXPECT_FALSE(rejected);
    EXPECT_EQ(error, u"系統停止01");
  }
  void ExpectAccepted(const TKeyPair& key, const std::string& content) {
    std::u16string error;
    bool rejected = true;
    EXPECT_TRUE(Run(key, error, rejected)) << WideToUtf8(error);
    EXPECT_FALSE(rejected);
    EXPECT_EQ(ReadFileBytes(target_), content);
    EXPECT_EQ(ListFolder(local_.path()),
              (std::vector<std::string>{"Nimbara.exe", "Nimbara.exe.accepted", "Nimbara.exe.sig"}));
    EXPECT_EQ(ReadFileBytes(target_ + ".sig"), ReadFileBytes(server_path_ + ".sig"));
  }

  TLocalState LocalState() const {
    TLocalState state;
    for (const std::string& name : ListFolder(local_.path()))
      state.files[name] = ReadFileBytes(local_.File(name));
    TLocalFileInfo info;
    if (ReadLocalFileInfo(WidePath(target_), info)) state.target_write_time = info.WriteTime;
    return state;
  }

  TRecordingProgressBar bar_;
  TRecordingText label_;
  uint64_t published_ = 0;
  std::mutex mutex_;
  std::function<void(const TServerRequest&, TServerAnswer&)> rewrite_piece_;
};

TEST_F(SignedDownloadTest, AcceptsSignedPublicationsAndLaterOnes) {
  const TKeyPair key = NewKey();
  const std::string v1 = ExecutableLikeBytes(5 * kPiece + 123);
  Publish(v1, 10, key);
  ExpectAccepted(key, v1);
  EXPECT_NE(ReadFileBytes(target_ + ".accepted").find("\nsequence 10\n"), std::string::npos);

  // A newer publication: only the changed piece travels, the check holds.
  std::string v2 = v1;
  v2[2 * kPiece + 7] ^= 0x55;
  server_->ResetCounters();
  Publish(v2, 11, key);
  ExpectAccepted(key, v2);
  EXPECT_EQ(server_->Counters().data_pieces, 2u) << "the changed piece and the signature";
  EXPECT_NE(ReadFileBytes(target_ + ".accepted").find("\nsequence 11\n"), std::string::npos);

  // The same file signed again under the same sequence number is accepted
  // as well (a publisher who signs twice does not lock anyone out).
  Publish(v2, 11, key);
  ExpectAccepted(key, v2);
}

// Every run hashes the local browser through the handle it is started
// from: a copy whose bytes are not the signed ones is a damaged copy,
// whatever its size, write time or the acceptance record say. It is fetched
// again (its intact pieces confirmed by digest), checked, and the handle
// then holds the signed bytes; with a server that sends forged bytes it is
// refused and nothing is held.
TEST_F(SignedDownloadTest, DamagedLocalCopyIsFetchedAgainAndOnlyTheSignedBytesAreHeld) {
  const TKeyPair key = NewKey();
  const std::string v1 = ExecutableLikeBytes(3 * kPiece);
  const std::string v1_hex = LowerHex(Sha256(v1));
  Publish(v1, 10, key);
  ExpectAccepted(key, v1);
  TLocalFileInfo accepted;
  ASSERT_TRUE(ReadLocalFileInfo(WidePath(target_), accepted));
  const std::string record = ReadFileBytes(target_ + ".accepted");

  std::string script = "#!/bin/sh\nexit 0\n";
  script.resize(v1.size(), '#');
  struct TCase {
    const char* what;
    std::string local;     // the local copy, given the accepted write time
    bool record_removed;   // the acceptance record removed as well
    uint64_t data_pieces;  // what travels to mend it
  } cases[] = {
      {"one byte changed, size and write time put back", v1.substr(0, 5) + "!" + v1.substr(6),
       false, 1},
      {"a script of the same size, times copied", script, false, 3},
      {"the same, no acceptance record", script, true, 3},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFileBytes(target_, c.local);
    SetWriteTime(target_, accepted.WriteTime);
    if (c.record_removed) std::filesystem::remove(target_ + ".accepted");
    server_->ResetCounters();
    THeldProgram held;
    std::u16string error;
    bool rejected = true;
    EXPECT_TRUE(Run(key, error, rejected, {}, &held)) << WideToUtf8(error);
    EXPECT_FALSE(rejected);
    EXPECT_EQ(ReadFileBytes(target_), v1);
    EXPECT_EQ(HeldHex(held), v1_hex);
    EXPECT_EQ(server_->Counters().data_pieces, c.data_pieces);
    EXPECT_EQ(ReadFileBytes(target_ + ".accepted").find("\nsequence 10\n") != std::string::npos,
              true);
  }

  // An unchanged copy is hashed too, and held.
  THeldProgram held;
  std::u16string error;
  bool rejected = true;
  server_->ResetCounters();
  EXPECT_TRUE(Run(key, error, rejected, {}, &held));
  EXPECT_EQ(HeldHex(held), v1_hex);
  EXPECT_EQ(server_->Counters().data_pieces, 0u);

  // Damaged, and the server's pieces forged on the way: refused, the damaged
  // copy is neither held nor replaced by the forged bytes.
  WriteFileBytes(target_, script);
  SetWriteTime(target_, accepted.WriteTime);
  RewritePieces([](const TServerRequest& r, TServerAnswer& answer) {
    if (!r.Item("_MD5Str").empty()) answer.payload = r.Item("_MD5Str");
  });
  THeldProgram refused;
  EXPECT_FALSE(Run(key, error, rejected, {}, &refused));
  EXPECT_TRUE(rejected);
  EXPECT_EQ(WideToUtf8(error),
            WideToUtf8(std::u16string(kSignatureCheckFailed) + u"檔案內容與簽章不符： ") +
                local_.File("Nimbara.download"));
  EXPECT_FALSE(refused.IsOpen());
  EXPECT_EQ(ReadFileBytes(target_), script);
  EXPECT_EQ(ReadFileBytes(target_ + ".accepted"), record);
}

// The signature re-issued with a higher sequence for the same bytes is
// accepted without fetching the browser again.
TEST_F(SignedDownloadTest, SignatureReissuedForTheSameBytesNeedsNoPieces) {
  const TKeyPair key = NewKey();
  const std::string v1 = ExecutableLikeBytes(3 * kPiece);
  Publish(v1, 12, key);
  ExpectAccepted(key, v1);
  server_->ResetCounters();
  const std::string resigned = SignatureText(v1, 13, key);
  WriteFileBytes(server_path_ + ".sig", resigned);
  SetWriteTime(server_path_ + ".sig", NextTime());
  ExpectAccepted(key, v1);
  EXPECT_EQ(server_->Counters().data_pieces, 1u) << "the signature alone";
  EXPECT_NE(ReadFileBytes(target_ + ".accepted").find("\nsequence 13\n"), std::string::npos);
}

// Another user who may write the browser's folder (a folder that user made
// first, mode 0777) swaps the browser for a file of its own with the same
// size and times between two runs. Runs the swap in a child that has given
// up root (user and group 65534), so it needs root to have two users.
TEST_F(SignedDownloadTest, AnotherUsersSwapInASharedFolderIsReplacedNotHeld) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  constexpr uid_t kNobody = 65534;
  ASSERT_EQ(chown(local_.path().c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chmod(local_.path().c_str(), 0777), 0);
  const TKeyPair key = NewKey();
  const std::string v1 = ExecutableLikeBytes(3 * kPiece);
  Publish(v1, 10, key);
  ExpectAccepted(key, v1);
  struct stat mine;
  ASSERT_EQ(stat(target_.c_str(), &mine), 0);
  EXPECT_EQ(mine.st_mode & 0777, 0644u);
  struct stat record;
  ASSERT_EQ(stat((target_ + ".accepted").c_str(), &record), 0);
  EXPECT_EQ(record.st_mode & 0777, 0600u);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(99);
    std::string swapped = "#!/bin/sh\necho swapped\n";
    swapped.resize(v1.size(), '#');
    const std::string temp = local_.File("swap");
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0755);
    if (fd < 0 || write(fd, swapped.data(), swapped.size()) != static_cast<ssize_t>(swapped.size()))
      _exit(98);
    const struct timespec times[2] = {mine.st_atim, mine.st_mtim};
    if (futimens(fd, times) != 0 || close(fd) != 0) _exit(97);
    _exit(rename(temp.c_str(), target_.c_str()) == 0 ? 0 : 96);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  struct stat swapped;
  ASSERT_EQ(stat(target_.c_str(), &swapped), 0);
  ASSERT_EQ(swapped.st_uid, kNobody);

  THeldProgram held;
  std::u16string error;
  bool rejected = true;
  EXPECT_TRUE(Run(key, error, rejected, {}, &held)) << WideToUtf8(error);
  EXPECT_EQ(HeldHex(held), LowerHex(Sha256(v1)));
  EXPECT_EQ(ReadFileBytes(target_), v1);
  struct stat now;
  ASSERT_EQ(stat(target_.c_str(), &now), 0);
  EXPECT_EQ(now.st_uid, geteuid());
}

// Every forgery and rollback, after a good publication was accepted: the
// run is refused, says why, and the local files stay as they were (no new
// file, no pieces, no new signature, the same record).
TEST_F(SignedDownloadTest, RefusesForgeriesAndRollbackLeavingTheTargetAsItWas) {
  const TKeyPair key = NewKey();
  const TKeyPair other = NewKey();
  const std::string v1 = ExecutableLikeBytes(6 * kPiece + 99);
  std::string v2 = v1;
  v2[3 * kPiece + 1] ^= 0x20;
  const std::string v2_signature = SignatureText(v2, 30, key);

  struct TCase {
    const char* what;
    std::function<void()> serve;
    std::u16string message;  // after kSignatureCheckFailed, up to its end or the path
  };
  const TCase cases[] = {
      {"one byte changed on the server (its piece digests match it), the old signature",
       [&] {
         std::string forged = v1;
         forged[kPiece + 3] ^= 1;
         const std::string old_signature = SignatureText(v1, 20, key);
         Serve(forged, &old_signature);
       },
       u"檔案內容與簽章不符： "},
      {"one byte longer, the old signature",
       [&] {
         const std::string old_signature = SignatureText(v1, 20, key);
         Serve(v1 + "x", &old_signature);
       },
       u"檔案大小與簽章不符： "},
      {"valid signature by another key", [&] { Publish(v2, 30, other); },
       u"簽章不是以本程式的發行者金鑰簽署： "},
      {"no signature on the server", [&] { Serve(v2, nullptr); }, u"無法取得簽章檔 "},
      {"truncated signature",
       [&] {
         const std::string cut = v2_signature.substr(0, v2_signature.size() / 2);
         Serve(v2, &cut);
       },
       u"簽章檔格式錯誤： "},
      {"garbled signature file",
       [&] {
         const std::string garbage = "hello\n";
         Serve(v2, &garbage);
       },
       u"簽章檔格式錯誤： "},
      {"oversized signature file, refused before it is fetched",
       [&] {
         const std::string huge = v2_signature + std::string(5000, '#');
         Serve(v2, &huge);
       },
       u"無法取得簽章檔 _WEBPATH\\CorvanePage\\Nimbara.exe.sig（檔案過大： "},
      {"signature bytes changed",
       [&] {
         std::string changed = v2_signature;
         const size_t at = changed.find("\nsignature ") + 12;
         changed[at] = changed[at] == 'A' ? 'B' : 'A';
         Serve(v2, &changed);
       },
       u"簽章不符： "},
      {"digest line edited to the forged file's",
       [&] {
         std::string forged = v2;
         forged[0] ^= 1;
         std::string edited = v2_signature;
         const size_t at = edited.find("sha256 ") + 7;
         edited.replace(at, 64, LowerHex(Sha256(forged)));
         Serve(forged, &edited);
       },
       u"簽章不符： "},
      {"older validly signed version (rollback)", [&] { Publish(v2, 19, key); },
       u"發行序號比已接受的舊，拒絕回復舊版： "},
      {"a piece changed on the way, nothing in the protocol to tell",
       [&] {
         Serve(v2, &v2_signature);
         RewritePieces([](const TServerRequest& r, TServerAnswer& answer) {
           // The changed piece travels as bytes; flip one of them.
           if (r.Item("_BE") == std::to_string(3 * kPiece)) answer.payload[100] ^= 1;
         });
       },
       u"檔案內容與簽章不符： "},
      {"every piece claimed unchanged by digest",
       [&] {
         Serve(v2, &v2_signature);
         RewritePieces([](const TServerRequest& r, TServerAnswer& answer) {
           if (!r.Item("_MD5Str").empty()) answer.payload = r.Item("_MD5Str");
         });
       },
       u"檔案內容與簽章不符： "},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& name : ListFolder(local_.path()))
      std::filesystem::remove(local_.File(name));
    RewritePieces(nullptr);
    Publish(v1, 20, key);
    ExpectAccepted(key, v1);
    const TLocalState before = LocalState();

    c.serve();
    std::u16string error;
    bool rejected = false;
    EXPECT_FALSE(Run(key, error, rejected));
    EXPECT_TRUE(rejected);
    const std::u16string expected = kSignatureCheckFailed + c.message;
    EXPECT_EQ(error.substr(0, expected.size()), expected) << WideToUtf8(error);
    EXPECT_EQ(LocalState(), before);

    // And again: a refused publication stays refused (nothing of it was
    // kept to resume from or to compare with).
    EXPECT_FALSE(Run(key, error, rejected));
    EXPECT_TRUE(rejected);
    EXPECT_EQ(LocalState(), before);
  }
}

// A run that resumes copies pieces in from the interrupted run's file;
// those bytes are checked like the fetched ones.
TEST_F(SignedDownloadTest, ResumedRunChecksThePiecesItCopiedIn) {
  const TKeyPair key = NewKey();
  const std::string v1 = ExecutableLikeBytes(8 * kPiece + 99);
  std::string v2 = v1;
  for (size_t i = 0; i <= 8; ++i) v2[i * kPiece + 1] ^= 0x11;  // every piece changed
  Publish(v1, 10, key);
  ExpectAccepted(key, v1);
  const TLocalState accepted = LocalState();
  Publish(v2, 11, key);

  // The leftover pieces changed locally, and a server that confirms every
  // piece it is asked about by digest: the copied-in bytes are not v2's.
  RunStoppedAfterThreePieces(key);
  std::string leftover = ReadFileBytes(local_.File("Nimbara.download"));
  ASSERT_GE(leftover.size(), 3u * kPiece);
  leftover[kPiece + 50] ^= 1;
  WriteFileBytes(local_.File("Nimbara.download"), leftover);
  RewritePieces([](const TServerRequest& r, TServerAnswer& answer) {
    if (!r.Item("_MD5Str").empty()) answer.payload = r.Item("_MD5Str");
  });
  std::u16string error;
  bool rejected = false;
  EXPECT_FALSE(Run(key, error, rejected));
  EXPECT_TRUE(rejected);
  EXPECT_EQ(WideToUtf8(error),
            WideToUtf8(std::u16string(kSignatureCheckFailed) + u"檔案內容與簽章不符： ") +
                local_.File("Nimbara.download"));
  EXPECT_EQ(LocalState(), accepted);

  // Stopped and resumed with honest pieces and server: accepted, the
  // leftover pieces confirmed instead of fetched again.
  RewritePieces(nullptr);
  RunStoppedAfterThreePieces(key);
  server_->ResetCounters();
  ExpectAccepted(key, v2);
  EXPECT_GE(server_->Counters().digest_confirmed_pieces, 3u);
}

TEST_F(SignedDownloadTest, FirstDownloadRefusedLeavesNothing) {
  const TKeyPair key = NewKey();
  const TKeyPair other = NewKey();
  const std::string v1 = ExecutableLikeBytes(2 * kPiece + 5);
  Publish(v1, 1, other);
  std::u16string error;
  bool rejected = false;
  EXPECT_FALSE(Run(key, error, rejected));
  EXPECT_TRUE(rejected);
  EXPECT_EQ(ListFolder(local_.path()), std::vector<std::string>{});

  std::string forged = v1;
  forged[1] ^= 1;
  const std::string signature = SignatureText(v1, 1, key);
  Serve(forged, &signature);
  EXPECT_FALSE(Run(key, error, rejected));
  EXPECT_TRUE(rejected);
  EXPECT_EQ(ListFolder(local_.path()), std::vector<std::string>{});
}

// The digest taken while the file is written stands for the file only
// when it saw every byte once, in order; otherwise the file is hashed.
TEST(StreamedSha256Test, GivesTheDigestOnlyForAWholeFileSeenInOrder) {
  const std::string bytes = "0123456789abcdefghij";
  const std::string whole = LowerHex(Sha256(bytes));
  struct TPart {
    int64_t offset, size;
  };
  const struct {
    const char* what;
    std::vector<TPart> parts;
    int64_t file_size;
    std::string want;
  } cases[] = {
      {"one part", {{0, 20}}, 20, whole},
      {"several parts", {{0, 3}, {3, 10}, {13, 7}}, 20, whole},
      {"an empty file", {}, 0, LowerHex(Sha256(""))},
      {"begun again at 0", {{0, 5}, {5, 5}, {0, 12}, {12, 8}}, 20, whole},
      {"begun at 0 after a start elsewhere", {{3, 5}, {0, 20}}, 20, whole},
      {"begun at 0 after a gap", {{0, 5}, {7, 3}, {0, 20}}, 20, whole},
      {"a negative size", {{0, 20}, {20, -1}}, 20, ""},
      {"a gap", {{0, 5}, {6, 14}}, 20, ""},
      {"an overlap", {{0, 5}, {4, 16}}, 20, ""},
      {"not starting at 0", {{3, 17}}, 20, ""},
      {"fewer bytes than the file", {{0, 19}}, 20, ""},
      {"more bytes than the file", {{0, 20}}, 19, ""},
  };
  for (const auto& c : cases) {
    TStreamedSha256 streamed;
    for (const TPart& p : c.parts) streamed.Bytes(p.offset, bytes.data() + p.offset, p.size);
    EXPECT_EQ(streamed.FinishHex(c.file_size), c.want) << c.what;
    EXPECT_EQ(streamed.FinishHex(c.file_size), "") << c.what << ": a second finish";
  }
}

// A publication replaced while a launcher fetches it (corvaneboot-sign
// publish on the server): the launcher may meet the signature of one version
// and the file of the other; it fetches the pair again instead of refusing.
TEST_F(SignedDownloadTest, PublicationDuringARunIsFetchedAgainNotRefused) {
  struct TCase {
    const char* what;
    bool old_copy_installed;
    const char* command;  // the request during which v2 is published
    const char* file;     // ... for this file
    int nth;              // ... the nth such request
    bool after;           // published after that request was answered
  };
  const TCase cases[] = {
      {"between the signature and the file", false, "GET_SERVER_FILE_SIZE_TIME", "Nimbara.exe", 1,
       false},
      {"during the file's pieces", false, "GET_SERVER_FILE_STREAM", "Nimbara.exe", 3, false},
      {"an update, between the signature and the file", true, "GET_SERVER_FILE_SIZE_TIME",
       "Nimbara.exe", 1, false},
      {"an update, right after the signature was found unchanged", true,
       "GET_SERVER_FILE_SIZE_TIME", "Nimbara.exe.sig", 1, true},
  };
  const TKeyPair key = NewKey();
  TTempDir publisher;
  const std::string key_file = publisher.File("publisher.pem");
  WriteFileBytes(key_file, key.private_pem);
  const std::string folder = reference_.root() + "/_WEBPATH/CorvanePage";
  const std::string v1 = ExecutableLikeBytes(6 * kPiece + 321);
  std::string v2 = v1 + "a longer second version";
  v2[kPiece + 5] ^= 0x3c;
  const auto publish = [&](const std::string& content, uint64_t sequence) {
    WriteFileBytes(publisher.File("Nimbara.exe"), content);
    std::string report, error;
    ASSERT_TRUE(
        PublishFile(key_file, publisher.File("Nimbara.exe"), folder, sequence, report, error))
        << error;
  };

  uint64_t sequence = 100;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(local_.path());
    std::filesystem::create_directories(local_.path());
    publish(v1, ++sequence);
    if (c.old_copy_installed) ExpectAccepted(key, v1);

    const TCommandHandler original = server_->Handler(c.command);
    ASSERT_TRUE(original);
    std::mutex seen_mutex;
    int seen = 0;
    const uint64_t next = ++sequence;
    const std::string wanted = std::string("_WEBPATH\\CorvanePage\\") + c.file;
    server_->RegisterCommand(c.command, [&, original](const TServerRequest& r) {
      if (r.Item("_FILENAME") != wanted) return original(r);
      std::lock_guard<std::mutex> lock(seen_mutex);
      const bool now = ++seen == c.nth;
      if (now && !c.after) publish(v2, next);
      TServerAnswer answer = original(r);
      if (now && c.after) publish(v2, next);
      return answer;
    });
    ExpectAccepted(key, v2);
    server_->RegisterCommand(c.command, original);
    EXPECT_GE(seen, c.nth) << "the publication did not happen during the run";
    EXPECT_NE(ReadFileBytes(target_ + ".accepted").find("\nsequence " + std::to_string(next)),
              std::string::npos);
  }
  EXPECT_TRUE(ListFolder(folder) == (std::vector<std::string>{"Nimbara.exe", "Nimbara.exe.sig"}))
      << "no staged file is left in the served folder";
}

TEST(AcceptedRecordTest, ReadsWhatItWritesAndNothingElse) {
  TAcceptedRecord record;
  record.Sequence = 18446744073709551615ULL;
  record.Size = 1234;
  record.WriteTime = 133445996001234567ULL;
  record.Sha256Hex = std::string(64, 'a');
  const std::string text = FormatAcceptedRecord(record);
  TAcceptedRecord read;
  ASSERT_TRUE(ParseAcceptedRecord(text, read));
  EXPECT_EQ(FormatAcceptedRecord(read), text);

  const std::string broken[] = {
      "",
      text.substr(0, text.size() - 1),
      "corvaneboot-accepted 2\n" + text.substr(text.find('\n') + 1),
      text + "extra\n",
      [&] {
        std::string t = text;
        t.replace(t.find("sequence ") + 9, 1, "x");
        return t;
      }(),
  };
  for (const std::string& t : broken) EXPECT_FALSE(ParseAcceptedRecord(t, read)) << t;
}

}  // namespace
