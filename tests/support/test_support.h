// Shared helpers for the project's tests: a temporary folder that removes
// itself, small file helpers, a free loopback port, and recording fakes of
// the progress displays.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#endif

#include <cstdint>
#include <string>
#include <vector>

#include "pack/progress.h"

// True in a build under AddressSanitizer or ThreadSanitizer, whose shadow
// memory makes the process's peak resident memory no measure of the code's.
inline bool UnderSanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

// A fresh folder below $TMPDIR (or /tmp), removed with its content.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  const std::string& path() const { return path_; }
  std::u16string wpath() const;
  // path() + "/" + name
  std::string File(const std::string& name) const;
  std::u16string WFile(const std::string& name) const;

 private:
  std::string path_;
};

void WriteFileBytes(const std::string& path, const std::string& bytes);
std::string ReadFileBytes(const std::string& path);
bool PathExists(const std::string& path);
// Names of the entries of a folder, sorted.
std::vector<std::string> ListFolder(const std::string& path);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

// The address 127.0.0.1:port (port 0: any free port, for bind).
sockaddr_in LoopbackAddress(int port);

// A TCP socket listening on 127.0.0.1 at a free port (with backlog), its
// port in *port; -1 when that fails (errno set; the caller closes it).
int ListenLoopback(int backlog, int* port);

// A new TCP socket connected to 127.0.0.1:port, or -1 (the caller closes it).
int ConnectLoopback(int port);

// True once 127.0.0.1:port accepts a connection; gives up after about 5 s.
bool WaitListening(int port);

// The 4 bytes of v, lowest first. Written out here, independently of the
// coder under test, so that format tests do not check the coder with itself.
std::string Le32(uint32_t v);

// Bytes that look like an executable: pieces of the machine's own programs,
// repeated up to size (deterministic for one machine).
std::string ExecutableLikeBytes(int64_t size);

// Hex of bytes, "01 00 0A" form, for readable failure messages.
std::string HexBytes(const std::string& bytes);

class TRecordingProgressBar : public TProgressBar {
 public:
  void SetMaximum(int64_t maximum) override {
    maximum_ = maximum;
    events.push_back("max=" + std::to_string(maximum));
  }
  void SetPosition(int64_t position) override {
    position_ = position;
    events.push_back("pos=" + std::to_string(position));
  }
  int64_t maximum() const { return maximum_; }
  int64_t position() const { return position_; }
  std::vector<std::string> events;

 private:
  int64_t maximum_ = 0;
  int64_t position_ = 0;
};

class TRecordingText : public TStatusText {
 public:
  void SetText(const std::u16string& text) override {
    text_ = text;
    history.push_back(text);
  }
  const std::u16string& text() const { return text_; }
  std::vector<std::u16string> history;

 private:
  std::u16string text_;
};

// A publisher key pair made for a test: the private key as PEM, the public
// key as 32 raw bytes and as its key text.
struct TTestPublisherKey {
  std::string private_pem;
  std::string public_key;
  std::string key_text;
};
TTestPublisherKey NewTestPublisherKey();

// The signature file text for content, as corvaneboot-sign writes it.
std::string SignatureFor(const std::string& content, uint64_t sequence,
                         const TTestPublisherKey& key);

// An EC P-256 private key in PEM: a key, but not an Ed25519 one.
inline constexpr char kEcPrivateKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQg4UohFrqpfsUVsXOf\n"
    "gkLwER6gCi9fqk1skqoLl3WuoVyhRANCAAREglKRzxNrGkl/3hmyQzuxJZFOrk0f\n"
    "NR0PDhTN98fuyRkxNMxSEXpBcE6/9qYcc0rkp5ObS3rB8DLafE8Tjxco\n"
    "-----END PRIVATE KEY-----\n";
