// Code page 950 through the system's own converters.
#include <windows.h>

#include "platform/code_page.h"
#include "platform/win32_text.h"

namespace {

constexpr UINT kCodePage = 950;

}  // namespace

// The first call sizes the result and the second converts. When sizing fails, every input byte
// becomes one U+FFFD, so the length still matches the input.
std::u16string AnsiToWide(const std::string& bytes) {
  if (bytes.empty()) return std::u16string();
  const int size = static_cast<int>(bytes.size());
  // Without MB_ERR_INVALID_CHARS an unmapped sequence becomes the code
  // page's default character instead of failing the whole text.
  const int count = MultiByteToWideChar(kCodePage, 0, bytes.data(), size, nullptr, 0);
  if (count <= 0) return std::u16string(bytes.size(), u'\uFFFD');
  std::wstring out(static_cast<size_t>(count), L'\0');
  MultiByteToWideChar(kCodePage, 0, bytes.data(), size, out.data(), count);
  return FromWinText(out.data(), out.size());
}

// Same two-call pattern. Characters code page 950 cannot map become the given "?", and a failed
// sizing yields one "?" per UTF-16 unit.
std::string WideToAnsi(const std::u16string& text) {
  if (text.empty()) return std::string();
  const std::wstring wide = WinText(text);
  const int size = static_cast<int>(wide.size());
  const int count = WideCharToMultiByte(kCodePage, 0, wide.data(), size, nullptr, 0, "?", nullptr);
  if (count <= 0) return std::string(text.size(), '?');
  std::string out(static_cast<size_t>(count), '\0');
  WideCharToMultiByte(kCodePage, 0, wide.data(), size, out.data(), count, "?", nullptr);
  return out;
}

// The system allocates the message, which is freed with LocalFree. Trailing line breaks, blanks
// and periods are stripped, so a text ending in ".\r\n" loses all three. An empty result becomes
// "error " plus the number, and the text is returned as UTF-8, not code page 950.
std::string SystemErrorText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                           text.back() == L'.'))
    text.pop_back();
  if (text.empty()) return "error " + std::to_string(code);
  const int count = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                        nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(count > 0 ? count : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), count,
                      nullptr, nullptr);
  return out;
}
