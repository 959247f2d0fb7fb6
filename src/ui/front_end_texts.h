// Texts both front ends show when they name the cause of a failure.
#pragma once

#include <string>

// After "網站不存在" when the server answered the alive check with
// something other than "RESULTOK" (the check itself has no message then).
inline constexpr char16_t kAliveAnswerNotOk[] = u"伺服器對 TEST_SERVER_ALIVE 的回答不是 RESULTOK";
// After "網站不存在" when the parameters name no host or port 0 and nothing
// more precise is known.
inline constexpr char16_t kNoUsableParameters[] = u"參數字串沒有可用的網站與 Port";
// In front of the download's error text.
inline constexpr char16_t kErrorMessageCaption[] = u"錯誤訊息：";
// When a failed download left no error text.
inline constexpr char16_t kNoReasonGiven[] = u"下載失敗，未說明原因";
// In front of the browser's path when it could not be started.
inline constexpr char16_t kCannotStart[] = u"無法啟動： ";

// A browser that could not be started: kCannotStart and its path, then the
// system's reason when there is one.
inline std::u16string CannotStartText(const std::u16string& path, const std::u16string& reason) {
  std::u16string text = kCannotStart + path;
  if (!reason.empty()) text += u": " + reason;
  return text;
}
