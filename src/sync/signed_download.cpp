#include "sync/signed_download.h"

#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include "base/utf.h"
#include "pack/signature_file.h"
#include "pack/text_encodings.h"
#include "platform/file_ops.h"
#include "platform/file_stream.h"
#include "platform/native_path.h"
#include "platform/process.h"
#include "platform/publisher_crypto.h"
#include "platform/whole_file.h"

namespace {

constexpr char kRecordVersionLine[] = "corvaneboot-accepted 1";

// A publication replaced between the fetch of its signature and of its file
// (or the other way round) is fetched again, this many passes in all.
constexpr int kSignedPasses = 3;

constexpr char16_t kNoSignature[] = u"無法取得簽章檔 ";
constexpr char16_t kBadSignatureFile[] = u"簽章檔格式錯誤： ";
constexpr char16_t kOtherKey[] = u"簽章不是以本程式的發行者金鑰簽署： ";
constexpr char16_t kBadSignature[] = u"簽章不符： ";
constexpr char16_t kRollback[] = u"發行序號比已接受的舊，拒絕回復舊版： ";
constexpr char16_t kSizeMismatch[] = u"檔案大小與簽章不符： ";
constexpr char16_t kDigestMismatch[] = u"檔案內容與簽章不符： ";
constexpr char16_t kUnreadable[] = u"檔案無法讀取： ";

bool ReadDecimalLine(const std::string& line, const std::string& name, uint64_t& value) {
  return line.starts_with(name) &&
         ReadUnsignedDecimal(std::string_view(line).substr(name.size()), UINT64_MAX, value);
}

// One run; the arguments by reference.
class TSignedRun {
 public:
  TSignedRun(const std::string& public_key, const std::u16string& server_file_name,
             const std::u16string& target_file, std::u16string& error_text, bool& rejected)
      : public_key_(public_key),
        server_file_name_(server_file_name),
        target_file_(target_file),
        kept_signature_(target_file + u".sig"),
        new_signature_(target_file + u".sig.download"),
        record_path_(target_file + u".accepted"),
        error_text_(error_text),
        rejected_(rejected) {}

  const std::u16string& kept_signature() const { return kept_signature_; }

  // Refuses the publication: the new signature goes, the target stays.
  bool Reject(const std::u16string& what) {
    if (FileIsPresent(new_signature_)) RemoveFile(new_signature_);
    error_text_ = kSignatureCheckFailed + what;
    rejected_ = true;
    return false;
  }

  // Step 2: the signature that came down (new or kept) and the record.
  bool ReadAndCheckSignature();
  // Step 3's hook: the new file against the signature; its digest from
  // streamed when that saw the whole file, else from the file.
  bool FileMatches(const std::u16string& path, std::u16string& error,
                   TStreamedSha256* streamed) const;
  // Step 4: opens the target into held and hashes it through that handle.
  // kDamaged: the file there is not the publication (or not this user's
  // file), error says how.
  enum class TTargetCheck { kMatches, kDamaged };
  TTargetCheck CheckTarget(THeldProgram& held, std::u16string& error) const;
  // Step 5 once the target holds the publication.
  void AcceptTarget();
  // After file (the new file, or the unchanged target) did not match the
  // signature: whether the server now holds another signature or another
  // file than the ones this run compared, i.e. a publication was replaced
  // between the two fetches. Remembered for PublicationChanged.
  void NoteMismatch(const std::u16string& file);
  bool PublicationChanged() const { return publication_changed_; }
  // How NoteMismatch asks the server: true when the server's file of that
  // name differs in size or write time from the local file.
  std::function<bool(const std::u16string& server_name, const std::u16string& local_file)>
      ServerDiffers;
  void WriteRecord(const std::string& text) const;

  void ForgetStaleNewSignature() {
    if (FileIsPresent(new_signature_)) RemoveFile(new_signature_);
  }

 private:
  const std::string& public_key_;
  const std::u16string& server_file_name_;
  const std::u16string& target_file_;
  const std::u16string kept_signature_, new_signature_, record_path_;
  std::u16string& error_text_;
  bool& rejected_;

