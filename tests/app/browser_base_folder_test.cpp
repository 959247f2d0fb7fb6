// BrowserBaseFolder over the special folders of a controlled XDG home.
#include <gtest/gtest.h>

#include "app/special_folders.h"
#include "base/utf.h"
#include "support/xdg_home.h"

namespace {

class BrowserBaseFolderTest : public TXdgHomeTest {};

TEST_F(BrowserBaseFolderTest, SpecialNamesPlainPathsAndUnknownValues) {
  const struct {
    std::u16string dir_text;
    std::string base;
  } cases[] = {
      {u"", home_ + "/Documents"},         {u"csidl_appdata", config_}, {u"CSIDL_PROFILE", home_},
      {u"/srv/corvane/", "/srv/corvane/"},  // a plain path stays as written
      {u"relative\\dir", "relative\\dir"}, {u"CSIDL_DRIVES", ""},       {u"CSIDL_FLAG_CREATE", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WideToUtf8(BrowserBaseFolder(c.dir_text)), c.base) << WideToUtf8(c.dir_text);
}

}  // namespace
