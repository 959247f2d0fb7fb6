/*
 * Tests PackStream and UnpackStream, which frame a zlib stream and put an 11-byte marker before it
 * when the data is larger than kLargeDataThreshold. Also tested are CompressStream and
 * DecompressStream, WriteStringList and MakeWorkFileName. The helper streams record read sizes or
 * refuse writes past a limit, and TRecordingSink collects what a TProgressSink shows on a bar, a
 * label and a status bar. Work files ending in ".smf" go to a work folder that is set inside a
 * temporary directory before the tests start, and most tests check that none are left. Error
 * messages are compared exactly.
 */
#include "pack/compression.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pack/text_encodings.h"
#include "platform/file_stream.h"
#include "platform/native_path.h"
#include "support/test_support.h"

namespace {

// Work files go to the work folder that the program sets at start-up: a
// folder of a temporary folder here, set before any test runs.
struct TWorkFolderInTempDir {
  // dir owns the temporary folder. The work folder is its "work" subfolder, which may not exist
  // yet; one test even removes it.
  TTempDir dir;
  TWorkFolderInTempDir() { SetWorkFolder(Utf8ToWide(dir.File("work"))); }
};
TWorkFolderInTempDir& WorkFolderHome() {
  // A function-local static is built on the first call and lives until exit, so the temporary
  // folder outlasts every test.
  static TWorkFolderInTempDir home;
  return home;
}
// This namespace-scope initializer calls WorkFolderHome during static initialization, so
// SetWorkFolder has run before gtest starts any test; the comma expression only turns the call
// into a bool.
[[maybe_unused]] const bool kWorkFolderReady = (WorkFolderHome(), true);

// These status texts are what the sink's label and status bar are expected to show while work runs
// and when it ends; they are compared exactly.
const std::u16string kCompressing = u"資料壓縮中...";
const std::u16string kCompressed = u"資料壓縮完成";
const std::u16string kDecompressing = u"資料解壓縮中...";
const std::u16string kDecompressed = u"資料解壓縮完成";
// The offset 11 used throughout these tests is this marker's length.
const std::string kMarker = "_LaRgEsIzE_";

// The folder is given in native form so it can be compared with the names from MakeWorkFileName
// and passed to std::filesystem.
std::string DataFolder() { return NativePath(WorkFolder()); }

std::vector<std::string> WorkFiles() {
  std::vector<std::string> out;
  // A missing folder gives an empty list, because one test removes the folder.
  if (!PathExists(DataFolder())) return out;
  for (const std::string& name : ListFolder(DataFolder()))
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".smf") == 0) out.push_back(name);
  return out;
}

// Text-like bytes that compress well but not trivially.
std::string SampleBytes(size_t size, unsigned seed = 1) {
  // There are eight entries, matching rng() % 8. One entry is four zero bytes, which strlen would
  // measure as 0.
  static const char* const kWords[] = {"server ", "stream ", "piece ",   "\x01\x02\x03",
                                       "資料 ",   "digest ", "\0\0\0\0", "Nimbara.exe "};
  std::mt19937 rng(seed);
  std::string out;
  out.reserve(size + 16);
  while (out.size() < size) {
    const char* word = kWords[rng() % 8];
    // The all-zero entry is recognized by its first byte and appended as 4 bytes.
    out.append(word, word[0] == '\0' ? 4 : std::strlen(word));
    // About one word in five is followed by a random byte, so the data does not compress
    // trivially.
    if (rng() % 5 == 0) out += static_cast<char>(rng() & 0xFF);
  }
  // This trims the last word's overshoot. The same size and seed always give the same bytes, so
  // ProgressOfCompression can compare with a second call.
  out.resize(size);
  return out;
}

std::string Packed(const std::string& data, CompressionLevel level = CompressionLevel::Default) {
  TMemoryStream source(data), dest;
  PackStream(source, dest, level);
  return dest.Bytes();
}

// The default -1 is what the tests pass when they want no output limit.
std::string Unpacked(const std::string& packed, int64_t output_limit = -1) {
  TMemoryStream source(packed), dest;
  UnpackStream(source, dest, nullptr, output_limit);
  return dest.Bytes();
}

