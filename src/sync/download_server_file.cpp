#include "sync/download_server_file.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "base/utf.h"
#include "base/wire_format.h"
#include "net/command_calls.h"
#include "net/server_call.h"
#include "pack/my_streams.h"
#include "pack/stream.h"
#include "pack/text_encodings.h"
#include "platform/file_lock.h"
#include "platform/file_ops.h"
#include "platform/file_stream.h"
#include "platform/transfer_set.h"
#include "sync/download_texts.h"
#include "sync/piece_window.h"
#include "sync/reference_digests.h"

namespace {

constexpr char16_t kFileInfoCommand[] = u"GET_SERVER_FILE_SIZE_TIME";
constexpr char16_t kPieceCommand[] = u"GET_SERVER_FILE_STREAM";
constexpr int32_t kCallTimeLimit = 0;  // derived from the body size
constexpr int32_t kCallAttempts = 3;
constexpr int kPieceAttempts = TPieceWindow::kPieceAttempts;
// Pieces in flight when the caller leaves the choice to the run: a
// request in flight costs a connection and a little memory; only the
// answers that come as data hold a piece, and those are read a few at a
// time (sync/piece_window.h). The window starts narrow and widens while
// more requests in flight bring more answers.
constexpr int kDigestPiecesAhead = 64;
constexpr int kDigestPiecesStart = 8;
// Large answers read at once, and pieces without a digest asked for ahead
// of the writer; with no piece that carries a digest (a first download), one
// more keeps the link busy through each round trip.
constexpr int kDataPiecesAhead = 2;
constexpr int kDataPiecesAheadAlone = 3;
// Threads that digest the reference file ahead of the requests.
constexpr int kDigestThreads = 2;
// How long the writer waits for the next piece before it looks at the
// terminating flag and lets the window process its messages.
constexpr auto kWriterPoll = std::chrono::milliseconds(50);
// The longest wait of one turn of the request loop.
constexpr int kLoopWaitMs = 50;
constexpr int kTargetWaits = 100;
// How often a run starts over when the server's file changed while it was
// being fetched; after that the run fails rather than chase a file that is
// being rewritten.
constexpr int kMaxRestarts = 3;
constexpr auto kTargetWaitPause = std::chrono::milliseconds(200);
constexpr auto kLockWaitPause = std::chrono::milliseconds(100);
// Local reads (copies read back for the observer) go in chunks of this size,
// so that memory holds one answer and one chunk, never a second piece.
constexpr int64_t kChunk = int64_t{64} * 1024;

constexpr char16_t kStatusAnalysing[] = u"  資料分析中...";
constexpr char16_t kStatusDownloading[] = u"  資料下載中...";
constexpr char16_t kStatusDone[] = u"  資料下載完畢！";
constexpr char16_t kAnotherUpdating[] = u"另一個啟動程式正在更新…";
constexpr char16_t kLockOwner[] = u"鎖定檔擁有者：";
constexpr char16_t kCannotWrite[] = u"檔案無法寫入： ";
constexpr char16_t kCannotDelete[] = u"檔案無法刪除： ";
constexpr char16_t kCannotRename[] = u"無法改變檔名： ";
constexpr char16_t kStopped[] = u"系統停止01";
constexpr char16_t kWrongPieceLength[] = u"下載的資料長度不符： ";
constexpr char16_t kTooLarge[] = u"檔案過大： ";
constexpr char16_t kCannotLock[] = u"無法建立鎖定檔： ";
constexpr char16_t kKeptChanging[] = u"伺服器上的檔案在下載期間一再更換： ";

constexpr char16_t kUnusableInfo[] = u"伺服器的檔案資訊無法使用： ";
constexpr char16_t kUnreadableTime[] = u"伺服器的檔案時間無法讀取： ";
constexpr char16_t kReferenceTooShort[] = u"參考檔比確認的資料短： ";
constexpr char16_t kDownloadFailed[] = u"下載失敗： ";

// A failure past the plain steps (an unusable answer, an unreadable time
// text, a short reference file): the run ends with false and this message.
class EUnexpected : public std::runtime_error {
 public:
  explicit EUnexpected(std::u16string message)
      : std::runtime_error(WideToUtf8(message)), message_(std::move(message)) {}
  const std::u16string& message() const { return message_; }

