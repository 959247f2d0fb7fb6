#include "platform/special_folder_path.h"

#include <gtest/gtest.h>

#include "base/utf.h"
#include "support/test_support.h"
#include "support/xdg_home.h"

namespace {

class SpecialFolderPathTest : public TXdgHomeTest {};

TEST_F(SpecialFolderPathTest, MapsToXdgFoldersOfTheControlledEnvironment) {
  WriteFileBytes(config_ + "/user-dirs.dirs",
                 "# written by the test\n"
                 "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n"
                 "XDG_MUSIC_DIR=\"/srv/music/\"\n"
                 "XDG_PICTURES_DIR=\"relative/pictures\"\n"
                 "XDG_VIDEOS_DIR=\"$HOME/FileVideos\"\n"
                 "XDG_TEMPLATES_DIR=\"$HOME/My \\\"Templates\\\"\"\n"
                 "XDG_DESKTOP_DIR=\"$HOME/\"\n");
  env_.Set("XDG_VIDEOS_DIR", "$HOME/EnvVideos");  // the environment wins
  env_.Set("XDG_DATA_HOME", "/data/home/");
  env_.Set("XDG_CACHE_HOME", "relative-cache");  // not absolute: ignored

  const struct {
    int32_t folder;
    std::string path;
  } cases[] = {
      {5, home_ + "/Docs"},               // CSIDL_PERSONAL
      {12, home_ + "/Docs"},              // CSIDL_MYDOCUMENTS
      {13, "/srv/music"},                 // CSIDL_MYMUSIC
      {39, home_ + "/Pictures"},          // CSIDL_MYPICTURES: default
      {14, home_ + "/EnvVideos"},         // CSIDL_MYVIDEO
      {21, home_ + "/My \"Templates\""},  // CSIDL_TEMPLATES
      {0, home_},                         // CSIDL_DESKTOP
      {16, home_},                        // CSIDL_DESKTOPDIRECTORY
      {26, config_},                      // CSIDL_APPDATA
      {7, config_ + "/autostart"},        // CSIDL_STARTUP
      {28, "/data/home"},                 // CSIDL_LOCAL_APPDATA
      {2, "/data/home/applications"},     // CSIDL_PROGRAMS
      {11, "/data/home/applications"},    // CSIDL_STARTMENU
      {32, home_ + "/.cache"},            // CSIDL_INTERNET_CACHE
      {40, home_},                        // CSIDL_PROFILE
      {20, "/usr/share/fonts"},           // CSIDL_FONTS
      {23, "/usr/share/applications"},    // CSIDL_COMMON_PROGRAMS
      {24, "/etc/xdg/autostart"},         // CSIDL_COMMON_STARTUP
      {35, "/var/lib"},                   // CSIDL_COMMON_APPDATA
      {38, "/opt"},                       // CSIDL_PROGRAM_FILES
      {62, "/home"},                      // CSIDL_PROFILES
  };
  for (const auto& c : cases) EXPECT_EQ(Path(c.folder), c.path) << "folder " << c.folder;
}

TEST_F(SpecialFolderPathTest, DefaultsWithoutUserDirsFileOrVariables) {
  env_.Unset("XDG_CONFIG_HOME");
  EXPECT_EQ(Path(5), home_ + "/Documents");
  EXPECT_EQ(Path(0), home_ + "/Desktop");
  EXPECT_EQ(Path(13), home_ + "/Music");
  EXPECT_EQ(Path(26), home_ + "/.config");
  EXPECT_EQ(Path(28), home_ + "/.local/share");
}

TEST_F(SpecialFolderPathTest, RootFolderLosesItsSeparator) {
  env_.Set("XDG_DOCUMENTS_DIR", "/");
  EXPECT_EQ(Path(5), "");
}

TEST_F(SpecialFolderPathTest, VirtualFoldersFlagsAndUnknownValuesFailLeavingPath) {
  for (int32_t folder :
       {1, 3, 4, 10, 17, 18, 19, 27, 49, 61, 0x8000, 0x4000, 0xFF00, 15, 50, 60, -1, 1000})
    EXPECT_EQ(Path(folder), "<failed>unchanged") << "folder " << folder;
}

TEST_F(SpecialFolderPathTest, FailureNamesTheFolder) {
  std::u16string path;
  std::string error;
  EXPECT_FALSE(SpecialFolderPath(49, path, &error));
  EXPECT_EQ(error, "special folder 49 has no path on this system");
}

}  // namespace
