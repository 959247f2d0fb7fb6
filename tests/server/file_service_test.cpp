// The file service directly: what the cache holds after a piece was served,
// and the packing ahead of the next pieces.

#include "file_service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "digests.h"
#include "platform/md5.h"
#include "server_files.h"
#include "support/test_support.h"
#include "work_pool.h"

namespace {

TServerRequest PieceRequest(const std::string& name, int64_t offset, int64_t length) {
  TServerRequest request;
  request.command = "GET_SERVER_FILE_STREAM";
  request.items = {
      {"_FILENAME", name}, {"_BE", std::to_string(offset)}, {"_LEN", std::to_string(length)}};
  return request;
}

class FileServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    content_ = ExecutableLikeBytes(10 * 65536 + 100);
    WriteFileBytes(dir_.File("app.exe"), content_);
    std::string error;
    ASSERT_TRUE(ResolveServedRoot(dir_.path(), &settings_.real_root, &error));
    settings_.pool = &pool_;
  }
  TTempDir dir_;
  std::string content_;
  TWorkPool pool_{2};
  TFileService::TSettings settings_;
  TAtomicCounters counters_;
};

TEST_F(FileServiceTest, ServingAPiecePacksTheNextPiecesAhead) {
  settings_.prefetch_depth = 4;
  TFileService service(settings_, &counters_);
  TServerAnswer answer = service.Stream(PieceRequest("app.exe", 0, 65536));
  ASSERT_TRUE(answer.ok) << answer.error_text;
  ASSERT_TRUE(answer.framed);
  service.WaitPrefetchIdle();
  EXPECT_EQ(service.cache().EntryCount(), 1 + 4);

  // The next piece comes from the cache: the same prepared frame object.
  answer = service.Stream(PieceRequest("app.exe", 65536, 65536));
  ASSERT_TRUE(answer.ok);
  EXPECT_EQ(answer.payload, content_.substr(65536, 65536));
  service.WaitPrefetchIdle();
  EXPECT_EQ(service.cache().EntryCount(), 1 + 5);

  // Near the end the last, shorter piece is packed with its own length.
  answer = service.Stream(PieceRequest("app.exe", 9 * 65536, 65536));
  ASSERT_TRUE(answer.ok);
  service.WaitPrefetchIdle();
  const TServerAnswer last = service.Stream(PieceRequest("app.exe", 10 * 65536, 100));
  ASSERT_TRUE(last.ok);
  EXPECT_EQ(last.payload, content_.substr(10 * 65536));
  EXPECT_EQ(counters_.data_pieces.load(), 4u);
}

TEST_F(FileServiceTest, NoPrefetchAndNoCacheWhenTurnedOff) {
  settings_.prefetch = false;
  {
    TFileService service(settings_, &counters_);
    ASSERT_TRUE(service.Stream(PieceRequest("app.exe", 0, 65536)).ok);
    service.WaitPrefetchIdle();
    EXPECT_EQ(service.cache().EntryCount(), 1);
  }
  settings_.prefetch = true;
  settings_.cache_bytes = 0;
  TFileService service(settings_, &counters_);
  const TServerAnswer answer = service.Stream(PieceRequest("app.exe", 0, 65536));
  ASSERT_TRUE(answer.ok);
  EXPECT_FALSE(answer.framed);  // framed afresh for each request
  EXPECT_EQ(answer.payload, content_.substr(0, 65536));
  EXPECT_EQ(service.cache().EntryCount(), 0);
}

TServerRequest InfoRequest(const std::string& name) {
  TServerRequest request;
  request.command = "GET_SERVER_FILE_SIZE_TIME";
  request.items = {{"_FILENAME", name}};
  return request;
}

TServerRequest DigestRequest(const std::string& name, int64_t offset, int64_t length,
                             const std::string& digest) {
  TServerRequest request = PieceRequest(name, offset, length);
  request.items.push_back({"_AUsesMD5Check", "T"});
  request.items.push_back({"_MD5Str", digest});
  return request;
}

