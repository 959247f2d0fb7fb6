#include "launcher/start_sequence.h"

#include <vector>

#include "app/exe_attach.h"
#include "app/launch_params.h"
#include "app/special_folders.h"
#include "base/decimal.h"
#include "base/utf.h"
#include "base/wire_format.h"
#include "launcher/launch_string.h"
#include "net/command_calls.h"
#include "net/link_settings.h"
#include "pack/signature_file.h"
#include "platform/folders.h"
#include "platform/native_path.h"
#include "platform/process.h"
#include "sync/download_server_file.h"
#include "sync/signed_download.h"

namespace {

// Passes the download's status texts on to the status line and keeps the
// last one, so that a failure can be shown after it.
class TLastStatusText : public TStatusText {
 public:
  explicit TLastStatusText(TStatusText& line) : line_(line) {}
  void SetText(const std::u16string& text) override {
    last_ = text;
    line_.SetText(text);
  }
  const std::u16string& last() const { return last_; }

 private:
  TStatusText& line_;
  std::u16string last_;
};

}  // namespace

std::string TStartFrontEnd::PublisherKeyText() { return EmbeddedPublisherKey(); }

std::u16string AddressFolderProblem(const std::u16string& address) {
  if (address.empty()) return u"網站名稱是空的，無法當作資料夾名稱";
  if (address == u"." || address == u"..") return u"網站名稱不能是 . 或 ..： " + address;
  if (address.find(u'\0') != std::u16string::npos) return u"網站名稱不能含有 NUL 字元";
  if (address.find(u'/') != std::u16string::npos ||
      address.find(kPathSeparator) != std::u16string::npos)
    return u"網站名稱不能含有 /： " + address;
  return {};
}

std::u16string LocalBrowserFolder(const std::u16string& dir_text, const std::u16string& address) {
  return BrowserBaseFolder(dir_text) + kPathSeparator + u"CorvaneBoot" + kPathSeparator + address +
         kPathSeparator + u"CorvaneWeb";
}

bool CheckServerAlive(const std::u16string& host, int32_t port, std::u16string& message) {
  message.clear();
  if (host.empty() || port == 0) return false;
  const std::vector<std::u16string> params = {std::u16string(u"LOGINKEY:") + kLoginKey.wide};
  std::u16string result_text;
  std::u16string error_text;
  const bool ok = CallCommandText(kObjectName.wide, u"TEST_SERVER_ALIVE", host, port, params,
                                  result_text, error_text, /*TimeLimit=*/3, /*MaxAttempts=*/0);
  message = ok ? std::u16string() : error_text;
  return ok && result_text == u"RESULTOK";
}

