/*
 * Answers the file requests: file size and times, and pieces of a file, where a client-sent MD5
 * that matches is answered with just the digest. Digests and framed answers go into the piece
 * cache under keys built from the opened file's identity, and Prepared makes sure racing requests
 * build each value once. Work ahead (read-ahead of a whole file after a size/time request,
 * prefetch of following pieces after a data piece) is queued in queue_ and run one job per task on
 * the pool's background priority. queue_mutex_ guards the queue, stopping_, submitted_,
 * running_jobs_ and the read-ahead set, while packing_mutex_ guards the in-progress map.
 * QuickStream answers only what needs no reading; when it returns false, Stream does the full
 * work.
 */
#include "file_service.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "answer_packing.h"
#include "base/decimal.h"
#include "digests.h"
#include "memory_budget.h"
#include "platform/md5.h"
#include "server_files.h"
#include "work_pool.h"

namespace {

// Bound on read-ahead and prefetch jobs queued together; work ahead past it is dropped, not
// queued.
constexpr size_t kMaxPrefetchQueue = 64;
// Identities of files read ahead that are remembered (so a file is read ahead
// once, not once per launcher); forgotten all at once beyond this.
constexpr size_t kMaxReadAheadSeen = 1024;
// Share of the cache that the read-ahead of one file may fill.
constexpr int64_t kReadAheadCacheShare = 4;
// What a digest entry costs in the cache, about (text, key, overhead).
constexpr int64_t kDigestEntryCost = 32 + 128 + 160;

// The packed form of a piece of length bytes, at most (it is stored when
// packing would make it larger), with the framing.
int64_t PackingCost(int64_t length) { return length == 0 ? 0 : length + length / 16 + 1024; }

// Plain decimal without sign that fits int64_t.
bool ParseDecimal(const std::string& text, int64_t* value) {
  uint64_t number = 0;
  // The INT64_MAX bound keeps the number within int64_t, so the cast below cannot make it
  // negative.
  if (!ParseUnsignedDecimal(text, INT64_MAX, number)) return false;
  *value = static_cast<int64_t>(number);
  return true;
}

// Path, a NUL separator, then device, inode, size and the two change times: a file replaced,
// rewritten or resized gets a new identity, so queued work for the old one is dropped.
std::string FileIdentity(const TServerFile& file) {
  return file.path + '\0' + std::to_string(file.device) + ',' + std::to_string(file.inode) + ',' +
         std::to_string(file.size) + ',' + std::to_string(file.change_ns) + ',' +
         std::to_string(file.status_change_ns);
}

}  // namespace

// Work ahead is enabled only with prefetch on, a positive cache and a pool, because its results
// are kept only in the cache.
TFileService::TFileService(TSettings settings, TAtomicCounters* counters)
    : settings_(std::move(settings)),
      counters_(counters),
      cache_(settings_.cache_bytes),
      max_piece_bytes_(settings_.max_piece_bytes),
      work_ahead_(settings_.prefetch && settings_.cache_bytes > 0 && settings_.pool) {}

TFileService::~TFileService() {
  // Jobs handed to the pool call back into this object: wait until each has
  // returned (they find the queue empty and return at once).
  TMutexLock lock(queue_mutex_);
  // Each pool task that then runs decrements submitted_ and notifies idle_cv_, and stopping_ keeps
  // a running read-ahead from requeueing itself.
  stopping_ = true;
  queue_.clear();
  while (submitted_ != 0) idle_cv_.wait(lock.Native());
}

// The answer is the size and three FileTimeText fields joined by commas, e.g. a 1 MiB file starts
// with 1048576; the first look at a file also queues its read-ahead.
TServerAnswer TFileService::SizeTime(const TServerRequest& request) {
  counters_->file_info_requests++;
  const std::string name = request.Item("_FILENAME");
  if (name.empty()) return RefusalAnswer("missing item _FILENAME");
  TServerFile file;
  std::string error;
  if (!OpenServerFile(settings_.real_root, name, &file, &error)) return RefusalAnswer(error);
  // 0x7FFFFFFF is the largest signed 32-bit value, so a file of 2147483648 bytes is refused.
  if (file.size > 0x7FFFFFFF) {
    return RefusalAnswer("file too large for the launcher (2 GiB or more): " + name);
  }
  TServerAnswer answer;
  answer.payload = std::to_string(file.size) + "," + FileTimeText(file.creation_ns) + "," +
                   FileTimeText(file.access_ns) + "," + FileTimeText(file.write_ns);
  if (work_ahead_) QueueReadAhead(name, file);
  return answer;
}