// The message of the ECompressionError that f raises, or "" when it raises
// none.
template <typename F>
std::string CompressionErrorOf(F f) {
  // Only ECompressionError is caught. Any other exception propagates and fails the test, and ""
  // means f returned normally.
  try {
    f();
  } catch (const ECompressionError& e) {
    return e.what();
  }
  return "";
}

// A memory stream that records the size of every read.
class TRecordingReads final : public TStream {
 public:
  explicit TRecordingReads(std::string bytes) : inner_(std::move(bytes)) {}
  int64_t Size() const override { return inner_.Size(); }
  int64_t Position() const override { return inner_.Position(); }
  void SetPosition(int64_t p) override { inner_.SetPosition(p); }
  void SetSize(int64_t s) override { inner_.SetSize(s); }
  // Each read's returned count is recorded, including the final 0 at the end of the data, so a
  // test can check how the source was read in pieces.
  int64_t Read(void* buffer, int64_t count) override {
    const int64_t n = inner_.Read(buffer, count);
    reads.push_back(n);
    return n;
  }
  int64_t Write(const void* buffer, int64_t count) override { return inner_.Write(buffer, count); }
  std::vector<int64_t> reads;

 private:
  TMemoryStream inner_;
};

// A destination that refuses writes once it holds limit bytes.
class TFailingDest final : public TStream {
 public:
  explicit TFailingDest(int64_t limit) : limit_(limit) {}
  int64_t Size() const override { return size_; }
  int64_t Position() const override { return position_; }
  void SetPosition(int64_t p) override { position_ = p; }
  void SetSize(int64_t s) override { size_ = s; }
  // Reads give nothing; the destination is only written to.
  int64_t Read(void*, int64_t) override { return 0; }
  int64_t Write(const void*, int64_t count) override {
    // A write that would reach past limit throws, while one ending exactly at limit passes. With a
    // limit of 100, any packed output longer than 100 bytes fails partway.
    if (position_ + count > limit_) throw EStreamError("Cannot write file: disk full");
    position_ += count;
    // As with a file, the size is the furthest position written.
    size_ = std::max(size_, position_);
    return count;
  }

 private:
  int64_t limit_;
  int64_t size_ = 0;
  int64_t position_ = 0;
};

struct TRecordingSink {
  TRecordingProgressBar bar;
  TRecordingText label;
  TRecordingText status;
  TProgressSink sink;
  // All three displays are wired in; a test that needs a part missing builds its own
  // TProgressSink.
  TRecordingSink() {
    sink.ProgressBar = &bar;
    sink.StatusLabel = &label;
    sink.StatusBar = &status;
  }
};

}  // namespace

// Each level is checked for its zlib level number, the first two bytes of the packed form, and an
// exact round trip.
TEST(Compression, LevelsAndZlibHeaders) {
  const struct {
    CompressionLevel level;
    int zlib_level;
    const char* header;
  } cases[] = {
      {CompressionLevel::None, 0, "78 01"},
      {CompressionLevel::Fastest, 1, "78 01"},
      {CompressionLevel::Default, -1, "78 9C"},
      {CompressionLevel::Best, 9, "78 DA"},
  };
  // At 100000 bytes the packed output carries no marker, since its first two bytes are the zlib
  // header.
  const std::string data = SampleBytes(100000);
  for (const auto& c : cases) {
    EXPECT_EQ(ZlibLevel(c.level), c.zlib_level);
    const std::string packed = Packed(data, c.level);
    EXPECT_EQ(HexBytes(packed.substr(0, 2)), c.header);
    EXPECT_EQ(Unpacked(packed), data);
  }
  // Level None stores: the packed form is larger than the data.
  EXPECT_GT(Packed(data, CompressionLevel::None).size(), data.size());
}

TEST(Compression, EmptySourcePacksToTheEightByteStream) {
  // Even empty input yields a whole zlib stream: the header, an empty final block, and the
  // Adler-32 of no data, which is 1.
  const std::string packed = Packed("");
  EXPECT_EQ(HexBytes(packed), "78 9C 03 00 00 00 00 01");
  EXPECT_EQ(Unpacked(packed), "");
  // Empty packed input is not an error; it unpacks to nothing.
  EXPECT_EQ(Unpacked(""), "");
}

