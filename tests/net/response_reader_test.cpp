/*
 * Tests ReadServerResponse, which reads an answer from a scripted fake request into a memory
 * stream. The answer is a four-byte little-endian length, then the "KVSTART" marker, then a
 * zlib-packed payload. Tests queue pieces on TFakeRequest, and may end them with a closed
 * connection or failed reads. They then check the stream, the error text and how many pieces were
 * left unread. Unpacking is compared with UnpackStream run alone, so the bytes and failure texts
 * must match it exactly. The WinInet error text helper and AnswerLengthBound limits are covered
 * too.
 */
#include "net/response_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fake_request.h"
#include "fault_server.h"
#include "pack/compression.h"
#include "pack/stream.h"
#include "pack/text_encodings.h"
#include "platform/http_transport.h"
#include "support/test_support.h"
#include "transport_texts.h"

namespace {

// Encodes n as four little-endian bytes, the length field the reader takes first; 500 becomes F4
// 01 00 00.
std::string Le32(uint32_t n) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes += static_cast<char>((n >> (8 * i)) & 0xFF);
  return bytes;
}

// Tests append a full-width colon and the reader's detail to these. kClosedInBody fits closes
// after the length field was complete; kClosedBeforeLength fits closes while it was still short.
const std::u16string kClosedInBody =
    u"接收主機回傳資料時，通訊失敗(03)INTERNET_STATUS_CONNECTION_CLOSED BufSize<=0";
const std::u16string kClosedBeforeLength =
    u"接收主機回傳資料時，通訊失敗(02)INTERNET_STATUS_CONNECTION_CLOSED "
    u"lpdwNumberOfBytesRead=0";

class ResponseReaderTest : public ::testing::Test {
 protected:
  // The fixture request points at the fixture's worker, which is also passed to the reader.
  ResponseReaderTest() : worker_(nullptr) { request_.worker = &worker_; }

  // Shorthand for the fixture's read with its request, worker and error text; the third argument
  // is 0 in every call in these tests.
  bool ReadAnswer() { return ReadServerResponse(&request_, response_, 0, &worker_, error_); }

  TCheckConnectThread worker_;
  TFakeRequest request_;
  // Starts with known bytes so a test can tell whether a failed read ever wrote into the caller's
  // stream.
  TMemoryStream response_{std::string("untouched")};
  std::u16string error_;
};

TEST_F(ResponseReaderTest, StopsRightAfterTheAnnouncedLength) {
  const std::string packed = TFaultServer::Packed("hello, server");
  // The announced length covers the marker and the packed bytes but not the four length bytes
  // themselves; the body arrives split ten bytes in.
  const std::string rest = "KVSTART" + packed;
  request_.Add(Le32(static_cast<uint32_t>(rest.size())));
  request_.Add(rest.substr(0, 10));
  request_.Add(rest.substr(10));
  // Lies past the announced length, so it must still be queued after the read.
  request_.Add("bytes after the answer");
  ASSERT_TRUE(ReadAnswer()) << std::string(error_.begin(), error_.end());
  EXPECT_EQ(response_.Bytes(), "hello, server");
  // On success the stream is handed back rewound to its start.
  EXPECT_EQ(response_.Position(), 0);
  // The piece after the announced length was never asked for.
  ASSERT_EQ(request_.pieces.size(), 1u);
  EXPECT_EQ(request_.pieces.front().bytes, "bytes after the answer");
}

