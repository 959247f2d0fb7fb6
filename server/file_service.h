// TFileService: the two file commands.
//
//   "GET_SERVER_FILE_SIZE_TIME"  item "_FILENAME"
//       payload "size,creation,access,write" (file time texts, server_files.h)
//   "GET_SERVER_FILE_STREAM"     items "_FILENAME", "_BE" (offset), "_LEN"
//       (length), optional "_AUsesMD5Check" = "T" with "_MD5Str"
//       payload: exactly the asked bytes; or, when a digest came with the
//       request and equals the piece's MD5 text (32 uppercase hexadecimal
//       digits, compared exactly), that digest text.
//
// Packed pieces and piece digests are kept in a TPieceCache; while a client
// fetches a file, the next pieces are packed ahead on the server's work pool
// at background priority (behind every request's heavy work).
// Read-ahead: after a file information answer, the pool digests every piece
// of that file (at the launcher's piece size), one piece per job, and packs
// the first ones, as far as a quarter of the cache holds them, so that the
// first launcher after a publication finds the digests ready. Requests for the same
// piece at once (packing or digest, by requests or the background) share one
// piece of work. Work ahead packs a piece only when what packing it takes
// (the piece read and its packed form) fits in the answer memory at that
// moment, and holds it while it works: clients holding answers they do not
// read leave no room for packing on their behalf.
//
// Thread-safe: the handlers run on any worker thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <string>

#include "base/mutex.h"
#include "piece_cache.h"
#include "server_counters.h"
#include "server_types.h"

class TMemoryBudget;
class TServerFile;
class TWorkPool;

class TFileService {
 public:
  struct TSettings {
    std::string real_root;  // from ResolveServedRoot
    int64_t cache_bytes = server_defaults::kCacheBytes;
    int64_t max_piece_bytes = server_defaults::kMaxPieceBytes;
    bool prefetch = true;
    int prefetch_depth = server_defaults::kPrefetchDepth;  // pieces packed ahead of the one served
    // Runs the work ahead; the caller's, alive until this service is gone.
    // Null: no work ahead.
    TWorkPool* pool = nullptr;
    int64_t read_ahead_piece_bytes = server_defaults::kReadAheadPieceBytes;
    int read_ahead_packed_pieces = server_defaults::kReadAheadPackedPieces;
    // What packing ahead takes while it works; the caller's, alive until this
    // service is gone. Null: not counted.
    TMemoryBudget* answer_memory = nullptr;
  };

  TFileService(TSettings settings, TAtomicCounters* counters);
  ~TFileService();  // drops the work ahead not yet begun, waits for the rest
  TFileService(const TFileService&) = delete;
  TFileService& operator=(const TFileService&) = delete;

  TServerAnswer SizeTime(const TServerRequest& request);
  void SetMaxPieceBytes(int64_t bytes) { max_piece_bytes_ = bytes; }
  TServerAnswer Stream(const TServerRequest& request);
  // The part of Stream that needs no reading, packing or digest: true with
  // the answer for a refusal or for a digest confirmed from the cache; false
  // when Stream must do the rest.
  bool QuickStream(const TServerRequest& request, TServerAnswer* answer);

  const TPieceCache& cache() const { return cache_; }
  // Waits until no prefetch is queued or running (for tests and benchmarks).
  void WaitPrefetchIdle() EXCLUDES(queue_mutex_);

 private:
  // Checks the items of a piece request and opens its file: false with the
  // refusal.
  bool OpenPiece(const TServerRequest& request, TServerFile* file, int64_t* offset, int64_t* length,
                 TServerAnswer* refusal);

  struct TPrefetchJob {
    bool read_ahead = false;  // the whole file's digests, not one piece
    std::string server_name;
    std::string identity;  // FileIdentity of the file that triggered the job
    int64_t offset = 0;    // the piece; for a read-ahead the next one
    int64_t length = 0;
    int index = 0;     // read-ahead: pieces done
    int64_t room = 0;  // read-ahead: cache bytes it may still fill
  };

  // The framed answer for the piece at offset/length of file, from the
  // cache, from a packing in progress, or packed now (from raw, or read from
  // the file when raw is null). Null when the cache is off or packing failed.
  TPieceCache::TValue FramedPiece(const TServerFile& file, int64_t offset, int64_t length,
                                  const std::string* raw);
  // The digest text of the piece, from the cache, from a digest in progress,
  // or made now (from raw, or read from the file when raw is null). Null
  // when the piece cannot be read.
  TPieceCache::TValue PieceDigest(const TServerFile& file, int64_t offset, int64_t length,
                                  const std::string* raw);
  // The value under key: cached, awaited from whoever is making it, or made
  // by make (and cached while the file is unchanged).
  TPieceCache::TValue Prepared(const std::string& key, const TServerFile& file,
                               const std::function<TPieceCache::TValue()>& make)
      EXCLUDES(packing_mutex_);
  void QueueReadAhead(const std::string& server_name, const TServerFile& file)
      EXCLUDES(queue_mutex_);
  // One piece of a read-ahead; true when *job has pieces left.
  bool ReadAheadStep(TPrefetchJob* job);
  void QueuePrefetch(const std::string& server_name, const TServerFile& file, int64_t offset,
                     int64_t length) EXCLUDES(queue_mutex_, packing_mutex_);
  // Hands the pool count jobs, each of which runs one queued job.
  void SubmitQueuedJobs(int count);
  void RunQueuedJob() EXCLUDES(queue_mutex_);
  void Prefetch(const std::string& server_name, const std::string& identity, int64_t offset,
                int64_t length);

  const TSettings settings_;
  TAtomicCounters* counters_;
  TPieceCache cache_;
  std::atomic<int64_t> max_piece_bytes_;
  const bool work_ahead_;

  TMutex packing_mutex_;
  std::map<std::string, std::shared_future<TPieceCache::TValue>> packing_
      GUARDED_BY(packing_mutex_);

  TMutex queue_mutex_ ACQUIRED_BEFORE(packing_mutex_);
  std::condition_variable idle_cv_;
  std::deque<TPrefetchJob> queue_ GUARDED_BY(queue_mutex_);
  // Identities of files read ahead.
  std::set<std::string> read_ahead_seen_ GUARDED_BY(queue_mutex_);
  int running_jobs_ GUARDED_BY(queue_mutex_) = 0;
  // Jobs handed to the pool that have not returned.
  int submitted_ GUARDED_BY(queue_mutex_) = 0;
  bool stopping_ GUARDED_BY(queue_mutex_) = false;
};
