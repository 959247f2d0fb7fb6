// The special folders by name, and the browser's base folder. Paths come
// from the platform (platform/special_folder_path.h).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/special_folder_path.h"

// The 64 special-folder names with their values, in their fixed order.
const std::vector<std::pair<std::string, int32_t>>& SpecialFolderNames();

// The value of the entry whose name matches (any letter case), or -1.
int32_t SpecialFolderByName(const std::u16string& name);

// The documents folder (special folder 5), as SpecialFolderPath gives it.
bool MyDocumentsPath(std::u16string& path);

// The base folder of the local browser folder for a "*DIR*" text.
std::u16string BrowserBaseFolder(const std::u16string& dir_text);
