/*
 * Keeps the served folder in step with an origin server, one file at a time, as launchers ask
 * about files. FileAsked runs on request threads: it records each name in files_ and queues at
 * most one check per file. The single worker in Work pops that queue and runs Check with mutex_
 * released; Check either drops the local copy or hands the file to Fetch, which downloads into a
 * work copy and lets PutInPlace rename it into the served folder. mutex_ guards the file map, the
 * queue, running_, stopping_ and the counters, and changed_cv_ wakes both the worker and waiting
 * askers. FileAsked and the worker use real_root_ and work_folder_, which only Start sets.
 */
#include "origin_mirror.h"

#include <utility>
#include <vector>

#include "base/utf.h"
#include "corvane_server.h"
#include "platform/file_ops.h"
#include "platform/folders.h"
#include "platform/md5.h"
#include "server_files.h"
#include "server_log.h"
#include "sync/download_server_file.h"
#include "sync/signed_download.h"

namespace {

// Files remembered at once; beyond it the ones not queued are forgotten
// (they are asked about again on their next request).
constexpr size_t kMaxRememberedFiles = 10000;
// Checks waiting at once; beyond it an ask is answered from the local copy
// without a check.
constexpr size_t kMaxQueuedChecks = 256;
// How long a fetch waits for another run on the same work file.
constexpr std::chrono::seconds kLockWait{10};

// An origin error text that begins with this prefix means the origin has no such file; any other
// error is taken as the origin not answering. The same prefix starts the refusal for names inside
// the work folder.
constexpr char kNotFound[] = "file not found: ";
constexpr char kSignatureExt[] = ".sig";

// A text shorter than head compares unequal, so the result is false.
bool StartsWith(const std::string& text, const std::string& head) {
  return text.compare(0, head.size(), head) == 0;
}

// The size test comes first because text.size() - tail.size() would wrap around for a short text.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Wall-clock seconds for the counters and the log, kept apart from Now, which paces the check
// interval.
int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// For example, "/srv/games/a.bin" gives "/srv/games"; a path with no slash gives an empty string.
std::string ParentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace

TOriginMirror::TOriginMirror(TMirrorSettings settings) : settings_(std::move(settings)) {}

TOriginMirror::~TOriginMirror() { Stop(); }

// A clock from the settings lets the check interval be driven without real waiting.
std::chrono::steady_clock::time_point TOriginMirror::Now() const {
  return settings_.clock ? settings_.clock() : std::chrono::steady_clock::now();
}

void TOriginMirror::Log(const std::string& text) const {
  if (settings_.log) {
    settings_.log(text);
  } else {
    LogLine(text);
  }
}

// stopping_ is cleared and the token is reset before the thread starts; otherwise a mirror stopped
// earlier would see its old stop and leave Work at once. The work folder is created with mode
// 0700.
bool TOriginMirror::Start(std::string* error) {
  if (!ResolveServedRoot(settings_.root, &real_root_, error)) return false;
  work_folder_ = real_root_ + "/" + kMirrorWorkFolder;
  std::string why;
  if (!ForceFolder(Utf8ToWide(work_folder_), &why, 0700)) {
    *error = "cannot create the mirror's work folder " + work_folder_ + ": " + why;
    return false;
  }
  {
    TMutexLock lock(mutex_);
    stopping_ = false;
  }
  stopping_token_.Reset();
  worker_ = std::thread([this] { Work(); });
  return true;
}

// Setting stopping_ under the lock makes every waiting loop see it when woken. Cancelling the
// token aborts a download in progress. The joinable test lets the destructor call Stop again, or
// call it when Start never ran.
void TOriginMirror::Stop() {
  {
    TMutexLock lock(mutex_);
    stopping_ = true;
  }
  stopping_token_.Cancel();
  changed_cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

// The existing handler is fetched first and wrapped, so FileAsked runs before the server's own
// answer. The lambda captures this, so the mirror has to outlive the server's use of the command.
void TOriginMirror::Install(TCorvaneServer* server) {
  TCommandHandler inner = server->Handler("GET_SERVER_FILE_SIZE_TIME");
  server->RegisterCommand("GET_SERVER_FILE_SIZE_TIME",
                          [this, inner](const TServerRequest& request) {
                            std::string refusal;
                            if (!FileAsked(request.Item("_FILENAME"), &refusal)) {
                              return RefusalAnswer(refusal);
                            }
                            return inner(request);
                          });
  for (const char* command : {"GET_SERVER_STREAM_ID", "UPLOAD_STREAM_TO_SERVER"}) {
    server->RegisterCommand(command,
                            [](const TServerRequest&) { return RefusalAnswer(kMirrorRefusal); });
  }
  server->SetHealthLines([this] { return HealthText(); });
}

bool TOriginMirror::FileAsked(const std::string& server_name, std::string* refusal) {
  std::vector<std::string> parts;
  if (!SplitServerName(server_name, &parts, refusal)) return false;
  // Names under the work folder get the same refusal as a missing file.
  if (parts.front() == kMirrorWorkFolder) {
    *refusal = kNotFound + server_name;
    return false;
  }
  std::string local_name;
  // The parts are joined with '/', for example {"games","a.bin"} becomes "games/a.bin". That
  // string is the key in files_ and the path under real_root_.
  for (const std::string& part : parts) local_name += (local_name.empty() ? "" : "/") + part;
  // The file system is asked before the lock is taken, so mutex_ is not held during that call.
  const bool have_copy = FileIsPresent(Utf8ToWide(real_root_ + "/" + local_name));

  TMutexLock lock(mutex_);
  // While stopping, nothing is queued and nobody waits: the asker is answered with whatever is on
  // disk.
  if (stopping_) return true;
  // When the map is full and the name is new, every entry that is not queued is erased. Queued
  // entries have to stay because the worker and the waiters look them up. An erased file loses its
  // last_check, so its next ask counts as due.
  if (files_.size() >= kMaxRememberedFiles && files_.count(local_name) == 0) {
    std::erase_if(files_, [](const auto& entry) { return !entry.second.queued; });
  }
  TFileState& state = files_[local_name];
  // With a 30 s interval and a last check at t=100 s, an ask at t=125 s is not due, while one at
  // t=130 s is. A file never checked is always due.
  const bool due = !state.checked || Now() - state.last_check >= settings_.check_interval;
  // With 256 checks already waiting, nothing is queued, and queued stays false for this file.
  if (!state.queued && due && queue_.size() < kMaxQueuedChecks) {
    state.queued = true;
    queue_.emplace_back(local_name, server_name);
    changed_cv_.notify_all();
  }
  if (have_copy) return true;
  // Nothing to answer with yet: wait for the first fetch.
  while (!stopping_) {
    auto it = files_.find(local_name);
    if (it == files_.end() || !it->second.queued) break;
    changed_cv_.wait(lock.Native());
  }
  return true;
}

void TOriginMirror::Work() {
  TMutexLock lock(mutex_);
  while (true) {
    while (!stopping_ && queue_.empty()) changed_cv_.wait(lock.Native());
    if (stopping_) break;
    // last_check is set when the check starts rather than when it ends, so the interval is counted
    // from the question and not from a long fetch.
    auto [local_name, server_name] = std::move(queue_.front());
    queue_.pop_front();
    files_[local_name].last_check = Now();
    // running_ tells WaitIdle that a check is under way even though the queue is already empty.
    running_++;
    lock.Unlock();
    Check(server_name, local_name);
    lock.Lock();
    running_--;
    // The entry is looked up again because the lock was released during Check; operator[]
    // re-creates the entry if it is gone.
    TFileState& state = files_[local_name];
    state.queued = false;
    state.checked = true;
    changed_cv_.notify_all();
  }
  // Askers still queued are woken by stopping_; their names are forgotten.
  for (auto& entry : files_) entry.second.queued = false;
  // Clearing the queue lets a later Start begin with no stale checks.
  queue_.clear();
  changed_cv_.notify_all();
}

// ServerFileUpdateDue compares the origin's size and time for server_name with the local path. It
// returns false with an error when it got no usable answer.
void TOriginMirror::Check(const std::string& server_name, const std::string& local_name) {
  const std::string local_path = real_root_ + "/" + local_name;
  bool due = false;
  std::u16string error;
  const bool answered = ServerFileUpdateDue(
      Utf8ToWide(settings_.login_key), Utf8ToWide(settings_.origin_host), settings_.origin_port,
      Utf8ToWide(server_name), Utf8ToWide(local_path), due, error);
  {
    TMutexLock lock(mutex_);
    // Every question is counted and timestamped, whether or not it was answered.
    counters_.checks++;
    counters_.last_check_unix = UnixNow();
  }
  if (!answered) {
    const std::string text = WideToUtf8(error);
    // Only a "not found" answer shows that the origin is reachable. Any other error leaves the
    // local copy served and marks the origin silent.
    if (!StartsWith(text, kNotFound)) {
      OriginSilent(text);
      return;
    }
    OriginAnswered();
    // The origin no longer has it: neither may launchers here.
    const std::u16string local = Utf8ToWide(local_path);
    // The drop is logged and counted only when a copy existed and its removal succeeded.
    if (FileIsPresent(local) && RemoveFile(local)) {
      Log("mirror: dropped " + local_name + ": the origin has it no more");
      TMutexLock lock(mutex_);
      counters_.files_dropped++;
    }
    return;
  }
  OriginAnswered();
  // Not due means the same size and time, so there is nothing to fetch.
  if (!due) return;
  // A changed signature is a new publication of the file beside it: both
  // are taken together.
  std::string file_server_name = server_name, file_local_name = local_name;
  // For "games/a.bin.sig", cut is 4 and base is "games/a.bin". When that file exists locally, the
  // fetch goes through it so that file and signature move together. Otherwise the signature is
  // fetched alone.
  if (EndsWith(local_name, kSignatureExt)) {
    const size_t cut = sizeof(kSignatureExt) - 1;
    const std::string base = local_name.substr(0, local_name.size() - cut);
    if (FileIsPresent(Utf8ToWide(real_root_ + "/" + base))) {
      file_server_name = server_name.substr(0, server_name.size() - cut);
      file_local_name = base;
    }
  }
  // failed_fetches also counts a file gone at the origin and a refused signature, because Fetch
  // returns false for both.
  if (!Fetch(file_server_name, file_local_name)) {
    TMutexLock lock(mutex_);
    counters_.failed_fetches++;
  }
}

// The work copy has a flat name, the MD5 hex of local_name plus ".cur", so every local name gets
// its own work file inside the single work folder.
bool TOriginMirror::FetchOne(const std::string& server_name, const std::string& local_name,
                             bool* present, std::u16string* work_copy) {
  const std::u16string local = Utf8ToWide(real_root_ + "/" + local_name);
  const std::u16string work = Utf8ToWide(work_folder_ + "/" + Md5Hex(local_name) + ".cur");
  // The current copy, by a second name, is the fetch's reference. A work
  // copy left by a fetch that was not put in place serves as well.
  bool linked = false;
  if (!FileIsPresent(work) && FileIsPresent(local)) LinkOrCopyFile(local, work, linked);

  TDownloadSettings download;
  // The download waits up to 10 s for another run on the same work file, and Stop can end it
  // through stopping_token_.
  download.KeepResponsive = false;
  download.LockWaitLimit = kLockWait;
  download.Run.Terminated = &stopping_token_;
  std::u16string error;
  if (!DownloadServerFile(Utf8ToWide(settings_.login_key), Utf8ToWide(settings_.origin_host),
                          settings_.origin_port, Utf8ToWide(server_name), work, error, download)) {
    const std::string text = WideToUtf8(error);
    // A missing file is reported through *present, and the return value stays true, since the
    // fetch itself did not fail.
    if (StartsWith(text, kNotFound)) {
      *present = false;
      return true;
    }
    Log("mirror: fetch of " + server_name + " failed, the old copy stays: " + text);
    return false;
  }
  *present = true;
  *work_copy = work;
  return true;
}

// Both the file and its signature are seeded from the local copies, so the signed download can
// compare against the current version.
bool TOriginMirror::FetchSigned(const std::string& server_name, const std::string& local_name,
                                std::u16string* work_copy) {
  const std::string local = real_root_ + "/" + local_name;
  const std::u16string work = Utf8ToWide(work_folder_ + "/" + Md5Hex(local_name) + ".cur");
  bool linked = false;
  if (!FileIsPresent(work) && FileIsPresent(Utf8ToWide(local))) {
    LinkOrCopyFile(Utf8ToWide(local), work, linked);
  }
  if (!FileIsPresent(work + u".sig") && FileIsPresent(Utf8ToWide(local + kSignatureExt))) {
    LinkOrCopyFile(Utf8ToWide(local + kSignatureExt), work + u".sig", linked);
  }
  TRunControl run;
  run.Terminated = &stopping_token_;
  std::u16string error;
  bool refused = false;
  // refused tells a signature that did not check out apart from other failures; only the former is
  // counted.
  if (!DownloadSignedServerFile(settings_.publisher_key, Utf8ToWide(settings_.login_key),
                                Utf8ToWide(settings_.origin_host), settings_.origin_port,
                                Utf8ToWide(server_name), work, error, nullptr, nullptr,
                                TDownloadSettings().PieceSize, run, refused)) {
    Log("mirror: " + std::string(refused ? "new version of " : "fetch of ") + server_name +
        " not taken, the old copy stays: " + WideToUtf8(error));
    if (refused) {
      TMutexLock lock(mutex_);
      counters_.signatures_refused++;
    }
    return false;
  }
  *work_copy = work;
  return true;
}

// With a publisher key, a data file takes the signed path and its signature comes along as work +
// ".sig". A bare signature, or any file when there is no key, takes the plain path.
bool TOriginMirror::Fetch(const std::string& server_name, const std::string& local_name) {
  const bool is_signature = EndsWith(local_name, kSignatureExt);
  std::u16string work, signature_work;
  if (!settings_.publisher_key.empty() && !is_signature) {
    if (!FetchSigned(server_name, local_name, &work)) return false;
    return PutInPlace(local_name, work, work + u".sig");
  }
  bool present = false, signature_present = false;
  if (!FetchOne(server_name, local_name, &present, &work)) return false;
  if (!present) return false;  // gone meanwhile: the next check drops it
  // Only a data file has a signature fetched beside it.
  if (!is_signature && !FetchOne(server_name + kSignatureExt, local_name + kSignatureExt,
                                 &signature_present, &signature_work)) {
    return false;  // never the new file beside the old signature
  }
  // When the origin has no signature, an empty signature_work makes PutInPlace remove any local
  // signature.
  if (!signature_present) signature_work.clear();
  return PutInPlace(local_name, work, is_signature ? std::u16string() : signature_work);
}

// A folder is created only when the file lies below the root, because the root already exists.
bool TOriginMirror::PutInPlace(const std::string& local_name, const std::u16string& work,
                               const std::u16string& signature_work) {
  const std::string local_path = real_root_ + "/" + local_name;
  const bool is_signature = EndsWith(local_name, kSignatureExt);
  std::string error;
  const std::string parent = ParentOf(local_path);
  if (parent != real_root_ && !ForceFolder(Utf8ToWide(parent), &error)) {
    Log("mirror: cannot create " + parent + ": " + error);
    return false;
  }
  // The signature first: a launcher that meets the old file beside the new
  // signature notices the file change after its last piece and starts over.
  if (!is_signature) {
    const std::u16string local_signature = Utf8ToWide(local_path + kSignatureExt);
    if (!signature_work.empty() && !MoveFileOver(signature_work, local_signature, &error)) {
      Log("mirror: cannot put the signature of " + local_name + " in place: " + error);
      return false;
    }
    if (signature_work.empty() && FileIsPresent(local_signature)) RemoveFile(local_signature);
  }
  // The data file is renamed only after its signature is in place.
  if (!MoveFileOver(work, Utf8ToWide(local_path), &error)) {
    Log("mirror: cannot put " + local_name + " in place: " + error);
    return false;
  }
  // The size is read only for the log line.
  TLocalFileInfo info;
  ReadLocalFileInfo(Utf8ToWide(local_path), info);
  Log("mirror: took the origin's " + local_name + " (" + std::to_string(info.Size) + " bytes)");
  TMutexLock lock(mutex_);
  counters_.versions_taken++;
  return true;
}

// A message is logged only on the change from silent to answering. For example, silent since 1000
// and answering at 1090 gives "silent for 90 s".
void TOriginMirror::OriginAnswered() {
  TMutexLock lock(mutex_);
  if (counters_.origin_unreachable_since_unix == 0) return;
  Log("mirror: origin " + settings_.origin_host + ":" + std::to_string(settings_.origin_port) +
      " answers again (silent for " +
      std::to_string(UnixNow() - counters_.origin_unreachable_since_unix) + " s)");
  counters_.origin_unreachable_since_unix = 0;
}

// Only the first silence is recorded, so the timestamp covers the whole outage, and repeated
// failures log once.
void TOriginMirror::OriginSilent(const std::string& error) {
  TMutexLock lock(mutex_);
  if (counters_.origin_unreachable_since_unix != 0) return;
  counters_.origin_unreachable_since_unix = UnixNow();
  Log("mirror: origin " + settings_.origin_host + ":" + std::to_string(settings_.origin_port) +
      " not answering, serving the copies held here: " + error);
}

// The copy is taken under the lock, so all the fields come from one moment.
TMirrorCounters TOriginMirror::Counters() const {
  TMutexLock lock(mutex_);
  return counters_;
}

// The counters are copied first and then formatted without holding the lock.
std::string TOriginMirror::HealthText() const {
  const TMirrorCounters c = Counters();
  std::string text = "mirror_of " + settings_.origin_host + ":" +
                     std::to_string(settings_.origin_port) + "\nmirror_checks " +
                     std::to_string(c.checks) + "\nmirror_versions_taken " +
                     std::to_string(c.versions_taken) + "\nmirror_files_dropped " +
                     std::to_string(c.files_dropped) + "\nmirror_failed_fetches " +
                     std::to_string(c.failed_fetches) + "\nmirror_signatures_refused " +
                     std::to_string(c.signatures_refused) + "\nmirror_last_check " +
                     std::to_string(c.last_check_unix) + "\nmirror_origin_unreachable_since " +
                     std::to_string(c.origin_unreachable_since_unix) + "\n";
  return text;
}

// WaitIdle also returns once stopping, so a test never hangs on a stopped mirror.
void TOriginMirror::WaitIdle() {
  TMutexLock lock(mutex_);
  while (!stopping_ && (!queue_.empty() || running_ != 0)) changed_cv_.wait(lock.Native());
}
