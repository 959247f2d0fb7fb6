// The divided upload seen from the server: a large body sent ahead in pieces
// and then used by one request, which gets it once only.

#include <gtest/gtest.h>

#include <random>

#include "server_test_client.h"
#include "support/test_support.h"

namespace {

const std::string kLogin = "LOGINKEY:pelkwarn";
// 512 KiB per upload call; the server answers each call with the byte count it took, "524288" for
// a full piece.
constexpr size_t kPiece = 524288;

std::string NoisyBytes(size_t size) {
  // A fixed seed gives the same bytes on every run; noise does not pack smaller, so a 3 MiB body
  // keeps the envelope above 2 MiB.
  std::mt19937 random(12345);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
  return bytes;
}

// The request that names an uploaded stream instead of carrying its body.
TWireRequest StreamRequest(const std::string& command, const std::string& stream_id) {
  TWireRequest request;
  // Order matters: tests replace index 1 (LOGINKEY) and index 2 (Content-Length) by position. The
  // body stays empty because the stream named in _SEND_DIV_POST_STREAMID carries it.
  request.header_lines = {FieldLine("KV_OTHER_HEAD_KV", "T"),
                          FieldLine("LOGINKEY", "pelkwarn"),
                          "Content-Length:0",
                          FieldLine("_SEND_DIV_POST_STREAMID", stream_id),
                          FieldLine("CORVANELINKPOSTTYPE", "KVPOST"),
                          FieldLine("CORVNAECOMMAND", command),
                          FieldLine("_IF_RETURN_SEND_HEAD", "T")};
  return request;
}

// Uploads prepared in pieces; returns the stream id.
std::string UploadInPieces(int port, const std::string& prepared) {
  // The server first issues a 32-character stream id, which each piece then names in _STREAM_ID.
  const TFramedAnswer id = Call(port, "GET_SERVER_STREAM_ID", {kLogin});
  EXPECT_TRUE(id.ok) << id.error;
  EXPECT_EQ(id.payload.size(), 32u);
  // substr clamps the last slice: a 1200000-byte envelope goes up as 524288, 524288 and 151424
  // bytes.
  for (size_t offset = 0; offset < prepared.size(); offset += kPiece) {
    const std::string piece = prepared.substr(offset, kPiece);
    const TFramedAnswer taken =
        Call(port, "UPLOAD_STREAM_TO_SERVER", {kLogin, "_STREAM_ID:" + id.payload}, piece);
    EXPECT_TRUE(taken.ok) << taken.error;
    EXPECT_EQ(taken.payload, std::to_string(piece.size()));
  }
  return id.payload;
}

TEST(DividedUploadTest, ThreeMebibytesThroughEchoThenTheStreamIsUsedUp) {
  TServerFixture fixture;
  const std::string body = NoisyBytes(3 << 20);
  const std::string prepared = BuildEnvelope("ECHO", {kLogin}, body).body;
  // 2097152 is 2 MiB.
  ASSERT_GE(prepared.size(), 2097152u);  // a body the launcher divides
  const std::string id = UploadInPieces(fixture.port(), prepared);

  const THttpReply reply = Send(fixture.port(), StreamRequest("ECHO", id));
  ASSERT_EQ(reply.status, 200);
  const TFramedAnswer answer = ParseFramed(reply.body);
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_EQ(answer.payload.size(), body.size());
  // Comparing with == keeps a failure from printing megabytes of bytes.
  EXPECT_TRUE(answer.payload == body);

  // The request that uses a stream consumes it: a second request, or one more upload piece, finds
  // the id unknown.
  const TFramedAnswer reused = ParseFramed(Send(fixture.port(), StreamRequest("ECHO", id)).body);
  EXPECT_FALSE(reused.ok);
  EXPECT_EQ(reused.error, "unknown upload stream id");
  const TFramedAnswer more =
      Call(fixture.port(), "UPLOAD_STREAM_TO_SERVER", {kLogin, "_STREAM_ID:" + id}, "x");
  EXPECT_EQ(more.error, "unknown upload stream id");
}

TEST(DividedUploadTest, StreamFaultsAreRefused) {
  TServerOptions options;
  // A 1 MiB cap on the total size of one stream.
  options.upload_limit = 1 << 20;
  TServerFixture fixture(options);
  const int port = fixture.port();

  EXPECT_EQ(Call(port, "UPLOAD_STREAM_TO_SERVER", {kLogin}, "x").error, "missing item _STREAM_ID");
  // An id of the right shape that the server never issued is unknown, and so is a malformed one
  // named in a request.
  EXPECT_EQ(Call(port, "UPLOAD_STREAM_TO_SERVER",
                 {kLogin, "_STREAM_ID:0123456789ABCDEF0123456789ABCDEF"}, "x")
                .error,
            "unknown upload stream id");
  EXPECT_EQ(ParseFramed(Send(port, StreamRequest("ECHO", "not-an-id")).body).error,
            "unknown upload stream id");

  // A stream that grows past --upload-limit is dropped.
  const std::string id = Call(port, "GET_SERVER_STREAM_ID", {kLogin}).payload;
  const std::vector<std::string> items = {kLogin, "_STREAM_ID:" + id};
  // Two full pieces reach 1048576 bytes exactly and are taken; one byte more would pass the cap,
  // so the whole stream is dropped and its id is unknown afterwards.
  EXPECT_EQ(Call(port, "UPLOAD_STREAM_TO_SERVER", items, std::string(kPiece, 'a')).payload,
            "524288");
  EXPECT_EQ(Call(port, "UPLOAD_STREAM_TO_SERVER", items, std::string(kPiece, 'b')).payload,
            "524288");
  EXPECT_EQ(Call(port, "UPLOAD_STREAM_TO_SERVER", items, "c").error,
            "upload stream dropped: it would grow past 1048576 bytes");
  EXPECT_EQ(ParseFramed(Send(port, StreamRequest("ECHO", id)).body).error,
            "unknown upload stream id");

  // A request naming a stream must not carry a body of its own; the stream
  // is then left alone.
  const std::string id2 = UploadInPieces(port, BuildEnvelope("ECHO", {kLogin}, "small").body);
  TWireRequest with_body = StreamRequest("ECHO", id2);
  // Index 2 is the Content-Length line of StreamRequest; the refused request leaves the stream in
  // place, so the plain request that follows still echoes "small".
  with_body.header_lines[2] = "Content-Length:3";
  with_body.body = "abc";
  EXPECT_EQ(ParseFramed(Send(port, with_body).body).error,
            "a request naming an upload stream must have an empty body");
  const TFramedAnswer answer = ParseFramed(Send(port, StreamRequest("ECHO", id2)).body);
  EXPECT_EQ(answer.payload, "small");

  // A damaged uploaded body is refused like a damaged direct one.
  const std::string id3 = UploadInPieces(port, "garbage that is no container");
  EXPECT_EQ(ParseFramed(Send(port, StreamRequest("ECHO", id3)).body).error,
            "damaged container: entry count exceeds its size");
}

TEST(DividedUploadTest, WrongLoginKeyLeavesTheStreamUnused) {
  TServerFixture fixture;
  const std::string id =
      UploadInPieces(fixture.port(), BuildEnvelope("ECHO", {kLogin}, "kept").body);
  TWireRequest wrong = StreamRequest("ECHO", id);
  // A refused login key does not consume the stream; the correct key then gets "kept".
  wrong.header_lines[1] = FieldLine("LOGINKEY", "pelkwarN");  // one byte off
  EXPECT_EQ(ParseFramed(Send(fixture.port(), wrong).body).error, "login key refused");
  EXPECT_EQ(ParseFramed(Send(fixture.port(), StreamRequest("ECHO", id)).body).payload, "kept");
}

TEST(DividedUploadTest, AStreamTakenByARequestIsCountedInTheBodyMemory) {
  TServerOptions options;
  // A 1 MiB budget for the request bodies held in memory at once.
  options.body_memory_bytes = 1 << 20;
  TServerFixture fixture(options);
  const int port = fixture.port();
  const std::string body = NoisyBytes(3 << 20);
  const std::string id = UploadInPieces(port, BuildEnvelope("ECHO", {kLogin}, body).body);

  // Three mebibytes do not fit in one of body memory: refused, and the
  // stream stays for another try.
  const TFramedAnswer refused = ParseFramed(Send(port, StreamRequest("ECHO", id)).body);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "server busy: request bodies in memory would exceed 1048576 bytes");

