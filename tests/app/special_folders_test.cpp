/*
 * Checks the fixed table of CSIDL_ names against their numeric values, then a case-insensitive
 * lookup from a UTF-16 name to its value. The lookup returns -1 for any text that is not exactly
 * one of the names.
 */
#include "app/special_folders.h"

#include <gtest/gtest.h>

#include <set>

#include "base/utf.h"

namespace {

TEST(SpecialFolderNamesTest, HoldsTheSixtyFourEntriesInTheirOrder) {
  const auto& names = SpecialFolderNames();
  ASSERT_EQ(names.size(), 64u);
  EXPECT_EQ(names[0], std::make_pair(std::string("CSIDL_DESKTOP"), 0));
  // Value 15 is absent, so from here on each index lags its value. By index 49 the lag is 4, after
  // 50–52, and by index 57 it is 5, after 60.
  EXPECT_EQ(names[15], std::make_pair(std::string("CSIDL_DESKTOPDIRECTORY"), 16));
  EXPECT_EQ(names[25], std::make_pair(std::string("CSIDL_APPDATA"), 26));
  EXPECT_EQ(names[49], std::make_pair(std::string("CSIDL_COMMON_MUSIC"), 53));
  EXPECT_EQ(names[57], std::make_pair(std::string("CSIDL_PROFILES"), 62));
  // The last six entries, indices 58 to 63, are flag values rather than folder numbers.
  EXPECT_EQ(names[58], std::make_pair(std::string("CSIDL_FLAG_CREATE"), 0x8000));
  EXPECT_EQ(names[63], std::make_pair(std::string("CSIDL_FLAG_MASK"), 0xFF00));

  std::set<std::string> unique_names;
  std::set<int32_t> values;
  for (const auto& [name, value] : names) {
    // rfind with start position 0 tests only for the prefix, so 0 means the name starts with
    // CSIDL_.
    EXPECT_EQ(name.rfind("CSIDL_", 0), 0u) << name;
    unique_names.insert(name);
    values.insert(value);
  }
  EXPECT_EQ(unique_names.size(), 64u);
  EXPECT_EQ(values.size(), 64u);
  // These are the gaps counted above; no entry may fill them.
  for (int32_t missing : {15, 50, 51, 52, 60}) EXPECT_EQ(values.count(missing), 0u) << missing;
}

TEST(SpecialFolderByNameTest, MatchesInAnyLetterCase) {
  const struct {
    std::u16string name;
    int32_t value;
  } cases[] = {
      {u"CSIDL_APPDATA", 26},  {u"csidl_appdata", 26},       {u"CsIdL_PeRsOnAl", 5},
      {u"CSIDL_DESKTOP", 0},   {u"csidl_flag_mask", 0xFF00}, {u"CSIDL_PROFILES", 62},
      {u"CSIDL_APPDATA ", -1}, {u"CSIDL_APP", -1},           {u"", -1},
      {u"/home/user", -1},     {u"\u8cc7\u6599", -1},
  };
  // Names are compared whole: a trailing space, a shorter prefix, empty text or non-ASCII text all
  // give -1.
  for (const auto& c : cases) EXPECT_EQ(SpecialFolderByName(c.name), c.value) << WideToUtf8(c.name);
}

}  // namespace
