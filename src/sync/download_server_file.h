// DownloadServerFile: brings one local file up to date with a server file.
//
// Size and last-write-time test first; otherwise the file is fetched in
// pieces into "<target>.<NewFileExt>", pieces the reference file
// "<target>.<ReferenceFileExt>" (the old copy, or an unfinished earlier
// download) already holds being confirmed by MD5 digest instead of
// transferred; at the end the new file gets the server's times and replaces
// the target. Runs on the calling (main) thread, which alone touches the
// progress displays, calls Run.ProcessMessages and writes the files; during
// the digest pass a helper thread digests the next piece alongside. The
// piece requests, several in flight at once (TDownloadOptions), are driven
// by one transfer loop on the calling thread (piece_window.h), which writes
// their answers in order. While it waits for the next answer it looks at
// Run.Terminated and, with KeepResponsive, processes messages every 50 ms. Not re-entrant; two runs
// on one target folder exclude each other (see below).
//
// Result: true when the file was found unchanged or the download completed
// (with ReplaceTarget, including the replacement). Every failure writes a
// message naming its cause into ErrorText (left as it was on success): the
// texts of the plain steps, and for failures past them
//   "伺服器的檔案資訊無法使用： " + server file name + the answer (clipped),
//   "伺服器的檔案時間無法讀取： " + server file name + the time texts,
//   "參考檔比確認的資料短： " + the reference file,
//   "下載失敗： " + the file layer's message (which file, the system's
//   reason) for a work file that cannot be created, read or written.
// Work files of an interrupted run stay and let the next run resume.
//
// Beyond the plain steps:
//   - the size and times are asked first: an unchanged target needs
//     nothing written, so it takes no lock and costs no wait, even in a
//     folder where nothing can be created or while another run updates it;
//   - a run that must write (download, resume, replacement) holds an
//     exclusive lock on "<target>.lock" (removed when the run ends; one left
//     by a dead process blocks nobody) and makes the unchanged test again
//     under it, another run having perhaps just finished. While another run
//     holds the lock, or its lock file may not be opened, it shows
//     "  另一個啟動程式正在更新…" (with the lock file's owner where the system
//     names one) and waits up to LockWaitLimit, ending with true as soon as
//     the target is found unchanged; then it fails with "檔案無法寫入： " +
//     the target + "  另一個啟動程式正在更新…" and that owner (and, when the
//     lock file may not be opened, its path and the reason). Terminated
//     meanwhile it stops with "系統停止01". A lock file that cannot be made
//     fails the run at once with "無法建立鎖定檔： " + the path and the reason;
//   - a piece answer that is neither the confirmed digest nor exactly the
//     asked length is a failed attempt; after the last attempt the run fails
//     with "下載的資料長度不符： " + the server file name and the numbers;
//   - a negative server size counts as an unusable answer;
//   - after the last piece the size and times are asked again; when the
//     size or the last write time changed (a new version was published
//     meanwhile), the fetched file is not used: the run starts over against
//     the new version with it as the reference (at most 3 times, then
//     "伺服器上的檔案在下載期間一再更換： " + the server file name);
//   - the target is replaced by one rename of the new file (never a
//     moment without a target), keeping the target's permission bits (0644
//     for a new file); a failure there reports "無法改變檔名： " + new file +
//     " => " + target.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "net/server_call.h"
#include "pack/progress.h"

// How a run talks to its front end besides the progress displays: the
// message pump (processing pending window messages) and the application's
// terminating flag, which the run looks at before each digest pass and each
// piece.
//
// CheckNewFile, when set, sees the complete new file (closed, carrying the
// server's times) before it replaces the target. Returning false refuses
// it: the new file is removed (so it cannot become the next run's resume
// reference either), the target stays exactly as it was, and the run ends
// with false and the hook's message in ErrorText. It is not called when the
// target is found unchanged.
//
// MaxServerSize, when positive, refuses a server file larger than that
// before any file work: false with "檔案過大： " + the server file name and
// its size in ErrorText.
//
// NewFileBytes, when set, sees the new file's bytes as they are written, in
// file order: a piece that came as data as it is appended, a piece confirmed
// from the reference read back from the new file after it was copied in.
// Offset is where the bytes lie in the new file; a run that starts the new
// file over (the server's file changed meanwhile) starts again at offset 0.
// Called on the calling thread, before CheckNewFile; Data lives for the call.
struct TRunControl {
  std::function<void()> ProcessMessages;
  const TCancelToken* Terminated = nullptr;
  std::function<bool(const std::u16string& NewFile, std::u16string& ErrorText)> CheckNewFile;
  int64_t MaxServerSize = 0;
  std::function<void(int64_t Offset, const char* Data, int64_t Size)> NewFileBytes;
};

// How the pieces are requested.
struct TDownloadOptions {
  // Piece requests in flight at once: 1 asks for one piece after another,
  // each after the whole digest pass; 0 lets the run choose (starting at 8
  // and widening while more requests in flight bring more answers, up to
  // 64, of which 2 may come as data, 3 when no piece carries a digest);
  // N > 1 allows N from the start (at most 2 or 3 of them data). With more
  // than one, the requests start during the digest pass. All of them go
  // through one transfer set on the calling thread: a data piece holds up
  // to a piece's packed bound until it is written, a digest piece far less.
  // A server that serves its connections in turn, or pushes back, narrows
  // the window by itself (piece_window.h).
  int32_t PiecesInFlight = 0;
};

// Everything of a run besides the file it brings up to date. The defaults
// are what the start sequence passes (which also gives its progress bar,
// status label and run control).
struct TDownloadSettings {
  TProgressBar* ProgressBar = nullptr;  // progress of waits, digests and pieces
  TStatusText* StatusBar = nullptr;     // receives the status texts
  TStatusText* StatusLabel = nullptr;   // receives the status texts
  // Bytes per piece, for the requests and the digests; must be positive.
  int32_t PieceSize = 524288;
  // Return at once when the local file has the server's size and last
  // write time.
  bool SkipIfUnchanged = true;
  // Digest the reference file and let the server confirm unchanged pieces.
  bool ReuseByDigest = true;
  // Let the window process its messages after each progress step.
  bool KeepResponsive = true;
  // Wait for a free target at the start; replace it with the new file at
  // the end (without: the content stays in the new file).
  bool ReplaceTarget = true;
  std::u16string NewFileExt = u"download";            // of the new file
  std::u16string ReferenceFileExt = u"downloadtemp";  // of the reference file
  // How long a run that must write waits for another run's lock.
  std::chrono::milliseconds LockWaitLimit{60000};
  TRunControl Run{};
  TDownloadOptions Pieces{};
  // The link's context for the piece requests in flight; none: the
  // process's settings (ProcessLinkContext).
  std::optional<TLinkContext> Link{};
};

bool DownloadServerFile(const std::u16string& LoginKey, const std::u16string& Host, int32_t Port,
                        const std::u16string& ServerFileName, const std::u16string& TargetFile,
                        std::u16string& ErrorText,
                        const TDownloadSettings& Settings = TDownloadSettings());

// The size and last-write-time test of DownloadServerFile alone, for a
// front end that only asks whether an update is due: one file information
// call, nothing written, no lock taken. UpdateDue becomes true when
// TargetFile is missing or differs from the server's file in size or last
// write time. False with ErrorText (never empty) when the call fails or
// its answer is unusable.
bool ServerFileUpdateDue(const std::u16string& LoginKey, const std::u16string& Host, int32_t Port,
                         const std::u16string& ServerFileName, const std::u16string& TargetFile,
                         bool& UpdateDue, std::u16string& ErrorText);
