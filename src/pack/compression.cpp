#include "pack/compression.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <utility>

#include "base/coding.h"
#include "base/mutex.h"
#include "pack/my_streams.h"
#include "pack/text_encodings.h"
#include "platform/file_ops.h"
#include "platform/file_stream.h"
#include "platform/folders.h"
#include "platform/kept_pool.h"
#include "platform/native_path.h"
#include "platform/work_file.h"
#include "platform/zlib_codec.h"

namespace {

constexpr int64_t kCompressInPiece = 65535;
// 65,535 + 65,535 div 10 + 12, raised to the next multiple of 256.
constexpr int64_t kCompressOutBuffer = 72192;
constexpr int64_t kDecompressPiece = 65536;

// Creating a work file gives up after this many names that turned out to be
// taken between the test and the creation.
constexpr int kWorkFileNameTries = 100;

const std::u16string kCompressing = u"資料壓縮中...";
const std::u16string kCompressed = u"資料壓縮完成";
const std::u16string kDecompressing = u"資料解壓縮中...";
const std::u16string kDecompressed = u"資料解壓縮完成";

[[noreturn]] void FailCompression(int code) {
  throw ECompressionError("Compression error: " + ZlibCodeText(code));
}
[[noreturn]] void FailDecompression(int code) {
  throw ECompressionError("Decompression error: " + ZlibCodeText(code));
}

// Shows one operation's progress and, on every way out, sets the progress
// bar back to 0 and empties the label.
class TProgressDisplay {
 public:
  TProgressDisplay(const TProgressSink* sink, int64_t maximum, const std::u16string& busy_text)
      : bar_(sink ? sink->ProgressBar : nullptr),
        label_(sink ? sink->StatusLabel : nullptr),
        status_(sink ? sink->StatusBar : nullptr) {
    if (bar_) {
      bar_->SetMaximum(maximum);
      bar_->SetPosition(0);
    }
    if (label_) label_->SetText(busy_text);
    if (status_) status_->SetText(busy_text);
  }
  ~TProgressDisplay() {
    if (bar_) bar_->SetPosition(0);
    if (label_) label_->SetText(std::u16string());
  }
  TProgressDisplay(const TProgressDisplay&) = delete;
  TProgressDisplay& operator=(const TProgressDisplay&) = delete;

  void Step() {
    if (bar_) bar_->SetPosition(++position_);
  }
  void Done(const std::u16string& done_text) {
    if (status_) status_->SetText(done_text);
  }

 private:
  TProgressBar* bar_;
  TStatusText* label_;
  TStatusText* status_;
  int64_t position_ = 0;
};

void EmptyIfMemory(TStream& stream) {
  if (TMemoryStream* memory = stream.AsMemoryStream()) memory->Clear();
}

// A work file created exclusively under a fresh name, closed and deleted
// when this object goes away, whatever happened in between.
class TWorkFile {
 public:
  TWorkFile() {
    for (int attempt = 1;; ++attempt) {
      path_ = MakeWorkFileName();
      try {
        file_.emplace(TFileStream::CreateExclusive(path_));
        return;
      } catch (const EStreamError&) {
        // Another caller took the name between the test and the creation:
        // take a new one. Any other failure is the caller's to see.
        if (!WorkPathTaken(path_) || attempt >= kWorkFileNameTries) throw;
      }
    }
  }
  ~TWorkFile() {
    if (file_) file_->Close();
    RemoveFile(path_);  // a failure leaves a stray file, nothing worse
  }
  TWorkFile(const TWorkFile&) = delete;
  TWorkFile& operator=(const TWorkFile&) = delete;

  TFileStream& File() { return *file_; }
  const std::u16string& Path() const { return path_; }
  void Close() { file_->Close(); }

 private:
  std::u16string path_;
  std::optional<TFileStream> file_;
};

// The pseudo-random numbers of work-file names: one generator for the
// process, never seeded, shared by all threads.
int NextWorkFileNumber() {
  struct TNumbers {
    TMutex mutex;
    std::minstd_rand generator GUARDED_BY(mutex);
  };
  static TNumbers numbers;
  TMutexLock lock(numbers.mutex);
  return static_cast<int>(numbers.generator() % 100);
}

// The bytes of a marked source after the marker, read in place: a read-only
// window on the source that starts at offset 11.
class TStreamAfterMarker final : public TStream {
 public:
  explicit TStreamAfterMarker(TStream& source) : source_(source) {}
  int64_t Size() const override {
    return std::max<int64_t>(0, source_.Size() - kLargeDataMarkerSize);
  }
  int64_t Position() const override { return source_.Position() - kLargeDataMarkerSize; }
  void SetPosition(int64_t position) override {
    if (position < 0) throw EStreamError("Stream position out of range");
    source_.SetPosition(position + kLargeDataMarkerSize);
  }
  void SetSize(int64_t) override { throw EStreamError("Stream write error"); }
  int64_t Read(void* buffer, int64_t count) override { return source_.Read(buffer, count); }
  int64_t Write(const void*, int64_t) override { throw EStreamError("Stream write error"); }

