// inflate_bench: the launcher's share of a download's cpu that goes into
// inflating piece answers, with zlib's inflate (what the link uses) against
// libdeflate's whole-buffer zlib decompressor, on the same answers.
//
//   inflate_bench [--size-mib N] [--level N] [--repeat N]
//
// The answers are 512 KiB pieces of the machine's programs packed in the
// zlib format with libdeflate at --level (the server's packing level). Both
// decompressors must give back the same bytes; the best of --repeat passes
// over all pieces is shown.
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_content.h"

namespace fs = std::filesystem;

namespace {

constexpr size_t kPiece = 524288;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  size_t size_mib = 64;
  int level = 6, repeat = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--size-mib") == 0)
      size_mib = std::strtoul(argv[i + 1], nullptr, 10);
    else if (std::strcmp(argv[i], "--level") == 0)
      level = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--repeat") == 0)
      repeat = std::max(1, std::atoi(argv[i + 1]));
  }
  const std::string content = ExecutableLike(size_mib << 20);
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
  std::vector<std::string> packed;
  size_t packed_bytes = 0;
  const auto pack_start = std::chrono::steady_clock::now();
  for (size_t offset = 0; offset < content.size(); offset += kPiece) {
    const size_t n = std::min(kPiece, content.size() - offset);
    std::string out(libdeflate_zlib_compress_bound(compressor, n), '\0');
    out.resize(
        libdeflate_zlib_compress(compressor, content.data() + offset, n, out.data(), out.size()));
    packed_bytes += out.size();
    packed.push_back(std::move(out));
  }
  const double pack_seconds = Seconds(pack_start);
  libdeflate_free_compressor(compressor);

  std::string piece(kPiece, '\0');
  double best_zlib = 1e9, best_libdeflate = 1e9;
  bool same = true;
  z_stream z{};
  inflateInit2(&z, 15);
  libdeflate_decompressor* decompressor = libdeflate_alloc_decompressor();
  for (int r = 0; r < repeat; ++r) {
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < packed.size(); ++i) {
      inflateReset(&z);
      z.next_in = reinterpret_cast<Bytef*>(packed[i].data());
      z.avail_in = static_cast<uInt>(packed[i].size());
      z.next_out = reinterpret_cast<Bytef*>(piece.data());
      z.avail_out = static_cast<uInt>(piece.size());
      same = same && inflate(&z, Z_FINISH) == Z_STREAM_END &&
             std::memcmp(piece.data(), content.data() + i * kPiece, kPiece - z.avail_out) == 0;
    }
    best_zlib = std::min(best_zlib, Seconds(start));
    start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < packed.size(); ++i) {
      size_t got = 0;
      same = same &&
             libdeflate_zlib_decompress(decompressor, packed[i].data(), packed[i].size(),
                                        piece.data(), piece.size(), &got) == LIBDEFLATE_SUCCESS &&
             std::memcmp(piece.data(), content.data() + i * kPiece, got) == 0;
    }
    best_libdeflate = std::min(best_libdeflate, Seconds(start));
  }
  inflateEnd(&z);
  libdeflate_free_decompressor(decompressor);
  std::printf("%zu MiB in %zu pieces, packed %zu bytes (level %d), best of %d\n", size_mib,
              packed.size(), packed_bytes, level, repeat);
  std::printf("packing (once)       %.3f s  %.0f MB/s\n", pack_seconds,
              content.size() / 1e6 / pack_seconds);
  std::printf("zlib inflate         %.3f s  %.0f MB/s\n", best_zlib,
              content.size() / 1e6 / best_zlib);
  std::printf("libdeflate           %.3f s  %.0f MB/s\n", best_libdeflate,
              content.size() / 1e6 / best_libdeflate);
  std::printf("same bytes: %s\n", same ? "yes" : "NO");
  return same ? 0 : 1;
}
