// DownloadSignedServerFile: DownloadServerFile for a publication that the
// publisher signs, checked against the publisher key this launcher carries.
//
// Beside the target, three files of its own:
//
//   <target>.sig           the signature file of the accepted publication
//                          (layout in pack/signature_file.h)
//   <target>.sig.download  a new signature file while it is being checked
//   <target>.accepted      the acceptance record (layout below)
//
// One run:
//   1. brings "<ServerFileName>.sig" down with DownloadServerFile (the same
//      file download, no command of its own): unchanged when <target>.sig
//      has the server's size and time, else into <target>.sig.download;
//   2. reads that signature and checks it: the format, the key id, the
//      Ed25519 signature, and a sequence number not lower than the one in
//      the acceptance record (an older publication is a rollback);
//   3. brings the target up to date with DownloadServerFile, whose
//      CheckNewFile hook compares the new file's size and SHA-256 with the
//      signature BEFORE it replaces the target; the SHA-256 is taken from
//      the bytes as they are written (TStreamedSha256), the file itself is
//      hashed only when that could not see them all;
//   4. opens the target and hashes it through that open handle (whether it
//      was just replaced or found unchanged): this is the handle the
//      browser is started from (THeldProgram, platform/process.h), so what
//      starts is what was hashed. A target found unchanged that does not
//      match (other bytes behind the same size and time, or another user's
//      file) is a damaged copy: fetched again without the unchanged test,
//      its intact pieces confirmed by digest, checked in step 3's hook and
//      hashed again here; never started;
//   5. writes the acceptance record and keeps the new signature as
//      <target>.sig.

// A publication replaced while a run fetches it (the signature of one
// version, the file of the other): when the file does not match the
// signature and the server now holds another signature or another file
// than the ones compared (size or write time), the run starts over from
// step 1; at most three passes, then the refusal stands.
//
// Acceptance record, a text of five lines ended by "\n":
//   "corvaneboot-accepted 1", "sequence " Q, "size " N, "write-time " T
//   (100 ns units since 1601-01-01 UTC), "sha256 " H (64 lowercase hex).
// A missing or unreadable record counts as none: sequence 0. Only its
// sequence is used (the rollback floor); size, time and digest describe
// the file accepted, they never stand in for hashing it. Mode 0600.
//
// Failure of the check (any of steps 1, 2, 3's hook, 4): false with
// SignatureRejected set and ErrorText = kSignatureCheckFailed + what failed;
// the target is left exactly as it was, the new file and the new signature
// are removed, no record is written. Other failures are DownloadServerFile's
// (SignatureRejected false, ErrorText as it leaves it); a run stopped by
// the terminating flag is one of these. Main thread only; not re-entrant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/process.h"
#include "platform/publisher_crypto.h"
#include "sync/download_server_file.h"

inline constexpr char16_t kSignatureCheckFailed[] = u"發行簽章檢查失敗：";

// What DownloadSignedServerFile remembers about the publication it accepted.
struct TAcceptedRecord {
  uint64_t Sequence = 0;
  int64_t Size = 0;
  uint64_t WriteTime = 0;
  std::string Sha256Hex;
};

// The SHA-256 of a file taken from its bytes while they are written (fed
// by TRunControl::NewFileBytes). It stands for the file only when it saw
// every byte from offset 0 on, in order, exactly as many as the file holds;
// bytes at offset 0 start it over (a run that began the file again); a
// negative size counts as a gap.
class TStreamedSha256 {
 public:
  TStreamedSha256() { sha_.emplace(); }
  void Bytes(int64_t offset, const char* data, int64_t size);
  // Once: the 64 lowercase hex digits when the bytes seen are a whole file
  // of size bytes, else "" (then the file has to be hashed itself).
  std::string FinishHex(int64_t size);

 private:
  std::optional<TSha256> sha_;
  int64_t next_ = 0;      // the offset the next bytes must start at
  bool in_order_ = true;  // no gap, no overlap, not finished
};

std::string FormatAcceptedRecord(const TAcceptedRecord& record);
bool ParseAcceptedRecord(const std::string& text, TAcceptedRecord& record);

// PublisherKey: the 32 raw bytes of the publisher's Ed25519 public key.
// The other arguments are DownloadServerFile's, with its fixed choices:
// unchanged test, reuse by digest and replacement of the target on,
// "download" and "downloadtemp" work files; Run's CheckNewFile and
// NewFileBytes are replaced by the check's own. On success Verified (when
// given) receives the target held open as it was hashed in step 4: start
// it with SpawnProgram(THeldProgram&...) to run exactly those bytes.
bool DownloadSignedServerFile(const std::string& PublisherKey, const std::u16string& LoginKey,
                              const std::u16string& Host, int32_t Port,
                              const std::u16string& ServerFileName,
                              const std::u16string& TargetFile, std::u16string& ErrorText,
                              TProgressBar* ProgressBar, TStatusText* StatusLabel,
                              int32_t PieceSize, const TRunControl& Run, bool& SignatureRejected,
                              THeldProgram* Verified = nullptr);
