#include "support/test_support.h"

#ifdef _WIN32
#include <windows.h>
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "pack/signature_file.h"
#include "pack/text_encodings.h"
#include "platform/publisher_crypto.h"

namespace fs = std::filesystem;

#ifdef _WIN32
namespace {

// Winsock under the POSIX names used below, started once.
using socklen_t = int;
constexpr int SOCK_CLOEXEC = 0;
int close(int fd) { return closesocket(static_cast<SOCKET>(fd)); }
const bool winsock_started = [] {
  WSADATA data;
  return WSAStartup(MAKEWORD(2, 2), &data) == 0;
}();

}  // namespace
#endif

#ifdef _WIN32
TTempDir::TTempDir() {
  wchar_t base[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, base);
  if (n == 0 || n > MAX_PATH) throw std::runtime_error("no temporary folder");
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::wstring candidate = std::wstring(base) + L"corvane-test-" +
                                   std::to_wstring(GetCurrentProcessId()) + L"-" +
                                   std::to_wstring(++counter);
    if (CreateDirectoryW(candidate.c_str(), nullptr)) {
      path_ = WideToUtf8(std::u16string(candidate.begin(), candidate.end()));
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}
#else
TTempDir::TTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/corvane-test-XXXXXX";
  if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}
#endif

TTempDir::~TTempDir() {
  std::error_code ec;
  // Give back write permission first, so read-only fixtures do not stay.
  for (auto it = fs::recursive_directory_iterator(path_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

std::u16string TTempDir::wpath() const { return Utf8ToWide(path_); }
std::string TTempDir::File(const std::string& name) const {
#ifdef _WIN32
  return path_ + "\\" + name;
#else
  return path_ + "/" + name;
#endif
}
std::u16string TTempDir::WFile(const std::string& name) const { return Utf8ToWide(File(name)); }

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool PathExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::vector<std::string> ListFolder(const std::string& path) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(path, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

int ListenLoopback(int backlog, int* port) {
  const int fd = static_cast<int>(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd < 0) return -1;
  sockaddr_in addr = LoopbackAddress(0);
  socklen_t len = sizeof(addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

int ConnectLoopback(int port) {
  const int fd = static_cast<int>(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd < 0) return -1;
  const sockaddr_in addr = LoopbackAddress(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool WaitListening(int port) {
  constexpr int kTries = 500;
  constexpr auto kPause = std::chrono::milliseconds(10);
  for (int i = 0; i < kTries; ++i) {
    const int fd = ConnectLoopback(port);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    std::this_thread::sleep_for(kPause);
  }
  return false;
}

std::string Le32(uint32_t v) {
  std::string out(4, '\0');
  for (size_t i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

int FreeLoopbackPort() {
  const int fd = static_cast<int>(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in addr = LoopbackAddress(0);
  socklen_t len = sizeof(addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("no free port");
  }
  const int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

std::string ExecutableLikeBytes(int64_t size) {
#ifdef _WIN32
  static const char* const kSources[] = {"C:\\windows\\system32\\kernel32.dll",
                                         "C:\\windows\\system32\\user32.dll",
                                         "C:\\windows\\system32\\wininet.dll"};
#else
  static const char* const kSources[] = {"/usr/bin/cmake", "/usr/bin/gdb", "/usr/bin/bash",
                                         "/usr/bin/ls", "/bin/sh"};
#endif
  std::string pool;
  for (const char* p : kSources) {
    std::error_code ec;
    if (!fs::exists(p, ec)) continue;
    pool += ReadFileBytes(fs::canonical(p).string());
    if (static_cast<int64_t>(pool.size()) >= size) break;
  }
  if (pool.empty()) pool = "no executables found on this machine";
  std::string out;
  out.reserve(static_cast<size_t>(size));
  while (static_cast<int64_t>(out.size()) < size)
    out.append(pool, 0, std::min<size_t>(pool.size(), static_cast<size_t>(size) - out.size()));
  return out;
}

std::string HexBytes(const std::string& bytes) {
  std::string out;
  char buf[4];
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof(buf), "%02X", static_cast<unsigned char>(bytes[i]));
    if (i) out += ' ';
    out += buf;
  }
  return out;
}

TTestPublisherKey NewTestPublisherKey() {
  TTestPublisherKey key;
  std::string error;
  if (!GenerateEd25519Key(key.private_pem, key.public_key, &error))
    throw std::runtime_error("cannot make a test key: " + error);
  key.key_text = EncodePublisherKey(key.public_key);
  return key;
}

std::string SignatureFor(const std::string& content, uint64_t sequence,
                         const TTestPublisherKey& key) {
  TSignatureFile signature;
  signature.Size = static_cast<int64_t>(content.size());
  signature.Sha256Hex = LowerHex(Sha256(content));
  signature.Sequence = sequence;
  std::string error;
  if (!SignSignatureFile(key.private_pem, signature, &error))
    throw std::runtime_error("cannot sign for a test: " + error);
  return FormatSignatureFile(signature);
}