  bool signature_is_new_ = false;
  bool publication_changed_ = false;
  TSignatureFile signature_;
  bool have_record_ = false;
  TAcceptedRecord record_;
};

bool TSignedRun::ReadAndCheckSignature() {
  signature_is_new_ = FileIsPresent(new_signature_);
  const std::u16string path = signature_is_new_ ? new_signature_ : kept_signature_;
  const std::u16string server_name = server_file_name_ + u".sig";
  TLocalFileInfo info;
  if (!ReadLocalFileInfo(path, info)) return Reject(kNoSignature + server_name);
  if (info.Size > static_cast<int64_t>(kMaxSignatureFileSize))
    return Reject(kBadSignatureFile + server_name);
  std::string text;
  if (!ReadWholeFile(NativePath(path), text)) return Reject(kUnreadable + path);
  std::string problem;
  if (!ParseSignatureFile(text, signature_, &problem))
    return Reject(kBadSignatureFile + server_name);
  switch (CheckSignature(signature_, public_key_)) {
    case TSignatureCheck::kValid:
      break;
    case TSignatureCheck::kOtherKey:
      return Reject(kOtherKey + server_name);
    case TSignatureCheck::kBadSignature:
      return Reject(kBadSignature + server_name);
  }
  std::string record_text;
  have_record_ = ReadWholeFile(NativePath(record_path_), record_text) &&
                 ParseAcceptedRecord(record_text, record_);
  if (have_record_ && signature_.Sequence < record_.Sequence)
    return Reject(kRollback + DecimalText(signature_.Sequence) + u" < " +
                  DecimalText(record_.Sequence));
  return true;
}

bool TSignedRun::FileMatches(const std::u16string& path, std::u16string& error,
                             TStreamedSha256* streamed) const {
  TLocalFileInfo info;
  if (!ReadLocalFileInfo(path, info)) {
    error = kUnreadable + path;
    return false;
  }
  // The size first: a file of another size is refused without hashing.
  if (info.Size != signature_.Size) {
    error = kSizeMismatch + path;
    return false;
  }
  std::string hex = streamed ? streamed->FinishHex(info.Size) : std::string();
  int64_t hashed = info.Size;
  std::string problem;
  if (hex.empty() && !FileSha256Hex(path, hex, hashed, &problem)) {
    error = kUnreadable + path;
    return false;
  }
  if (hashed != signature_.Size || hex != signature_.Sha256Hex) {
    error = kDigestMismatch + path;
    return false;
  }
  return true;
}

void TSignedRun::NoteMismatch(const std::u16string& file) {
  if (!ServerDiffers || publication_changed_) return;
  const std::u16string& signature = signature_is_new_ ? new_signature_ : kept_signature_;
  publication_changed_ = ServerDiffers(server_file_name_ + u".sig", signature) ||
                         ServerDiffers(server_file_name_, file);
}

void TSignedRun::WriteRecord(const std::string& text) const {
  // Written beside and renamed over, so a reader never sees half a record.
  // Not forced to disk, like the browser it describes (forcing it right
  // after the browser's rename may force out the new browser as well). Not
  // fatal either: without a record the next start hashes the browser again,
  // and the rollback floor is the last record that was kept.
  // Mode 0600: nobody else has a use for it.
  const std::u16string temp = record_path_ + u".new";
  try {
    RemoveFile(temp);
    TFileStream file = TFileStream::CreateExclusive(temp);
    file.WriteBuffer(text.data(), static_cast<int64_t>(text.size()));
    file.Close();
    if (MovePrivateFileOver(temp, record_path_)) return;
  } catch (const std::exception&) {
  }
  RemoveFile(temp);
}

TSignedRun::TTargetCheck TSignedRun::CheckTarget(THeldProgram& held, std::u16string& error) const {
  std::string problem;
  std::string digest;
  int64_t size = -1;
  if (!held.Open(target_file_, &problem) || !held.Sha256(digest, size, &problem)) {
    held.Close();
    error = kUnreadable + target_file_ + u"（" + Utf8ToWide(problem) + u"）";
    return TTargetCheck::kDamaged;
  }
  if (size != signature_.Size) {
    held.Close();
    error = kSizeMismatch + target_file_;
    return TTargetCheck::kDamaged;
  }
  if (LowerHex(digest) != signature_.Sha256Hex) {
    held.Close();
    error = kDigestMismatch + target_file_;
    return TTargetCheck::kDamaged;
  }
  return TTargetCheck::kMatches;
}

void TSignedRun::AcceptTarget() {
  // The record keeps the rollback floor. Its size, time and digest say
  // which file was accepted; a later start hashes the file all the same.
  TLocalFileInfo info;
  ReadLocalFileInfo(target_file_, info);
  TAcceptedRecord accepted;
  accepted.Sequence = signature_.Sequence;
  accepted.Size = info.Size;
  accepted.WriteTime = info.WriteTime;
  accepted.Sha256Hex = signature_.Sha256Hex;
  if (!have_record_ || FormatAcceptedRecord(accepted) != FormatAcceptedRecord(record_))
    WriteRecord(FormatAcceptedRecord(accepted));
  // A new signature that cannot be kept is fetched again next time.
  if (signature_is_new_ && !MoveFileOver(new_signature_, kept_signature_))
    RemoveFile(new_signature_);
}

}  // namespace

