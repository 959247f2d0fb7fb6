// signing_bench: what the publication signature check adds to the browser's
// download, against the reference server on 127.0.0.1 in this process.
//
//   signing_bench [--size-mib N] [--repeat N] [--link RATE_MBIT/RTT_MS]
//
// --link puts the link-emulating proxy of link_proxy.h between the
// downloads and the server (download_bench has the same option).
//
// Scenarios, each the best of --repeat runs (wall seconds and this
// process's cpu seconds, server threads included; for downloads also the
// least time from the last piece written to the end of the run): a fresh
// download without and with a publisher key, the SHA-256 of the file alone,
// the unchanged start without a key, with a key (acceptance record in
// place, and gone: either way the file is hashed through the handle it
// would be started from), and an update in which one piece changed, without and with
// a key.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_content.h"
#include "corvane_server.h"
#include "link_proxy.h"
#include "pack/signature_file.h"
#include "platform/native_path.h"
#include "platform/publisher_crypto.h"
#include "sync/download_server_file.h"
#include "sync/signed_download.h"

namespace fs = std::filesystem;

namespace {

constexpr int32_t kPieceSize = 524288;  // what the start sequence passes
constexpr char16_t kServerName[] = u"_WEBPATH\\CorvanePage\\Nimbara.exe";

double CpuSeconds() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Remembers when the last piece of a download was written.
class TLastPiece : public TProgressBar {
 public:
  void SetMaximum(int64_t) override {}
  void SetPosition(int64_t) override {}
  void PieceDone(int64_t, bool) override { at = std::chrono::steady_clock::now(); }
  std::chrono::steady_clock::time_point at;
};
TLastPiece g_last_piece;

struct TFigure {
  double seconds = 1e9, cpu = 0;
  // From the last piece written to the end of the run: what runs after the
  // transfer, one thread (the least of the runs; -1: no piece was written).
  double tail = -1;
};

// Best of repeat runs of step, each after prepare (untimed).
TFigure Measure(int repeat, const std::function<void()>& prepare,
                const std::function<bool()>& step) {
  TFigure best;
  for (int i = 0; i < repeat; ++i) {
    prepare();
    const double cpu0 = CpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    g_last_piece.at = t0;
    if (!step()) {
      std::fprintf(stderr, "signing_bench: a run failed\n");
      std::exit(1);
    }
    const auto t1 = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(t1 - t0).count();
    if (seconds < best.seconds) best = {seconds, CpuSeconds() - cpu0, best.tail};
    if (g_last_piece.at != t0) {
      const double tail = std::chrono::duration<double>(t1 - g_last_piece.at).count();
      if (best.tail < 0 || tail < best.tail) best.tail = tail;
    }
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t size_mib = 64;
  int repeat = 3;
  double link_mbit = 0, link_rtt_ms = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--size-mib") == 0) size_mib = std::atoll(argv[i + 1]);
    if (std::strcmp(argv[i], "--repeat") == 0) repeat = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--link") == 0 &&
        (std::sscanf(argv[i + 1], "%lf/%lf", &link_mbit, &link_rtt_ms) != 2 || link_mbit <= 0 ||
         link_rtt_ms < 0)) {
      std::fprintf(stderr, "signing_bench: --link wants RATE_MBIT/RTT_MS, e.g. 100/20\n");
      return 2;
    }
  }
  const fs::path work = fs::temp_directory_path() / ("signing_bench." + std::to_string(getpid()));
  const fs::path root = work / "server", local = work / "local";
  fs::create_directories(root / "_WEBPATH" / "CorvanePage");
  fs::create_directories(local);
  const std::string published = (root / "_WEBPATH" / "CorvanePage" / "Nimbara.exe").string();
  const std::string target = (local / "Nimbara.exe").string();

  // The publication and its signature.
  const std::string content = ExecutableLike(size_mib << 20);
  std::ofstream(published, std::ios::binary) << content;
  std::string pem, public_key, error;
  TSignatureFile signature;
  signature.Size = static_cast<int64_t>(content.size());
  signature.Sha256Hex = LowerHex(Sha256(content));
  signature.Sequence = 1;
  if (!GenerateEd25519Key(pem, public_key, &error) || !SignSignatureFile(pem, signature, &error)) {
    std::fprintf(stderr, "signing_bench: %s\n", error.c_str());
    return 1;
  }
  std::ofstream(published + ".sig", std::ios::binary) << FormatSignatureFile(signature);