 private:
  TStream& source_;
};

// The two work buffers of CompressStream / DecompressStream, kept between
// operations and shared by all threads (platform/kept_pool.h), so that a
// small request does not allocate and free them each time, and many threads
// that pack now and then do not each keep a pair.
class TCodecBuffers {
 public:
  TCodecBuffers() : buffers_(Pool().Take()) {
    if (!buffers_) {
      buffers_ = std::make_unique<TPair>();
      buffers_->in.reset(new char[kBufferSize]);
      buffers_->out.reset(new char[kBufferSize]);
    }
  }
  ~TCodecBuffers() { Pool().Give(std::move(buffers_)); }
  TCodecBuffers(const TCodecBuffers&) = delete;
  TCodecBuffers& operator=(const TCodecBuffers&) = delete;

  char* In() const { return buffers_->in.get(); }
  char* Out() const { return buffers_->out.get(); }

 private:
  static constexpr int64_t kBufferSize = std::max(kCompressOutBuffer, kDecompressPiece);
  struct TPair {
    std::unique_ptr<char[]> in, out;
  };
  static TKeptPool<TPair>& Pool() {
    static auto* pool = new TKeptPool<TPair>(kIdlePairs);  // lives as long as the process
    return *pool;
  }
  static constexpr size_t kIdlePairs = 8;

  std::unique_ptr<TPair> buffers_;
};

struct TWorkFolderSetting {
  TMutex mutex;
  std::u16string folder GUARDED_BY(mutex);  // empty until SetWorkFolder
};

TWorkFolderSetting& WorkFolderSetting() {
  static TWorkFolderSetting setting;
  return setting;
}

std::u16string WithoutClosingSlash(std::u16string folder) {
  while (folder.size() > 1 && folder.back() == kPathSeparator) folder.pop_back();
  return folder;
}

}  // namespace

int ZlibLevel(CompressionLevel level) {
  switch (level) {
    case CompressionLevel::None:
      return 0;
    case CompressionLevel::Fastest:
      return 1;
    case CompressionLevel::Default:
      return -1;
    case CompressionLevel::Best:
      return 9;
  }
  return -1;
}

void CompressStream(TStream& source, TStream& dest, int zlib_level, const TProgressSink* progress) {
  TProgressDisplay display(progress, source.Size() / kCompressInPiece, kCompressing);
  EmptyIfMemory(dest);
  source.SetPosition(0);
  const TCodecBuffers buffers;
  char* const in = buffers.In();
  char* const out = buffers.Out();

  TDeflater deflater;
  int rc = deflater.Start(zlib_level);
  if (rc < 0) FailCompression(rc);
  deflater.SetOutput(out, kCompressOutBuffer);

  for (int64_t got = source.Read(in, kCompressInPiece); got > 0;
       got = source.Read(in, kCompressInPiece)) {
    deflater.SetInput(in, static_cast<size_t>(got));
    while (deflater.InputLeft() > 0) {
      rc = deflater.Deflate(false);
      if (rc < 0) FailCompression(rc);
      if (deflater.OutputLeft() == 0) {
        dest.WriteBuffer(out, kCompressOutBuffer);
        deflater.SetOutput(out, kCompressOutBuffer);
      }
    }
    display.Step();
  }

  // Finish the stream. After a failure above this is skipped: the exception
  // carries the first error, and a half-written destination is not made to
  // look like a complete stream.
  for (;;) {
    rc = deflater.Deflate(true);
    if (rc < 0) FailCompression(rc);
    if (rc == kZlibStreamEnd) break;
    dest.WriteBuffer(out, kCompressOutBuffer - static_cast<int64_t>(deflater.OutputLeft()));
    deflater.SetOutput(out, kCompressOutBuffer);
  }
  dest.WriteBuffer(out, kCompressOutBuffer - static_cast<int64_t>(deflater.OutputLeft()));
  deflater.End();
  display.Done(kCompressed);
}