void TStreamedSha256::Bytes(int64_t offset, const char* data, int64_t size) {
  // Bytes at 0 begin the file again, also after a run that began elsewhere.
  if (offset == 0 && (next_ != 0 || !in_order_)) {
    sha_.emplace();
    next_ = 0;
    in_order_ = true;
  }
  if (!in_order_ || offset != next_ || size < 0) {
    in_order_ = false;
    return;
  }
  sha_->Update(data, static_cast<size_t>(size));
  next_ += size;
}

std::string TStreamedSha256::FinishHex(int64_t size) {
  const bool whole = in_order_ && next_ == size;
  in_order_ = false;
  return whole ? LowerHex(sha_->Finish()) : std::string();
}

std::string FormatAcceptedRecord(const TAcceptedRecord& record) {
  return std::string(kRecordVersionLine) + "\n" + "sequence " + std::to_string(record.Sequence) +
         "\n" + "size " + std::to_string(record.Size) + "\n" + "write-time " +
         std::to_string(record.WriteTime) + "\n" + "sha256 " + record.Sha256Hex + "\n";
}

bool ParseAcceptedRecord(const std::string& text, TAcceptedRecord& record) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  TAcceptedRecord read;
  uint64_t size = 0;
  if (lines.size() != 5 || lines[0] != kRecordVersionLine ||
      !ReadDecimalLine(lines[1], "sequence ", read.Sequence) ||
      !ReadDecimalLine(lines[2], "size ", size) || size > INT64_MAX ||
      !ReadDecimalLine(lines[3], "write-time ", read.WriteTime) ||
      lines[4].compare(0, 7, "sha256 ") != 0 || lines[4].size() != 7 + 64)
    return false;
  read.Size = static_cast<int64_t>(size);
  read.Sha256Hex = lines[4].substr(7);
  record = read;
  return true;
}

