// TReferenceDigests: the digests of a reference file's pieces, computed by
// helper threads in piece order, ahead of whoever waits for them.
//
// The download's digest pass and its piece requests both wait here: the
// pass for its steps in order, a request for the digest it carries. So the
// first requests go out as soon as their pieces are digested, while the
// helpers are still reading the rest of the file.
//
// Threads: the constructor opens one reading handle per helper and starts
// them; any thread may wait; Stop and the destructor end the helpers (a
// piece being digested is finished first) and wake every waiter.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "platform/file_stream.h"

// The digest of the piece of up to piece_size bytes at offset: its length
// (0 at or past the end of the file) and its MD5 as 32 upper-case hex digits
// (Md5Hex), empty for a length of 0.
struct TPieceDigest {
  int64_t length = 0;
  std::string hex;
};

// Reads the piece in small chunks, so that memory never holds a whole piece.
// Throws what the file's reads throw.
TPieceDigest DigestPiece(TFileStream& file, int64_t offset, int64_t piece_size);

class TReferenceDigests {
 public:
  // Digests the pieces of the file at path (its size when opened) on
  // `threads` helpers. Throws what opening the file throws; then no helper
  // runs.
  TReferenceDigests(const std::u16string& path, int64_t piece_size, int threads);
  ~TReferenceDigests();
  TReferenceDigests(const TReferenceDigests&) = delete;
  TReferenceDigests& operator=(const TReferenceDigests&) = delete;

  int64_t Size() const { return size_; }
  // The pieces of the file, the last one possibly short.
  int64_t Count() const { return count_; }

  // Waits up to timeout for piece index (< Count()); false when it is not
  // done by then. A piece whose reading failed rethrows that failure here.
  bool WaitFor(int64_t index, std::chrono::milliseconds timeout, TPieceDigest& digest)
      EXCLUDES(mutex_);

  enum class TReady { kDone, kFailed, kStopped };
  // Waits until piece index is done or Stop is called; never throws. digest
  // is the piece's for kDone.
  TReady WaitUntilDone(int64_t index, TPieceDigest& digest) EXCLUDES(mutex_);

  // No further piece is started; waiters return.
  void Stop() EXCLUDES(mutex_);

 private:
  struct TEntry {
    bool done = false;
    TPieceDigest digest;
    std::exception_ptr failure;
  };
  void Work(TFileStream& file) EXCLUDES(mutex_);

  const int64_t piece_size_;
  int64_t size_ = 0;
  int64_t count_ = 0;
  std::vector<TFileStream> files_;  // one per helper

  TMutex mutex_;
  std::condition_variable changed_;
  std::vector<TEntry> entries_ GUARDED_BY(mutex_);
  int64_t next_ GUARDED_BY(mutex_) = 0;  // the first piece no helper has taken
  bool stop_ GUARDED_BY(mutex_) = false;
  std::vector<std::thread> helpers_;
};