  options.body_memory_bytes = 8 << 20;
  // UpdateLimits changes the limit on the running server; the same id, kept after the refusal, now
  // succeeds under 8 MiB.
  fixture.server().UpdateLimits(options);
  const TFramedAnswer answer = ParseFramed(Send(port, StreamRequest("ECHO", id)).body);
  ASSERT_TRUE(answer.ok) << answer.error;
  EXPECT_TRUE(answer.payload == body);
}

TEST(DividedUploadTest, OneAddressOpensNoMoreThanItsShareOfStreams) {
  TServerOptions options;
  options.max_upload_streams_per_address = 2;
  TServerFixture fixture(options);
  const int port = fixture.port();
  const TFramedAnswer first = Call(port, "GET_SERVER_STREAM_ID", {kLogin});
  const TFramedAnswer second = Call(port, "GET_SERVER_STREAM_ID", {kLogin});
  ASSERT_TRUE(first.ok && second.ok);
  const TFramedAnswer third = Call(port, "GET_SERVER_STREAM_ID", {kLogin});
  EXPECT_FALSE(third.ok);
  EXPECT_EQ(
      third.error,
      "too many open upload streams for 127.0.0.1 (limit 2, --max-upload-streams-per-address)");
  // Using one up gives its place back.
  EXPECT_TRUE(Call(port, "UPLOAD_STREAM_TO_SERVER", {kLogin, "_STREAM_ID:" + first.payload},
                   BuildEnvelope("ECHO", {kLogin}, "used").body)
                  .ok);
  EXPECT_EQ(ParseFramed(Send(port, StreamRequest("ECHO", first.payload)).body).payload, "used");
  // With the first stream used up, the address is below its limit again and a new id is granted.
  EXPECT_TRUE(Call(port, "GET_SERVER_STREAM_ID", {kLogin}).ok);
}

}  // namespace
