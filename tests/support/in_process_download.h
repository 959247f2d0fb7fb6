// The base of a download test that talks to a reference server in its own
// process and may wrap that server's commands (Linux, where the server
// library is linked into the tests). SetUp starts the server and names the
// download's two ends: the served Nimbara.exe (its folder made, the file
// not written yet) and the local target in a fresh folder. TearDown stops
// the server, so that no wrapped command runs into a finished test; a
// derived fixture that holds requests back lets them go first.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "corvane_server.h"
#include "support/reference_server.h"
#include "support/test_support.h"

class TInProcessDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(reference_.StartInProcess(&error, background_threads_)) << error;
    server_ = reference_.in_process();
    std::filesystem::create_directories(reference_.root() + "/_WEBPATH/CorvanePage");
    server_path_ = reference_.root() + "/_WEBPATH/CorvanePage/Nimbara.exe";
    target_ = local_.File("Nimbara.exe");
  }
  void TearDown() override {
    if (server_) server_->Stop();
  }

  // Set by a derived fixture's constructor: the server's work pool (0: as
  // the server sizes it).
  int background_threads_ = 0;
  TReferenceServer reference_;
  TCorvaneServer* server_ = nullptr;  // reference_'s
  TTempDir local_;
  std::string server_path_;  // the served Nimbara.exe
  std::string target_;       // the local Nimbara.exe
};