 private:
  std::u16string message_;
};

// At most this much of a server's text goes into a message.
std::u16string Clipped(const std::u16string& text) {
  constexpr size_t kMax = 80;
  return text.size() <= kMax ? text : text.substr(0, kMax) + u"...";
}

// The server's answer to the file information question.
struct TServerFileInfo {
  int32_t size = 0;
  std::u16string creation_time, access_time, write_time;
  // Same version: the same size and the same last write time text (the
  // access time moves with every read of the file on the server).
  bool SameVersion(const TServerFileInfo& other) const {
    return size == other.size && write_time == other.write_time;
  }
};

// One run of DownloadServerFile; the arguments by reference, the working
// state as members.
class TDownloadRun {
 public:
  // settings must outlive the run.
  TDownloadRun(const std::u16string& login_key, const std::u16string& host, int32_t port,
               const std::u16string& server_file_name, const std::u16string& target_file,
               std::u16string& error_text, const TDownloadSettings& settings)
      : login_key_(login_key),
        host_(host),
        port_(port),
        server_file_name_(server_file_name),
        target_file_(target_file),
        error_text_(error_text),
        bar_(settings.ProgressBar),
        status_bar_(settings.StatusBar),
        status_label_(settings.StatusLabel),
        piece_size_(settings.PieceSize),
        skip_if_unchanged_(settings.SkipIfUnchanged),
        reuse_by_digest_(settings.ReuseByDigest),
        keep_responsive_(settings.KeepResponsive),
        replace_target_(settings.ReplaceTarget),
        new_file_(ChangeFileExtension(target_file, settings.NewFileExt)),
        reference_file_(ChangeFileExtension(target_file, settings.ReferenceFileExt)),
        lock_file_(ChangeFileExtension(target_file, u"lock")),
        lock_wait_limit_(settings.LockWaitLimit),
        run_(settings.Run),
        options_(settings.Pieces),
        link_(settings.Link ? *settings.Link : ProcessLinkContext()) {}

  bool Execute();
  // The unchanged test alone: asks the server and compares (no lock, no
  // waiting, no work files).
  bool AskUpdateDue(bool& update_due) {
    if (!AskFileInfo(info_)) return false;
    update_due = !LocalFileIsUnchanged();
    return true;
  }

