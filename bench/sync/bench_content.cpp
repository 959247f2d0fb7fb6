#include "bench_content.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ExecutableLike(int64_t size) {
  std::vector<std::string> files;
  for (const char* dir : {"/usr/bin", "/usr/lib/x86_64-linux-gnu"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      std::error_code ec2;
      if (e.is_regular_file(ec2) && !e.is_symlink(ec2) && e.file_size(ec2) >= 65536)
        files.push_back(e.path().string());
    }
  }
  std::sort(files.begin(), files.end());
  std::string out;
  out.reserve(static_cast<size_t>(size));
  while (static_cast<int64_t>(out.size()) < size && !files.empty()) {
    for (const std::string& f : files) {
      const std::string bytes = ReadFile(f);
      out.append(bytes, 0, std::min<size_t>(bytes.size(), static_cast<size_t>(size) - out.size()));
      if (static_cast<int64_t>(out.size()) >= size) break;
    }
  }
  return out;
}
