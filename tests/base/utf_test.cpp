// Escaping the characters that could steer a terminal, a log or the
// direction of a line.
#include "base/utf.h"

#include <gtest/gtest.h>

namespace {

TEST(EscapeControlsTest, Table) {
  const struct {
    std::u16string text, shown;
  } cases[] = {
      {u"plain 中文 text \\ stays", u"plain 中文 text \\ stays"},
      {u"\x1b]0;title\x07", u"\\x1b]0;title\\x07"},
      {u"line\r\n2026-12-13T00:00:00Z forged", u"line\\x0d\\x0a2026-12-13T00:00:00Z forged"},
      {u"tab\there", u"tab\\x09here"},
      {u"del\x7f c1\x9b", u"del\\x7f c1\\x9b"},
      {u"sep\u2028par\u2029", u"sep\\u2028par\\u2029"},
      {u"\u202eevil\u202c \u2066iso\u2069", u"\\u202eevil\\u202c \\u2066iso\\u2069"},
      {u"\u200f\u00a0kept", u"\u200f\u00a0kept"},
      {std::u16string(u"nul\0end", 7), u"nul\\x00end"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeControls(std::u16string_view(c.text)), c.shown) << WideToUtf8(c.shown);
    // The UTF-8 overload must give the UTF-8 form of the same result as the UTF-16 one.
    EXPECT_EQ(EscapeControls(std::string_view(WideToUtf8(c.text))), WideToUtf8(c.shown));
  }
  // An invalid UTF-8 byte is replaced in the output rather than escaped or passed through.
  EXPECT_EQ(EscapeControls(std::string_view("bad \xff byte")), "bad \xef\xbf\xbd byte");
}

}  // namespace