 private:
  bool Fail(const std::u16string& message) {
    error_text_ = message;
    return false;
  }
  bool Terminating() const { return run_.Terminated && run_.Terminated->IsCancelled(); }
  void Pump() const {
    if (run_.ProcessMessages) run_.ProcessMessages();
  }
  // Pump, at most every kWriterPoll: the loop that drives the requests
  // turns far more often.
  void PumpNowAndThen() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_pump_ < kWriterPoll) return;
    last_pump_ = now;
    Pump();
  }
  void ShowStatus(const std::u16string& text) const {
    const std::u16string shown = FileNameOf(target_file_) + text;
    if (status_bar_) status_bar_->SetText(shown);
    if (status_label_) status_label_->SetText(shown);
    if (status_bar_ || status_label_) Pump();
  }
  void ProgressStep(int64_t position) const {
    if (!bar_) return;
    bar_->SetPosition(position);
    if (keep_responsive_) Pump();
  }
  void StartProgress(int64_t maximum) const {
    if (!bar_) return;
    bar_->SetMaximum(maximum);
    bar_->SetPosition(0);
    if (keep_responsive_) Pump();
  }
  std::vector<std::u16string> BaseParams() const {
    return {u"LOGINKEY:" + login_key_, u"_FILENAME:" + server_file_name_};
  }

  // The reference for reading. A second name of the target opens for
  // reading only: a writing handle would keep the browser from starting
  // (and fail while it runs).
  TFileStream OpenReference() const {
    return reference_is_link_ ? TFileStream::OpenRead(reference_file_)
                              : TFileStream::OpenReadWriteShareRead(reference_file_);
  }

  // What TakeFolderLock found.
  enum class TLockOutcome { kHeld, kUnchanged, kFailed };
  TLockOutcome TakeFolderLock();
  // "另一個啟動程式正在更新…" with the lock file's owner, when the system names one.
  std::u16string AnotherUpdating() const;
  bool WaitForFreeTarget();
  bool AskFileInfo(TServerFileInfo& info);
  bool LocalFileIsUnchanged() const;
  // True when now names the version just fetched under another write time:
  // the same size, every piece of the pass confirmed by digest, and a time
  // answered before in this run.
  bool SameBytesOtherTime(const TServerFileInfo& now) const;
  // One pass over the server's current version: reference, digests, pieces.
  // Leaves the new file complete and open.
  bool FetchVersion(std::optional<TFileStream>& new_file, std::optional<TFileStream>& reference);
  bool PrepareReferenceFile();
  // The reference's digests on helper threads; an empty reference file is
  // made when there is none.
  void StartDigests(std::optional<TReferenceDigests>& digests);
  // The digest pass: the status, one progress step per reference piece (and
  // one for the end), each after that piece's digest is done; each digest
  // goes to take (may be null).
  bool DigestPass(TReferenceDigests& digests,
                  const std::function<void(int64_t, const TPieceDigest&)>& take,
                  const std::function<void()>& between = nullptr);
  bool DigestReferenceFile();
  // The new file, the reference for copies and the download's status and
  // progress, after the digest pass.
  void BeginPieces(std::optional<TFileStream>& new_file, std::optional<TFileStream>& reference);
  bool FetchPieces(TFileStream& new_file, std::optional<TFileStream>& reference);
  // Pieces in flight: the requests start during the digest pass.
  bool FetchVersionInFlight(std::optional<TFileStream>& new_file,
                            std::optional<TFileStream>& reference);
  bool FetchPiece(int64_t offset, int32_t length, TFileStream& new_file,
                  std::optional<TFileStream>& reference);
  // One request for the piece at (offset, length) with the digest sent
  // (empty: none); the answer told apart.
  TPieceWindow::TAnswer AttemptPiece(int64_t offset, int32_t length, const std::u16string& digest,
                                     TMemoryStream& answer, std::u16string& error) const;
  // The parameters of a piece request.
  std::vector<std::u16string> PieceParams(int64_t offset, int32_t length,
                                          const std::u16string& digest) const;
  // An answer told apart: the digest sent back (confirmed), the piece, or
  // neither (a failed attempt, error set).
  TPieceWindow::TAnswer JudgePiece(int64_t offset, int32_t length, const std::u16string& digest,
                                   TMemoryStream& answer, std::u16string& error) const;
  // Appends a confirmed piece (from the reference) or a data piece.
  void WritePiece(TPieceWindow::TAnswer kind, int64_t offset, int32_t length,
                  const TMemoryStream& data, TFileStream& new_file,
                  std::optional<TFileStream>& reference);
  // Appends length bytes of the reference file, from offset on.
  void CopyFromReference(TFileStream& reference, int64_t offset, int32_t length,
                         TFileStream& new_file);
  // Shows run_.NewFileBytes the length bytes at offset of the new file,
  // which stays positioned after them.
  void ReadBackForObserver(TFileStream& new_file, int64_t offset, int32_t length);
  bool Finish(TFileStream& new_file, std::optional<TFileStream>& reference);

  const std::u16string& login_key_;
  const std::u16string& host_;
  const int32_t port_;
  const std::u16string& server_file_name_;
  const std::u16string& target_file_;
  std::u16string& error_text_;
  TProgressBar* const bar_;
  TStatusText* const status_bar_;
  TStatusText* const status_label_;
  const int32_t piece_size_;
  const bool skip_if_unchanged_, reuse_by_digest_, keep_responsive_, replace_target_;
  const std::u16string new_file_;
  const std::u16string reference_file_;
  const std::u16string lock_file_;
  const std::chrono::milliseconds lock_wait_limit_;
  const TRunControl& run_;
  const TDownloadOptions& options_;
  const TLinkContext link_;
  TFileLock lock_;

  bool reference_is_link_ = false;  // the reference is a second name of the target
  TServerFileInfo info_;            // the version being fetched
  TMyStreams digests_;              // piece key -> piece digest
  TMemoryStream answer_;            // one piece answer at a time
  // Pieces of the current pass written to the new file, and how many of
  // them the server confirmed by digest.
  int64_t pieces_written_ = 0;
  int64_t pieces_confirmed_ = 0;
  std::vector<TServerFileInfo> answered_versions_;  // every file information answer, in order
  std::chrono::steady_clock::time_point last_pump_{};
};

bool TDownloadRun::Execute() {
  // The question and the unchanged test come first: an unchanged browser
  // needs nothing written, so neither the lock nor a free target (a running
  // browser, a second instance being started) is waited for, and a folder
  // where nothing can be created does not matter.
  if (!AskFileInfo(info_)) return false;
  if (skip_if_unchanged_ && LocalFileIsUnchanged()) return true;
  switch (TakeFolderLock()) {
    case TLockOutcome::kHeld:
      break;
    case TLockOutcome::kUnchanged:
      return true;
    case TLockOutcome::kFailed:
      return false;
  }
  if (replace_target_ && FileIsPresent(target_file_) && !WaitForFreeTarget()) return false;

  // The server's file may be replaced while its pieces are fetched; a file
  // made of pieces of two versions is never used. After the last piece the
  // question is asked again: a new version sends the run back to the start,
  // with the finished new file as the reference, so the pieces the new
  // version still has are confirmed by digest instead of fetched again.
  for (int restarts = 0;; ++restarts) {
    std::optional<TFileStream> new_file, reference;
    if (!FetchVersion(new_file, reference)) return false;
    TServerFileInfo now;
    if (!AskFileInfo(now)) return false;
    if (now.SameVersion(info_) || SameBytesOtherTime(now)) {
      info_ = now;
      return Finish(*new_file, reference);
    }
    if (restarts == kMaxRestarts) return Fail(kKeptChanging + server_file_name_);
    info_ = now;
  }
}

