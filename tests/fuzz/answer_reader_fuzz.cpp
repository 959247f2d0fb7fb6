// Fuzz target for the response reader: the answer framing (length, "KVSTART"
// and "KVERR", prefix text, stop test) and the unpacking of the payload.
// Input layout: the first byte seeds the sizes of the reads the answer is
// handed out in (1 to 64 bytes each); the rest is the answer body. The
// connection is reported closed after the last byte, so every input ends
// without waiting.
#include <cstddef>
#include <cstdint>
#include <string>

#include "../net/fake_request.h"
#include "net/check_connect_thread.h"
#include "net/response_reader.h"
#include "pack/stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint32_t seed = data[0];
  const std::string answer(reinterpret_cast<const char*>(data) + 1, size - 1);
  TCheckConnectThread worker(nullptr);
  TFakeRequest request;
  request.worker = &worker;
  for (size_t at = 0; at < answer.size();) {
    seed = seed * 1103515245u + 12345u;
    const size_t n = 1 + (seed >> 16) % 64;
    request.Add(answer.substr(at, n));
    at += n;
  }
  request.AddClosed();
  TMemoryStream response(std::string("untouched"));
  std::u16string error;
  const bool ok = ReadServerResponse(&request, response, /*TimeLimit=*/0, &worker, error);
  // A failure always says why (only the server's own error text after
  // "KVERR" may be empty); a success leaves the payload at position 0.
  if (!ok && error.empty() && answer.find("KVERR") == std::string::npos) __builtin_trap();
  if (ok && response.Position() != 0) __builtin_trap();
  return 0;
}
