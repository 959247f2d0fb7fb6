/*
 * Picks the folder the web server keeps its data in: the first candidate that exists and takes a
 * test write, otherwise a CorvaneWeb folder under the user's documents path (or under a given base
 * when there is none), created when missing.
 */
#include "app/data_folder.h"

#include <chrono>
#include <thread>

#include "app/special_folders.h"
#include "pack/text_encodings.h"
#include "platform/folders.h"
#include "platform/ini_file.h"

namespace {

// The attempts have a pause between each pair, so a folder that never takes the write costs 100
// pauses of 20 ms, about two seconds.
constexpr int kProbeAttempts = 101;
constexpr auto kProbePause = std::chrono::milliseconds(20);

}  // namespace

const std::u16string kFixedDataFolder = u"/opt/CorvaneWeb";
const std::u16string kSharedDataFolder = u"/var/lib/CorvaneWeb";

std::u16string ChooseDataFolder(const std::vector<std::u16string>& candidates,
                                const std::u16string& no_documents_base) {
  std::u16string chosen;
  for (const std::u16string& candidate : candidates) {
    if (FolderExists(candidate) && ProbeFolderWritable(candidate)) {
      chosen = candidate;
      break;
    }
  }
  if (chosen.empty()) {
    std::u16string documents;
    // WebDataFolder passes the shared folder as the base, so without a documents path the result
    // is /var/lib/CorvaneWeb/CorvaneWeb.
    if (!MyDocumentsPath(documents)) documents = no_documents_base;
    chosen = documents + u"/CorvaneWeb";
  }
  if (!FolderExists(chosen)) ForceFolder(chosen);
  return chosen;
}

std::u16string WebDataFolder() {
  return ChooseDataFolder({kFixedDataFolder, kSharedDataFolder}, kSharedDataFolder);
}

bool ProbeFolderWritable(const std::u16string& folder) {
  ForceFolder(folder);
  const std::u16string file = folder + u"/Wellcome.ini";
  for (int attempt = 1; attempt <= kProbeAttempts; ++attempt) {
    if (WriteIniString(file, u"VEXTTEST_SESSION", u"TEST_ID", u"TEST OK", nullptr)) return true;
    if (attempt < kProbeAttempts) std::this_thread::sleep_for(kProbePause);
  }
  return false;
}