namespace {

// One pass of DownloadSignedServerFile; PublicationChanged tells a refusal
// that came from a publication replaced while it ran.
bool SignedPass(const std::string& PublisherKey, const std::u16string& LoginKey,
                const std::u16string& Host, int32_t Port, const std::u16string& ServerFileName,
                const std::u16string& TargetFile, std::u16string& ErrorText,
                TProgressBar* ProgressBar, TStatusText* StatusLabel, int32_t PieceSize,
                const TRunControl& Run, bool& SignatureRejected, bool& PublicationChanged,
                THeldProgram& held) {
  SignatureRejected = false;
  PublicationChanged = false;
  TSignedRun run(PublisherKey, ServerFileName, TargetFile, ErrorText, SignatureRejected);
  run.ServerDiffers = [&](const std::u16string& server_name, const std::u16string& local_file) {
    bool due = false;
    std::u16string ignored;
    return ServerFileUpdateDue(LoginKey, Host, Port, server_name, local_file, due, ignored) && due;
  };
  const auto rejected = [&run, &PublicationChanged](bool result) {
    PublicationChanged = run.PublicationChanged();
    return result;
  };
  const auto terminating = [&Run] { return Run.Terminated && Run.Terminated->IsCancelled(); };

  // 1. The signature, quietly: it is small, and the browser's own status
  // texts follow. A leftover new signature of a refused run is never used.
  run.ForgetStaleNewSignature();
  TRunControl signature_run;
  signature_run.ProcessMessages = Run.ProcessMessages;
  signature_run.Terminated = Run.Terminated;
  signature_run.MaxServerSize = static_cast<int64_t>(kMaxSignatureFileSize);
  std::u16string signature_error;
  if (!DownloadServerFile(LoginKey, Host, Port, ServerFileName + u".sig", run.kept_signature(),
                          signature_error,
                          {.PieceSize = PieceSize,
                           .ReuseByDigest = false,
                           .ReplaceTarget = false,
                           .NewFileExt = u"sig.download",
                           .ReferenceFileExt = u"sig.downloadtemp",
                           .Run = signature_run})) {
    if (terminating()) {
      ErrorText = signature_error;
      return false;
    }
    return run.Reject(kNoSignature + ServerFileName + u".sig" +
                      (signature_error.empty() ? u"" : u"（" + signature_error + u"）"));
  }

  // 2. The signature itself, before a byte of the file is fetched.
  if (!run.ReadAndCheckSignature()) return false;

  // 3. The file, checked before it replaces the target. Found unchanged, it
  // is checked in step 4; a local copy that fails there is a damaged copy,
  // fetched again (its intact pieces confirmed by digest) and checked anew.
  bool refused = false;
  std::u16string refusal;
  const auto fetch = [&](bool skip_if_unchanged, bool& checked) {
    checked = false;
    TStreamedSha256 streamed;
    TRunControl file_run = Run;
    file_run.NewFileBytes = [&streamed](int64_t offset, const char* data, int64_t size) {
      streamed.Bytes(offset, data, size);
    };
    file_run.CheckNewFile = [&](const std::u16string& new_file, std::u16string& error) {
      checked = true;
      if (run.FileMatches(new_file, refusal, &streamed)) return true;
      run.NoteMismatch(new_file);
      refused = true;
      error = refusal;
      return false;
    };
    return DownloadServerFile(LoginKey, Host, Port, ServerFileName, TargetFile, ErrorText,
                              {.ProgressBar = ProgressBar,
                               .StatusLabel = StatusLabel,
                               .PieceSize = PieceSize,
                               .SkipIfUnchanged = skip_if_unchanged,
                               .Run = file_run});
  };
  const auto fetch_failed = [&] {
    if (refused) return rejected(run.Reject(refusal));
    run.ForgetStaleNewSignature();
    return false;
  };
  bool checked = false;
  if (!fetch(/*skip_if_unchanged=*/true, checked)) return fetch_failed();

  // 4. What will be started is what is hashed here: the target, through
  // the handle the start uses.
  std::u16string damage;
  if (run.CheckTarget(held, damage) != TSignedRun::TTargetCheck::kMatches) {
    if (!checked) {
      if (!fetch(/*skip_if_unchanged=*/false, checked)) return fetch_failed();
      if (run.CheckTarget(held, damage) == TSignedRun::TTargetCheck::kMatches) {
        run.AcceptTarget();
        return true;
      }
    }
    run.NoteMismatch(TargetFile);
    return rejected(run.Reject(damage));
  }

  // 5.
  run.AcceptTarget();
  return true;
}

}  // namespace

bool DownloadSignedServerFile(const std::string& PublisherKey, const std::u16string& LoginKey,
                              const std::u16string& Host, int32_t Port,
                              const std::u16string& ServerFileName,
                              const std::u16string& TargetFile, std::u16string& ErrorText,
                              TProgressBar* ProgressBar, TStatusText* StatusLabel,
                              int32_t PieceSize, const TRunControl& Run, bool& SignatureRejected,
                              THeldProgram* Verified) {
  THeldProgram held;
  for (int pass = 1;; ++pass) {
    bool changed = false;
    const bool ok =
        SignedPass(PublisherKey, LoginKey, Host, Port, ServerFileName, TargetFile, ErrorText,
                   ProgressBar, StatusLabel, PieceSize, Run, SignatureRejected, changed, held);
    if (ok && Verified) *Verified = std::move(held);
    const bool terminating = Run.Terminated && Run.Terminated->IsCancelled();
    if (ok || !changed || terminating || pass == kSignedPasses) return ok;
  }
}