// On true the file is open and offset and length are checked; on false refusal holds the answer to
// send. The piece limit is tested before the file is opened.
bool TFileService::OpenPiece(const TServerRequest& request, TServerFile* file, int64_t* offset,
                             int64_t* length, TServerAnswer* refusal) {
  const std::string name = request.Item("_FILENAME");
  if (name.empty()) {
    *refusal = RefusalAnswer("missing item _FILENAME");
    return false;
  }
  if (!ParseDecimal(request.Item("_BE"), offset)) {
    *refusal = RefusalAnswer("item _BE is missing or not a decimal number");
    return false;
  }
  if (!ParseDecimal(request.Item("_LEN"), length)) {
    *refusal = RefusalAnswer("item _LEN is missing or not a decimal number");
    return false;
  }
  const int64_t max_piece_bytes = max_piece_bytes_.load();
  if (*length > max_piece_bytes) {
    *refusal = RefusalAnswer("piece length " + std::to_string(*length) + " above the limit of " +
                             std::to_string(max_piece_bytes) + " bytes");
    return false;
  }
  std::string error;
  if (!OpenServerFile(settings_.real_root, name, file, &error)) {
    *refusal = RefusalAnswer(error);
    return false;
  }
  // Tested as length > size - offset so no sum can overflow: offset 90, length 20, size 100 is
  // refused since 20 > 10, while offset 100, length 0 passes as an empty piece.
  if (*offset > file->size || *length > file->size - *offset) {
    *refusal = RefusalAnswer("piece outside the file: offset " + std::to_string(*offset) +
                             ", length " + std::to_string(*length) + ", file size " +
                             std::to_string(file->size) + ": " + name);
    return false;
  }
  return true;
}

// Returns true when answer is final (a refusal, or the client's digest matched by a cached one);
// false leaves the request to Stream. No piece bytes are read here.
bool TFileService::QuickStream(const TServerRequest& request, TServerAnswer* answer) {
  TServerFile file;
  int64_t offset = 0, length = 0;
  if (!OpenPiece(request, &file, &offset, &length, answer)) return true;  // refused
  const std::string sent_digest = request.Item("_MD5Str");
  if (request.Item("_AUsesMD5Check") != "T" || sent_digest.empty()) return false;
  TPieceCache::TValue cached = cache_.Find(PieceKey(file, offset, length, TPieceKind::kDigest));
  // A cache miss or a differing digest needs the piece read, which Stream does.
  if (!cached || cached->bytes != sent_digest) return false;
  counters_->digest_confirmed_pieces++;
  *answer = TServerAnswer();
  answer->payload = cached->bytes;
  return true;
}