  TServerOptions options;
  options.port = 0;
  options.root = root.string();
  options.log_requests = false;
  TCorvaneServer server(options);
  if (!server.Start(&error)) {
    std::fprintf(stderr, "signing_bench: %s\n", error.c_str());
    return 1;
  }
  std::unique_ptr<TLinkProxy> link;
  if (link_mbit > 0) link = std::make_unique<TLinkProxy>(server.Port(), link_mbit, link_rtt_ms);
  const int port = link ? link->Port() : server.Port();
  const auto plain = [&] {
    std::u16string message;
    return DownloadServerFile(u"pelkwarn", u"127.0.0.1", port, kServerName, WidePath(target),
                              message, {.ProgressBar = &g_last_piece, .PieceSize = kPieceSize});
  };
  const auto signed_run = [&] {
    std::u16string message;
    bool rejected = false;
    return DownloadSignedServerFile(public_key, u"pelkwarn", u"127.0.0.1", port, kServerName,
                                    WidePath(target), message, &g_last_piece, nullptr, kPieceSize,
                                    {}, rejected);
  };
  const auto clear = [&] {
    for (const auto& e : fs::directory_iterator(local)) fs::remove(e.path());
  };
  const auto nothing = [] {};

  clear();
  plain();  // warms the server's cache and the page cache
  const TFigure fresh_plain = Measure(repeat, clear, plain);
  const TFigure fresh_signed = Measure(repeat, clear, signed_run);
  const TFigure hash_only = Measure(repeat, nothing, [&] {
    std::string hex, problem;
    int64_t size = 0;
    return FileSha256Hex(WidePath(published), hex, size, &problem);
  });
  clear();
  plain();
  const TFigure unchanged_plain = Measure(repeat, nothing, plain);
  signed_run();
  const TFigure unchanged_signed = Measure(repeat, nothing, signed_run);
  const TFigure unchanged_no_record = Measure(
      repeat, [&] { fs::remove(target + ".accepted"); }, signed_run);

  // An update: the server's file differs from the local one in one byte, so
  // one piece travels and the others are confirmed by digest (and, with a
  // key, read back from the new file to be hashed). Each run publishes the
  // other of two versions under a higher sequence number.
  std::string changed = content;
  changed[changed.size() / 2] ^= 1;
  const std::string hashes[2] = {signature.Sha256Hex, LowerHex(Sha256(changed))};
  int published_version = 0;
  const auto publish_other = [&] {
    published_version ^= 1;
    const std::string& next = published_version ? changed : content;
    std::ofstream(published, std::ios::binary) << next;
    signature.Sha256Hex = hashes[published_version];
    ++signature.Sequence;
    if (!SignSignatureFile(pem, signature, &error)) {
      std::fprintf(stderr, "signing_bench: %s\n", error.c_str());
      std::exit(1);
    }
    std::ofstream(published + ".sig", std::ios::binary) << FormatSignatureFile(signature);
  };
  const TFigure update_plain = Measure(repeat, publish_other, plain);
  signed_run();
  const TFigure update_signed = Measure(repeat, publish_other, signed_run);
  link.reset();
  server.Stop();
  fs::remove_all(work);

  std::printf("signing_bench: %lld MiB, piece size %d, best of %d\n",
              static_cast<long long>(size_mib), kPieceSize, repeat);
  if (link_mbit > 0)
    std::printf("link: %g Mbit/s each way, %g ms round trip\n", link_mbit, link_rtt_ms);
  std::printf("| scenario | seconds | cpu s | after the last piece s |\n|---|---|---|---|\n");
  const struct {
    const char* name;
    TFigure figure;
  } rows[] = {
      {"fresh download, no key", fresh_plain},
      {"fresh download, with key (signature fetched, file hashed)", fresh_signed},
      {"SHA-256 of the file alone", hash_only},
      {"unchanged, no key", unchanged_plain},
      {"unchanged, with key, record in place (hashed, held)", unchanged_signed},
      {"unchanged, with key, record gone (hashed, held)", unchanged_no_record},
      {"update, one piece changed, no key", update_plain},
      {"update, one piece changed, with key", update_signed},
  };
  for (const auto& row : rows)
    std::printf("| %s | %.4f | %.4f | %s |\n", row.name, row.figure.seconds, row.figure.cpu,
                row.figure.tail < 0 ? "-" : std::to_string(row.figure.tail).substr(0, 6).c_str());
  std::printf("check cost on the fresh download: %.1f %% (%.3f s)\n",
              100.0 * (fresh_signed.seconds - fresh_plain.seconds) / fresh_plain.seconds,
              fresh_signed.seconds - fresh_plain.seconds);
  return 0;
}
