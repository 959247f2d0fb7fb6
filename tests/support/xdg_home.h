// A fixture for tests of the special folders: a home folder and a
// configuration folder (XDG_CONFIG_HOME, created empty) below a temporary
// folder, every other XDG variable cleared; all put back after the test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "base/utf.h"
#include "platform/special_folder_path.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

class TXdgHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = temp_.File("home");
    config_ = temp_.File("config");
    env_.IsolateHome(home_);
    env_.Set("XDG_CONFIG_HOME", config_);
    ASSERT_EQ(mkdir(config_.c_str(), 0755), 0);
  }
  // The special folder's path, or "<failed>" and what the call left in it.
  std::string Path(int32_t folder) {
    std::u16string path = u"unchanged";
    if (!SpecialFolderPath(folder, path)) return "<failed>" + WideToUtf8(path);
    return WideToUtf8(path);
  }

  TTempDir temp_;
  TScopedEnv env_;
  std::string home_, config_;
};