TStartResult TntButton1Click(TStartFrontEnd& front) {
  TStartResult result;

  // Disabled before the first blocking call, and never enabled again.
  front.SetStartEnabled(false);
  front.ProcessMessages();

  // Closing the front end (or Ctrl-C) stops a server call in any wait.
  const TLinkCancelScope link_cancel(front.Terminated());

  // The check tests the launch parameters, not the boxes.
  if (!CheckServerAlive(LaunchParams.ServerHost, LaunchParams.ServerPort, result.message)) {
    if (front.Terminated().IsCancelled()) {
      result.outcome = TStartOutcome::kCancelled;
      return result;
    }
    front.SetMessageLine(kServerNotFound);
    front.StatusLine().SetText(result.message);
    result.outcome = TStartOutcome::kServerNotAlive;
    return result;
  }

  const std::u16string server_file_name = kBrowserServerFileName;

  // The address box text becomes one folder name below the base folder; a
  // text that would leave that place or break the path is refused here,
  // before anything is created.
  const std::u16string address = front.AddressText();
  const std::u16string problem = AddressFolderProblem(address);
  if (!problem.empty()) {
    front.SetMessageLine(kServerNotFound);
    front.StatusLine().SetText(problem);
    result.outcome = TStartOutcome::kBadAddress;
    result.message = problem;
    return result;
  }
  int32_t port = 0;
  const std::u16string port_text = front.PortText();
  if (!ParseDecimalInt32(port_text, port)) {
    result.message = u"Port 不是數字： " + port_text;
    front.StatusLine().SetText(result.message);
    result.outcome = TStartOutcome::kBadPort;
    return result;
  }

  const std::u16string browser_folder = LocalBrowserFolder(LaunchParams.DataDir, address);
  const std::u16string browser_path = browser_folder + kPathSeparator + kBrowserFileName;
  result.browser_path = browser_path;
  // A folder that cannot be made is reported as a failed download, with
  // the reason.
  std::string folder_error;
  // Made writable by this user alone (on Windows with an access list of its
  // own), whatever the umask.
  if (!ForceOwnFolder(browser_folder, &folder_error, 0755)) {
    result.message = u"無法建立資料夾： " + Utf8ToWide(folder_error);
    front.StatusLine().SetText(result.message);
    result.outcome = TStartOutcome::kDownloadFailed;
    return result;
  }

  const std::u16string launch_string = BuildLaunchString(browser_folder, front.ParentExeName());

  TRunControl run;
  run.ProcessMessages = [&front] { front.ProcessMessages(); };
  run.Terminated = &front.Terminated();
  TLastStatusText status(front.StatusLine());
  const auto download_failed = [&] {
    // The last status text stays; the cause follows it.
    front.StatusLine().SetText(status.last().empty() ? result.message
                                                     : status.last() + u"  " + result.message);
    result.outcome = TStartOutcome::kDownloadFailed;
    return result;
  };
  const std::string key_text = front.PublisherKeyText();
  // With a key, the browser is started from the very handle it was hashed
  // through.
  THeldProgram verified;
  if (key_text.empty()) {
    for (const std::string& folder :
         FoldersOthersControl(browser_folder, BrowserBaseFolder(LaunchParams.DataDir)))
      result.warnings.push_back(kOthersControlFolder + Utf8ToWide(folder));
    if (!DownloadServerFile(kLoginKey.wide, address, port, server_file_name, browser_path,
                            result.message,
                            {.ProgressBar = front.ProgressBar(),
                             .StatusLabel = &status,
                             .PieceSize = kDownloadPieceSize,
                             .Run = run}))
      return download_failed();
  } else {
    // With a publisher key only a browser its publisher signed is started.
    std::string key, key_problem;
    bool rejected = !DecodePublisherKey(key_text, key, &key_problem);
    if (rejected) {
      result.message = std::u16string(kSignatureCheckFailed) + u"內嵌的發行者公鑰無效";
    } else if (!DownloadSignedServerFile(key, kLoginKey.wide, address, port, server_file_name,
                                         browser_path, result.message, front.ProgressBar(), &status,
                                         kDownloadPieceSize, run, rejected, &verified) &&
               !rejected) {
      return download_failed();
    }
    if (rejected) {
      front.StatusLine().SetText(result.message);
      result.outcome = TStartOutcome::kSignatureRejected;
      return result;
    }
  }

  // Closed during an unchanged test or a last step that did not look at the
  // flag: the user asked to leave, so nothing is started.
  if (front.Terminated().IsCancelled()) {
    result.outcome = TStartOutcome::kCancelled;
    return result;
  }

  if (!front.StartWanted()) {
    result.outcome = TStartOutcome::kBrowserReady;
    return result;
  }
  std::u16string reason;
  const int64_t started = verified.IsOpen() ? StartProgram(verified, launch_string, 1, &reason)
                                            : StartProgram(browser_path, launch_string, 1, &reason);
  if (started != 0) {
    result.outcome = TStartOutcome::kBrowserStarted;
    front.Close();
    return result;
  }
  // The front ends show the system's reason after their own text.
  result.message = reason;
  result.outcome = TStartOutcome::kBrowserNotStarted;
  return result;
}