// Servers behind one address may hold the same bytes with other write
// times (a copy made without its times), and the questions of one run then
// hear both. A pass in which the server confirmed every piece by digest has
// the bytes the server holds; when the time it names now was already
// answered earlier in the run (no version published since), with the same
// size, it is the same content under another time.
bool TDownloadRun::SameBytesOtherTime(const TServerFileInfo& now) const {
  const int64_t pieces = (static_cast<int64_t>(info_.size) + piece_size_ - 1) / piece_size_;
  if (now.size != info_.size || pieces_confirmed_ != pieces || pieces_written_ != pieces) {
    return false;
  }
  int answered = 0;
  for (const TServerFileInfo& seen : answered_versions_) answered += seen.SameVersion(now);
  return answered > 1;  // now itself is the last of them
}

bool TDownloadRun::LocalFileIsUnchanged() const {
  if (!FileIsPresent(target_file_)) return false;
  TLocalFileInfo local;
  return ReadLocalFileInfo(target_file_, local) &&
         FileTimeToText(local.WriteTime) == info_.write_time && local.Size == info_.size;
}

bool TDownloadRun::FetchVersion(std::optional<TFileStream>& new_file,
                                std::optional<TFileStream>& reference) {
  if (!PrepareReferenceFile()) return false;
  digests_.ClearItems();
  pieces_written_ = 0;
  pieces_confirmed_ = 0;
  if (options_.PiecesInFlight != 1) return FetchVersionInFlight(new_file, reference);
  if (reuse_by_digest_ && !DigestReferenceFile()) return false;
  BeginPieces(new_file, reference);
  return FetchPieces(*new_file, reference);
}

void TDownloadRun::BeginPieces(std::optional<TFileStream>& new_file,
                               std::optional<TFileStream>& reference) {
  new_file.emplace(TFileStream::Create(new_file_));
  if (reuse_by_digest_) reference.emplace(OpenReference());
  ShowStatus(kStatusDownloading);
  const int64_t pieces = (static_cast<int64_t>(info_.size) + piece_size_ - 1) / piece_size_;
  StartProgress(pieces);
  if (bar_) bar_->SetByteTotal(info_.size);
}

// One writing run per target folder at a time: a second launcher started
// while the first is downloading waits here, and then usually finds the
// target unchanged. The lock ends with the run (or with its process,
// however it ends), so a lock file left behind blocks nobody. A lock file
// that may not be opened is treated as held: another user's launcher may be
// updating the target.
TDownloadRun::TLockOutcome TDownloadRun::TakeFolderLock() {
  const auto give_up = std::chrono::steady_clock::now() + lock_wait_limit_;
  std::u16string waiting_for;
  for (;;) {
    std::string error;
    const TFileLock::TResult result = lock_.TryTake(lock_file_, &error);
    if (result == TFileLock::TResult::kTaken) {
      // Another run may have brought the target up to date since the test.
      if (skip_if_unchanged_ && LocalFileIsUnchanged()) {
        lock_.Release();
        return TLockOutcome::kUnchanged;
      }
      return TLockOutcome::kHeld;
    }
    if (result == TFileLock::TResult::kFailed) {
      Fail(kCannotLock + Utf8ToWide(error));
      return TLockOutcome::kFailed;
    }
    if (waiting_for.empty()) {
      waiting_for = AnotherUpdating();
      ShowStatus(u"  " + waiting_for);  // set off from the file name as the other texts
    }
    if (skip_if_unchanged_ && LocalFileIsUnchanged()) return TLockOutcome::kUnchanged;
    if (Terminating()) {
      Fail(kStopped);
      return TLockOutcome::kFailed;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= give_up) {
      std::u16string cause = kCannotWrite + target_file_ + u"  " + waiting_for;
      if (result == TFileLock::TResult::kDenied) cause += u"  " + Utf8ToWide(error);
      Fail(cause);
      return TLockOutcome::kFailed;
    }
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(kLockWaitPause, give_up - now));
    if (keep_responsive_) Pump();
  }
}

std::u16string TDownloadRun::AnotherUpdating() const {
  const std::string owner = TFileLock::OwnerOf(lock_file_);
  if (owner.empty()) return kAnotherUpdating;
  return std::u16string(kAnotherUpdating) + u"（" + kLockOwner + Utf8ToWide(owner) + u"）";
}

