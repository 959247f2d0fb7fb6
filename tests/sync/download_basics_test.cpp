// End to end: the main paths of DownloadServerFile against the reference
// server on 127.0.0.1 (fresh, unchanged, same content with another time,
// cancelled and resumed), checking the files on disk and the server's piece
// counts. Runs on Linux against a server in this process, and under wine
// against the Linux server the Windows test stage starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "pack/my_streams.h"
#include "platform/file_ops.h"
#include "platform/file_stream.h"
#include "platform/folders.h"
#include "platform/native_path.h"
#include "support/reference_server.h"
#include "support/test_support.h"
#include "sync/download_server_file.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif
#if CORVANE_IN_PROCESS_SERVER
#include "corvane_server.h"
#endif

namespace {

constexpr int32_t kPiece = 4096;
// Below the served folder, apart from what else the server publishes.
constexpr char16_t kServerName[] = u"_WEBPATH\\CorvanePage\\sync\\Nimbara.exe";
// Server-side write and access times, with 100 ns parts so that any rounding
// shows.
constexpr uint64_t kServerWriteTime = 133445996001234567ULL;
constexpr uint64_t kServerAccessTime = 133445996009876543ULL;

std::string Narrow(const std::u16string& text) { return WideToUtf8(text); }

::testing::AssertionResult SameBytes(const std::string& got, const std::string& want) {
  if (got == want) return ::testing::AssertionSuccess();
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return ::testing::AssertionFailure()
         << "got " << got.size() << " bytes, want " << want.size() << ", first difference at " << i;
}

void SetTimes(const std::string& path, uint64_t access, uint64_t write) {
  std::string error;
  TFileStream file = TFileStream::OpenReadWriteShareRead(WidePath(path));
  ASSERT_TRUE(file.SetFileTimes(access, access, write, &error)) << error;
}

struct TFileTimes {
  uint64_t access = 0;
  uint64_t write = 0;
};

TFileTimes TimesOf(const std::string& path) {
  TFileTimes times;
  EXPECT_TRUE(ReadFileTimes(WidePath(path), times.access, times.write)) << path;
  return times;
}

struct TPieceRequest {
  int64_t offset;
  int64_t length;
  std::string digest;
};

class DownloadBasicsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(server_.Start(&error)) << error;
    const std::string served_folder = server_.root() + "/_WEBPATH/CorvanePage/sync";
    ASSERT_TRUE(ForceFolder(WidePath(served_folder), &error)) << error;
    server_path_ = served_folder + "/Nimbara.exe";
    target_ = local_.File("Nimbara.exe");
    RecordPieceRequests();
  }

  // A server of this process records the piece requests it is asked, sorted
  // by offset (Pieces); a running one cannot be watched that way.
  void RecordPieceRequests() {
#if CORVANE_IN_PROCESS_SERVER
    if (TCorvaneServer* server = server_.in_process()) {
      const TCommandHandler piece = server->Handler("GET_SERVER_FILE_STREAM");
      server->RegisterCommand("GET_SERVER_FILE_STREAM", [this, piece](const TServerRequest& r) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          pieces_.push_back(
              {std::stoll(r.Item("_BE")), std::stoll(r.Item("_LEN")), r.Item("_MD5Str")});
        }
        return piece(r);
      });
      records_pieces_ = true;
    }
