/*
 * Tests the incremental answer parser. Bytes are pushed in pieces, each push returns a state (need
 * more, complete or failed), and Finish writes the unpacked payload or an error. Answers are built
 * with the fault server's helpers: a four-byte little-endian length, then a marker (KVSTART or
 * KVERR), then packed data or error text. The tests check that every way of cutting the same bytes
 * gives the same outcome, that the announced length decides completion, and that an oversized
 * length, an unending body and an inflating payload each fail at the point shown below.
 */
#include "net/answer_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fault_server.h"
#include "pack/stream.h"
#include "pack/text_encodings.h"

namespace {

// Keeps only the state returned by the last Push, plus what Finish reported and wrote.
struct TOutcome {
  TAnswerParser::TState state = TAnswerParser::TState::kNeedMore;
  bool ok = false;
  std::string payload;
  std::u16string error;
};

// Pushes the answer in pieces of step bytes, then judges it.
TOutcome Parse(const std::string& answer, size_t step, const TAnswerLimits& limits = {}) {
  TAnswerParser parser(limits);
  TOutcome outcome;
  // A step larger than the answer pushes it whole in one piece. Finish is called whatever the last
  // state was, so the error of a failed answer is always captured.
  for (size_t at = 0; at < answer.size(); at += step) {
    outcome.state = parser.Push(std::string_view(answer).substr(at, step));
  }
  TMemoryStream response;
  outcome.ok = parser.Finish(response, outcome.error);
  outcome.payload = response.Bytes();
  return outcome;
}

// Whatever pieces the bytes come in, the framing reads the same.
TEST(AnswerParserTest, SameResultForEveryWayOfCuttingTheBytes) {
  const std::string payload = "the payload of a piece, with KVSTART inside it";
  struct TCase {
    const char* name;
    std::string answer;
    bool ok;
    std::string payload;
    std::u16string error_start;
  };
  // In "prefix before the marker", four junk bytes sit between the length and KVSTART and must be
  // skipped. In "no length announced", the length field is four zero bytes. In "no marker", the 22
  // in the expected text is the 18 bytes of HTML plus the 4 length bytes.
  const std::vector<TCase> cases = {
      {"ok", TFaultServer::OkAnswerBody(payload), true, payload, u""},
      {"prefix before the marker",
       TFaultServer::Framed("KVSTART" + TFaultServer::Packed(payload)).insert(4, "junk"), true,
       payload, u""},
      {"error answer", TFaultServer::ErrorAnswerBody("no such file"), false, "", u"no such file"},
      {"no length announced", std::string(4, '\0') + "KVSTART" + TFaultServer::Packed(payload),
       true, payload, u""},
      {"no marker", TFaultServer::Framed("<html>hello</html>"), false, "",
       u"接收主機回傳資料時，回答沒有 KVSTART 標記：收到 22 位元組"},
  };
  for (const TCase& test : cases) {
    // Steps of 3, 5 and 11 split the length field and the marker at different offsets. A step of
    // 100000 pushes each answer at once.
    for (size_t step : {size_t{1}, size_t{3}, size_t{4}, size_t{5}, size_t{11}, size_t{100000}}) {
      SCOPED_TRACE(std::string(test.name) + " step " + std::to_string(step));
      const TOutcome outcome = Parse(test.answer, step);
      EXPECT_EQ(outcome.ok, test.ok) << WideToUtf8(outcome.error);
      EXPECT_EQ(outcome.payload, test.payload);
      // Only the start of the error is compared. An empty error_start matches any error, so the
      // success cases are judged by ok and payload alone.
      EXPECT_EQ(outcome.error.substr(0, test.error_start.size()), test.error_start);
    }
  }
}

TEST(AnswerParserTest, CompleteWhenTheAnnouncedLengthHasCome) {
  const std::string answer = TFaultServer::OkAnswerBody("abc");
  TAnswerParser parser(TAnswerLimits{});
  // With one byte still missing, the parser must keep asking for more. The last byte alone
  // completes the answer.
  EXPECT_EQ(parser.Push(std::string_view(answer).substr(0, answer.size() - 1)),
            TAnswerParser::TState::kNeedMore);
  EXPECT_EQ(parser.Push(std::string_view(answer).substr(answer.size() - 1)),
            TAnswerParser::TState::kComplete);
  // Length is the announced length, which excludes the four length bytes themselves.
  EXPECT_EQ(parser.Length(), answer.size() - 4);
}

// An answer is held to what the call asked for while it comes: a length
// above the bound fails on its four bytes, collected bytes beyond it on the
// push that passes it, and a bomb on unpacking.
TEST(AnswerParserTest, AnswersBeyondTheLimitsFailAtOnce) {
  // The bound is taken from AnswerLengthBound, so the test follows whatever headroom that function
  // adds above MaxPayload.
  const TAnswerLimits limits{.MaxPayload = 1000};
  const int64_t bound = AnswerLengthBound(limits);
  {
    TAnswerParser parser(limits);
    // Announces one byte more than the bound. Only the four length bytes are pushed, so the
    // failure must come before any body arrives.
    const std::string length =
        TFaultServer::Framed(std::string(static_cast<size_t>(bound) + 1, 'x'));
    EXPECT_EQ(parser.Push(std::string_view(length).substr(0, 4)), TAnswerParser::TState::kFailed);
    EXPECT_EQ(parser.Error(),
              u"接收主機回傳資料時，資料超過上限：" +
                  Utf8ToWide(std::to_string(bound + 1) + " > " + std::to_string(bound)));
  }
  {
    // Announces nothing and never ends: stopped at the bound, not later.
    TAnswerParser parser(limits);
    // A zero length announces nothing, so only the bound can stop the body.
    parser.Push(std::string(4, '\0') + "KVSTART");
    TAnswerParser::TState state = TAnswerParser::TState::kNeedMore;
    int64_t pushed = 0;
    // Stopping at ten times the bound keeps the loop finite even if the parser never fails.
    while (state == TAnswerParser::TState::kNeedMore && pushed < 10 * bound) {
      state = parser.Push(std::string(100, 'e'));
      pushed += 100;
    }
    EXPECT_EQ(state, TAnswerParser::TState::kFailed);
    // Each push adds 100 bytes, so failing within one push of the bound means the failure was not
    // put off.
    EXPECT_LE(pushed, bound + 100);
    EXPECT_LE(parser.HeldBytes(), bound + 100);
  }
  {
    // A megabyte of zeros packs small, so it passes the length bound. Unpacking it then exceeds
    // MaxPayload of 1000, and the test expects no partial payload to be left behind.
    const TOutcome outcome =
        Parse(TFaultServer::Framed("KVSTART" + TFaultServer::PackedZeros(1 << 20)), 4096, limits);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.error, u"Decompression error: output exceeds 1000 bytes");
    EXPECT_EQ(outcome.payload, "");
  }
}

}  // namespace
