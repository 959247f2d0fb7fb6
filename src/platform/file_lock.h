// An exclusive lock on a lock file, held while the holder lives.
//
// The lock is the kernel's advisory lock on the open file (flock), so it
// ends with the process that holds it, however that process ends: a lock
// file left behind by a dead process blocks nobody. The holder removes the
// lock file before it lets go; a waiter that then finds it locked a removed
// file opens the path afresh, so two holders never believe they hold the
// same lock. The lock is per open file, so two holders in one process
// exclude each other as two processes do. A lock file another user made
// (mode 0644) is locked through a reading handle: it excludes all the same.
//
// Not thread-safe per object; different objects may be used on any thread.
#pragma once

#include <string>

class TFileLock {
 public:
  enum class TResult {
    kTaken,   // this object now holds the lock
    kBusy,    // another holder has it
    kDenied,  // the lock file is there but may not be opened (another user's,
              // without read permission): whether it is held cannot be told
    kFailed   // the lock file cannot be created or locked; see the error text
  };

  TFileLock() = default;
  ~TFileLock() { Release(); }
  TFileLock(const TFileLock&) = delete;
  TFileLock& operator=(const TFileLock&) = delete;

  // Tries once, without waiting, to take the lock on path (created when
  // missing, mode 0600). On kDenied and kFailed, error (when given)
  // receives the path and the system's reason. Calling it while holding a
  // lock releases that one first.
  TResult TryTake(const std::u16string& path, std::string* error = nullptr);

  // Removes the lock file and lets go of the lock; nothing when not held.
  void Release();

  bool Held() const { return fd_ >= 0; }

  // The owner of the file at path as the system names it (the user who
  // made the lock file): a user name, or the user's number where it has no
  // name; empty when the file or its owner cannot be read. Any thread.
  static std::string OwnerOf(const std::u16string& path);

 private:
  int fd_ = -1;
  std::string path_;
};