// Answers read one after another on one thread share kept memory: a long
// answer, a damaged one and short ones leave nothing behind for the next.
TEST(ResponseReaderSequenceTest, EachAnswerHoldsOnlyItsOwnBytes) {
  const std::string big = ExecutableLikeBytes(700000);
  struct TCase {
    std::string payload;
    bool damaged;
  };
  // Order matters: short and damaged answers follow long ones on the same thread, so bytes kept
  // from an earlier answer would show in a later one. The damaged case is the 300000-byte prefix,
  // and a 400000-byte slice from offset 1000 follows it.
  const TCase cases[] = {{big, false},
                         {"short", false},
                         {big.substr(0, 300000), true},
                         {"RESULTOK", false},
                         {big.substr(1000, 400000), false},
                         {"x", false}};
  for (const TCase& c : cases) {
    TCheckConnectThread worker(nullptr);
    TFakeRequest request;
    request.worker = &worker;
    std::string packed = TFaultServer::Packed(c.payload);
    // Overwrites 64 bytes in the middle of the packed data with 0xFF so unpacking fails; only the
    // failure is checked, not its text.
    if (c.damaged) packed.replace(packed.size() / 2, 64, std::string(64, '\xff'));
    const std::string rest = "KVSTART" + packed;
    request.Add(Le32(static_cast<uint32_t>(rest.size())));
    // Feeds the framed body in pieces of at most 100000 bytes after the length field.
    for (size_t at = 0; at < rest.size(); at += 100000) request.Add(rest.substr(at, 100000));
    TMemoryStream response;
    std::u16string error;
    const bool ok = ReadServerResponse(&request, response, 0, &worker, error);
    if (c.damaged) {
      EXPECT_FALSE(ok);
      continue;
    }
    ASSERT_TRUE(ok) << c.payload.size();
    EXPECT_TRUE(response.Bytes() == c.payload) << c.payload.size();
  }
}

TEST_F(ResponseReaderTest, LengthArrivingInSingleBytesIsCompletedBeforeUse) {
  // OkAnswerBody gives a whole framed answer, so its first four bytes are the length field,
  // delivered here one byte per read.
  const std::string answer = TFaultServer::OkAnswerBody("RESULTOK");
  for (size_t i = 0; i < 4; ++i) request_.Add(answer.substr(i, 1));
  request_.Add(answer.substr(4));
  ASSERT_TRUE(ReadAnswer());
  EXPECT_EQ(response_.Bytes(), "RESULTOK");
}

TEST_F(ResponseReaderTest, MarkerSplitAcrossReadsIsRecognised) {
  const std::string answer = TFaultServer::OkAnswerBody("RESULTOK");
  // Length first, then the marker cut after three of its seven bytes.
  request_.Add(answer.substr(0, 4));
  request_.Add(answer.substr(4, 3));  // "KVS"
  request_.Add(answer.substr(7, 4));  // "TART"
  request_.Add(answer.substr(11));
  ASSERT_TRUE(ReadAnswer());
  EXPECT_EQ(response_.Bytes(), "RESULTOK");
}

TEST_F(ResponseReaderTest, OneByteReadsDeliverThePayload) {
  const std::string answer = TFaultServer::OkAnswerBody("RESULTOK");
  // Every byte of length, marker and payload arrives in its own read.
  for (char c : answer) request_.Add(std::string(1, c));
  ASSERT_TRUE(ReadAnswer());
  EXPECT_EQ(response_.Bytes(), "RESULTOK");
}

TEST_F(ResponseReaderTest, ErrorAnswersCarryTheServerText) {
  struct TCase {
    std::string text;
    std::u16string expected;
  };
  // UTF-8 text, code-page bytes and an empty text; each must replace the earlier error text, the
  // empty one with an empty text.
  const TCase cases[] = {
      {"\xE6\x9F\xA5\xE7\x84\xA1\xE6\xAD\xA4\xE7\xA8\x8B\xE5\xBC\x8FNOFUNCTION",
       u"查無此程式NOFUNCTION"},
      {"\xB8\xEA\xAE\xC6", u"\u8CC7\u6599"},  // code page 950 bytes
      {"", u""},
  };
  for (const TCase& c : cases) {
    TCheckConnectThread worker(nullptr);
    TFakeRequest request;
    request.worker = &worker;
    request.Add(TFaultServer::ErrorAnswerBody(c.text));
    TMemoryStream response(std::string("untouched"));
    // Preset so the test sees the text is replaced, even when the server text is empty.
    std::u16string error = u"old text";
    EXPECT_FALSE(ReadServerResponse(&request, response, 0, &worker, error));
    EXPECT_EQ(error, c.expected);
    // A failed answer leaves the caller's stream as it was.
    EXPECT_EQ(response.Bytes(), "untouched");
  }
}

