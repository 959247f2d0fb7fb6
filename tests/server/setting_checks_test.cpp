// What --check-config says of the memory limits.

#include "setting_checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.h"

namespace {

// True when any of the texts contains part; an empty list gives false. An empty part would match
// every text, so the loop below never passes one here.
bool Mentions(const std::vector<std::string>& texts, const std::string& part) {
  for (const std::string& text : texts) {
    if (text.find(part) != std::string::npos) return true;
  }
  return false;
}

TEST(SettingChecksTest, MemoryLimitsThatRefuseWhatTheOtherLimitsAllow) {
  TTempDir root;
  ASSERT_EQ(mkdir(root.File("_WEBPATH").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(root.File("_WEBPATH/CorvanePage").c_str(), 0755), 0);
  WriteFileBytes(root.File("_WEBPATH/CorvanePage/Nimbara.exe"), "MZ");
  TServerOptions base;
  base.root = root.path();
  base.port = 0;
  // The defaults agree with each other. (Other findings, such as a served
  // folder closed to other users when the tests run as root, are not looked at.)
  EXPECT_FALSE(Mentions(CheckServerSettings(base).problems, "-memory ("));
  EXPECT_FALSE(Mentions(CheckServerSettings(base).notes, "min-answer-rate"));

  // Each case changes a copy of base. An empty problem means that no "-memory (" problem may
  // appear. An empty note means the notes are not looked at.
  struct TCase {
    const char* what;
    void (*change)(TServerOptions*);
    const char* problem;  // or empty
    const char* note;     // or empty
  };
  const TCase cases[] = {
      {"answer memory below the largest piece",
       [](TServerOptions* o) {
         // 1 << 20 is 1048576 and 2 << 20 is 2097152, the two numbers in the expected text.
         o->answer_memory_bytes = 1 << 20;
         o->max_piece_bytes = 2 << 20;
       },
       "answer-memory (1048576 bytes) is smaller than max-piece (2097152 bytes)", ""},
      {"body memory below the largest upload stream",
       [](TServerOptions* o) { o->body_memory_bytes = 128 << 20; },
       "body-memory (134217728 bytes) is smaller than upload-limit (268435456 bytes)", ""},
      {"the same without uploads",
       [](TServerOptions* o) {
         // This is the same body memory as the case before. With uploads off, the upload limit
         // (268435456 bytes by default, going by the expected text) no longer counts, so no
         // problem is expected.
         o->body_memory_bytes = 128 << 20;
         o->uploads = false;
       },
       "", ""},
      {"no answer rate", [](TServerOptions* o) { o->min_answer_bytes_per_second = 0; }, "",
       "min-answer-rate is 0"},
  };
  for (const TCase& c : cases) {
    TServerOptions options = base;
    c.change(&options);
    const TSettingFindings found = CheckServerSettings(options);
    // *c.problem is false only for the empty text, which picks the "no problem" branch.
    if (*c.problem) {
      EXPECT_TRUE(Mentions(found.problems, c.problem)) << c.what;
    } else {
      EXPECT_FALSE(Mentions(found.problems, "-memory (")) << c.what;
    }
    if (*c.note) {
      EXPECT_TRUE(Mentions(found.notes, c.note)) << c.what;
    }
  }
}

}  // namespace
