#include "net/divided_upload.h"

#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/decimal.h"
#include "base/wire_format.h"
#include "net/command_calls.h"
#include "net/link_settings.h"
#include "net/post_server_request.h"
#include "net/request_envelope.h"
#include "pack/text_encodings.h"
#include "platform/code_page.h"

namespace {

const std::u16string kLoginItem = std::u16string(u"LOGINKEY:") + kLoginKey.wide;
constexpr int kPieceTries = 6;
// Every call made here: the time limit derived from the body size, three
// attempts of its own.
constexpr int32_t kCallTimeLimit = 0;
constexpr int32_t kCallAttempts = 3;
// The pause after a failed piece call.
constexpr auto kPauseAfterFailedPiece = std::chrono::milliseconds(100);

// A decimal integer as the whole text (optional sign, digits, 32-bit range),
// or std::invalid_argument naming the text.
int64_t DecimalValue(const std::u16string& text) {
  int32_t value = 0;
  if (!ParseDecimalInt32(text, value)) {
    throw std::invalid_argument("'" + WideToUtf8(text) + "' is not a valid integer value");
  }
  return value;
}

}  // namespace

bool UploadStreamToServer(const std::u16string& Command, const std::u16string& Host, int32_t Port,
                          TMemoryStream& Body, std::string& HeaderBlock, std::u16string& ErrorText,
                          int32_t PieceSize) {
  const int64_t size = Body.Size();
  if (Command == u"SRC30F" || size < kDivideThreshold) {
    HeaderBlock += "Content-Length:" + std::to_string(size) + "\r\n";
    Body.SetPosition(0);
    return true;
  }
  if (PieceSize <= 0) PieceSize = kUploadPieceSize;

  struct TRewind {
    TMemoryStream& body;
    ~TRewind() { body.SetPosition(0); }
  } rewind{Body};

  std::u16string stream_id;
  if (!CallCommandText(kObjectName.wide, u"GET_SERVER_STREAM_ID", Host, Port, {kLoginItem},
                       stream_id, ErrorText, kCallTimeLimit, kCallAttempts)) {
    return false;
  }
  const std::vector<std::u16string> piece_params = {kLoginItem, u"_STREAM_ID:" + stream_id};

  int64_t offset = 0;
  while (offset < size) {
    const int64_t length = std::min<int64_t>(PieceSize, size - offset);
    TMemoryStream piece;
    piece.Write(Body.Memory() + offset, length);
    bool acknowledged = false;
    for (int attempt = 1; attempt <= kPieceTries; ++attempt) {
      if (LinkCancelled()) {
        ErrorText = kLinkCancelledText;
        return false;
      }
      piece.SetPosition(0);
      std::u16string answer;
      if (CallCommandBodyText(kObjectName.wide, u"UPLOAD_STREAM_TO_SERVER", Host, Port,
                              piece_params, piece, answer, ErrorText, kCallTimeLimit,
                              kCallAttempts)) {
        if (DecimalValue(answer) != length) return false;
        acknowledged = true;
        break;
      }
      std::this_thread::sleep_for(kPauseAfterFailedPiece);
    }
    if (!acknowledged) return false;
    offset += length;
  }

  Body.Clear();
  HeaderBlock += "Content-Length:0\r\n";
  HeaderBlock += HeaderFieldLine("_SEND_DIV_POST_STREAMID", WideToAnsi(stream_id));
  return true;
}
