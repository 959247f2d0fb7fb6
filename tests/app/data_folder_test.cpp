/*
 * Tests ChooseDataFolder over two candidate folders inside a temporary folder, with home isolated
 * there. Each test creates only the folders it needs and then checks which path is chosen and what
 * probe file is left behind. The cases cover the first usable candidate winning, missing or
 * file-typed candidates being skipped, and the Documents fallback when neither exists.
 * ProbeFolderWritable's folder creation and section update, and the platform's fixed folder
 * constants, are also tested.
 */
#include "app/data_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "pack/text_encodings.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace {

// The exact bytes a fresh probe leaves in Wellcome.ini.
const char kProbeText[] = "[VEXTTEST_SESSION]\nTEST_ID=TEST OK\n";

bool IsFolder(const std::string& path) {
  struct stat st;
  // True only when stat succeeds and the entry is a directory.
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Two candidate folders and a home folder, all inside one temporary folder.
class DataFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Isolating home keeps the Documents fallback inside the temporary folder.
    env_.IsolateHome(temp_.File("home"));
    // Only paths are set here; no folder exists until a test creates one.
    fixed_ = temp_.File("fixed");
    shared_ = temp_.File("shared");
  }
  std::string Choose() {
    return WideToUtf8(
        ChooseDataFolder({Utf8ToWide(fixed_), Utf8ToWide(shared_)}, Utf8ToWide(shared_)));
  }

  TTempDir temp_;
  TScopedEnv env_;
  std::string fixed_, shared_;
};

TEST_F(DataFolderTest, FirstExistingWritableCandidateWins) {
  ASSERT_EQ(mkdir(fixed_.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(shared_.c_str(), 0755), 0);
  EXPECT_EQ(Choose(), fixed_);
  EXPECT_EQ(ReadFileBytes(fixed_ + "/Wellcome.ini"), kProbeText);
  // An empty shared_ proves probing stops at the first fitting candidate.
  EXPECT_TRUE(ListFolder(shared_).empty());  // not probed once the first fits
}

TEST_F(DataFolderTest, MissingCandidateIsSkippedAndNotCreated) {
  ASSERT_EQ(mkdir(shared_.c_str(), 0755), 0);
  EXPECT_EQ(Choose(), shared_);
  // A missing candidate is not created on the way.
  EXPECT_FALSE(PathExists(fixed_));
  EXPECT_EQ(ReadFileBytes(shared_ + "/Wellcome.ini"), kProbeText);
}

TEST_F(DataFolderTest, WithoutCandidatesTheDocumentsFolderIsCreated) {
  const std::string expected = temp_.File("home/Documents/CorvaneWeb");
  EXPECT_EQ(Choose(), expected);
  EXPECT_TRUE(IsFolder(expected));
  // The fallback folder is created but gets no probe file.
  EXPECT_TRUE(ListFolder(expected).empty());  // no probe file there
  EXPECT_FALSE(PathExists(fixed_));
  EXPECT_FALSE(PathExists(shared_));
}

TEST_F(DataFolderTest, CandidateThatIsAFileIsNoFolder) {
  WriteFileBytes(fixed_, "not a folder");
  ASSERT_EQ(mkdir(shared_.c_str(), 0755), 0);
  EXPECT_EQ(Choose(), shared_);
  // The file in place of a folder is left untouched.
  EXPECT_EQ(ReadFileBytes(fixed_), "not a folder");
}

// The probe cannot write: the probe file's name is taken by a folder (this
// fails for root too). All 101 attempts are made (about 2 s), then the rule
// moves on to the next candidate.
TEST_F(DataFolderTest, UnwritableCandidateFallsThroughToTheNext) {
  ASSERT_EQ(mkdir(fixed_.c_str(), 0755), 0);
  // A folder holding the probe file's name blocks the write whatever the user's rights.
  ASSERT_EQ(mkdir((fixed_ + "/Wellcome.ini").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(shared_.c_str(), 0755), 0);
  EXPECT_FALSE(ProbeFolderWritable(Utf8ToWide(fixed_)));
  EXPECT_EQ(Choose(), shared_);
  EXPECT_EQ(ReadFileBytes(shared_ + "/Wellcome.ini"), kProbeText);
  // After every attempt fails, only the blocking folder remains in fixed_.
  EXPECT_EQ(ListFolder(fixed_), std::vector<std::string>{"Wellcome.ini"});
}

TEST(ProbeFolderWritableTest, CreatesTheFolderAndKeepsOtherSettings) {
  TTempDir temp;
  // Missing folders along the path are created.
  EXPECT_TRUE(ProbeFolderWritable(temp.WFile("new/folder")));
  EXPECT_EQ(ReadFileBytes(temp.File("new/folder/Wellcome.ini")), kProbeText);

  WriteFileBytes(temp.File("Wellcome.ini"), "[Mine]\na=1\n[VEXTTEST_SESSION]\nTEST_ID=x\nb=2\n");
  // Only TEST_ID in the probe's section changes; the other sections and keys keep their text and
  // order.
  EXPECT_TRUE(ProbeFolderWritable(temp.wpath()));
  EXPECT_EQ(ReadFileBytes(temp.File("Wellcome.ini")),
            "[Mine]\na=1\n[VEXTTEST_SESSION]\nTEST_ID=TEST OK\nb=2\n");
}

TEST(WebDataFolderTest, UsesThisPlatformsFixedAndSharedFolders) {
  EXPECT_EQ(WideToUtf8(kFixedDataFolder), "/opt/CorvaneWeb");
  EXPECT_EQ(WideToUtf8(kSharedDataFolder), "/var/lib/CorvaneWeb");
}

}  // namespace