#endif
  }
  std::vector<TPieceRequest> Pieces() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<TPieceRequest> pieces = pieces_;
    std::sort(pieces.begin(), pieces.end(),
              [](const TPieceRequest& a, const TPieceRequest& b) { return a.offset < b.offset; });
    return pieces;
  }

  void Serve(const std::string& content, uint64_t write_time = kServerWriteTime) {
    WriteFileBytes(server_path_, content);
    SetTimes(server_path_, kServerAccessTime, write_time);
  }

  bool Download(std::u16string& error, const TRunControl& run = {}, int32_t in_flight = 0) {
    TDownloadSettings settings{.ProgressBar = &bar_,
                               .StatusBar = &status_bar_,
                               .StatusLabel = &label_,
                               .PieceSize = kPiece,
                               .Run = run,
                               .Pieces = {.PiecesInFlight = in_flight}};
    return DownloadServerFile(u"pelkwarn", u"127.0.0.1", server_.port(), kServerName,
                              WidePath(target_), error, settings);
  }

  TServerCounts Counts() {
    TServerCounts counts;
    std::string error;
    EXPECT_TRUE(server_.Counts(&counts, &error)) << error;
    return counts;
  }
  void ResetCounts() {
    std::string error;
    EXPECT_TRUE(server_.ResetCounts(&error)) << error;
  }

  std::vector<std::string> LocalFiles() const { return ListFolder(local_.path()); }
  std::string NewFile() const { return local_.File("Nimbara.download"); }

  TReferenceServer server_;
  TTempDir local_;
  std::string server_path_, target_;
  TRecordingProgressBar bar_;
  TRecordingText status_bar_, label_;
  bool records_pieces_ = false;
  std::mutex mutex_;
  std::vector<TPieceRequest> pieces_;
};