TEST(Compression, MarkerOnlyAboveTheThreshold) {
  // The test runs exactly at the threshold, with no marker, and one byte over it, with the marker.
  for (const int64_t size : {kLargeDataThreshold, kLargeDataThreshold + 1}) {
    const std::string data = SampleBytes(static_cast<size_t>(size), 3);
    const std::string packed = Packed(data);
    const bool marked = size > kLargeDataThreshold;
    if (marked) {
      EXPECT_EQ(packed.substr(0, 11), kMarker);
      EXPECT_EQ(HexBytes(packed.substr(11, 2)), "78 9C");
      // What follows the marker is exactly the plain packed form.
      TMemoryStream source(data), plain;
      // CompressStream at level -1 gives the reference; the marked output minus its 11-byte marker
      // must equal it.
      CompressStream(source, plain, -1);
      EXPECT_EQ(packed.substr(11), plain.Bytes());
    } else {
      EXPECT_EQ(HexBytes(packed.substr(0, 2)), "78 9C");
    }
    EXPECT_EQ(Unpacked(packed), data) << size;
    // The large path leaves no work file behind.
    EXPECT_TRUE(WorkFiles().empty());
  }
}

TEST(Compression, FileStreamsOnBothEndsOfTheLargePath) {
  TTempDir dir;
  const std::string data = SampleBytes(static_cast<size_t>(kLargeDataThreshold) + 1000, 4);
  {
    TMemoryStream source(data);
    TFileStream packed = TFileStream::Create(dir.WFile("packed.bin"));
    PackStream(source, packed, CompressionLevel::Fastest);
  }
  EXPECT_EQ(ReadFileBytes(dir.File("packed.bin")).substr(0, 11), kMarker);
  {
    TFileStream packed = TFileStream::OpenRead(dir.WFile("packed.bin"));
    TFileStream unpacked = TFileStream::Create(dir.WFile("unpacked.bin"));
    UnpackStream(packed, unpacked);
  }
  EXPECT_EQ(ReadFileBytes(dir.File("unpacked.bin")), data);
  EXPECT_TRUE(WorkFiles().empty());
}

// The source is positioned at its end and the destination holds older bytes with its position at
// 5. The round trip still gives exactly data, so the whole source was packed and the old contents
// of both destinations were replaced.
TEST(Compression, SourcesAreReadFromTheirStartAndMemoryDestinationsEmptied) {
  const std::string data = SampleBytes(70000);
  TMemoryStream source(data);
  source.SetPosition(source.Size());
  TMemoryStream packed(std::string("old content that must go"));
  packed.SetPosition(5);
  PackStream(source, packed, CompressionLevel::Default);
  packed.SetPosition(packed.Size());
  TMemoryStream unpacked(std::string(200000, 'x'));
  UnpackStream(packed, unpacked);
  EXPECT_EQ(unpacked.Bytes(), data);
}

// A file destination is not emptied: the packed bytes follow the "HEAD" already written, and the
// two parts are split again at offset 4.
TEST(Compression, OtherDestinationsAreWrittenFromTheirPosition) {
  TTempDir dir;
  const std::string data = SampleBytes(1000);
  TMemoryStream source(data);
  TFileStream file = TFileStream::Create(dir.WFile("out.bin"));
  file.WriteBuffer("HEAD", 4);
  CompressStream(source, file, 9);
  file.Close();
  const std::string written = ReadFileBytes(dir.File("out.bin"));
  ASSERT_EQ(written.substr(0, 4), "HEAD");
  EXPECT_EQ(Unpacked(written.substr(4)), data);
}

