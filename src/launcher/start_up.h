// The start-up step every front end runs first, before its window opens or
// it writes anything: the data folder is chosen, probed and created
// (WebDataFolder, app/data_folder.h) and becomes the folder of the packing's
// work files (SetWorkFolder, pack/compression.h).
//
// Called once, on the main thread, before any worker thread starts.
#pragma once

#include <string>

// Returns the data folder. A folder that cannot be created is still
// returned (and used): the work-file operations report their own failure.
std::u16string PrepareDataFolder();