// Answers one piece: with _AUsesMD5Check T and a matching _MD5Str only the digest is returned;
// otherwise the raw bytes, a cached framed copy with its PayloadCheck when the cache is on, and
// prefetch of the following pieces is queued.
TServerAnswer TFileService::Stream(const TServerRequest& request) {
  const std::string name = request.Item("_FILENAME");
  TServerFile file;
  int64_t offset = 0, length = 0;
  TServerAnswer refusal;
  if (!OpenPiece(request, &file, &offset, &length, &refusal)) return refusal;
  std::string error;

  std::string raw;
  bool have_raw = false;
  const std::string sent_digest = request.Item("_MD5Str");
  if (request.Item("_AUsesMD5Check") == "T" && !sent_digest.empty()) {
    std::string digest;
    const std::string key = PieceKey(file, offset, length, TPieceKind::kDigest);
    // Three sources for the digest: the cache, PieceDigest (which also stores it) when a cache
    // exists, or a one-off Md5Hex without one.
    if (TPieceCache::TValue cached = cache_.Find(key)) {
      digest = cached->bytes;
    } else if (settings_.cache_bytes > 0) {
      // Read here, so that a digest that does not match leaves the bytes to
      // answer with.
      if (!file.ReadPiece(offset, length, &raw, &error)) return RefusalAnswer(error + ": " + name);
      have_raw = true;
      TPieceCache::TValue value = PieceDigest(file, offset, length, &raw);
      // A null value, e.g. from a concurrent attempt at the same key that failed, is refused
      // rather than retried.
      if (!value) return RefusalAnswer("cannot digest the piece: " + name);
      digest = value->bytes;
    } else {
      if (!file.ReadPiece(offset, length, &raw, &error)) return RefusalAnswer(error + ": " + name);
      have_raw = true;
      digest = Md5Hex(raw);
      counters_->pieces_digested++;
    }
    if (digest == sent_digest) {
      counters_->digest_confirmed_pieces++;
      TServerAnswer answer;
      answer.payload = digest;
      return answer;
    }
  }

  // Without a digest check, or after a cached digest that did not match, the bytes have not been
  // read yet.
  if (!have_raw && !file.ReadPiece(offset, length, &raw, &error)) {
    return RefusalAnswer(error + ": " + name);
  }
  TServerAnswer answer;
  // FramedPiece gives null with the cache off or when its packing failed; the answer then carries
  // only payload.
  if (TPieceCache::TValue framed = FramedPiece(file, offset, length, &raw)) {
    answer.framed_check = framed->check;
    answer.framed = std::shared_ptr<const std::string>(framed, &framed->bytes);  // shares ownership
  }
  answer.payload = std::move(raw);
  counters_->data_pieces++;
  // Only data pieces lead to prefetch; confirmed digests do not.
  if (work_ahead_) QueuePrefetch(name, file, offset, length);
  return answer;
}

// The first caller for a key registers a shared future in packing_ and runs make; later callers
// for that key wait on it instead of repeating the work. The packing_ entry is removed whether
// make returned or threw.
TPieceCache::TValue TFileService::Prepared(const std::string& key, const TServerFile& file,
                                           const std::function<TPieceCache::TValue()>& make) {
  if (TPieceCache::TValue cached = cache_.Find(key)) return cached;
  std::promise<TPieceCache::TValue> promise;
  {
    TMutexLock lock(packing_mutex_);
    auto it = packing_.find(key);
    if (it != packing_.end()) {
      std::shared_future<TPieceCache::TValue> pending = it->second;
      // Unlocked before waiting, because the maker needs packing_mutex_ to erase its entry.
      lock.Unlock();
      try {
        return pending.get();
      } catch (...) {
        return nullptr;  // that attempt failed; the caller makes its own answer
      }
    }
    // Registered under the same lock as the lookup, so two callers never both find no entry and
    // both make.
    packing_[key] = promise.get_future().share();
  }
  TPieceCache::TValue value;
  try {
    value = make();
    // Unchanged() keeps bytes read from a file that changed during the read out of the cache,
    // where the key of the opened file's identity would serve them.
    if (value && file.Unchanged()) cache_.Put(key, value);
    promise.set_value(value);
  } catch (...) {
    value = nullptr;
    // Waiting callers receive the exception and turn it into null.
    promise.set_exception(std::current_exception());
  }
  TMutexLock lock(packing_mutex_);
  packing_.erase(key);
  return value;
}

// Takes the framed answer from the cache or frames raw, reading the piece first when raw is null
// (as Prefetch calls it); a read failure throws so every waiter gets null.
TPieceCache::TValue TFileService::FramedPiece(const TServerFile& file, int64_t offset,
                                              int64_t length, const std::string* raw) {
  if (settings_.cache_bytes <= 0) return nullptr;  // framed afresh by the caller
  return Prepared(PieceKey(file, offset, length, TPieceKind::kFramed), file, [&] {
    std::string read;
    if (!raw) {
      std::string error;
      if (!file.ReadPiece(offset, length, &read, &error)) throw std::runtime_error(error);
      raw = &read;
    }
    auto packed = std::make_shared<TCachedPiece>();
    packed->bytes = FrameAnswer(*raw);
    packed->check = PayloadCheck(*raw);
    counters_->pieces_packed++;
    return TPieceCache::TValue(std::move(packed));
  });
}