TEST(Compression, DamagedInputFailsWithZlibsText) {
  const std::string packed = Packed(SampleBytes(5000));
  // Flipping a bit in the last byte spoils the trailing Adler-32 while leaving every block
  // decodable.
  std::string bad_checksum = packed;
  bad_checksum.back() ^= 0x01;
  // A valid header followed by 0xFF bytes: the first block claims an invalid type.
  std::string bad_block = packed.substr(0, 2) + "\xFF\xFF\xFF\xFF";
  const struct {
    const char* what;
    std::string input;
    const char* error;
  } cases[] = {
      {"text ABCD", "ABCD", "Decompression error: data error"},
      {"marker and ABCD", kMarker + "ABCD", "Decompression error: data error"},
      {"invalid block type", bad_block, "Decompression error: data error"},
      {"wrong Adler-32", bad_checksum, "Decompression error: data error"},
      // A header asking for a preset dictionary, which this format never
      // uses: an error, not a loop.
      {"preset dictionary", std::string("\x78\xBB\0\0\0\x01\x03\0", 8),
       "Decompression error: need dictionary"},
  };
  for (const auto& c : cases) {
    TRecordingSink rec;
    TMemoryStream source(c.input), dest;
    // Every failure leaves the bar at 0 and the label empty. The status stays at the in-progress
    // text and never shows the done text, and no work file is left.
    EXPECT_EQ(CompressionErrorOf([&] { UnpackStream(source, dest, &rec.sink); }), c.error)
        << c.what;
    EXPECT_EQ(rec.bar.position(), 0) << c.what;
    EXPECT_EQ(rec.label.text(), u"") << c.what;
    EXPECT_EQ(rec.status.text(), kDecompressing) << c.what;  // never "done"
    EXPECT_TRUE(WorkFiles().empty()) << c.what;
  }
}

TEST(Compression, MarkerWithoutDataUnpacksToNothing) {
  // The marker with nothing after it unpacks to empty. Ten bytes of it, or a differing last
  // character, is treated as plain zlib input and fails there.
  EXPECT_EQ(Unpacked(kMarker), "");
  EXPECT_TRUE(WorkFiles().empty());
  // Fewer than 11 bytes, or a near miss, is not the marker.
  EXPECT_EQ(CompressionErrorOf([] { Unpacked(kMarker.substr(0, 10)); }),
            "Decompression error: data error");
  EXPECT_EQ(CompressionErrorOf([] { Unpacked("_LaRgEsIzE-" + Packed("x")); }),
            "Decompression error: data error");
}

TEST(Compression, BytesAfterTheEndOfTheStreamAreIgnored) {
  const std::string data = SampleBytes(100000);
  const std::string packed = Packed(data);
  // Decoding stops at the end of the first zlib stream, so trailing text, a second whole stream or
  // a long filler are never read as data.
  EXPECT_EQ(Unpacked(packed + "trailing bytes"), data);
  EXPECT_EQ(Unpacked(packed + packed), data);
  EXPECT_EQ(Unpacked(packed + std::string(200000, '\xAB')), data);
  EXPECT_EQ(Unpacked(kMarker + packed + "more"), data);
  EXPECT_TRUE(WorkFiles().empty());
}

TEST(Compression, CutOffStreamGivesWhatWasDecoded) {
  const std::string data = SampleBytes(300000, 5);
  const std::string packed = Packed(data);
  // The cuts are: nothing, inside the 2-byte header, right after it, a third and a half of the
  // stream, just before the 4-byte Adler-32, and one byte short.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, packed.size() / 3,
                     packed.size() / 2, packed.size() - 4, packed.size() - 1}) {
    std::string out;
    ASSERT_NO_THROW(out = Unpacked(packed.substr(0, cut))) << cut;
    // A truncated stream does not throw; what it yields must be a prefix of the original data.
    EXPECT_EQ(data.compare(0, out.size(), out), 0) << "not a prefix at cut " << cut;
    if (cut == packed.size() - 4) {
      EXPECT_EQ(out, data);  // only the Adler-32 is missing
    }
  }
}

