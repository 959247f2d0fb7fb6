// TUploadStore: the streams of the divided upload.
//
// A stream is opened by "GET_SERVER_STREAM_ID", receives pieces in order from
// "UPLOAD_STREAM_TO_SERVER", and is used up by the one request that names it
// in "_SEND_DIV_POST_STREAMID". Identifiers are 128 random bits written as
// 32 uppercase hexadecimal digits. The pieces of a stream are appended to a
// file named after the identifier in the upload folder. A stream that stays
// idle longer than the idle limit, or would grow past the size limit, is
// dropped (its file deleted); so is a stream older than the lifetime, however
// busy. At most max_streams streams are open at once, at most
// max_streams_per_owner of them for one owner (the client address that
// opened them), and a piece that would take all streams together past
// disk_bytes is refused and drops its stream.
//
// Taking a stream reads it into memory: its size is taken from a memory
// budget (the server's request body memory) before it is read, and held by
// the caller until it lets go of the bytes.
//
// Thread-safe: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "memory_budget.h"
#include "server_defaults.h"

class TUploadStore {
 public:
  using TClock = std::function<std::chrono::steady_clock::time_point()>;

  struct TLimits {
    int64_t stream_bytes = server_defaults::kUploadStreamBytes;
    int max_streams = server_defaults::kMaxUploadStreams;
    int max_streams_per_owner = server_defaults::kMaxUploadStreamsPerAddress;
    std::chrono::seconds idle{server_defaults::kUploadIdleSeconds};
    std::chrono::seconds lifetime{server_defaults::kUploadLifetimeSeconds};  // since Open
    int64_t disk_bytes = server_defaults::kUploadDiskBytes;                  // all streams together
  };

  // folder must exist. clock defaults to the steady clock (tests pass their own).
  TUploadStore(std::string folder, TLimits limits, TClock clock = nullptr);
  ~TUploadStore();  // deletes the files of the streams still open
  TUploadStore(const TUploadStore&) = delete;
  TUploadStore& operator=(const TUploadStore&) = delete;

  // Opens a new empty stream for owner (a client address); false when too
  // many are open, in all or for that owner, or its file cannot be created.
  bool Open(const std::string& owner, std::string* id, std::string* error) EXCLUDES(mutex_);
  // Appends bytes; *total receives the stream's new size. Unknown ids are
  // refused; growing past the limit drops the stream.
  bool Append(const std::string& id, const std::string& bytes, int64_t* total, std::string* error)
      EXCLUDES(mutex_);
  // Takes the whole content out and closes the stream, so it cannot be used
  // again. The stream's size is first taken from memory into *charge (which
  // the caller keeps while it holds the bytes); when it does not fit, false
  // with *busy set, and the stream stays open for a later try. Other
  // failures leave *busy false.
  bool Take(const std::string& id, TMemoryBudget* memory, TBudgetCharge* charge, std::string* bytes,
            bool* busy, std::string* error) EXCLUDES(mutex_);
  // Drops the streams idle longer than the idle limit or older than the
  // lifetime; returns how many.
  int DropIdle() EXCLUDES(mutex_);
  int OpenCount() const EXCLUDES(mutex_);
  // Streams Open refused, by the limit that refused them.
  struct TRefusals {
    uint64_t total = 0;      // max_streams
    uint64_t per_owner = 0;  // max_streams_per_owner
  };
  TRefusals Refusals() const EXCLUDES(mutex_);
  // Bytes held by all open streams.
  int64_t DiskBytes() const EXCLUDES(mutex_);
  // New limits for what comes next (a configuration re-read).
  void SetLimits(const TLimits& limits) EXCLUDES(mutex_);

 private:
  struct TStream;
  std::shared_ptr<TStream> Find(const std::string& id, std::string* error) EXCLUDES(mutex_);
  // Forgets a discarded stream that held size bytes.
  void Drop(const std::string& id, int64_t size) EXCLUDES(mutex_);

  const std::string folder_;
  const TClock clock_;
  // A stream's own mutex, when both are needed, is taken before this one.
  mutable TMutex mutex_;
  TLimits limits_ GUARDED_BY(mutex_);
  std::map<std::string, std::shared_ptr<TStream>> streams_ GUARDED_BY(mutex_);
  int64_t disk_bytes_ GUARDED_BY(mutex_) = 0;
  TRefusals refusals_ GUARDED_BY(mutex_);
};

// 32 uppercase hexadecimal digits of 128 bits from the system's random source.
bool RandomStreamId(std::string* id, std::string* error);
