/*
 * Turns an HTTP request into a TServerRequest. Header fields whose names start with '_' are
 * decoded into fields, and then the post type, the command and the login key are checked. The body
 * comes either from the HTTP request or from a held upload stream, and is unpacked whole or as a
 * container with OTHERHEAD items and an optional ORGSTREAM body. A single TDecodeBudget, sized
 * from max_unpacked_bytes times a factor, is charged for every field, item and unpacked byte
 * across all these steps, so a small request cannot expand beyond it.
 */
#include "request_decoder.h"

#include <algorithm>
#include <string_view>

#include "answer_packing.h"
#include "upload_store.h"
#include "wire_decoding.h"

namespace {

// Only ASCII a–z are folded; every other byte must match exactly.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
  }
  return true;
}

// Compares without an early exit, so the time taken tells nothing about how
// much of a guessed key was right (its length is no secret worth hiding).
bool SameKey(const std::string& given, const std::string& expected) {
  // Only a length mismatch returns early; equal lengths always run the full loop.
  if (given.size() != expected.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < given.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ expected[i]);
  }
  return difference == 0;
}

// Field names match exactly and the first one found wins; container entry names are matched
// ignoring case.
const std::string* FindField(const TServerRequest& request, const std::string& name) {
  for (const auto& [key, value] : request.fields) {
    if (key == name) return &value;
  }
  return nullptr;
}

const std::string* FindEntry(const TContainerEntries& entries, std::string_view name) {
  for (const auto& [key, value] : entries) {
    if (EqualsIgnoringCase(key, name)) return &value;
  }
  return nullptr;
}

// Unpacks one request part within the part limit and what is left of the
// budget, and charges what it made.
bool UnpackPart(std::string_view packed, int64_t part_limit, TDecodeBudget* budget,
                std::string* out, std::string* error) {
  // The unpack limit is the smaller of the two: with a 64 MiB part limit and 10 MiB of budget
  // left, unpacking stops past 10 MiB.
  if (!UnpackRequestPart(packed, std::min(part_limit, budget->left()), out, error)) return false;
  budget->Charge(0, static_cast<int64_t>(out->size()));  // fits: the limit saw to that
  return true;
}

// Turns the OTHERHEAD string list into NAME=VALUE items, split at the first
// "=" (a line without one is an item with an empty name).
bool DecodeItems(std::string_view packed, int64_t part_limit, TDecodeBudget* budget,
                 TServerRequest* request, std::string* error) {
  std::string list_bytes;
  if (!UnpackPart(packed, part_limit, budget, &list_bytes, error)) {
    *error = "damaged OTHERHEAD entry: " + *error;
    return false;
  }
  std::vector<std::string> lines;
  if (!ParseStringList(list_bytes, &lines, error, budget)) return false;
  // Swapping with an empty string frees the unpacked list now that its lines hold the data.
  std::string().swap(list_bytes);
  // Each line is charged as one count on top of its bytes.
  if (!budget->Charge(static_cast<int64_t>(lines.size()), 0)) {
    *error = "request too large to decode: it describes more than the decoding budget holds";
    return false;
  }
  request->items.reserve(lines.size());
  for (std::string& line : lines) {
    // "NAME=a=b" gives ("NAME", "a=b"), and "flag" gives ("", "flag").
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      request->items.emplace_back(std::string(), std::move(line));
    } else {
      request->items.emplace_back(line.substr(0, eq), line.substr(eq + 1));
      // The substrings are copies, so the line's own storage is released at once.
      std::string().swap(line);
    }
  }
  return true;
}

bool DecodeBody(const std::string& body, bool with_container, int64_t limit, TDecodeBudget* budget,
                TServerRequest* request, std::string* error) {
  if (!with_container) {
    if (!UnpackPart(body, limit, budget, &request->body, error)) {
      *error = "damaged request body: " + *error;
      return false;
    }
    return true;
  }
  TContainerEntries entries;
  if (!ParseContainer(body, &entries, error, budget)) return false;
  const std::string* other_head = FindEntry(entries, "OTHERHEAD");
  if (!other_head) {
    *error = "damaged container: no OTHERHEAD entry";
    return false;
  }
  if (!DecodeItems(*other_head, limit, budget, request, error)) return false;
  // ORGSTREAM is optional; without it the request body stays empty.
  if (const std::string* org = FindEntry(entries, "ORGSTREAM")) {
    if (!UnpackPart(*org, limit, budget, &request->body, error)) {
      *error = "damaged ORGSTREAM entry: " + *error;
      return false;
    }
  }
  return true;
}

}  // namespace

bool DecodeRequest(const THttpRequest& http, const TDecodeSettings& settings,
                   TServerRequest* request, std::string* error) {
  *request = TServerRequest();
  request->peer = http.peer;
  TDecodeBudget budget(settings.max_unpacked_bytes * server_defaults::kDecodeBudgetFactor);
  for (const auto& [name, value] : http.headers) {
    // Only names starting with '_' are kept. Each one is charged one count and its raw size before
    // any decoding.
    if (name.empty() || name[0] != '_') continue;
    if (!budget.Charge(1, static_cast<int64_t>(name.size() + value.size()))) {
      *error = "request too large to decode: it describes more than the decoding budget holds";
      return false;
    }
    std::string plain_name, plain_value;
    if (!DecodeHeaderField(name, &plain_name, error) ||
        !DecodeHeaderField(value, &plain_value, error)) {
      *error = "malformed header field: " + *error;
      return false;
    }
    request->fields.emplace_back(std::move(plain_name), std::move(plain_value));
  }

  if (const std::string* command = FindField(*request, "CORVNAECOMMAND")) {
    request->command = *command;
  }
  // The post type is checked before the command, so a request missing both reports the post type.
  const std::string* post_type = FindField(*request, "CORVANELINKPOSTTYPE");
  if (!post_type || *post_type != "KVPOST") {
    *error = "missing or wrong field CORVANELINKPOSTTYPE";
    return false;
  }
  if (request->command.empty()) {
    *error = "missing field CORVNAECOMMAND";
    return false;
  }
  bool key_seen = false;
  // Every LOGINKEY field is compared, so a single wrong copy among duplicates refuses the request.
  for (const auto& [name, value] : request->fields) {
    if (name != "LOGINKEY") continue;
    if (!SameKey(value, settings.login_key)) {
      *error = "login key refused";
      return false;
    }
    key_seen = true;
  }
  if (!key_seen) {
    *error = "missing field LOGINKEY";
    return false;
  }

  const std::string* other_head = FindField(*request, "KV_OTHER_HEAD_KV");
  const bool with_container = other_head && *other_head == "T";
  // An upload stream replaces the body, so the HTTP body has to be empty.
  if (const std::string* stream_id = FindField(*request, "_SEND_DIV_POST_STREAMID")) {
    if (!http.body.empty()) {
      *error = "a request naming an upload stream must have an empty body";
      return false;
    }
    if (!settings.uploads) {
      *error = "unknown upload stream id";
      return false;
    }
    TBudgetCharge charge;  // given back after the stream's bytes are gone
    std::string uploaded;
    bool busy = false;
    // The stream's bytes are charged to body_memory, and charge keeps that hold until this
    // function returns, through the whole decode.
    if (!settings.uploads->Take(*stream_id, settings.body_memory, &charge, &uploaded, &busy,
                                error)) {
      return false;
    }
    return DecodeBody(uploaded, with_container, settings.max_unpacked_bytes, &budget, request,
                      error);
  }
  return DecodeBody(http.body, with_container, settings.max_unpacked_bytes, &budget, request,
                    error);
}