TEST(Compression, RandomInputAlwaysEnds) {
  std::mt19937 rng(99);
  int errors = 0;
  // There are 400 inputs of random length below 3000. Even rounds start with a valid header and
  // every seventh round with the marker. Each input must either return or throw with the
  // "Decompression error: " prefix, and more than 300 must throw.
  for (int round = 0; round < 400; ++round) {
    std::string input(rng() % 3000, '\0');
    for (char& c : input) c = static_cast<char>(rng() & 0xFF);
    if (round % 2 == 0) input = "\x78\x9C" + input;  // a valid header, then noise
    if (round % 7 == 0) input = kMarker + input;
    try {
      Unpacked(input);
    } catch (const ECompressionError& e) {
      ++errors;
      EXPECT_EQ(std::string(e.what()).rfind("Decompression error: ", 0), 0u) << e.what();
    }
  }
  EXPECT_GT(errors, 300);
  EXPECT_TRUE(WorkFiles().empty());
}

TEST(Compression, OutputLimitBoundsTheUnpackedSize) {
  const std::string small = SampleBytes(200000);
  const std::string large = std::string(static_cast<size_t>(kLargeDataThreshold) + 1, 'z');
  const std::string small_packed = Packed(small);
  const std::string large_packed = Packed(large);
  ASSERT_EQ(large_packed.substr(0, 11), kMarker);

  // A limit equal to the output size passes, and the limit 0 passes for the empty stream. One byte
  // under the size fails, with the limit named in the message.
  EXPECT_EQ(Unpacked(small_packed, 200000), small);
  EXPECT_EQ(Unpacked(Packed(""), 0), "");
  EXPECT_EQ(CompressionErrorOf([&] { Unpacked(small_packed, 199999); }),
            "Decompression error: output exceeds 199999 bytes");
  EXPECT_EQ(CompressionErrorOf([&] { Unpacked(small_packed, 0); }),
            "Decompression error: output exceeds 0 bytes");
  // A small packed body that would unpack to 5 MiB: stopped at the limit,
  // through the work file, which is removed.
  EXPECT_LT(large_packed.size(), 10000u);
  // The limit 1 << 20 shows up in the message as 1048576.
  EXPECT_EQ(CompressionErrorOf([&] { Unpacked(large_packed, 1 << 20); }),
            "Decompression error: output exceeds 1048576 bytes");
  EXPECT_TRUE(WorkFiles().empty());
  // The limit is kLargeDataThreshold + 1, exactly the size of large, so it succeeds.
  EXPECT_EQ(Unpacked(large_packed, kLargeDataThreshold + 1), large);
}

TEST(Compression, ProgressOfCompression) {
  TRecordingSink rec;
  TRecordingReads source(SampleBytes(100000));
  TMemoryStream dest;
  CompressStream(source, dest, -1, &rec.sink);
  // The source is read in 65535-byte pieces: 100000 = 65535 + 34465, then a read of 0 ends the
  // input.
  EXPECT_EQ(source.reads, (std::vector<int64_t>{65535, 34465, 0}));
  // The bar's maximum is 1, which is 100000 / 65536 rounded down. It steps 0, 1, 2 for the two
  // reads that brought data, then returns to 0.
  EXPECT_EQ(rec.bar.events,
            (std::vector<std::string>{"max=1", "pos=0", "pos=1", "pos=2", "pos=0"}));
  EXPECT_EQ(rec.label.history, (std::vector<std::u16string>{kCompressing, u""}));
  EXPECT_EQ(rec.status.history, (std::vector<std::u16string>{kCompressing, kCompressed}));
  EXPECT_EQ(Unpacked(dest.Bytes()), SampleBytes(100000));

  // Any part of the sink may be missing.
  TProgressSink only_status;
  // Only the status bar is set, and the missing bar and label are skipped; the status still ends
  // on the done text.
  only_status.StatusBar = &rec.status;
  TMemoryStream source2(std::string("abc")), dest2;
  CompressStream(source2, dest2, -1, &only_status);
  EXPECT_EQ(rec.status.text(), kCompressed);
}