bool TDownloadRun::WaitForFreeTarget() {
  ClearFileAttributes(target_file_);
  bool free = CanOpenExclusively(target_file_);
  if (bar_) {
    bar_->SetMaximum(kTargetWaits);
    bar_->SetPosition(0);
  }
  for (int wait = 1; !free && wait <= kTargetWaits; ++wait) {
    std::this_thread::sleep_for(kTargetWaitPause);
    if (bar_) bar_->SetPosition(wait);
    free = CanOpenExclusively(target_file_);
  }
  if (!free) return Fail(kCannotWrite + target_file_);
  if (bar_) bar_->SetPosition(0);
  return true;
}

bool TDownloadRun::AskFileInfo(TServerFileInfo& info) {
  std::u16string answer, call_error;
  if (!CallCommandText(kObjectName.wide, kFileInfoCommand, host_, port_, BaseParams(), answer,
                       call_error, kCallTimeLimit, kCallAttempts))
    return Fail(Terminating() ? std::u16string(kStopped) : call_error);
  const std::vector<std::u16string> items = SplitCommaText(answer);
  // A negative size would turn the target into an empty file; the server's
  // answer is broken, not the file.
  if (items.size() < 4 || !TextToInt32(items[0], info.size) || info.size < 0)
    throw EUnexpected(kUnusableInfo + server_file_name_ + u": \"" + Clipped(answer) + u"\"");
  if (run_.MaxServerSize > 0 && info.size > run_.MaxServerSize)
    return Fail(kTooLarge + server_file_name_ + u" (" + DecimalText(info.size) + u" bytes)");
  info.creation_time = items[1];
  info.access_time = items[2];
  info.write_time = items[3];
  answered_versions_.push_back(info);
  return true;
}

bool TDownloadRun::PrepareReferenceFile() {
  reference_is_link_ = false;
  if (FileIsPresent(reference_file_) && !RemoveFile(reference_file_)) {
    // A leftover reference may be a second name of the target: its mode bits
    // are only touched when removing it needs that.
    ClearFileAttributes(reference_file_);
    if (!RemoveFile(reference_file_)) return Fail(kCannotDelete + reference_file_);
  }
  if (FileIsPresent(new_file_)) {
    // An earlier run did not finish: its pieces become the reference.
    ClearFileAttributes(new_file_);
    if (!RenameFileAndWait(new_file_, reference_file_)) return Fail(kCannotRename + new_file_);
  } else if (FileIsPresent(target_file_)) {
    // A second name of the old target: the target is only ever replaced by
    // a rename (a new file), never written in place, so the reference keeps
    // exactly the digested bytes until this run removes it. Where the file
    // system has no links it is a private copy. Without the old bytes the
    // run still works.
    LinkOrCopyFile(target_file_, reference_file_, reference_is_link_);
  }
  return true;
}

void TDownloadRun::StartDigests(std::optional<TReferenceDigests>& digests) {
  if (!FileIsPresent(reference_file_)) TFileStream::Create(reference_file_);
  digests.emplace(reference_file_, piece_size_, kDigestThreads);
}

bool TDownloadRun::DigestPass(TReferenceDigests& digests,
                              const std::function<void(int64_t, const TPieceDigest&)>& take,
                              const std::function<void()>& between) {
  ShowStatus(kStatusAnalysing);
  StartProgress(digests.Count());
  // One pass per piece and one for the end of the file, each with the
  // termination test and its progress step, in order on this thread.
  for (int64_t index = 0;; ++index) {
    if (Terminating()) return Fail(kStopped);
    ProgressStep(index + 1);
    if (index >= digests.Count()) break;
    TPieceDigest digest;
    // With requests in flight the wait drives them (between), instead of
    // only sleeping.
    while (!digests.WaitFor(index, between ? std::chrono::milliseconds(0) : kWriterPoll, digest)) {
      if (Terminating()) return Fail(kStopped);
      if (between) between();
      if (keep_responsive_) PumpNowAndThen();
    }
    if (digest.length < 1) break;
    if (take) take(index, digest);
  }
  return true;
}

bool TDownloadRun::DigestReferenceFile() {
  std::optional<TReferenceDigests> digests;
  StartDigests(digests);
  return DigestPass(*digests, [this](int64_t index, const TPieceDigest& digest) {
    // Keys carry 32-bit offsets; the server's files are smaller than 2 GiB,
    // so pieces beyond that can never be asked for.
    const int64_t offset = index * piece_size_;
    if (offset > INT32_MAX) return;
    digests_.AddText(PieceKey(static_cast<int32_t>(offset), static_cast<int32_t>(digest.length)),
                     AsciiToWide(digest.hex));
  });
}