TEST_F(ResponseReaderTest, ConnectionClosedFailures) {
  struct TCase {
    const char* name;
    std::vector<std::string> pieces;  // then the connection is reported closed
    std::u16string expected;
  };
  const std::string payload = "KVSTART" + TFaultServer::Packed("complete");
  // The payload is 23 bytes, 7 for KVSTART and 16 packed. With "junk" in front, a length of 4 + 23
  // = 27 reports 23 received and 4 before the marker. "HTML page" counts as 9 bytes without the
  // marker and 0 received.
  const TCase cases[] = {
      {"nothing at all", {}, kClosedBeforeLength + u"：回應在長度欄位收到 0/4 位元組時結束"},
      {"two of the four length bytes",
       {std::string("\x05\x00", 2)},
       kClosedBeforeLength + u"：回應在長度欄位收到 2/4 位元組時結束"},
      {"length 0 and nothing else",
       {Le32(0)},
       kClosedInBody + u"：回應未宣告長度，收到 0 位元組後連線關閉，沒有 KVSTART 標記"},
      {"length 0 and a complete payload",
       {Le32(0), payload},
       kClosedInBody + u"：回應未宣告長度，收到 23 位元組後連線關閉"},
      {"announced length not reached",
       {Le32(500), payload},
       kClosedInBody + u"：回應不完整：宣告 500 位元組，收到 23"},
      {"prefix text not counted by the length test",
       {Le32(static_cast<uint32_t>(4 + payload.size())), "junk", payload},
       kClosedInBody + u"：回應不完整：宣告 27 位元組，收到 23，KVSTART 之前另有 4 位元組"},
      {"no marker at all",
       {Le32(100), "HTML page"},
       kClosedInBody + u"：回應不完整：宣告 100 位元組，收到 0，另有 9 位元組不含 KVSTART 標記"},
  };
  for (const TCase& c : cases) {
    TCheckConnectThread worker(nullptr);
    TFakeRequest request;
    request.worker = &worker;
    for (const std::string& piece : c.pieces) request.Add(piece);
    // Every case ends with the connection reported closed after its listed pieces.
    request.AddClosed();
    TMemoryStream response;
    std::u16string error;
    EXPECT_FALSE(ReadServerResponse(&request, response, 0, &worker, error)) << c.name;
    EXPECT_EQ(error, c.expected) << c.name;
  }
}

TEST_F(ResponseReaderTest, PrefixTextIsIgnoredAfterFourEmptyPasses) {
  const std::string payload = "KVSTART" + TFaultServer::Packed("after the junk");
  // The length counts the four junk bytes before the marker too; they are passed over and only the
  // marker onward is unpacked.
  request_.Add(Le32(static_cast<uint32_t>(4 + payload.size())));
  request_.Add("junk");
  request_.Add(payload);
  ASSERT_TRUE(ReadAnswer());
  EXPECT_EQ(response_.Bytes(), "after the junk");
}

TEST_F(ResponseReaderTest, RepeatedReadFailuresEndReadingWithWhatArrived) {
  const std::string payload = "KVSTART" + TFaultServer::Packed("partial but whole");
  // The payload is whole but far shorter than 100000 bytes. After four failed reads the reader
  // stops waiting and unpacks what it has, leaving "never read" queued.
  request_.Add(Le32(100000));  // announces more than will come
  request_.Add(payload);
  for (int i = 0; i < 4; ++i) request_.AddFailure();
  request_.Add("never read");
  ASSERT_TRUE(ReadAnswer());
  EXPECT_EQ(response_.Bytes(), "partial but whole");
  ASSERT_EQ(request_.pieces.size(), 1u);
}

