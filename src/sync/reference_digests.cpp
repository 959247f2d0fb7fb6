/*
 * Computes the MD5 digests of a file's pieces on helper threads, each reading through its own
 * handle. A helper takes the next piece index under the mutex, digests it without the lock, stores
 * the finished entry and wakes every waiter on changed_. Waiters block on that condition variable
 * until their entry is done, a deadline passes or Stop is called. A failed read is kept per piece
 * as an exception_ptr.
 */
#include "sync/reference_digests.h"

#include <algorithm>

#include "platform/md5.h"

namespace {

// Local reads go in chunks of this size.
constexpr int64_t kChunk = int64_t{64} * 1024;

}  // namespace

// A read shorter than asked ends the loop, so a piece at the end of the file keeps its true
// length. For example, 100000 bytes in 64 KiB chunks are read as 65536 then 34464.
TPieceDigest DigestPiece(TFileStream& file, int64_t offset, int64_t piece_size) {
  std::string chunk(static_cast<size_t>(std::min(kChunk, piece_size)), '\0');
  file.SetPosition(offset);
  TMd5 md5;
  TPieceDigest digest;
  while (digest.length < piece_size) {
    const int64_t n =
        file.Read(chunk.data(), std::min<int64_t>(kChunk, piece_size - digest.length));
    if (n < 1) break;
    md5.Update(chunk.data(), static_cast<size_t>(n));
    digest.length += n;
  }
  if (digest.length > 0) digest.hex = md5.FinishHex();
  return digest;
}

TReferenceDigests::TReferenceDigests(const std::u16string& path, int64_t piece_size, int threads)
    : piece_size_(std::max<int64_t>(1, piece_size)) {
  files_.push_back(TFileStream::OpenRead(path));
  size_ = files_.front().Size();
  // Ceiling division: a size of 100000 with pieces of 65536 gives 2 pieces, and a size of 0 gives
  // none.
  count_ = (size_ + piece_size_ - 1) / piece_size_;
  {
    TMutexLock lock(mutex_);
    entries_.resize(static_cast<size_t>(count_));
  }
  // One helper per piece at most; at least one handle is opened even when there are no pieces.
  const int64_t helpers = std::clamp<int64_t>(threads, 1, std::max<int64_t>(1, count_));
  while (static_cast<int64_t>(files_.size()) < helpers)
    files_.push_back(TFileStream::OpenRead(path));
  if (count_ == 0) return;
  // Helpers already started are stopped and joined before the rethrow, since destroying a joinable
  // std::thread terminates the program.
  try {
    for (TFileStream& file : files_) helpers_.emplace_back([this, &file] { Work(file); });
  } catch (...) {
    Stop();
    for (std::thread& helper : helpers_) helper.join();
    throw;
  }
}

TReferenceDigests::~TReferenceDigests() {
  Stop();
  for (std::thread& helper : helpers_) helper.join();
}

void TReferenceDigests::Stop() {
  {
    TMutexLock lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
}

void TReferenceDigests::Work(TFileStream& file) {
  for (;;) {
    int64_t index = 0;
    {
      TMutexLock lock(mutex_);
      if (stop_ || next_ >= count_) return;
      index = next_++;
    }
    TEntry entry;
    try {
      entry.digest = DigestPiece(file, index * piece_size_, piece_size_);
    } catch (...) {
      entry.failure = std::current_exception();
    }
    entry.done = true;
    {
      TMutexLock lock(mutex_);
      entries_[static_cast<size_t>(index)] = std::move(entry);
    }
    changed_.notify_all();
  }
}

bool TReferenceDigests::WaitFor(int64_t index, std::chrono::milliseconds timeout,
                                TPieceDigest& digest) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  TMutexLock lock(mutex_);
  TEntry& entry = entries_[static_cast<size_t>(index)];
  while (!entry.done) {
    // The deadline is fixed once, so spurious wakeups do not lengthen the wait.
    if (changed_.wait_until(lock.Native(), deadline) == std::cv_status::timeout && !entry.done) {
      return false;
    }
  }
  if (entry.failure) std::rethrow_exception(entry.failure);
  digest = entry.digest;
  return true;
}

TReferenceDigests::TReady TReferenceDigests::WaitUntilDone(int64_t index, TPieceDigest& digest) {
  TMutexLock lock(mutex_);
  TEntry& entry = entries_[static_cast<size_t>(index)];
  while (!entry.done && !stop_) changed_.wait(lock.Native());
  if (!entry.done) return TReady::kStopped;
  if (entry.failure) return TReady::kFailed;
  digest = entry.digest;
  return TReady::kDone;
}