// Like FramedPiece for the MD5 text, except a failed read returns an empty value instead of
// throwing; Prepared does not cache an empty value.
TPieceCache::TValue TFileService::PieceDigest(const TServerFile& file, int64_t offset,
                                              int64_t length, const std::string* raw) {
  return Prepared(PieceKey(file, offset, length, TPieceKind::kDigest), file, [&] {
    std::string read;
    if (!raw) {
      std::string error;
      if (!file.ReadPiece(offset, length, &read, &error)) return TPieceCache::TValue();
      raw = &read;
    }
    auto digest = std::make_shared<TCachedPiece>();
    digest->bytes = Md5Hex(*raw);
    counters_->pieces_digested++;
    return TPieceCache::TValue(std::move(digest));
  });
}

// Queues one job that walks the file piece by piece, digesting each and framing the first
// read_ahead_packed_pieces; it runs once per file identity and its cache use is capped at a
// quarter of the cache.
void TFileService::QueueReadAhead(const std::string& server_name, const TServerFile& file) {
  if (file.size <= 0 || settings_.read_ahead_piece_bytes <= 0) return;
  const std::string identity = FileIdentity(file);
  {
    TMutexLock lock(queue_mutex_);
    if (stopping_ || read_ahead_seen_.count(identity) != 0) return;
    if (queue_.size() >= kMaxPrefetchQueue) return;  // busy: requests digest on demand
    if (read_ahead_seen_.size() >= kMaxReadAheadSeen) read_ahead_seen_.clear();
    // Marked before the job runs, so a job that stops early is not queued again for this identity.
    read_ahead_seen_.insert(identity);
    TPrefetchJob job;
    job.read_ahead = true;
    job.server_name = server_name;
    job.identity = identity;
    job.room = settings_.cache_bytes / kReadAheadCacheShare;
    queue_.push_back(std::move(job));
    // submitted_ counts jobs handed to the pool and not yet retired; the destructor waits for it
    // to reach zero.
    ++submitted_;
  }
  SubmitQueuedJobs(1);
}

// One piece per call; true asks RunQueuedJob to requeue the job, and any false ends the
// read-ahead. The file is reopened each step and must keep the identity it had when queued.
bool TFileService::ReadAheadStep(TPrefetchJob* job) {
  TServerFile file;
  std::string error;
  if (!OpenServerFile(settings_.real_root, job->server_name, &file, &error)) return false;
  if (FileIdentity(file) != job->identity) return false;  // the file changed meanwhile
  if (job->offset == 0) counters_->read_ahead_files++;
  const int64_t piece = settings_.read_ahead_piece_bytes;
  // Example: 1 MiB pieces over a 2.5 MiB file give lengths 1, 1 and 0.5 MiB, and the third step
  // returns false as offset reaches the size.
  const int64_t length = std::min(piece, file.size - job->offset);
  // The piece read, and its packed form when it is packed: a piece is packed
  // only when both fit in the answer memory; without room even to read it,
  // the read-ahead stops (requests digest on demand).
  TBudgetCharge charge;
  bool pack = job->index < settings_.read_ahead_packed_pieces &&
              charge.Take(settings_.answer_memory, length + PackingCost(length));
  if (!pack && !charge.Take(settings_.answer_memory, length)) return false;
  // room starts at a quarter of the cache (16 MiB of 64 MiB); each step charges 320 bytes for the
  // digest entry plus the length when packed, and stops once it goes below zero.
  job->room -= kDigestEntryCost + (pack ? length : 0);
  if (job->room < 0) return false;
  std::string raw;
  // A change seen after the read stops the job, so bytes of altered contents are not digested.
  if (!file.ReadPiece(job->offset, length, &raw, &error) || !file.Unchanged()) return false;
  PieceDigest(file, job->offset, length, &raw);
  if (pack) FramedPiece(file, job->offset, length, &raw);
  job->offset += length;
  job->index++;
  return job->offset < file.size;
}

