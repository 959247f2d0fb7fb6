// TOriginMirror: a server whose served folder is a local copy of another
// server's (the origin), kept up to date on demand.
//
// A file is looked after once a launcher asks for its size and time
// ("GET_SERVER_FILE_SIZE_TIME"); files nobody asked for are never fetched.
// Each ask lets the mirror ask the origin about that file again when the
// last question is at least the check interval old; one question per file
// is in flight however many launchers ask at once. The answer decides:
//
//   same size and last write time   nothing to do
//   another size or time            the file and, when the origin has one,
//                                   "<name>.sig" are brought up to date in the
//                                   work folder by DownloadServerFile (the
//                                   current copy as the reference: only
//                                   changed pieces cross the link; an
//                                   interrupted fetch resumes), then the
//                                   signature and the file are each put in
//                                   place by one rename
//   "file not found" from origin    the local copy is removed
//   no answer                       the local copy stays served; the mirror
//                                   remembers since when the origin is out of
//                                   reach (log, /healthz)
//
// With a publisher key, a new version whose signature does not check out
// (or is older than the one taken before) is not taken: the old copy stays
// served, the log says why.
//
// Launchers are answered from the local copy at once while a check or a
// fetch runs: a piece is always read from one complete version (the old one
// until the rename), and a launcher whose download spans the rename notices
// the new size or time in its own check after the last piece. Only a file
// with no local copy yet makes its asker wait for the first fetch.
//
// Work files live in "<served folder>/.corvane-mirror/", one flat name per
// file (the hexadecimal of its server name), so two files never share a work
// or lock file; the mirror refuses file information for names in there.
//
// Other commands: the alive test, ECHO and the statistics are answered by the
// mirror itself; "GET_SERVER_STREAM_ID" and "UPLOAD_STREAM_TO_SERVER" are
// refused with "this server is a mirror": an upload kept here would never
// reach the origin, and taking it would report a delivery that did not happen.
//
// Threads: one worker thread runs the checks and fetches, one after another.
// Install, Start and Stop from one controlling thread; the rest from any.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "pack/progress.h"

class TCorvaneServer;

inline constexpr char kMirrorRefusal[] = "this server is a mirror";
inline constexpr char kMirrorWorkFolder[] = ".corvane-mirror";

struct TMirrorSettings {
  std::string origin_host;
  int origin_port = 0;
  std::string login_key;  // sent to the origin
  // The publisher's Ed25519 public key (32 raw bytes): a new version is put
  // in place only when its signature ("<name>.sig") checks out against it and
  // is no older than the one taken before. Empty: versions are not checked.
  std::string publisher_key;
  std::string root;  // the served folder (as given; resolved by Start)
  std::chrono::milliseconds check_interval{std::chrono::seconds(30)};
  // The time the check interval is measured in; default the steady clock.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // Where the mirror's own lines go; default the server log.
  std::function<void(const std::string&)> log;
};

struct TMirrorCounters {
  uint64_t checks = 0;              // questions asked to the origin
  uint64_t versions_taken = 0;      // new versions put in place
  uint64_t files_dropped = 0;       // local copies removed: the origin has none
  uint64_t failed_fetches = 0;      // fetches that ended without a new version
  uint64_t signatures_refused = 0;  // new versions whose signature did not check out
  int64_t last_check_unix = 0;      // seconds since 1970 of the last question; 0: none
  // Seconds since 1970 since when the origin has not answered; 0: it answers.
  int64_t origin_unreachable_since_unix = 0;
};

class TOriginMirror {
 public:
  explicit TOriginMirror(TMirrorSettings settings);
  ~TOriginMirror();  // Stop
  TOriginMirror(const TOriginMirror&) = delete;
  TOriginMirror& operator=(const TOriginMirror&) = delete;

  // Creates the work folder and starts the worker; false with a message.
  bool Start(std::string* error);
  // Stops a fetch in progress (its work files stay for the next start),
  // wakes every waiting asker and joins the worker.
  void Stop();

  // Wraps the server's file information command and refuses the upload
  // commands (see above). Call before the server starts serving.
  void Install(TCorvaneServer* server);

  // A launcher asks about server_name: queues a check when one is due and
  // waits for it only while no local copy exists. False with the refusal
  // for a name the mirror does not serve (its work folder, a bad name).
  bool FileAsked(const std::string& server_name, std::string* refusal) EXCLUDES(mutex_);

  TMirrorCounters Counters() const EXCLUDES(mutex_);
  // Lines for /healthz: "mirror_of HOST:PORT", the counters, one per line.
  std::string HealthText() const EXCLUDES(mutex_);
  // Waits until no check is queued or running (for tests).
  void WaitIdle() EXCLUDES(mutex_);

 private:
  struct TFileState {
    bool queued = false;  // queued or running
    bool checked = false;
    std::chrono::steady_clock::time_point last_check{};
  };

  std::chrono::steady_clock::time_point Now() const;
  void Log(const std::string& text) const;
  void Work() EXCLUDES(mutex_);
  // One check of one file, on the worker thread.
  void Check(const std::string& server_name, const std::string& local_name) EXCLUDES(mutex_);
  // Brings the file and its signature up to date; false when the old copy
  // stays.
  bool Fetch(const std::string& server_name, const std::string& local_name) EXCLUDES(mutex_);
  // Fetches one file into its work copy; *present false when the origin
  // has no such file. False when the fetch failed.
  bool FetchOne(const std::string& server_name, const std::string& local_name, bool* present,
                std::u16string* work_copy) EXCLUDES(mutex_);
  // The same with the publisher's signature checked; the signature's work
  // copy is "<work copy>.sig".
  bool FetchSigned(const std::string& server_name, const std::string& local_name,
                   std::u16string* work_copy) EXCLUDES(mutex_);
  // Puts the work copies of a file and its signature (when signature_work is
  // not empty; else a local signature is removed) in place.
  bool PutInPlace(const std::string& local_name, const std::u16string& work,
                  const std::u16string& signature_work) EXCLUDES(mutex_);
  void OriginAnswered() EXCLUDES(mutex_);
  void OriginSilent(const std::string& error) EXCLUDES(mutex_);

  const TMirrorSettings settings_;
  std::string real_root_;  // set by Start
  std::string work_folder_;
  TCancelToken stopping_token_;

  mutable TMutex mutex_;
  std::condition_variable changed_cv_;
  std::map<std::string, TFileState> files_ GUARDED_BY(mutex_);
  // Local names waiting for the worker; the server name as first asked.
  std::deque<std::pair<std::string, std::string>> queue_ GUARDED_BY(mutex_);
  int running_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
  TMirrorCounters counters_ GUARDED_BY(mutex_);
  std::thread worker_;
};