void DecompressStream(TStream& source, TStream& dest, const TProgressSink* progress,
                      int64_t output_limit) {
  TProgressDisplay display(progress, source.Size() / kDecompressPiece, kDecompressing);
  EmptyIfMemory(dest);
  source.SetPosition(0);
  const TCodecBuffers buffers;
  char* const in = buffers.In();
  char* const out = buffers.Out();

  TInflater inflater;
  int rc = inflater.Start();
  if (rc < 0) FailDecompression(rc);

  int64_t written = 0;
  auto write_out = [&](int64_t count) {
    if (output_limit >= 0 && written + count > output_limit)
      throw ECompressionError("Decompression error: output exceeds " +
                              std::to_string(output_limit) + " bytes");
    dest.WriteBuffer(out, count);
    written += count;
  };

  // Decoding ends at the end of the zlib stream (bytes after it are left
  // unread), at the end of the source (a cut-off stream gives what was
  // decoded so far) or at an error; every inflate call is made with input and
  // room for output, so each one either makes progress or ends the loop.
  bool more = true;
  while (more) {
    inflater.SetOutput(out, kDecompressPiece);
    while (inflater.OutputLeft() > 0) {
      if (inflater.InputLeft() == 0) {
        const int64_t got = source.Read(in, kDecompressPiece);
        if (got <= 0) {
          more = false;
          break;
        }
        inflater.SetInput(in, static_cast<size_t>(got));
      }
      rc = inflater.Inflate();
      if (rc < 0 || rc == kZlibNeedDict) FailDecompression(rc);
      if (rc == kZlibStreamEnd) {
        more = false;
        break;
      }
    }
    if (!more) {
      write_out(kDecompressPiece - static_cast<int64_t>(inflater.OutputLeft()));
    } else {
      write_out(kDecompressPiece);
      display.Step();
    }
  }
  inflater.End();
  display.Done(kDecompressed);
}

int64_t PackedStreamBound(int64_t size) {
  if (size < 0) size = 0;
  const int64_t marker = size > kLargeDataThreshold ? kLargeDataMarkerSize : 0;
  return static_cast<int64_t>(ZlibCompressBound(static_cast<uint64_t>(size))) + marker;
}

void PackStream(TStream& source, TStream& dest, CompressionLevel level,
                const TProgressSink* progress) {
  const int zlib_level = ZlibLevel(level);
  if (source.Size() <= kLargeDataThreshold) {
    CompressStream(source, dest, zlib_level, progress);
    return;
  }
  TWorkFile work;
  CompressStream(source, work.File(), zlib_level, progress);
  EmptyIfMemory(dest);
  dest.SetPosition(0);
  work.File().SetPosition(0);
  dest.WriteBuffer(kLargeDataMarker, kLargeDataMarkerSize);
  if (TMemoryStream* memory = dest.AsMemoryStream()) {
    CopyStreamPiece(work.File(), *memory, 0);
  } else {
    dest.CopyFrom(work.File(), 0);
  }
}

void UnpackStream(TStream& source, TStream& dest, const TProgressSink* progress,
                  int64_t output_limit) {
  EmptyIfMemory(dest);
  dest.SetPosition(0);
  source.SetPosition(0);
  char head[kLargeDataMarkerSize];
  const int64_t got = source.Read(head, kLargeDataMarkerSize);
  const bool marked =
      got == kLargeDataMarkerSize && std::memcmp(head, kLargeDataMarker, kLargeDataMarkerSize) == 0;
  if (!marked) {
    source.SetPosition(0);
    DecompressStream(source, dest, progress, output_limit);
    return;
  }

  TWorkFile work;
  TStreamAfterMarker packed(source);
  DecompressStream(packed, work.File(), progress, output_limit);
  work.File().SetPosition(0);
  if (TMemoryStream* memory = dest.AsMemoryStream()) {
    work.Close();
    memory->LoadFromFile(work.Path());
  } else {
    dest.CopyFrom(work.File(), 0);
  }
}

void WriteStringList(const std::vector<std::string>& list, TStream& dest) {
  auto write_int32 = [&](int64_t value) {
    char bytes[4];
    EncodeFixed32(bytes, static_cast<uint32_t>(value));
    dest.WriteBuffer(bytes, 4);
  };
  dest.WriteBuffer(kStringListHeader, kStringListHeaderSize);
  write_int32(static_cast<int64_t>(list.size()));
  for (const std::string& item : list) {
    write_int32(static_cast<int64_t>(item.size()));
    if (!item.empty()) dest.WriteBuffer(item.data(), static_cast<int64_t>(item.size()));
  }
}

void SetWorkFolder(const std::u16string& folder) {
  TWorkFolderSetting& setting = WorkFolderSetting();
  TMutexLock lock(setting.mutex);
  setting.folder = folder;
}

std::u16string WorkFolder() {
  TWorkFolderSetting& setting = WorkFolderSetting();
  TMutexLock lock(setting.mutex);
  return setting.folder.empty() ? TemporaryFolder() : setting.folder;
}

std::u16string MakeWorkFileName() {
  std::u16string folder = WorkFolder();
  // Made again when something removed it since start-up; a failure shows
  // when the work file is created.
  if (!FolderExists(folder)) ForceFolder(folder);
  folder = WithoutClosingSlash(folder);
  for (;;) {
    std::string name = "S";
    name += std::to_string(static_cast<int64_t>(LocalTimeOfDay() * 1000000.0));
    name += "R";
    for (int i = 0; i < 3; ++i) name += std::to_string(NextWorkFileNumber());
    name += std::to_string(CurrentThreadNumber());
    name += ".smf";
    std::u16string path = folder + kPathSeparator + AsciiToWide(name);
    if (!WorkPathTaken(path)) return path;
  }
}