TEST_F(ResponseReaderTest, DamagedPayloadFailsWithTheUnpackingMessage) {
  // A marker followed by bytes that are no zlib stream; only the start of the unpacking message is
  // checked.
  request_.Add(TFaultServer::Framed("KVSTART" + std::string("not a zlib stream")));
  EXPECT_FALSE(ReadAnswer());
  EXPECT_EQ(error_.rfind(u"Decompression error: ", 0), 0u);
}

// What the zlib-only unpacking makes of a packed payload: the bytes, or the
// failure's text.
struct TUnpacked {
  bool ok = false;
  std::string bytes;
  std::u16string text;
};

// Unpacks with UnpackStream alone under the same kMaxAnswerBytes cap. A thrown exception's text,
// widened by ByteTextToWide, becomes the expected error, and ok stays false.
TUnpacked UnpackedByZlibAlone(const std::string& packed) {
  TUnpacked result;
  try {
    TMemoryStream source(packed);
    TMemoryStream out;
    UnpackStream(source, out, nullptr, kMaxAnswerBytes);
    result.bytes = out.Bytes();
    result.ok = true;
  } catch (const std::exception& e) {
    result.text = ByteTextToWide(e.what());
  }
  return result;
}

// However a payload is packed, cut or damaged, the answer gives exactly what
// unpacking with zlib alone gives: the same bytes, or the same failure text
// with the caller's stream untouched.
TEST(AnswerUnpackingTest, GivesWhatZlibAloneGives) {
  // 512 << 10 is 524288 bytes of executable-like data.
  const std::string piece = ExecutableLikeBytes(512 << 10);
  const std::string packed = TFaultServer::Packed(piece);
  std::string damaged = packed;
  // Flips bits in the byte one third of the way in. wrong_check flips the lowest bit of the last
  // byte, inside the check value.
  damaged[damaged.size() / 3] = static_cast<char>(damaged[damaged.size() / 3] ^ 0x55);
  std::string wrong_check = packed;
  wrong_check.back() = static_cast<char>(wrong_check.back() ^ 1);
  // 0x78 0xBB asks for a preset dictionary; 0x68 0x05 declares a 16 KiB
  // window (the stream itself reaches back no further than that).
  std::string dictionary = packed;
  dictionary.replace(0, 2, "\x78\xBB");
  std::string small_window = TFaultServer::Packed(std::string(70000, 'w') + "end");
  small_window.replace(0, 2, "\x68\x05");
  // 4096 bytes past kLargeDataThreshold, and the reader must still give back every byte.
  const std::string large = ExecutableLikeBytes(kLargeDataThreshold + 4096);
  const struct {
    const char* name;
    std::string packed;
    const std::string* whole;  // what unpacking must give back, where known
  } cases[] = {
      {"piece", packed, &piece},
      {"short text", TFaultServer::Packed("hello, server"), nullptr},
      {"bytes after the stream", packed + "trailing bytes", &piece},
      {"cut off in the data", packed.substr(0, packed.size() / 2), nullptr},
      {"cut off in the check value", packed.substr(0, packed.size() - 2), &piece},
      {"damaged data", damaged, nullptr},
      {"wrong check value", wrong_check, nullptr},
      {"dictionary header", dictionary, nullptr},
      {"smaller window", small_window, nullptr},
      {"far more output than packed bytes", TFaultServer::PackedZeros(3 << 20), nullptr},
      {"marked large answer", TFaultServer::Packed(large), &large},
      {"not a zlib stream", "not a zlib stream", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The baseline comes from zlib alone. Where whole is set, the baseline must itself give the
    // exact original, which shows the case is a success and not a shared failure.
    const TUnpacked expected = UnpackedByZlibAlone(c.packed);
    if (c.whole != nullptr) {
      ASSERT_TRUE(expected.ok);
      ASSERT_EQ(expected.bytes, *c.whole);
    }
    TFakeRequest request;
    request.Add(TFaultServer::Framed("KVSTART" + c.packed));
    TMemoryStream response(std::string("untouched"));
    std::u16string error;
    // No worker is passed here, and the request has none set.
    EXPECT_EQ(ReadServerResponse(&request, response, 0, nullptr, error), expected.ok);
    if (expected.ok) {
      EXPECT_TRUE(response.Bytes() == expected.bytes) << response.Size() << " bytes";
      // Successful reads hand back the stream rewound, as in the framed tests.
      EXPECT_EQ(response.Position(), 0);
    } else {
      EXPECT_EQ(error, expected.text);
      EXPECT_EQ(response.Bytes(), "untouched");
    }
  }
}

// Damage at random places, the same each run: flipped bits, a cut, bytes
// added after the stream, or all of them.
TEST(AnswerUnpackingTest, DamagedCopiesGiveWhatZlibAloneGives) {
  const std::string packed = TFaultServer::Packed(ExecutableLikeBytes(40000));
  // A fixed seed makes the damage the same on every run.
  std::mt19937 random(20261212);
  int failures = 0;
  for (int round = 0; round < 400; ++round) {
    std::string copy = packed;
    // Kind 0 flips 1 to 3 bits. Kind 1 cuts the copy to between 1 byte and its full length. Kind 2
    // appends 1 to 16 copies of one byte. Kind 3 does all three, in that order.
    const int kind = round % 4;
    if (kind == 0 || kind == 3) {
      for (int flips = 1 + round % 3; flips > 0; --flips) {
        const size_t at = random() % copy.size();
        copy[at] = static_cast<char>(copy[at] ^ (1 << (random() % 8)));
      }
    }
    if (kind == 1 || kind == 3) copy.resize(1 + random() % copy.size());
    if (kind == 2 || kind == 3) copy += std::string(1 + random() % 16, static_cast<char>(random()));
    SCOPED_TRACE("round " + std::to_string(round));
    const TUnpacked expected = UnpackedByZlibAlone(copy);
    failures += expected.ok ? 0 : 1;
    TFakeRequest request;
    request.Add(TFaultServer::Framed("KVSTART" + copy));
    TMemoryStream response(std::string("untouched"));
    std::u16string error;
    ASSERT_EQ(ReadServerResponse(&request, response, 0, nullptr, error), expected.ok);
    if (expected.ok) {
      ASSERT_TRUE(response.Bytes() == expected.bytes) << response.Size() << " bytes";
    } else {
      ASSERT_EQ(error, expected.text);
    }
  }
  // Both outcomes were met many times over.
  EXPECT_GT(failures, 50);
  // Across 400 rounds, more than 50 and fewer than 350 failures shows that both outcomes were
  // compared often.
  EXPECT_LT(failures, 350);
}

TEST_F(ResponseReaderTest, AnswerWithoutPayloadLeavesTheStreamUntouched) {
  // The marker with no packed bytes after it counts as success, and nothing is written.
  request_.Add(TFaultServer::Framed("KVSTART"));
  EXPECT_TRUE(ReadAnswer());
  EXPECT_EQ(response_.Bytes(), "untouched");
}

// A refused time-out as each transport words it.
#ifdef _WIN32
const std::string kNegativeTimeOutText = WinInetMessage(ERROR_INVALID_PARAMETER);
#else
const std::string kNegativeTimeOutText = "A time-out cannot be negative";
#endif

TEST(WinInetErrorTextTest, TakesTheTextOfTheFailedCall) {
  std::unique_ptr<TTransportSession> session =
      OpenHttpSession("agent", THttpAccess::Direct, nullptr);
  ASSERT_NE(session, nullptr);
  std::string cause;
  // A negative connect time-out is refused, and the failure's message is left in cause.
  EXPECT_FALSE(session->SetOption(THttpOption::ConnectTimeout, -1, &cause));
  std::u16string text = u"unchanged";
  // With false the cause is not taken: the call returns true and leaves text alone. With true the
  // cause replaces text and the call returns false.
  EXPECT_TRUE(WinInetErrorText(false, cause, text));
  EXPECT_EQ(text, u"unchanged");
  EXPECT_FALSE(WinInetErrorText(true, cause, text));
  EXPECT_EQ(WideToUtf8(text), kNegativeTimeOutText);

  // A call that succeeds leaves the text of an earlier failure alone.
  EXPECT_TRUE(session->SetOption(THttpOption::ConnectTimeout, 1000, &cause));
  EXPECT_EQ(cause, kNegativeTimeOutText);
}

TEST(WinInetErrorTextTest, CutsAtTheFirstZeroByteAndTheClosingLineBreaks) {
  const struct {
    std::string message;
    bool taken;
    std::u16string text;
  } cases[] = {
      {"", false, u"unchanged"},
      {"plain", true, u"plain"},
      {"two lines\r\n\r\n", true, u"two lines"},
      {"inner\nbreak\n", true, u"inner\nbreak"},
      {std::string("cut\0here", 8), true, u"cut"},
  };
  for (const auto& c : cases) {
    std::u16string text = u"unchanged";
    // The return is true exactly when the message was not taken.
    EXPECT_EQ(WinInetErrorText(true, c.message, text), !c.taken) << c.message;
    EXPECT_EQ(text, c.text) << c.message;
  }
}

TEST_F(ResponseReaderTest, NoRequestFailsAtOnce) {
  // A null request fails before any read, with a fixed text.
  EXPECT_FALSE(ReadServerResponse(nullptr, response_, 0, &worker_, error_));
  EXPECT_EQ(error_, u"資料讀取失敗");
}

TEST_F(ResponseReaderTest, AnnouncedLengthAboveTheCapIsRefused) {
  // kMaxAnswerBytes is 268435456, so one more is 268435457; the length field alone is refused and
  // the stream stays untouched.
  request_.Add(Le32(static_cast<uint32_t>(kMaxAnswerBytes + 1)));
  request_.Add("KVSTART");
  EXPECT_FALSE(ReadAnswer());
  EXPECT_EQ(error_, u"接收主機回傳資料時，資料超過上限：268435457 > 268435456");
  EXPECT_EQ(response_.Bytes(), "untouched");
}

TEST_F(ResponseReaderTest, DecompressionBombIsRefused) {
  // 300 << 20 zero bytes unpack to 300 MiB, past the 268435456-byte cap, though the packed form is
  // small.
  request_.Add(TFaultServer::Framed("KVSTART" + TFaultServer::PackedZeros(300LL << 20)));
  EXPECT_FALSE(ReadAnswer());
  EXPECT_EQ(error_, u"Decompression error: output exceeds 268435456 bytes");
  EXPECT_EQ(response_.Bytes(), "untouched");
}

// An answer held to what the call asked for: a piece of 4096 bytes may come
// back as at most 4096 bytes, packed within zlib's bound of them.
TEST(ResponseReaderLimitsTest, AnswersBeyondTheAskedPayloadFailAtOnce) {
  TAnswerLimits limits;
  // Asks for at most 4096 payload bytes; AnswerLengthBound turns that into the largest answer
  // length accepted.
  limits.MaxPayload = 4096;
  const int64_t bound = AnswerLengthBound(limits);
  const std::string bound_text = std::to_string(bound);
  const std::string fits = ExecutableLikeBytes(4096);
  struct TCase {
    const char* name;
    std::vector<std::string> pieces;
    bool ok;
    std::u16string error;  // the whole text
    size_t left_unread;    // pieces never asked for
  };
  const std::string tail = "never read";
  // bound + 1 bytes follow the 7-byte marker. The reported size is too_long_body.size() - 7, which
  // is bound + 1.
  const std::string too_long_body = "KVSTART" + std::string(static_cast<size_t>(bound + 1), 'x');
  // A length above the bound is refused before KVSTART is read, so two pieces stay queued; every
  // other case leaves only the tail.
  const TCase cases[] = {
      {"the whole payload asked for", {TFaultServer::OkAnswerBody(fits), tail}, true, u"", 1},
      {"an error text",
       {TFaultServer::ErrorAnswerBody(std::string(1000, 'e')), tail},
       false,
       Utf8ToWide(std::string(1000, 'e')),
       1},
      {"a length above the bound",
       {Le32(static_cast<uint32_t>(bound + 1)), "KVSTART", tail},
       false,
       u"接收主機回傳資料時，資料超過上限：" + Utf8ToWide(std::to_string(bound + 1)) + u" > " +
           Utf8ToWide(bound_text),
       2},
      {"no length, bytes past the bound",
       {Le32(0), too_long_body.substr(0, 30000), too_long_body.substr(30000), tail},
       false,
       u"接收主機回傳資料時，資料超過上限：" +
           Utf8ToWide(std::to_string(too_long_body.size() - 7)) + u" > " + Utf8ToWide(bound_text),
       1},
      {"packed within the bound, one byte more unpacked",
       {TFaultServer::OkAnswerBody(fits + "!"), tail},
       false,
       u"Decompression error: output exceeds 4096 bytes",
       1},
      {"a bomb packed within the bound",
       {TFaultServer::Framed("KVSTART" + TFaultServer::PackedZeros(4 << 20)), tail},
       false,
       u"Decompression error: output exceeds 4096 bytes",
       1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TCheckConnectThread worker(nullptr);
    TFakeRequest request;
    request.worker = &worker;
    for (const std::string& piece : c.pieces) request.Add(piece);
    TMemoryStream response(std::string("untouched"));
    std::u16string error;
    EXPECT_EQ(ReadServerResponse(&request, response, 0, &worker, error, limits), c.ok);
    EXPECT_EQ(error, c.error) << WideToUtf8(error);
    // Only the successful case writes, and then exactly the 4096 asked bytes.
    EXPECT_EQ(response.Bytes(), c.ok ? fits : "untouched");
    EXPECT_EQ(request.pieces.size(), c.left_unread);
  }
}

// The bound is zlib's for the payload, so that whatever the server packs
// the asked bytes into (any level, even bytes that do not pack) fits it.
TEST(ResponseReaderLimitsTest, PackedPiecesFitTheBound) {
  std::mt19937 random(23);
  std::string noise(524288, '\0');
  // Random bytes hardly pack, so their packed form comes close to the bound.
  for (char& c : noise) c = static_cast<char>(random());
  for (const std::string& payload : {noise, ExecutableLikeBytes(524288), std::string(100, 'a')}) {
    TAnswerLimits limits;
    limits.MaxPayload = static_cast<int64_t>(payload.size());
    // Levels 0, 3, 6 and 9. Level 0 stores the bytes without packing, giving the largest output.
    for (int level = 0; level <= 9; level += 3) {
      TMemoryStream source(payload);
      TMemoryStream packed;
      CompressStream(source, packed, level);
      // The 7 is the KVSTART marker, which shares the bound with the packed bytes.
      EXPECT_LE(7 + packed.Size(), AnswerLengthBound(limits)) << payload.size() << " " << level;
    }
  }
  TAnswerLimits piece;
  piece.MaxPayload = 524288;
  // For a 524288-byte piece the bound stays less than 1024 bytes above the payload.
  EXPECT_LT(AnswerLengthBound(piece), 524288 + 1024);
  // Default limits give the overall cap itself.
  EXPECT_EQ(AnswerLengthBound(TAnswerLimits()), kMaxAnswerBytes);
  piece.MaxPayload = 32;  // a digest text: room for an error text all the same
  EXPECT_EQ(AnswerLengthBound(piece), kSmallAnswerBytes);
}

}  // namespace
