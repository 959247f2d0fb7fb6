// Upload streams: identifiers, appending in order, use-once, limits and the
// idle drop.

#include "upload_store.h"

#include <gtest/gtest.h>

#include <set>

#include "support/test_support.h"

namespace {

// Takes a stream without counting it in any memory.
bool TakeAll(TUploadStore& store, const std::string& id, std::string* bytes, std::string* error) {
  // A null memory budget means nothing is counted, so the charge stays empty. Whether the stream
  // was busy is thrown away.
  TBudgetCharge charge;
  bool busy = false;
  return store.Take(id, nullptr, &charge, bytes, &busy, error);
}

// Function returns a closure over this, so the clock object must outlive the store. Tests move now
// forward by hand so that DropIdle sees exact elapsed times.
struct TFakeClock {
  std::chrono::steady_clock::time_point now{};
  TUploadStore::TClock Function() {
    return [this] { return now; };
  }
};

// Each of the 200 ids must be 32 upper-case hex characters (128 bits). A set of size 200 shows
// that no id came twice.
TEST(UploadStoreTest, IdentifiersAreDistinctHexOf128Bits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id, error;
    ASSERT_TRUE(RandomStreamId(&id, &error)) << error;
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Open makes one file, id + ".upload". Append reports the running total: 6, then 6 + 7 = 13, with
// the embedded NUL kept. Taking returns every byte and removes the file.
TEST(UploadStoreTest, PiecesComeBackInOrderOnceOnly) {
  TTempDir dir;
  TUploadStore store(dir.path(), TUploadStore::TLimits());
  std::string id, error;
  ASSERT_TRUE(store.Open("10.0.0.1", &id, &error)) << error;
  EXPECT_EQ(ListFolder(dir.path()), std::vector<std::string>{id + ".upload"});
  int64_t total = 0;
  ASSERT_TRUE(store.Append(id, "first-", &total, &error)) << error;
  EXPECT_EQ(total, 6);
  ASSERT_TRUE(store.Append(id, std::string("\0second", 7), &total, &error)) << error;
  EXPECT_EQ(total, 13);

  std::string bytes;
  ASSERT_TRUE(TakeAll(store, id, &bytes, &error)) << error;
  EXPECT_EQ(bytes, std::string("first-\0second", 13));
  EXPECT_TRUE(ListFolder(dir.path()).empty());

  // Used up: neither taking nor appending again works.
  EXPECT_FALSE(TakeAll(store, id, &bytes, &error));
  EXPECT_EQ(error, "unknown upload stream id");
  EXPECT_FALSE(store.Append(id, "x", &total, &error));
  EXPECT_EQ(error, "unknown upload stream id");
}

// The ids are: one of the right length never handed out, one a character too long, a path, an
// empty id, and a real id with its first character made lower case. All are refused as unknown,
// and OpenCount staying 1 shows that no refusal opened or dropped a stream.
TEST(UploadStoreTest, UnknownAndMalformedIdentifiersAreRefused) {
  TTempDir dir;
  TUploadStore store(dir.path(), TUploadStore::TLimits());
  std::string id, error, bytes;
  ASSERT_TRUE(store.Open("10.0.0.1", &id, &error));
  int64_t total = 0;
  for (const std::string& bad :
       {std::string("00000000000000000000000000000000"), id + "0", std::string("../../etc/passwd"),
        std::string(), std::string(id).replace(0, 1, "a")}) {
    EXPECT_FALSE(store.Append(bad, "x", &total, &error)) << bad;
    EXPECT_FALSE(TakeAll(store, bad, &bytes, &error)) << bad;
    EXPECT_EQ(error, "unknown upload stream id");
  }
  EXPECT_EQ(store.OpenCount(), 1);
}

// The limit is inclusive: 10 bytes fit, and the 11th drops the whole stream. Afterwards the open
// count is 0, the file is gone and the id can no longer be taken.
TEST(UploadStoreTest, GrowingPastTheLimitDropsTheStream) {
  TTempDir dir;
  TUploadStore::TLimits limits;
  limits.stream_bytes = 10;
  TUploadStore store(dir.path(), limits);
  std::string id, error;
  ASSERT_TRUE(store.Open("10.0.0.1", &id, &error));
  int64_t total = 0;
  ASSERT_TRUE(store.Append(id, "1234567890", &total, &error)) << error;  // exactly the limit
  EXPECT_FALSE(store.Append(id, "1", &total, &error));
  EXPECT_EQ(error, "upload stream dropped: it would grow past 10 bytes");
  EXPECT_EQ(store.OpenCount(), 0);
  EXPECT_TRUE(ListFolder(dir.path()).empty());
  std::string bytes;
  EXPECT_FALSE(TakeAll(store, id, &bytes, &error));
}

// With max_streams 3, the fourth Open fails. Taking the last id opened brings the count back to 2,
// so the next Open succeeds.
TEST(UploadStoreTest, NumberOfOpenStreamsIsCapped) {
  TTempDir dir;
  TUploadStore::TLimits limits;
  limits.max_streams = 3;
  TUploadStore store(dir.path(), limits);
  std::string id, error, bytes;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store.Open("10.0.0.1", &id, &error)) << error;
  EXPECT_FALSE(store.Open("10.0.0.1", &id, &error));
  EXPECT_EQ(error, "too many open upload streams (limit 3, --max-upload-streams)");
  ASSERT_TRUE(TakeAll(store, id, &bytes, &error));  // using one up frees a place
  EXPECT_TRUE(store.Open("10.0.0.1", &id, &error)) << error;
}

// idle_id is never touched after t = 0, while busy_id gets a piece at t = 400. At t = 600, idle_id
// has idled exactly 600 s and stays, so the limit must be passed, not reached. At t = 601 it goes,
// while busy_id has idled only 201 s.
TEST(UploadStoreTest, IdleStreamsAreDroppedAfterTheIdleLimit) {
  TTempDir dir;
  TFakeClock clock;
  TUploadStore::TLimits limits;
  limits.idle = std::chrono::seconds(600);
  TUploadStore store(dir.path(), limits, clock.Function());
  std::string idle_id, busy_id, error;
  ASSERT_TRUE(store.Open("10.0.0.1", &idle_id, &error));
  ASSERT_TRUE(store.Open("10.0.0.1", &busy_id, &error));
  int64_t total = 0;
  clock.now += std::chrono::seconds(400);
  ASSERT_TRUE(store.Append(busy_id, "x", &total, &error));
  clock.now += std::chrono::seconds(200);  // idle one: exactly 600 s, not yet over
  EXPECT_EQ(store.DropIdle(), 0);
  clock.now += std::chrono::seconds(1);
  EXPECT_EQ(store.DropIdle(), 1);
  EXPECT_FALSE(store.Append(idle_id, "x", &total, &error));
  EXPECT_TRUE(store.Append(busy_id, "y", &total, &error)) << error;
  EXPECT_EQ(ListFolder(dir.path()), std::vector<std::string>{busy_id + ".upload"});
}

// Every 30 s an empty piece resets the idle time (60 s), so after 10 rounds, at t = 300, the
// stream is still there. At t = 301 it passes the 300 s lifetime and is dropped, however active it
// was.
TEST(UploadStoreTest, BusyStreamsAreDroppedAtTheEndOfTheirLifetime) {
  TTempDir dir;
  TFakeClock clock;
  TUploadStore::TLimits limits;
  limits.idle = std::chrono::seconds(60);
  limits.lifetime = std::chrono::seconds(300);
  TUploadStore store(dir.path(), limits, clock.Function());
  std::string id, error;
  ASSERT_TRUE(store.Open("10.0.0.1", &id, &error));
  int64_t total = 0;
  for (int i = 0; i < 10; ++i) {  // a piece of 0 bytes every 30 s keeps it from idling
    clock.now += std::chrono::seconds(30);
    ASSERT_TRUE(store.Append(id, "", &total, &error)) << error;
    EXPECT_EQ(store.DropIdle(), 0) << i;
  }
  clock.now += std::chrono::seconds(1);  // 301 s after it was opened
  EXPECT_EQ(store.DropIdle(), 1);
  EXPECT_FALSE(store.Append(id, "x", &total, &error));
  EXPECT_EQ(error, "unknown upload stream id");
  EXPECT_TRUE(ListFolder(dir.path()).empty());
}

// The disk budget covers all streams together. a holds 1000 and b holds 500, which is exactly 1500
// and allowed. One more byte would make 1501, so b is dropped and its 500 bytes are freed, leaving
// 1000.
TEST(UploadStoreTest, AllStreamsTogetherStayWithinTheDiskBudget) {
  TTempDir dir;
  TUploadStore::TLimits limits;
  limits.stream_bytes = 1000;
  limits.disk_bytes = 1500;
  TUploadStore store(dir.path(), limits);
  std::string a, b, c, error;
  ASSERT_TRUE(store.Open("10.0.0.1", &a, &error));
  ASSERT_TRUE(store.Open("10.0.0.1", &b, &error));
  int64_t total = 0;
  ASSERT_TRUE(store.Append(a, std::string(1000, 'a'), &total, &error)) << error;
  ASSERT_TRUE(store.Append(b, std::string(500, 'b'), &total, &error)) << error;
  EXPECT_EQ(store.DiskBytes(), 1500);
  EXPECT_FALSE(store.Append(b, "b", &total, &error));  // one byte past the budget
  EXPECT_EQ(error, "upload stream dropped: all upload streams together would pass 1500 bytes");
  EXPECT_EQ(store.DiskBytes(), 1000);  // b's bytes are given back

  // Taking a stream gives its bytes back as well.
  std::string bytes;
  // Taking a frees its 1000 bytes, bringing the total to 0, so a fresh stream c can hold 1000
  // again.
  ASSERT_TRUE(TakeAll(store, a, &bytes, &error)) << error;
  EXPECT_EQ(bytes, std::string(1000, 'a'));
  EXPECT_EQ(store.DiskBytes(), 0);
  ASSERT_TRUE(store.Open("10.0.0.1", &c, &error));
  EXPECT_TRUE(store.Append(c, std::string(1000, 'c'), &total, &error)) << error;
}

// Destroying the store deletes the files of streams still open, not only those taken or dropped.
TEST(UploadStoreTest, DestructionDeletesOpenStreamFiles) {
  TTempDir dir;
  {
    TUploadStore store(dir.path(), TUploadStore::TLimits());
    std::string id, error;
    ASSERT_TRUE(store.Open("10.0.0.1", &id, &error));
    ASSERT_EQ(ListFolder(dir.path()).size(), 1u);
  }
  EXPECT_TRUE(ListFolder(dir.path()).empty());
}

// The memory budget is 1500 with 600 already held, so taking 1000 would need 1600. The call fails
// with busy set, and both the stream and the budget are left as they were.
TEST(UploadStoreTest, TakingCountsTheStreamInMemoryAndLeavesItWhenItDoesNotFit) {
  TTempDir dir;
  TUploadStore store(dir.path(), TUploadStore::TLimits());
  std::string id, error, bytes;
  int64_t total = 0;
  ASSERT_TRUE(store.Open("10.0.0.1", &id, &error));
  ASSERT_TRUE(store.Append(id, std::string(1000, 'u'), &total, &error));

  TMemoryBudget memory(1500);
  ASSERT_TRUE(memory.Take(600));  // someone else's body
  TBudgetCharge charge;
  bool busy = false;
  EXPECT_FALSE(store.Take(id, &memory, &charge, &bytes, &busy, &error));
  EXPECT_TRUE(busy);
  EXPECT_EQ(error, "server busy: request bodies in memory would exceed 1500 bytes");
  EXPECT_EQ(memory.Held(), 600);
  EXPECT_EQ(store.OpenCount(), 1);

  memory.Give(600);
  // Once the 600 are given back, the take succeeds. Its 1000 bytes stay charged to the budget
  // through charge until Release.
  ASSERT_TRUE(store.Take(id, &memory, &charge, &bytes, &busy, &error)) << error;
  EXPECT_EQ(bytes, std::string(1000, 'u'));
  EXPECT_EQ(memory.Held(), 1000);  // until the caller lets go
  charge.Release();
  EXPECT_EQ(memory.Held(), 0);
  // The stream is used up, so it is an unknown id and not busy.
  EXPECT_FALSE(store.Take(id, &memory, &charge, &bytes, &busy, &error));
  EXPECT_FALSE(busy);
  EXPECT_EQ(error, "unknown upload stream id");
}

TEST(UploadStoreTest, EachOwnerOpensNoMoreThanItsShare) {
  TTempDir dir;
  TUploadStore::TLimits limits;
  limits.max_streams = 3;
  limits.max_streams_per_owner = 2;
  TUploadStore store(dir.path(), limits);
  std::string a1, a2, b1, c1, error, bytes;
  ASSERT_TRUE(store.Open("10.0.0.1", &a1, &error));
  ASSERT_TRUE(store.Open("10.0.0.1", &a2, &error));
  EXPECT_FALSE(store.Open("10.0.0.1", &c1, &error));
  EXPECT_EQ(
      error,
      "too many open upload streams for 10.0.0.1 (limit 2, --max-upload-streams-per-address)");
  ASSERT_TRUE(store.Open("10.0.0.2", &b1, &error)) << error;
  EXPECT_FALSE(store.Open("10.0.0.3", &c1, &error));  // the total still counts
  EXPECT_EQ(error, "too many open upload streams (limit 3, --max-upload-streams)");
  ASSERT_TRUE(TakeAll(store, a1, &bytes, &error));
  EXPECT_TRUE(store.Open("10.0.0.1", &a1, &error)) << error;
}

}  // namespace