TEST_F(DownloadBasicsTest, FreshDownloadWritesTheServersBytesAndTimes) {
  const std::string content = ExecutableLikeBytes(3 * kPiece + 1000);
  Serve(content);
  std::u16string error = u"untouched";
  ASSERT_TRUE(Download(error)) << Narrow(error);
  EXPECT_EQ(error, u"untouched");

  // Times first: reading the content may move the access time. The server
  // reported its file's access time as it was at the last file information
  // (after the pieces had been read, which may have moved it once).
  const TFileTimes times = TimesOf(target_);
  EXPECT_EQ(times.write, kServerWriteTime);
  EXPECT_EQ(times.access, TimesOf(server_path_).access);
  EXPECT_TRUE(SameBytes(ReadFileBytes(target_), content));
#ifndef _WIN32
  struct stat st;
  ASSERT_EQ(stat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
#endif
  EXPECT_EQ(LocalFiles(), std::vector<std::string>{"Nimbara.exe"});

  const TServerCounts c = Counts();
  EXPECT_EQ(c.file_info_requests, 2u) << "before the pieces and after the last one";
  EXPECT_EQ(c.data_pieces, 4u);
  EXPECT_EQ(c.digest_confirmed_pieces, 0u);
  if (records_pieces_) {
    const std::vector<TPieceRequest> pieces = Pieces();
    ASSERT_EQ(pieces.size(), 4u);
    EXPECT_EQ(pieces[3].offset, 3 * kPiece);
    EXPECT_EQ(pieces[3].length, 1000);
    for (const TPieceRequest& p : pieces) EXPECT_EQ(p.digest, "") << "nothing to confirm";
  }

  // Both displays got the same texts, each led by the file's name.
  const std::vector<std::u16string> texts = {
      u"Nimbara.exe  資料分析中...", u"Nimbara.exe  資料下載中...", u"Nimbara.exe  資料下載完畢！"};
  EXPECT_EQ(label_.history, texts);
  EXPECT_EQ(status_bar_.history, texts);
  // Digest pass over an empty reference, then four pieces, then back to 0.
  const std::vector<std::string> events = {"max=0", "pos=0", "pos=1", "max=4", "pos=0",
                                           "pos=1", "pos=2", "pos=3", "pos=4", "pos=0"};
  EXPECT_EQ(bar_.events, events);
}

TEST_F(DownloadBasicsTest, UnchangedFileCostsOneRequestAndNoFileWork) {
  const std::string content = ExecutableLikeBytes(2 * kPiece + 5);
  Serve(content);
  std::u16string error;
  ASSERT_TRUE(Download(error)) << Narrow(error);
  // A mark that a replacement of the target would not keep.
  SetTimes(target_, kServerAccessTime - 1, kServerWriteTime);
#ifndef _WIN32
  struct stat before;
  ASSERT_EQ(stat(target_.c_str(), &before), 0);
#endif
  ResetCounts();
  label_.history.clear();

  ASSERT_TRUE(Download(error)) << Narrow(error);
  const TServerCounts c = Counts();
  EXPECT_EQ(c.requests, 1u);
  EXPECT_EQ(c.file_info_requests, 1u);
  EXPECT_EQ(c.data_pieces + c.digest_confirmed_pieces, 0u);
  EXPECT_EQ(LocalFiles(), std::vector<std::string>{"Nimbara.exe"});
  EXPECT_EQ(TimesOf(target_).access, kServerAccessTime - 1) << "the target was touched";
#ifndef _WIN32
  struct stat after;
  ASSERT_EQ(stat(target_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the target was replaced";
#endif
  EXPECT_TRUE(label_.history.empty()) << "no status text in the unchanged case";
}

TEST_F(DownloadBasicsTest, SameContentOtherTimeIsConfirmedPieceByPiece) {
  const std::string content = ExecutableLikeBytes(5 * kPiece + 123);
  Serve(content);
  WriteFileBytes(target_, content);
#ifndef _WIN32
  chmod(target_.c_str(), 0750);
#endif
  SetTimes(target_, kServerAccessTime, kServerWriteTime - 10000000);

  std::u16string error;
  ASSERT_TRUE(Download(error)) << Narrow(error);
  const TServerCounts c = Counts();
  EXPECT_EQ(c.digest_confirmed_pieces, 6u);
  EXPECT_EQ(c.data_pieces, 0u);
  for (const TPieceRequest& p : Pieces()) EXPECT_EQ(p.digest.size(), 32u);
  EXPECT_TRUE(SameBytes(ReadFileBytes(target_), content));
  EXPECT_EQ(TimesOf(target_).write, kServerWriteTime);
#ifndef _WIN32
  struct stat st;
  ASSERT_EQ(stat(target_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u) << "the replaced target's permission bits stay";
#endif
  EXPECT_EQ(LocalFiles(), std::vector<std::string>{"Nimbara.exe"});
}

// One piece after another (a window of 1), exactly as without a window.
TEST_F(DownloadBasicsTest, CancelledRunIsResumedByTheNextOne) {
  const std::string old_content = "an older browser";
  WriteFileBytes(target_, old_content);
  const std::string content = ExecutableLikeBytes(10 * kPiece + 17);
  Serve(content);

  TCancelToken token;
  TRunControl run;
  run.Terminated = &token;
  // The window is closed once three pieces are on disk; that is noticed at
  // the progress step of piece 4, whose request is still made, and the run
  // stops before piece 5.
  run.ProcessMessages = [&] {
    TLocalFileInfo info;
    if (ReadLocalFileInfo(WidePath(NewFile()), info) && info.Size >= 3 * kPiece) token.Cancel();
  };
  std::u16string error;
  ASSERT_FALSE(Download(error, run, /*in_flight=*/1));
  EXPECT_EQ(error, u"系統停止01");
  EXPECT_EQ(ReadFileBytes(target_), old_content);
  EXPECT_TRUE(SameBytes(ReadFileBytes(NewFile()), content.substr(0, 4 * kPiece)));
  EXPECT_EQ(Counts().data_pieces, 4u);

  ResetCounts();
  ASSERT_TRUE(Download(error)) << Narrow(error);
  EXPECT_EQ(Counts().digest_confirmed_pieces, 4u);
  EXPECT_EQ(Counts().data_pieces, 7u);
  EXPECT_TRUE(SameBytes(ReadFileBytes(target_), content));
  EXPECT_EQ(LocalFiles(), std::vector<std::string>{"Nimbara.exe"});
}

}  // namespace