TEST_F(FileServiceTest, FileInformationDigestsTheWholeFileAheadOnce) {
  settings_.read_ahead_piece_bytes = 65536;
  settings_.read_ahead_packed_pieces = 2;
  TFileService service(settings_, &counters_);
  ASSERT_TRUE(service.SizeTime(InfoRequest("app.exe")).ok);
  service.WaitPrefetchIdle();
  EXPECT_EQ(counters_.read_ahead_files.load(), 1u);
  EXPECT_EQ(counters_.pieces_digested.load(), 11u);  // 10 full pieces and the last 100 bytes
  EXPECT_EQ(counters_.pieces_packed.load(), 2u);
  EXPECT_EQ(service.cache().EntryCount(), 11 + 2);

  // A launcher that holds the same content: every piece is confirmed from
  // the digests made ahead, none is digested again.
  for (int64_t offset = 0; offset < static_cast<int64_t>(content_.size()); offset += 65536) {
    const int64_t length = std::min<int64_t>(65536, static_cast<int64_t>(content_.size()) - offset);
    const std::string digest =
        Md5Hex(content_.substr(static_cast<size_t>(offset), static_cast<size_t>(length)));
    const TServerAnswer answer = service.Stream(DigestRequest("app.exe", offset, length, digest));
    ASSERT_TRUE(answer.ok) << answer.error_text;
    EXPECT_EQ(answer.payload, digest);
  }
  EXPECT_EQ(counters_.digest_confirmed_pieces.load(), 11u);
  EXPECT_EQ(counters_.pieces_digested.load(), 11u);

  // The next launcher's file information starts no second read-ahead.
  ASSERT_TRUE(service.SizeTime(InfoRequest("app.exe")).ok);
  service.WaitPrefetchIdle();
  EXPECT_EQ(counters_.read_ahead_files.load(), 1u);
  EXPECT_EQ(counters_.pieces_digested.load(), 11u);
}

TEST_F(FileServiceTest, ReadAheadStaysWithinItsShareOfTheCache) {
  settings_.read_ahead_piece_bytes = 65536;
  settings_.read_ahead_packed_pieces = 0;
  settings_.cache_bytes = 4000;  // a quarter holds about three digests
  TFileService service(settings_, &counters_);
  ASSERT_TRUE(service.SizeTime(InfoRequest("app.exe")).ok);
  service.WaitPrefetchIdle();
  EXPECT_GT(counters_.pieces_digested.load(), 0u);
  EXPECT_LT(counters_.pieces_digested.load(), 11u);
  EXPECT_LE(service.cache().UsedBytes(), 4000);
}

TEST_F(FileServiceTest, ConcurrentRequestsForOnePieceDigestAndPackItOnce) {
  const std::string big = ExecutableLikeBytes(4 << 20);
  WriteFileBytes(dir_.File("big.exe"), big);
  settings_.prefetch = false;
  settings_.max_piece_bytes = 8 << 20;
  TFileService service(settings_, &counters_);
  const std::string digest = Md5Hex(big);
  std::vector<std::thread> clients;
  std::atomic<int> confirmed{0}, whole{0};
  for (int i = 0; i < 8; ++i) {
    clients.emplace_back([&, i] {
      // Half ask with the digest, half for the bytes.
      const TServerAnswer answer =
          i % 2 == 0 ? service.Stream(
                           DigestRequest("big.exe", 0, static_cast<int64_t>(big.size()), digest))
                     : service.Stream(PieceRequest("big.exe", 0, static_cast<int64_t>(big.size())));
      if (answer.ok && answer.payload == digest) ++confirmed;
      if (answer.ok && answer.payload == big) ++whole;
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(confirmed.load(), 4);
  EXPECT_EQ(whole.load(), 4);
  EXPECT_EQ(counters_.pieces_digested.load(), 1u);
  EXPECT_EQ(counters_.pieces_packed.load(), 1u);
}

// The service goes while its work ahead still waits in a busy pool: the
// waiting jobs find nothing to do, and the destructor returns once they have
// (a job left behind would call into the destroyed service).
TEST_F(FileServiceTest, ServiceGoesWhileItsWorkAheadWaitsInThePool) {
  TWorkPool pool(1);
  settings_.pool = &pool;
  settings_.read_ahead_piece_bytes = 65536;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  pool.Submit([released] { released.wait(); });

  auto service = std::make_unique<TFileService>(settings_, &counters_);
  ASSERT_TRUE(service->SizeTime(InfoRequest("app.exe")).ok);
  ASSERT_TRUE(service->Stream(PieceRequest("app.exe", 0, 65536)).ok);
  std::thread ending([&service] { service.reset(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the destructor begin
  release.set_value();
  ending.join();
  EXPECT_LE(counters_.read_ahead_files.load(), 1u);

  std::promise<void> ran;
  pool.Submit([&ran] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

}  // namespace