bool TDownloadRun::FetchPieces(TFileStream& new_file, std::optional<TFileStream>& reference) {
  int64_t piece = 0;
  for (int64_t offset = 0; offset < info_.size;) {
    if (Terminating()) return Fail(kStopped);
    ++piece;
    const int32_t length =
        static_cast<int32_t>(std::min<int64_t>(piece_size_, info_.size - offset));
    ProgressStep(piece);
    if (!FetchPiece(offset, length, new_file, reference)) return false;
    offset += length;
  }
  return true;
}

// The same requests as one after another, overlapping in time. A request
// that carries a digest waits only for its own piece's digest, so the
// requests start while this thread still steps through the digest pass.
// The pieces are written in order by this thread, with the same progress
// steps and the same termination test before each piece; the new file is
// created only after the digest pass, as one after another would.
bool TDownloadRun::FetchVersionInFlight(std::optional<TFileStream>& new_file,
                                        std::optional<TFileStream>& reference) {
  const int64_t count = (static_cast<int64_t>(info_.size) + piece_size_ - 1) / piece_size_;
  auto length_of = [&](int64_t index) {
    return static_cast<int32_t>(
        std::min<int64_t>(piece_size_, info_.size - index * int64_t{piece_size_}));
  };
  std::optional<TReferenceDigests> digests;
  // Which pieces carry a digest follows from the sizes alone: those the
  // reference holds whole, with the length the server's piece has.
  std::vector<char> carries(static_cast<size_t>(count), 0);
  if (reuse_by_digest_) {
    StartDigests(digests);
    for (int64_t i = 0; i < count; ++i) {
      const int64_t offset = i * piece_size_;
      const int64_t have = std::min<int64_t>(piece_size_, digests->Size() - offset);
      carries[static_cast<size_t>(i)] =
          static_cast<char>(offset <= INT32_MAX && have == length_of(i));
    }
  }
  // The digest each request carried, for telling its answer apart.
  std::vector<std::u16string> sent_digest(static_cast<size_t>(count));
  TPieceWindow::TCalls calls;
  calls.carries_digest = [&carries](int64_t i) { return carries[static_cast<size_t>(i)] != 0; };
  calls.request = [&](int64_t i, TTransferRequest& request, TAnswerLimits& limits) {
    std::u16string digest;
    if (carries[static_cast<size_t>(i)]) {
      TPieceDigest got;
      if (!digests->WaitFor(i, std::chrono::milliseconds(0), got)) return false;
      if (got.length == length_of(i)) digest = AsciiToWide(got.hex);
    }
    sent_digest[static_cast<size_t>(i)] = digest;
    request = ServerCallRequest(kObjectName.wide, kPieceCommand, host_, port_,
                                PieceParams(i * piece_size_, length_of(i), digest));
    // The answer is the piece or the digest text: anything longer fails the
    // attempt as soon as it shows, before it takes memory.
    limits.MaxPayload = std::max<int64_t>(length_of(i), static_cast<int64_t>(digest.size()));
    return true;
  };
  calls.judge = [&](int64_t i, TMemoryStream& answer, std::u16string& error) {
    return JudgePiece(i * piece_size_, length_of(i), sent_digest[static_cast<size_t>(i)], answer,
                      error);
  };
  const bool chosen = options_.PiecesInFlight > 1;
  const bool any_digest = std::find(carries.begin(), carries.end(), 1) != carries.end();
  TPieceWindow::TOptions window_options;
  window_options.widest = chosen ? options_.PiecesInFlight : kDigestPiecesAhead;
  window_options.start = chosen ? options_.PiecesInFlight : kDigestPiecesStart;
  window_options.data_ahead =
      std::min(window_options.widest, any_digest ? kDataPiecesAhead : kDataPiecesAheadAlone);
  std::string set_error;
  const std::unique_ptr<TTransferSet> set = OpenTransferSet(
      TransferSetOptionsFor(link_, window_options.widest + window_options.data_ahead), &set_error);
  if (set == nullptr) return Fail(Utf8ToWide(set_error));
  TPieceWindow window(*set, count, calls, window_options,
                      [] { return std::chrono::steady_clock::now(); });
  // On every way out: requests waiting for a digest give up before the
  // window withdraws those in flight.
  struct TStopDigests {
    std::optional<TReferenceDigests>& digests;
    ~TStopDigests() {
      if (digests) digests->Stop();
    }
  } stop_digests{digests};

  const auto turn = [&] { window.Turn(kLoopWaitMs); };
  if (digests && !DigestPass(*digests, nullptr, turn)) return false;
  BeginPieces(new_file, reference);
  for (int64_t i = 0; i < count; ++i) {
    if (Terminating()) return Fail(kStopped);
    ProgressStep(i + 1);
    TPieceWindow::TPiece* piece = nullptr;
    while ((piece = window.Ready(i)) == nullptr) {
      if (Terminating()) return Fail(kStopped);
      turn();
      if (keep_responsive_) PumpNowAndThen();
    }
    if (piece->answer == TPieceWindow::TAnswer::kFailed)
      return Fail(Terminating() ? std::u16string(kStopped) : piece->error);
    WritePiece(piece->answer, i * piece_size_, length_of(i), piece->data, *new_file, reference);
    window.Release(i);
  }
  return true;
}

