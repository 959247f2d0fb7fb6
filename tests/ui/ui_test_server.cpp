/*
 * Runs the reference server for the launcher tests and changes its answers command by command. The
 * constructor sets it up on loopback with port 0, so the system picks the port, and serves the
 * temporary root; the port is known only after Start. PublishBrowser writes bytes straight into
 * that root, where the running server serves them. AnswerAlive and SlowPieces swap a command's
 * handler by name, and SlowPieces wraps whatever handler was registered before it.
 */
#include "ui/ui_test_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

TTestServer::TTestServer() {
  TServerOptions options;
  options.listen_address = "127.0.0.1";
  options.port = 0;
  options.root = root_.path();
  options.log_requests = false;
  options.threads = 2;
  server_ = std::make_unique<TCorvaneServer>(options);
}

TTestServer::~TTestServer() { server_->Stop(); }

void TTestServer::Start() {
  std::string error;
  ASSERT_TRUE(server_->Start(&error)) << error;
}

void TTestServer::PublishBrowser(const std::string& bytes) {
  const std::string folder = root_.File("_WEBPATH/CorvanePage");
  std::filesystem::create_directories(folder);
  WriteFileBytes(folder + "/Nimbara.exe", bytes);
}

void TTestServer::AnswerAlive(const std::string& payload, bool ok) {
  server_->RegisterCommand("TEST_SERVER_ALIVE", [payload, ok](const TServerRequest&) {
    TServerAnswer answer;
    answer.ok = ok;
    if (ok)
      answer.payload = payload;
    else
      answer.error_text = payload;
    return answer;
  });
}

void TTestServer::SlowPieces(int ms) {
  // The current handler is captured by value, so the wrapper still answers as before, only later.
  const TCommandHandler pieces = server_->Handler("GET_SERVER_FILE_STREAM");
  server_->RegisterCommand("GET_SERVER_FILE_STREAM", [pieces, ms](const TServerRequest& request) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return pieces(request);
  });
}