TEST(Compression, ProgressOfDecompression) {
  const std::string data = SampleBytes(200000);
  TMemoryStream packed(Packed(data));
  // The packed form is under 65536 bytes, so the bar's maximum below is 0.
  ASSERT_LT(packed.Size(), 65536);
  TRecordingSink rec;
  TMemoryStream dest;
  DecompressStream(packed, dest, &rec.sink);
  EXPECT_EQ(dest.Bytes(), data);
  // One step per full 65,536-byte output buffer: 200,000 bytes fill three.
  EXPECT_EQ(rec.bar.events,
            (std::vector<std::string>{"max=0", "pos=0", "pos=1", "pos=2", "pos=3", "pos=0"}));
  EXPECT_EQ(rec.label.history, (std::vector<std::u16string>{kDecompressing, u""}));
  EXPECT_EQ(rec.status.history, (std::vector<std::u16string>{kDecompressing, kDecompressed}));
}

TEST(Compression, FailedCompressionResetsTheDisplaysAndLeavesNoWorkFile) {
  // Two sizes are tried: one below the threshold and one just above it, which goes through the
  // marked path.
  for (const size_t size : {size_t{300000}, static_cast<size_t>(kLargeDataThreshold) + 1}) {
    TRecordingSink rec;
    TMemoryStream source(SampleBytes(size, 6));
    TFailingDest dest(100);
    // The destination's EStreamError passes through as it is; it is not turned into an
    // ECompressionError.
    EXPECT_THROW(PackStream(source, dest, CompressionLevel::Default, &rec.sink), EStreamError);
    EXPECT_EQ(rec.bar.position(), 0);
    EXPECT_EQ(rec.label.text(), u"");
    // The status text is checked only for the size below the threshold.
    if (size <= static_cast<size_t>(kLargeDataThreshold)) {
      EXPECT_EQ(rec.status.text(), kCompressing);
    }
    EXPECT_TRUE(WorkFiles().empty()) << size;
  }
}

TEST(WriteStringList, Layout) {
  // 27 bytes of header come first. Then the string count and each string's length follow as 4-byte
  // little-endian numbers before the bytes, embedded zero bytes included. An empty list is just a
  // count of 0, and "LOGINKEY:pelkwarn" has length 0x11, that is 17.
  const std::string header = "*VextTStringsToTStream 1.0*";
  ASSERT_EQ(header.size(), 27u);
  const struct {
    std::vector<std::string> list;
    std::string body;
  } cases[] = {
      {{"A", "BC"},
       std::string("\x02\0\0\0"
                   "\x01\0\0\0"
                   "A"
                   "\x02\0\0\0"
                   "BC",
                   15)},
      {{}, std::string("\0\0\0\0", 4)},
      {{"", std::string("a\0b", 3)},
       std::string("\x02\0\0\0"
                   "\0\0\0\0"
                   "\x03\0\0\0"
                   "a\0b",
                   15)},
      {{"LOGINKEY:pelkwarn"},
       std::string("\x01\0\0\0"
                   "\x11\0\0\0",
                   8) +
           "LOGINKEY:pelkwarn"},
  };
  for (const auto& c : cases) {
    TMemoryStream dest;
    WriteStringList(c.list, dest);
    EXPECT_EQ(HexBytes(dest.Bytes()), HexBytes(header + c.body));
  }
  // Written at the destination's position.
  TMemoryStream dest(std::string("xy"));
  dest.SetPosition(2);
  WriteStringList({"A"}, dest);
  // The list is written at the destination's position, after the "xy" kept in front.
  EXPECT_EQ(dest.Bytes().substr(0, 2 + 27), "xy" + header);
}

TEST(MakeWorkFileName, FormInTheWorkFolder) {
  const std::string folder = DataFolder();
  const std::string name = NativePath(MakeWorkFileName());
  // The form is "/S", a number without leading zeros of at most six digits, "R", digits and
  // ".smf". Making the name creates the folder but not the file.
  ASSERT_EQ(name.rfind(folder + "/S", 0), 0u) << name;
  const std::string rest = name.substr(folder.size());
  EXPECT_TRUE(std::regex_match(rest, std::regex("/S(0|[1-9][0-9]{0,5})R[0-9]+\\.smf"))) << rest;
  EXPECT_FALSE(PathExists(name));
  EXPECT_TRUE(PathExists(folder));
}