bool TDownloadRun::FetchPiece(int64_t offset, int32_t length, TFileStream& new_file,
                              std::optional<TFileStream>& reference) {
  const std::u16string digest =
      reuse_by_digest_ ? digests_.ReadText(PieceKey(static_cast<int32_t>(offset), length))
                       : std::u16string();
  std::u16string last_error;
  for (int attempt = 1; attempt <= kPieceAttempts; ++attempt) {
    const TPieceWindow::TAnswer kind = AttemptPiece(offset, length, digest, answer_, last_error);
    if (kind == TPieceWindow::TAnswer::kFailed) {
      // A call cut short by the terminating flag ends the run as a stop.
      if (Terminating()) return Fail(kStopped);
      continue;
    }
    WritePiece(kind, offset, length, answer_, new_file, reference);
    answer_.Clear();
    return true;
  }
  answer_.Clear();
  return Fail(last_error);
}

std::vector<std::u16string> TDownloadRun::PieceParams(int64_t offset, int32_t length,
                                                      const std::u16string& digest) const {
  std::vector<std::u16string> params = BaseParams();
  params.push_back(u"_BE:" + DecimalText(offset));
  params.push_back(u"_LEN:" + DecimalText(length));
  if (reuse_by_digest_) {
    params.push_back(u"_AUsesMD5Check:T");
    params.push_back(u"_MD5Str:" + digest);
  }
  return params;
}

TPieceWindow::TAnswer TDownloadRun::AttemptPiece(int64_t offset, int32_t length,
                                                 const std::u16string& digest,
                                                 TMemoryStream& answer,
                                                 std::u16string& error) const {
  answer.Clear();
  // The answer is the piece or the digest text: anything longer fails the
  // attempt as soon as it shows, before it takes memory.
  TAnswerLimits limits;
  limits.MaxPayload = std::max<int64_t>(length, static_cast<int64_t>(digest.size()));
  if (!CallCommandStream(kObjectName.wide, kPieceCommand, host_, port_,
                         PieceParams(offset, length, digest), answer, error, kCallTimeLimit,
                         kCallAttempts, limits))
    return TPieceWindow::TAnswer::kFailed;
  return JudgePiece(offset, length, digest, answer, error);
}

TPieceWindow::TAnswer TDownloadRun::JudgePiece(int64_t offset, int32_t length,
                                               const std::u16string& digest, TMemoryStream& answer,
                                               std::u16string& error) const {
  const std::string digest_bytes = WideToUtf8(digest);
  const std::string_view got(answer.Memory(), static_cast<size_t>(answer.Size()));
  if (!digest_bytes.empty() && got == digest_bytes) {
    // The server's piece has the digest of ours: it is copied locally.
    answer.Clear();
    return TPieceWindow::TAnswer::kConfirmed;
  }
  if (answer.Size() == length) return TPieceWindow::TAnswer::kData;
  // Neither the digest nor the piece: appending it would corrupt the file.
  error = kWrongPieceLength + server_file_name_ + u" (_BE:" + DecimalText(offset) + u" _LEN:" +
          DecimalText(length) + u", " + DecimalText(answer.Size()) + u" bytes)";
  answer.Clear();
  return TPieceWindow::TAnswer::kFailed;
}

void TDownloadRun::WritePiece(TPieceWindow::TAnswer kind, int64_t offset, int32_t length,
                              const TMemoryStream& data, TFileStream& new_file,
                              std::optional<TFileStream>& reference) {
  const int64_t at = new_file.Position();
  if (kind == TPieceWindow::TAnswer::kConfirmed) {
    CopyFromReference(*reference, offset, length, new_file);
    if (run_.NewFileBytes) ReadBackForObserver(new_file, at, length);
  } else {
    new_file.WriteBuffer(data.Memory(), length);
    if (run_.NewFileBytes) run_.NewFileBytes(at, data.Memory(), length);
  }
  if (bar_) bar_->PieceDone(length, kind == TPieceWindow::TAnswer::kConfirmed);
  ++pieces_written_;
  if (kind == TPieceWindow::TAnswer::kConfirmed) ++pieces_confirmed_;
}

