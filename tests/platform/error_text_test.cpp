// The error texts of the platform functions: what failed, on what path, and
// the system's reason. Every case runs in a child that has given up root (as
// user and group 65534) when the test runs as root, so that permission
// refusals are real.

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/file_ops.h"
#include "platform/ini_file.h"
#include "platform/process.h"
#include "platform/whole_file.h"
#include "support/test_support.h"

namespace {

// One failing call and the exact text it must leave. The call writes into the string it is given
// and returns true on success, which the runner turns into a marker rather than a text. The name
// only labels a mismatch.
struct TErrorCase {
  const char* name;
  std::function<bool(std::string*)> call;  // the failing call
  // Compared whole, so any path inside it is built with P() to match the fixture's folder exactly.
  std::string expected;
};

// Used as both the user and the group id of the child, so the owner and group bits of files the
// root parent made never apply to it and only the "other" bits decide.
constexpr uid_t kNobody = 65534;

// Runs every case in an unprivileged child and answers one line per case:
// the error text, or a marker when the call did not fail as it should.
std::vector<std::string> RunUnprivileged(const std::vector<TErrorCase>& cases) {
  // The child sends its whole report through this pipe. On a pipe or fork failure an empty vector
  // comes back, which fails the size check in ExpectTexts unless there were no cases.
  int out[2];
  if (pipe(out) != 0) return {};
  const pid_t child = fork();
  if (child < 0) return {};
  if (child == 0) {
    close(out[0]);
    // setgroups and setgid need root, so they must come before setuid. The last geteuid check
    // catches a drop that reported success yet left root. When the test is not root nothing is
    // dropped, and exit 10 shows up in the parent's status check.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 ||
                           setuid(kNobody) != 0 || geteuid() == 0))
      _exit(10);
    std::string report;
    for (const TErrorCase& c : cases) {
      // Preset so that a call which fails without writing its error shows as <untouched> rather
      // than as an empty text.
      std::string error = "<untouched>";
      // A success becomes <succeeded>, so a call that should have failed can never pass by chance.
      report += c.call(&error) ? std::string("<succeeded>") : error;
      // One line per case. An error text holding a newline would split into two lines and break
      // the count check in ExpectTexts.
      report += '\n';
    }
    // write may take fewer bytes than asked, so the loop resumes at done. A zero or failed write
    // ends the child with 11.
    for (size_t done = 0; done < report.size();) {
      const ssize_t n = write(out[1], report.data() + done, report.size() - done);
      if (n <= 0) _exit(11);
      done += static_cast<size_t>(n);
    }
    // _exit, so the forked copy runs no gtest teardown and no static destructors, and does not
    // flush stdio buffers it inherited.
    _exit(0);
  }
  // The parent must close its own write end. Otherwise read would never see end of file and the
  // loop below would block after the child exits.
  close(out[1]);
  std::string report;
  char buffer[4096];
  for (ssize_t n; (n = read(out[0], buffer, sizeof(buffer))) > 0;)
    report.append(buffer, static_cast<size_t>(n));
  close(out[0]);
  int status = 0;
  // The child is reaped only after the pipe is drained, so a report larger than the pipe buffer
  // cannot stall the child.
  waitpid(child, &status, 0);
  // EXPECT rather than ASSERT, so the lines that did arrive are still returned and compared.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  std::vector<std::string> lines;
  // Only pieces ending in a newline are kept. A report cut short loses its partial last piece:
  // "a\nb" gives just {"a"}.
  for (size_t at = 0, end; (end = report.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(report.substr(at, end - at));
  return lines;
}

class ErrorTextTest : public ::testing::Test {
 protected:
  // Each test gets a fresh tree. The mode calls run after the files are written, because once
  // "readonly" and "closed" are locked, nothing more could be placed in them.
  void SetUp() override {
    // The child reaches and writes the folder; "closed" it may not enter,
    // "readonly" it may not write, "secret" it may not read.
    ASSERT_EQ(chmod(dir_.path().c_str(), 0777), 0);
    ASSERT_EQ(mkdir(dir_.File("folder").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(dir_.File("readonly").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(dir_.File("closed").c_str(), 0777), 0);
    // Every file holds ten digits with mode 0666, so only the calls below make any of them
    // unreadable or runnable.
    for (const char* name :
         {"a", "b", "src", "dst", "readonly/f", "closed/program", "secret", "digits"}) {
      WriteFileBytes(dir_.File(name), "0123456789");
      ASSERT_EQ(chmod(dir_.File(name).c_str(), 0666), 0);
    }
    // Mode 0 keeps the child from opening secret in any way. Root, the file's owner, still could.
    ASSERT_EQ(chmod(dir_.File("secret").c_str(), 0), 0);
    // digits gets execute bits but holds no program, which yields the "Exec format error" case.
    ASSERT_EQ(chmod(dir_.File("digits").c_str(), 0777), 0);
    // 0555 lets the child list and read readonly/f but not create, rename or remove any name in
    // the folder.
    ASSERT_EQ(chmod(dir_.File("readonly").c_str(), 0555), 0);
    // Without search permission even a stat of closed/program fails, though that file's own mode
    // is 0666.
    ASSERT_EQ(chmod(dir_.File("closed").c_str(), 0), 0);
  }
  void TearDown() override {
    // Gives the folder remover its way back in when the test is not root.
    chmod(dir_.File("readonly").c_str(), 0755);
    chmod(dir_.File("closed").c_str(), 0755);
  }

  // The path as the texts show it.
  std::string P(const std::string& name) const { return dir_.File(name); }
  // The same path as UTF-16 for the functions that take wide names. Their texts still show the
  // narrow form that P gives.
  std::u16string W(const std::string& name) const { return dir_.WFile(name); }

  // All cases run in one child, in order, so a file an earlier case made is still there for later
  // ones.
  void ExpectTexts(const std::vector<TErrorCase>& cases) {
    const std::vector<std::string> texts = RunUnprivileged(cases);
    // Stops before indexing when the child failed or a text held a newline.
    ASSERT_EQ(texts.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
      EXPECT_EQ(texts[i], cases[i].expected) << cases[i].name;
  }

  TTempDir dir_;
};

TEST_F(ErrorTextTest, WholeFilesAndSettingsFiles) {
  // Shared outputs the calls write into; their values are not checked.
  std::string bytes;
  bool present = true;
  ExpectTexts({
      {"read: missing file",
       [&](std::string* e) { return ReadWholeFile(P("none"), bytes, nullptr, e); },
       "cannot open " + P("none") + ": No such file or directory"},
      {"read: a folder",
       [&](std::string* e) { return ReadWholeFile(P("folder"), bytes, nullptr, e); },
       P("folder") + " is not a regular file"},
      {"read: refused",
       [&](std::string* e) { return ReadWholeFile(P("secret"), bytes, nullptr, e); },
       "cannot open " + P("secret") + ": Permission denied"},
      {"read if present: refused",
       [&](std::string* e) {
         // A file that exists but cannot be opened fails with the open reason; it does not count
         // as absent.
         return ReadWholeFileIfPresent(P("secret"), bytes, present, nullptr, e);
       },
       "cannot open " + P("secret") + ": Permission denied"},
      {"replace: missing folder",
       [&](std::string* e) { return ReplaceWholeFile(P("none/x"), "new", 0644, e); },
       "cannot create a file beside " + P("none/x") + ": No such file or directory"},
      {"replace: a folder in the place of the file",
       [&](std::string* e) { return ReplaceWholeFile(P("folder"), "new", 0644, e); },
       "cannot replace " + P("folder") + ": Is a directory"},
      {"replace: refused",
       [&](std::string* e) { return ReplaceWholeFile(P("readonly/f"), "new", 0644, e); },
       "cannot create a file beside " + P("readonly/f") + ": Permission denied"},
      {"settings: missing folder",
       [&](std::string* e) { return WriteIniString(W("none/x.ini"), u"S", u"K", u"V", e); },
       "cannot create a file beside " + P("none/x.ini") + ": No such file or directory"},
      {"settings: a folder in the place of the file",
       [&](std::string* e) { return WriteIniString(W("folder"), u"S", u"K", u"V", e); },
       P("folder") + " is not a regular file"},
      {"settings: refused",
       [&](std::string* e) { return WriteIniString(W("secret"), u"S", u"K", u"V", e); },
       "cannot open " + P("secret") + ": Permission denied"},
  });
  // Nothing was left beside the files that could not be replaced.
  EXPECT_EQ(ListFolder(P("readonly")), std::vector<std::string>{"f"});
  // The original digits show that the refused replace did not write in place either.
  EXPECT_EQ(ReadFileBytes(P("readonly/f")), "0123456789");
}

TEST_F(ErrorTextTest, FileOperations) {
  // Outputs for the calls below, filled or not; only the texts are checked.
  TLocalFileInfo info;
  uint64_t access_time = 0, write_time = 0;
  bool linked = false;
  ExpectTexts({
      {"attributes: missing file",
       [&](std::string* e) { return ClearFileAttributes(W("none"), e); },
       "cannot examine " + P("none") + ": No such file or directory"},
      {"exclusive: missing file", [&](std::string* e) { return CanOpenExclusively(W("none"), e); },
       "cannot open " + P("none") + " for writing: No such file or directory"},
      {"exclusive: a folder", [&](std::string* e) { return CanOpenExclusively(W("folder"), e); },
       "cannot open " + P("folder") + " for writing: Is a directory"},
      {"exclusive: refused", [&](std::string* e) { return CanOpenExclusively(W("secret"), e); },
       "cannot open " + P("secret") + " for writing: Permission denied"},
      {"rename: the new name is taken",
       [&](std::string* e) { return RenameFileAndWait(W("a"), W("b"), e); },
       "cannot rename " + P("a") + " to " + P("b") + ": File exists"},
      {"rename: refused",
       [&](std::string* e) { return RenameFileAndWait(W("readonly/f"), W("readonly/g"), e); },
       "cannot rename " + P("readonly/f") + " to " + P("readonly/g") + ": Permission denied"},
      {"copy: missing source", [&](std::string* e) { return CopyFileOver(W("none"), W("dst"), e); },
       "cannot open " + P("none") + ": No such file or directory"},
      {"copy: refused destination",
       [&](std::string* e) { return CopyFileOver(W("src"), W("readonly/f"), e); },
       "cannot remove " + P("readonly/f") + ": Permission denied"},
      {"link: a folder as source",
       [&](std::string* e) { return LinkOrCopyFile(W("folder"), W("dst"), linked, e); },
       P("folder") + " is not a regular file"},
      {"copy bytes: the source ends early",
       [&](std::string* e) { return CopyFileBytes(W("src"), 5, W("dst"), 0, 6, e); },
       "cannot copy " + P("src") + " to " + P("dst") + ": the source ends early"},
      {"copy bytes: refused source",
       [&](std::string* e) { return CopyFileBytes(W("secret"), 0, W("dst"), 0, 1, e); },
       "cannot open " + P("secret") + ": Permission denied"},
      {"remove: a folder", [&](std::string* e) { return RemoveFile(W("folder"), e); },
       "cannot remove " + P("folder") + ": Is a directory"},
      {"remove: refused", [&](std::string* e) { return RemoveFile(W("readonly/f"), e); },
       "cannot remove " + P("readonly/f") + ": Permission denied"},
      {"info: missing file", [&](std::string* e) { return ReadLocalFileInfo(W("none"), info, e); },
       "cannot open " + P("none") + ": No such file or directory"},
      {"times: unreachable file",
       [&](std::string* e) {
         // The refusal comes from the folder "closed", which the child may not search.
         return ReadFileTimes(W("closed/program"), access_time, write_time, e);
       },
       "cannot examine " + P("closed/program") + ": Permission denied"},
      {"move: a folder in the place of the target",
       [&](std::string* e) {
         WriteFileBytes(P("mine"), "x");  // the child's own, so it may set its mode
         // folder is a directory, so the rename step refuses to replace it, and its text is the
         // one reported.
         return MoveFileOver(W("mine"), W("folder"), e);
       },
       "cannot rename " + P("mine") + " to " + P("folder") + ": Is a directory"},
  });
  // The refused copy left the destination's content as it was.
  EXPECT_EQ(ReadFileBytes(P("readonly/f")), "0123456789");
}

TEST_F(ErrorTextTest, StartingPrograms) {
  // Receives the child's id only on success; every case here fails before a program runs.
  int64_t pid = 0;
  ExpectTexts({
      {"missing program", [&](std::string* e) { return SpawnProgram(W("none"), u"x", pid, e); },
       "cannot start " + P("none") + ": No such file or directory"},
      {"a folder", [&](std::string* e) { return SpawnProgram(W("folder"), u"x", pid, e); },
       "cannot start " + P("folder") + ": not a regular file"},
      {"unreachable program",
       [&](std::string* e) { return SpawnProgram(W("closed/program"), u"x", pid, e); },
       "cannot start " + P("closed/program") + ": Permission denied"},
      // Digits are no program the system can run.
      {"not a program", [&](std::string* e) { return SpawnProgram(W("digits"), u"x", pid, e); },
       "cannot start " + P("digits") + ": Exec format error"},
  });
}

}  // namespace