TEST(MakeWorkFileName, CreatesAMissingWorkFolder) {
  const std::string folder = DataFolder();
  // This guard makes sure remove_all only ever deletes inside the test's own temporary folder.
  ASSERT_TRUE(folder.rfind(WorkFolderHome().dir.path(), 0) == 0) << "work folder outside the test";
  std::filesystem::remove_all(folder);
  ASSERT_FALSE(PathExists(folder));
  MakeWorkFileName();
  EXPECT_TRUE(PathExists(folder));
}

TEST(MakeWorkFileName, NamesThatExistAreSkipped) {
  std::set<std::u16string> names;
  std::vector<std::u16string> made;
  for (int i = 0; i < 50; ++i) {
    const std::u16string name = MakeWorkFileName();
    EXPECT_TRUE(names.insert(name).second) << NativePath(name);
    // Each name is created right away, so every later call has to skip the names that exist by
    // then.
    TFileStream::CreateExclusive(name);  // the name now exists
    made.push_back(name);
  }
  // From several threads at once: every name is a file nobody else made.
  std::vector<std::thread> threads;
  std::vector<std::vector<std::u16string>> per_thread(4);
  std::atomic<int> refused{0};
  // Four threads make 20 names each. CreateExclusive must never be refused, and all 130 names, the
  // first 50 included, must be distinct.
  for (auto& list : per_thread)
    threads.emplace_back([&list, &refused] {
      for (int i = 0; i < 20; ++i) {
        list.push_back(MakeWorkFileName());
        try {
          TFileStream::CreateExclusive(list.back());
        } catch (const EStreamError&) {
          ++refused;
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(refused.load(), 0);
  for (const auto& list : per_thread)
    for (const auto& name : list) {
      EXPECT_TRUE(names.insert(name).second) << NativePath(name);
      made.push_back(name);
    }
  // Every file made here is removed, so the later WorkFiles checks start from an empty folder.
  for (const auto& name : made) std::filesystem::remove(NativePath(name));
  EXPECT_TRUE(WorkFiles().empty());
}

TEST(Compression, ZlibRefusalOfTheStartIsACompressionError) {
  TRecordingSink rec;
  TMemoryStream source(std::string("abc")), dest;
  // Level 42 is outside zlib's range. Its refusal at the start surfaces as an ECompressionError
  // carrying zlib's text, and the displays are reset as for other failures.
  EXPECT_EQ(CompressionErrorOf([&] { CompressStream(source, dest, 42, &rec.sink); }),
            "Compression error: stream error");
  EXPECT_EQ(rec.bar.position(), 0);
  EXPECT_EQ(rec.label.text(), u"");
  EXPECT_EQ(rec.status.text(), kCompressing);
}

TEST(Compression, MarkedUnpackCountsProgressOverTheBytesAfterTheMarker) {
  std::mt19937 rng(8);
  std::string data(static_cast<size_t>(kLargeDataThreshold) + 1, '\0');
  // Random bytes hardly compress, so the packed part after the marker is large enough to give the
  // bar a nonzero maximum.
  for (char& c : data) c = static_cast<char>(rng() & 0xFF);  // hardly compressible
  const std::string packed = Packed(data, CompressionLevel::Fastest);
  ASSERT_EQ(packed.substr(0, 11), kMarker);
  TRecordingSink rec;
  TMemoryStream source(packed), dest;
  UnpackStream(source, dest, &rec.sink);
  // The comparison uses == inside EXPECT_TRUE, so a failure does not print the two large strings.
  EXPECT_TRUE(dest.Bytes() == data);
  ASSERT_FALSE(rec.bar.events.empty());
  // The maximum counts only the bytes after the 11-byte marker, in whole 65536-byte units.
  EXPECT_EQ(rec.bar.events.front(), "max=" + std::to_string((packed.size() - 11) / 65536));
  // One step per full output buffer, then back to 0.
  EXPECT_EQ(rec.bar.events.size(), 2 + data.size() / 65536 + 1);
  EXPECT_EQ(rec.bar.events.back(), "pos=0");
  EXPECT_EQ(rec.status.text(), kDecompressed);
  EXPECT_EQ(rec.label.text(), u"");
  EXPECT_TRUE(WorkFiles().empty());
}