void TDownloadRun::CopyFromReference(TFileStream& reference, int64_t offset, int32_t length,
                                     TFileStream& new_file) {
  // Inside the kernel where it can: the bytes do not pass through this
  // process. The new file is written at its own position, which then moves
  // past the piece as a write would move it.
  const int64_t at = new_file.Position();
  if (!CopyFileBytes(reference.Path(), offset, new_file.Path(), at, length))
    throw EUnexpected(kReferenceTooShort + reference.Path());
  new_file.SetPosition(at + length);
}

void TDownloadRun::ReadBackForObserver(TFileStream& new_file, int64_t offset, int32_t length) {
  // What the file now holds, not what the reference held a moment ago.
  std::string chunk(static_cast<size_t>(std::min<int64_t>(kChunk, length)), '\0');
  new_file.SetPosition(offset);
  for (int64_t done = 0; done < length;) {
    const int64_t n = std::min<int64_t>(kChunk, length - done);
    new_file.ReadBuffer(chunk.data(), n);
    run_.NewFileBytes(offset + done, chunk.data(), n);
    done += n;
  }
}

bool TDownloadRun::Finish(TFileStream& new_file, std::optional<TFileStream>& reference) {
  if (!info_.creation_time.empty() && !info_.access_time.empty() && !info_.write_time.empty()) {
    uint64_t creation_time, access_time, write_time;
    if (!TextToFileTime(info_.creation_time, creation_time) ||
        !TextToFileTime(info_.access_time, access_time) ||
        !TextToFileTime(info_.write_time, write_time))
      throw EUnexpected(
          kUnreadableTime + server_file_name_ + u": \"" +
          Clipped(info_.creation_time + u"," + info_.access_time + u"," + info_.write_time) +
          u"\"");
    new_file.SetFileTimes(creation_time, access_time, write_time);
  }
  ShowStatus(kStatusDone);
  if (bar_) bar_->SetPosition(0);
  if (keep_responsive_) Pump();
  new_file.Close();
  reference.reset();
  RemoveFile(reference_file_);  // a leftover is cleared by the next run
  if (run_.CheckNewFile && !run_.CheckNewFile(new_file_, error_text_)) {
    RemoveFile(new_file_);
    return false;
  }
  if (replace_target_ && !MoveFileOver(new_file_, target_file_))
    return Fail(kCannotRename + new_file_ + u" => " + target_file_);
  return true;
}

// Runs a download step and turns what it throws into false and ErrorText.
template <typename TStep>
bool CatchingRunFailures(std::u16string& ErrorText, TStep step) {
  try {
    return step();
  } catch (const EUnexpected& e) {
    // The open files are closed by now; the work files stay for the next run.
    ErrorText = e.message();
    return false;
  } catch (const std::exception& e) {
    // A work file that cannot be created, read or written: the file
    // layer's message names the file and the system's reason.
    ErrorText = kDownloadFailed + Utf8ToWide(e.what());
    return false;
  }
}

}  // namespace
bool DownloadServerFile(const std::u16string& LoginKey, const std::u16string& Host, int32_t Port,
                        const std::u16string& ServerFileName, const std::u16string& TargetFile,
                        std::u16string& ErrorText, const TDownloadSettings& Settings) {
  if (Settings.PieceSize <= 0) {
    ErrorText = u"PieceSize must be positive: " + DecimalText(Settings.PieceSize);
    return false;
  }
  return CatchingRunFailures(ErrorText, [&] {
    TDownloadRun run(LoginKey, Host, Port, ServerFileName, TargetFile, ErrorText, Settings);
    return run.Execute();
  });
}

bool ServerFileUpdateDue(const std::u16string& LoginKey, const std::u16string& Host, int32_t Port,
                         const std::u16string& ServerFileName, const std::u16string& TargetFile,
                         bool& UpdateDue, std::u16string& ErrorText) {
  return CatchingRunFailures(ErrorText, [&] {
    // Only the question is asked: no displays, no work files.
    const TDownloadSettings question{.PieceSize = 1,
                                     .ReuseByDigest = false,
                                     .KeepResponsive = false,
                                     .ReplaceTarget = false,
                                     .NewFileExt = u"",
                                     .ReferenceFileExt = u""};
    TDownloadRun run(LoginKey, Host, Port, ServerFileName, TargetFile, ErrorText, question);
    if (run.AskUpdateDue(UpdateDue)) return true;
    if (ErrorText.empty()) ErrorText = std::u16string(kFileInfoCommand) + u": " + ServerFileName;
    return false;
  });
}
