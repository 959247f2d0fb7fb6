// Starting programs and asking about the running one, at the platform edge.
// (The process queries of platform/process_identity.h are implemented beside
// these, in process_posix.cpp.)
#pragma once

#include <cstdint>
#include <memory>
#include <string>

// The full path of the running program's file, or empty.
std::u16string SelfExecutablePath();

// Starts file with argument as its one argument (argv[0] is file), in the
// caller's folder and environment, without waiting for it. A regular file
// without owner execute permission gets it first. On success pid receives
// the process identifier of the started program. False when the program
// could not be started, its exec included (then no child is left behind and
// pid is left alone); error (base/error.h) receives
// "cannot start <path>: <reason>". show_command is the window state the
// program is asked to start in (1: normal); it means something on Windows
// only. On Windows the shell starts the program (ShellExecuteExW, so a
// program that asks for administrator rights gets the consent prompt) and
// pid may be 0 after a success when no process identifier can be read.
bool SpawnProgram(const std::u16string& file, const std::u16string& argument, int64_t& pid,
                  std::string* error = nullptr, int32_t show_command = 1);

// A program file held open so that the bytes read through it are the bytes
// that are started from it. While it is held, the file cannot be swapped:
// on Linux the program is started from the open descriptor itself (a rename
// or a new file under the same name does not matter), and the file must be
// this user's, its group and other write permission taken away when it is
// opened; on Windows it is opened without write and delete sharing, so that
// nobody can write, rename or remove it until it is closed. Moved, never
// copied; one thread at a time.
class THeldProgram {
 public:
  THeldProgram();
  ~THeldProgram();
  THeldProgram(THeldProgram&& other) noexcept;
  THeldProgram& operator=(THeldProgram&& other) noexcept;
  THeldProgram(const THeldProgram&) = delete;
  THeldProgram& operator=(const THeldProgram&) = delete;

  // Opens path (closing what was held). False, with error
  // "cannot open <path>: <reason>", when it is no regular file, cannot be
  // opened, or (Linux) belongs to another user.
  bool Open(const std::u16string& path, std::string* error = nullptr);
  bool IsOpen() const;
  void Close();
  // The path it was opened by.
  const std::u16string& Path() const { return path_; }

  // The SHA-256 (32 bytes) of the whole file, read through the held handle
  // from its first byte; size receives the bytes read. False when nothing
  // is held or a read fails.
  bool Sha256(std::string& digest, int64_t& size, std::string* error = nullptr);

  struct TImpl;

 private:
  friend bool SpawnProgram(const THeldProgram& program, const std::u16string& argument,
                           int64_t& pid, std::string* error, int32_t show_command);
  std::unique_ptr<TImpl> impl_;
  std::u16string path_;
};

// SpawnProgram for a held program: starts exactly the held file, with its
// path as argv[0]. On Linux from the descriptor (fexecve; a script's
// interpreter gets the descriptor as /dev/fd/N, so it stays open across
// exec there), giving the owner execute permission first; on Windows
// through the shell by path, which the handle keeps from being replaced
// until this returns. The program stays held afterwards.
bool SpawnProgram(const THeldProgram& program, const std::u16string& argument, int64_t& pid,
                  std::string* error = nullptr, int32_t show_command = 1);
