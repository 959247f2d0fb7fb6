/*
 * Keeps upload streams as POSIX files. Each stream is a shared TStream holding an append-only
 * file, its size and its times, and the store's map holds them by id. Open creates the file and
 * inserts the stream. Append and Take find it, lock the stream's own mutex, and only then briefly
 * take the store's mutex, which guards the map, limits and disk_bytes_. disk_bytes_ counts the
 * bytes in the files and is lowered when Drop, DropIdle or Take removes a stream. A removed stream
 * is marked dead, so a caller that found it earlier refuses it once locked.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "base/coding.h"
#include "base/error.h"
#include "base/scoped_fd.h"
#include "upload_store.h"

struct TUploadStore::TStream {
  TMutex mutex;
  TScopedFd fd GUARDED_BY(mutex);
  std::string path;   // set before the stream is shared, then constant
  std::string owner;  // likewise
  int64_t size GUARDED_BY(mutex) = 0;
  std::chrono::steady_clock::time_point opened GUARDED_BY(mutex);
  std::chrono::steady_clock::time_point last_activity GUARDED_BY(mutex);
  // Set by Discard; a caller still holding the shared pointer sees it once it has the stream's
  // mutex.
  bool dead GUARDED_BY(mutex) = false;

  // Closes and deletes the file.
  void Discard() REQUIRES(mutex) {
    fd.Reset();
    unlink(path.c_str());
    dead = true;
  }
};

namespace {

// Only uppercase, as RandomStreamId writes them; anything else is refused before the map is
// searched.
bool IsStreamId(const std::string& id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure, so the loop cannot spin forever.
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

bool RandomStreamId(std::string* id, std::string* error) {
  unsigned char bytes[16];
  size_t got = 0;
  // getrandom may return fewer bytes than asked, so the loop asks again for the rest until all 16
  // are filled.
  while (got < sizeof(bytes)) {
    const ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = std::string("no random bytes for a stream id: ") + ErrnoText(errno);
      return false;
    }
    got += static_cast<size_t>(n);
  }
  *id = HexText(std::string_view(reinterpret_cast<const char*>(bytes), sizeof(bytes)),
                THexCase::kUpper);
  return true;
}

TUploadStore::TUploadStore(std::string folder, TLimits limits, TClock clock)
    : folder_(std::move(folder)),
      clock_(clock ? std::move(clock) : TClock([] { return std::chrono::steady_clock::now(); })),
      limits_(limits) {}

TUploadStore::~TUploadStore() {
  // A stream's mutex is never waited for while the store's is held (Append
  // and Take hold a stream's, then the store's): the streams leave the map
  // first.
  std::map<std::string, std::shared_ptr<TStream>> streams;
  {
    TMutexLock lock(mutex_);
    streams.swap(streams_);
  }
  for (auto& [id, stream] : streams) {
    TMutexLock stream_lock(stream->mutex);
    stream->Discard();
  }
}

int64_t TUploadStore::DiskBytes() const {
  TMutexLock lock(mutex_);
  return disk_bytes_;
}

void TUploadStore::SetLimits(const TLimits& limits) {
  TMutexLock lock(mutex_);
  limits_ = limits;
}

TUploadStore::TRefusals TUploadStore::Refusals() const {
  TMutexLock lock(mutex_);
  return refusals_;
}

int TUploadStore::OpenCount() const {
  TMutexLock lock(mutex_);
  return static_cast<int>(streams_.size());
}

int TUploadStore::DropIdle() {
  const auto now = clock_();
  int dropped = 0;
  TMutexLock lock(mutex_);
  for (auto it = streams_.begin(); it != streams_.end();) {
    // The copy keeps the stream (and its mutex) alive until the lock is gone.
    // A stream busy in Append or Take is not idle: it is left alone.
    const std::shared_ptr<TStream> stream = it->second;
    // TryLock rather than Lock: waiting for a stream's mutex while holding the store's would
    // reverse the order Append and Take use, and could deadlock.
    if (!stream->mutex.TryLock()) {
      ++it;
      continue;
    }
    // With an idle limit of 60 seconds, a stream last written 61 seconds ago is stale. A stream
    // written a moment ago is stale too once it was opened longer than the lifetime ago.
    const bool stale =
        now - stream->last_activity > limits_.idle || now - stream->opened > limits_.lifetime;
    if (stale) {
      disk_bytes_ -= stream->size;
      stream->Discard();
    }
    stream->mutex.Unlock();
    if (stale) {
      it = streams_.erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
  return dropped;
}

bool TUploadStore::Open(const std::string& owner, std::string* id, std::string* error) {
  // Stale streams are dropped first, so they free their slots before the limits below are counted.
  DropIdle();
  std::string new_id;
  if (!RandomStreamId(&new_id, error)) return false;
  auto stream = std::make_shared<TStream>();
  stream->path = folder_ + "/" + new_id + ".upload";
  stream->owner = owner;
  // The new stream's mutex is taken before the store's, keeping the order used everywhere else.
  TMutexLock stream_lock(stream->mutex);
  stream->last_activity = clock_();
  stream->opened = stream->last_activity;

  TMutexLock lock(mutex_);
  if (static_cast<int>(streams_.size()) >= limits_.max_streams) {
    *error = "too many open upload streams (limit " + std::to_string(limits_.max_streams) +
             ", --max-upload-streams)";
    ++refusals_.total;
    return false;
  }
  int owned = 0;
  // Counted by a scan of all open streams, so the cost grows with max_streams.
  for (const auto& [other_id, other] : streams_) owned += other->owner == owner ? 1 : 0;
  if (owned >= limits_.max_streams_per_owner) {
    *error = "too many open upload streams for " + owner + " (limit " +
             std::to_string(limits_.max_streams_per_owner) + ", --max-upload-streams-per-address)";
    ++refusals_.per_owner;
    return false;
  }
  // The file is created only after both limits pass, so a refused stream leaves no file. O_EXCL
  // makes an id clash fail instead of sharing another stream's file.
  stream->fd.Reset(
      open(stream->path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_APPEND | O_CLOEXEC, 0600));
  if (!stream->fd.Valid()) {
    *error = "cannot create upload file " + stream->path + ": " + ErrnoText(errno);
    return false;
  }
  streams_[new_id] = stream;
  *id = new_id;
  return true;
}

std::shared_ptr<TUploadStore::TStream> TUploadStore::Find(const std::string& id,
                                                          std::string* error) {
  TMutexLock lock(mutex_);
  auto it = IsStreamId(id) ? streams_.find(id) : streams_.end();
  if (it == streams_.end()) {
    *error = "unknown upload stream id";
    return nullptr;
  }
  // A shared copy: the stream outlives its removal from the map while the caller uses it, which is
  // why callers check dead after locking.
  return it->second;
}

void TUploadStore::Drop(const std::string& id, int64_t size) {
  TMutexLock lock(mutex_);
  streams_.erase(id);
  disk_bytes_ -= size;
}

bool TUploadStore::Append(const std::string& id, const std::string& bytes, int64_t* total,
                          std::string* error) {
  std::shared_ptr<TStream> stream = Find(id, error);
  if (!stream) return false;
  TMutexLock stream_lock(stream->mutex);
  // Dropped or taken between Find and this lock.
  if (stream->dead) {
    *error = "unknown upload stream id";
    return false;
  }
  const int64_t size = static_cast<int64_t>(bytes.size());
  TLimits limits;
  bool disk_full = false;
  {
    TMutexLock lock(mutex_);
    limits = limits_;
    // Taken before the write, so that streams written at once cannot pass
    // the budget together.
    disk_full = disk_bytes_ + size > limits.disk_bytes;
    // The piece is reserved only when both limits pass; otherwise disk_bytes_ is left as it was.
    if (!disk_full && stream->size + size <= limits.stream_bytes) disk_bytes_ += size;
  }
  // With stream_bytes 100, a stream of 90 receiving 20 would reach 110 and is dropped. disk_bytes_
  // then loses the 90 the stream held, since the 20 were never reserved.
  if (stream->size + size > limits.stream_bytes || disk_full) {
    const int64_t held = stream->size;
    stream->Discard();
    // The stream's mutex is released before Drop takes the store's. The stream is already dead, so
    // no other caller can use it meanwhile.
    stream_lock.Unlock();
    Drop(id, held);
    *error = disk_full ? "upload stream dropped: all upload streams together would pass " +
                             std::to_string(limits.disk_bytes) + " bytes"
                       : "upload stream dropped: it would grow past " +
                             std::to_string(limits.stream_bytes) + " bytes";
    return false;
  }
  if (!WriteAll(stream->fd.Get(), bytes.data(), bytes.size())) {
    const std::string why = ErrnoText(errno);
    // Here the piece was already reserved, so it is given back along with what the stream held.
    const int64_t held = stream->size + size;
    stream->Discard();
    stream_lock.Unlock();
    Drop(id, held);
    *error = "upload stream dropped: cannot write its file: " + why;
    return false;
  }
  stream->size += size;
  stream->last_activity = clock_();
  *total = stream->size;
  return true;
}

bool TUploadStore::Take(const std::string& id, TMemoryBudget* memory, TBudgetCharge* charge,
                        std::string* bytes, bool* busy, std::string* error) {
  *busy = false;
  std::shared_ptr<TStream> stream = Find(id, error);
  if (!stream) return false;
  TMutexLock stream_lock(stream->mutex);
  if (stream->dead) {
    *error = "unknown upload stream id";
    return false;
  }
  if (!charge->Take(memory, stream->size)) {
    *busy = true;
    *error = "server busy: request bodies in memory would exceed " +
             std::to_string(memory->Limit()) + " bytes";
    return false;
  }
  {
    TMutexLock lock(mutex_);
    auto it = streams_.find(id);
    // Only the request that removes the stream from the map goes on to read it. Any other finds
    // nothing and gives back its memory charge.
    if (it == streams_.end() || it->second != stream) {  // taken by another request meanwhile
      charge->Release();
      *error = "unknown upload stream id";
      return false;
    }
    streams_.erase(it);
  }
  struct TGiveBack {  // the stream's bytes leave the disk budget on every path
    TUploadStore* store;
    int64_t size;
    ~TGiveBack() {
      TMutexLock lock(store->mutex_);
      store->disk_bytes_ -= size;
    }
  };
  TGiveBack give_back{this, stream->size};
  bytes->resize(static_cast<size_t>(stream->size));
  int64_t done = 0;
  while (done < stream->size) {
    // pread reads from explicit offsets starting at 0, so the descriptor's O_APPEND file position
    // plays no part.
    const ssize_t n = pread(stream->fd.Get(), bytes->data() + done,
                            static_cast<size_t>(stream->size - done), static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // A file shorter than the recorded size ends in a zero read and fails the take; the give-back
    // still lowers disk_bytes_.
    if (n <= 0) {
      stream->Discard();
      bytes->clear();
      *error = "cannot read upload stream file";
      return false;
    }
    done += n;
  }
  // The stream is already out of the map, so deleting its file is all that is left. The caller
  // keeps the bytes and the memory charge.
  stream->Discard();
  return true;
}
