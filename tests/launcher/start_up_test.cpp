#include "launcher/start_up.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/data_folder.h"
#include "base/utf.h"
#include "pack/compression.h"
#include "platform/folders.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace {

// The machine's fixed and shared data folders take precedence over the
// documents folder; where one exists the outcome depends on the machine.
bool MachineHasADataFolder() {
  return FolderExists(kFixedDataFolder) || FolderExists(kSharedDataFolder);
}

TEST(PrepareDataFolderTest, CreatesTheDocumentsFolderAndMakesItTheWorkFolder) {
  if (MachineHasADataFolder()) GTEST_SKIP() << "this machine has a fixed or shared data folder";
  TTempDir temp;
  TScopedEnv env;
  env.IsolateHome(temp.File("home"));
  const std::u16string before = WorkFolder();

  const std::string expected = temp.File("home/Documents/CorvaneWeb");
  ASSERT_FALSE(PathExists(expected));
  EXPECT_EQ(WideToUtf8(PrepareDataFolder()), expected);
  EXPECT_TRUE(FolderExists(Utf8ToWide(expected)));
  EXPECT_EQ(WideToUtf8(WorkFolder()), expected);
  EXPECT_EQ(WideToUtf8(MakeWorkFileName()).rfind(expected + "/S", 0), 0u);
  SetWorkFolder(before);
}

}  // namespace