// Queues framing of up to prefetch_depth pieces after the one sent, each of the same length except
// a shorter last one; a piece cached, being packed or already queued is skipped.
void TFileService::QueuePrefetch(const std::string& server_name, const TServerFile& file,
                                 int64_t offset, int64_t length) {
  if (length <= 0) return;
  const std::string identity = FileIdentity(file);
  int queued = 0;
  {
    TMutexLock lock(queue_mutex_);
    if (stopping_) return;
    int64_t next = offset + length;
    for (int i = 0; i < settings_.prefetch_depth && next < file.size; ++i) {
      // With size 100, offset 0, length 40 and depth 3, the pieces are 40 to 80 (40 bytes) and 80
      // to 100 (20 bytes); the loop ends as next reaches 100.
      const int64_t next_length = std::min(length, file.size - next);
      const std::string key = PieceKey(file, next, next_length, TPieceKind::kFramed);
      bool known = cache_.Find(key) != nullptr;
      if (!known) {
        // Taken while queue_mutex_ is held; Prepared takes only packing_mutex_, so these two locks
        // are taken in a single order.
        TMutexLock packing_lock(packing_mutex_);
        known = packing_.count(key) != 0;
      }
      if (!known) {
        // Only prefetch jobs are compared; a read-ahead job of the same file does not count as
        // covering the piece.
        for (const TPrefetchJob& job : queue_) {
          if (!job.read_ahead && job.identity == identity && job.offset == next &&
              job.length == next_length) {
            known = true;
            break;
          }
        }
      }
      if (!known && queue_.size() < kMaxPrefetchQueue) {
        TPrefetchJob job;
        job.server_name = server_name;
        job.identity = identity;
        job.offset = next;
        job.length = next_length;
        queue_.push_back(std::move(job));
        ++queued;
      }
      next += next_length;
    }
    submitted_ += queued;
  }
  SubmitQueuedJobs(queued);
}

// Each task takes whichever job is at the front of queue_, not a particular one.
void TFileService::SubmitQueuedJobs(int count) {
  for (int i = 0; i < count; ++i) {
    settings_.pool->Submit([this] { RunQueuedJob(); }, TWorkPriority::kBackground);
  }
}

// Pops the front job and runs it outside the lock, then either requeues a read-ahead with more
// pieces, leaving submitted_ unchanged because it stays pending, or retires it by decrementing
// submitted_.
void TFileService::RunQueuedJob() {
  TPrefetchJob job;
  bool have_job = false;
  {
    TMutexLock lock(queue_mutex_);
    // A task can find the queue empty after the destructor cleared it; it still retires itself
    // below.
    if (!stopping_ && !queue_.empty()) {
      job = std::move(queue_.front());
      queue_.pop_front();
      ++running_jobs_;
      have_job = true;
    }
  }
  bool more = false;
  if (have_job) {
    try {
      if (job.read_ahead) {
        more = ReadAheadStep(&job);
      } else {
        Prefetch(job.server_name, job.identity, job.offset, job.length);
      }
    } catch (...) {
      // Work ahead is only a hint; the request that needs the piece makes it.
    }
  }
  {
    TMutexLock lock(queue_mutex_);
    if (have_job) --running_jobs_;
    // A read-ahead goes on one piece at a time, behind the requests' work.
    more = more && !stopping_;
    if (more) {
      queue_.push_back(std::move(job));
    } else {
      --submitted_;
    }
    // Wakes both the destructor and WaitPrefetchIdle.
    idle_cv_.notify_all();
  }
  // The requeued read-ahead sits at the back, behind prefetches queued meanwhile, and gets a fresh
  // task once the lock is released.
  if (more) settings_.pool->Submit([this] { RunQueuedJob(); }, TWorkPriority::kBackground);
}

void TFileService::Prefetch(const std::string& server_name, const std::string& identity,
                            int64_t offset, int64_t length) {
  TServerFile file;
  std::string error;
  if (!OpenServerFile(settings_.real_root, server_name, &file, &error)) return;
  if (FileIdentity(file) != identity) return;  // the file changed meanwhile
  TBudgetCharge charge;
  // The charge covers the raw bytes and the packed form while FramedPiece reads and frames.
  if (!charge.Take(settings_.answer_memory, length + PackingCost(length))) return;  // no room
  FramedPiece(file, offset, length, nullptr);
}

// Returns when nothing is queued or running, or once stopping; a requeued read-ahead keeps the
// queue nonempty, so this waits for whole read-aheads to finish.
void TFileService::WaitPrefetchIdle() {
  TMutexLock lock(queue_mutex_);
  while (!stopping_ && !(queue_.empty() && running_jobs_ == 0)) idle_cv_.wait(lock.Native());
}
