#include "support/reference_server.h"

#include <cstdlib>
#include <vector>

#include "base/utf.h"
#include "base/wire_format.h"
#include "net/command_calls.h"
#include "support/test_support.h"

#if CORVANE_IN_PROCESS_SERVER
#include "corvane_server.h"
#else
// This build has no server library (Windows): only a running server serves.
class TCorvaneServer {};
#endif

namespace {

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// The value after "name=" in "requests=1,data_pieces=2,...", or 0.
uint64_t Field(const std::string& stats, const std::string& name) {
  const std::string key = name + "=";
  size_t at = stats.find(key);
  while (at != std::string::npos && at != 0 && stats[at - 1] != ',') at = stats.find(key, at + 1);
  if (at == std::string::npos) return 0;
  return std::strtoull(stats.c_str() + at + key.size(), nullptr, 10);
}

}  // namespace

TReferenceServer::TReferenceServer() = default;

TReferenceServer::~TReferenceServer() {
#if CORVANE_IN_PROCESS_SERVER
  if (server_) server_->Stop();
#endif
}

bool TReferenceServer::ExternalNamed() {
  return !Variable("CORVANE_SERVER_PORT").empty() && !Variable("CORVANE_SERVER_ROOT").empty();
}

bool TReferenceServer::Start(std::string* error) {
  if (ExternalNamed()) {
    port_ = std::atoi(Variable("CORVANE_SERVER_PORT").c_str());
    root_ = Variable("CORVANE_SERVER_ROOT");
    return ResetCounts(error);
  }
  return StartInProcess(error);
}

bool TReferenceServer::StartInProcess(std::string* error, int background_threads) {
#if CORVANE_IN_PROCESS_SERVER
  own_root_ = std::make_unique<TTempDir>();
  root_ = own_root_->path();
  TServerOptions options;
  options.port = 0;
  options.root = root_;
  options.log_requests = false;
  if (background_threads > 0) options.background_threads = background_threads;
  server_ = std::make_unique<TCorvaneServer>(options);
  if (!server_->Start(error)) return false;
  port_ = server_->Port();
  return true;
#else
  (void)background_threads;
  *error = "no reference server: set CORVANE_SERVER_PORT and CORVANE_SERVER_ROOT";
  return false;
#endif
}

bool TReferenceServer::AskCounts(TServerCounts* counts, std::string* error) {
  std::u16string result, error_text;
  const std::u16string login = u"LOGINKEY:" + Utf8ToWide(std::string(kLoginKey.narrow));
  if (!CallCommandText(Utf8ToWide(std::string(kObjectName.narrow)), u"SERVER_STATS", u"127.0.0.1",
                       port_, {login}, result, error_text, /*TimeLimit=*/0, /*MaxAttempts=*/3)) {
    *error = "SERVER_STATS: " + WideToUtf8(error_text);
    return false;
  }
  const std::string stats = WideToUtf8(result);
  counts->requests = Field(stats, "requests");
  counts->data_pieces = Field(stats, "data_pieces");
  counts->digest_confirmed_pieces = Field(stats, "digest_confirmed_pieces");
  counts->file_info_requests = Field(stats, "file_info_requests");
  return true;
}

bool TReferenceServer::ResetCounts(std::string* error) {
#if CORVANE_IN_PROCESS_SERVER
  if (server_) {
    server_->ResetCounters();
    return true;
  }
#endif
  questions_ = 0;
  return AskCounts(&base_, error);
}

bool TReferenceServer::Counts(TServerCounts* counts, std::string* error) {
#if CORVANE_IN_PROCESS_SERVER
  if (server_) {
    const TServerCounters c = server_->Counters();
    counts->requests = c.requests;
    counts->data_pieces = c.data_pieces;
    counts->digest_confirmed_pieces = c.digest_confirmed_pieces;
    counts->file_info_requests = c.file_info_requests;
    return true;
  }
#endif
  TServerCounts now;
  if (!AskCounts(&now, error)) return false;
  ++questions_;  // this question, counted before its answer was made
  counts->requests = now.requests - base_.requests - questions_;
  counts->data_pieces = now.data_pieces - base_.data_pieces;
  counts->digest_confirmed_pieces = now.digest_confirmed_pieces - base_.digest_confirmed_pieces;
  counts->file_info_requests = now.file_info_requests - base_.file_info_requests;
  return true;
}
