/*
 * Reads the data folder and makes it the work-file folder.
 */
#include "launcher/start_up.h"

#include "app/data_folder.h"
#include "pack/compression.h"

std::u16string PrepareDataFolder() {
  std::u16string folder = WebDataFolder();
  SetWorkFolder(folder);
  return folder;
}
