#include "platform/folders.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "base/utf.h"
#include "support/scoped_env.h"
#include "support/test_support.h"

namespace {

bool IsFolder(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(RemoveTrailingBackslashTest, RemovesOneClosingSeparator) {
  const struct {
    std::u16string in, out;
  } cases[] = {
      {u"/a/b/", u"/a/b"}, {u"/a/b//", u"/a/b/"}, {u"/", u""},
      {u"", u""},          {u"/a/b", u"/a/b"},    {u"a\\", u"a\\"},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoveTrailingBackslash(c.in), c.out) << WideToUtf8(c.in);
}

TEST(ForceFolderTest, CreatesMissingParentsAndAcceptsExisting) {
  TTempDir temp;
  const std::string deep = temp.File("a/b/c");
  std::string error = "untouched";
  EXPECT_TRUE(ForceFolder(Utf8ToWide(deep + "/"), &error));
  EXPECT_EQ(error, "untouched");
  EXPECT_TRUE(IsFolder(deep));
  EXPECT_TRUE(ForceFolder(Utf8ToWide(deep), &error));
  EXPECT_EQ(error, "untouched");
  EXPECT_TRUE(ForceFolder(u"/"));
  EXPECT_TRUE(ForceFolder(Utf8ToWide(temp.File("\xe8\xb3\x87\xe6\x96\x99"))));
  EXPECT_TRUE(IsFolder(temp.File("\xe8\xb3\x87\xe6\x96\x99")));
}

// Short and relative paths are real folders here: only the root ends the
// climb without creating anything.
TEST(ForceFolderTest, ShortAndRelativePathsAreCreated) {
  TTempDir temp;
  char old_folder[PATH_MAX];
  ASSERT_NE(getcwd(old_folder, sizeof(old_folder)), nullptr);
  ASSERT_EQ(chdir(temp.path().c_str()), 0);
  const bool two_letters = ForceFolder(u"ab");
  const bool one_name = ForceFolder(u"abc");
  const bool nested = ForceFolder(u"x/y/");
  ASSERT_EQ(chdir(old_folder), 0);
  EXPECT_TRUE(two_letters);
  EXPECT_TRUE(one_name);
  EXPECT_TRUE(nested);
  EXPECT_TRUE(IsFolder(temp.File("ab")));
  EXPECT_TRUE(IsFolder(temp.File("abc")));
  EXPECT_TRUE(IsFolder(temp.File("x/y")));
}

TEST(ForceFolderTest, FailsNamingTheLevelWhereAFileIsInTheWay) {
  TTempDir temp;
  WriteFileBytes(temp.File("file"), "x");
  const std::string exists = std::strerror(EEXIST);
  std::string error;
  // The climb stops at "file", which cannot be made a folder.
  EXPECT_FALSE(ForceFolder(Utf8ToWide(temp.File("file/sub/deeper")), &error));
  EXPECT_EQ(error, temp.File("file") + ": " + exists);
  EXPECT_FALSE(PathExists(temp.File("file/sub")));
  error.clear();
  EXPECT_FALSE(ForceFolder(Utf8ToWide(temp.File("file")), &error));
  EXPECT_EQ(error, temp.File("file") + ": " + exists);
  EXPECT_FALSE(ForceFolder(u"", &error));
  EXPECT_EQ(error, "empty folder name");
  EXPECT_FALSE(ForceFolder(u""));
}

TEST(ForceFolderTest, NewLevelsGetTheGivenModeLessTheUmask) {
  TTempDir temp;
  const mode_t old_mask = umask(022);
  const bool made = ForceFolder(Utf8ToWide(temp.File("private/inner")), nullptr, 0700);
  umask(old_mask);
  ASSERT_TRUE(made);
  for (const char* level : {"private", "private/inner"}) {
    struct stat st;
    ASSERT_EQ(stat(temp.File(level).c_str(), &st), 0) << level;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << level;
  }
}

TEST(TemporaryFolderTest, AbsoluteTmpdirOrTmp) {
  TScopedEnv env;
  env.Set("TMPDIR", "/var/somewhere");
  EXPECT_EQ(TemporaryFolder(), u"/var/somewhere");
  env.Set("TMPDIR", "relative");
  EXPECT_EQ(TemporaryFolder(), u"/tmp");
  env.Set("TMPDIR", "");
  EXPECT_EQ(TemporaryFolder(), u"/tmp");
}

}  // namespace

// Which folders between the browser's and the base folder another user
// could change. The owner cases need root to make a folder another user's.
TEST(FoldersOthersControlTest, NamesEachFolderOthersMayWriteOrOwn) {
  TTempDir dir;
  const std::string base = dir.File("base");
  const std::string middle = base + "/middle";
  const std::string leaf = middle + "/leaf";
  ASSERT_TRUE(ForceFolder(Utf8ToWide(leaf), nullptr, 0755));
  ASSERT_EQ(chmod(base.c_str(), 0755), 0);
  const auto found = [&] { return FoldersOthersControl(Utf8ToWide(leaf), Utf8ToWide(base)); };
  EXPECT_EQ(found(), std::vector<std::string>{});

  struct TCase {
    const char* what;
    std::string folder;
    mode_t mode;
    std::string why;
  } cases[] = {
      {"the leaf open to all", leaf, 0777, "others may write it"},
      {"a shared base folder (sticky)", base, 01777, "others may write it"},
      {"a parent open to all", middle, 0757, "others may write it"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(chmod(c.folder.c_str(), c.mode), 0);
    EXPECT_EQ(found(), std::vector<std::string>{c.folder + ": " + c.why});
    ASSERT_EQ(chmod(c.folder.c_str(), 0755), 0);
  }
  // The climb ends at the base folder: the temporary folder above is not
  // named, whatever its mode.
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  EXPECT_EQ(found(), std::vector<std::string>{});

  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a folder another user's";
  ASSERT_EQ(chown(middle.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chown(leaf.c_str(), 0, 65534), 0);
  ASSERT_EQ(chmod(leaf.c_str(), 0775), 0);
  const std::vector<std::string> both = found();
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].substr(0, leaf.size() + 2), leaf + ": ");
  EXPECT_NE(both[0].find("may write it"), std::string::npos) << both[0];
  EXPECT_EQ(both[1], middle + ": it belongs to nobody");
}

TEST(ForceFolderTest, OwnFolderIsNotOpenToOthersWhateverTheUmask) {
  TTempDir dir;
  const mode_t old = umask(0);
  const bool made = ForceOwnFolder(Utf8ToWide(dir.File("a/b")));
  umask(old);
  ASSERT_TRUE(made);
  for (const char* name : {"a", "a/b"}) {
    struct stat st;
    ASSERT_EQ(stat(dir.File(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << name;
  }
}
