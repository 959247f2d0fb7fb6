// Where the special folders (by their numeric values) lie on this platform.
#pragma once

#include <cstdint>
#include <string>

// On success sets path to the special folder's path without a closing "/"
// and returns true; on failure (a value without a path here, no home
// folder) returns false, leaves path as it was and puts the reason into
// error (base/error.h). Any thread.
bool SpecialFolderPath(int32_t folder, std::u16string& path, std::string* error = nullptr);

// The folder below which this user's programs keep their logs, like
// SpecialFolderPath: the local application data folder on Windows (a log in
// the Internet cache would go with the browsing history), $XDG_CACHE_HOME
// (default ~/.cache) elsewhere.
bool LogBaseFolderPath(std::u16string& path, std::string* error = nullptr);
