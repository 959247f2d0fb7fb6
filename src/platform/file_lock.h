// An exclusive lock on a lock file, held while the holder lives.
//
// The lock is the kernel's advisory lock on the open file (flock), so it
// ends with the process that holds it, however that process ends: a lock
// file left behind by a dead process blocks nobody. The holder removes the
// lock file before it lets go; a waiter that then finds it locked a removed
// file opens the path afresh, so two holders never believe they hold the
// same lock. The lock is per open file, so two holders in one process
// exclude each other as two processes do.
//
// Not thread-safe per object; different objects may be used on any thread.
#pragma once

#include <string>

class TFileLock {
 public:
  enum class TResult {
    kTaken,  // this object now holds the lock
    kBusy,   // another holder has it
    kFailed  // the lock file cannot be created or locked; see the error text
  };

  TFileLock() = default;
  ~TFileLock() { Release(); }
  TFileLock(const TFileLock&) = delete;
  TFileLock& operator=(const TFileLock&) = delete;

  // Tries once, without waiting, to take the lock on path (created when
  // missing, mode 0644). On kFailed, error (when given) receives the path
  // and the system's reason. Calling it while holding a lock releases that
  // one first.
  TResult TryTake(const std::u16string& path, std::string* error = nullptr);

  // Removes the lock file and lets go of the lock; nothing when not held.
  void Release();

  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
  std::string path_;
};
