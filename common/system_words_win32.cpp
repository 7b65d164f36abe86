/*
 * Fetches the system's message for a code into a wide buffer, converts it to UTF-8, and trims
 * trailing line ends, spaces and full stops.
 */
#include "common/system_words_win32.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "common/wide_text_win32.h"

std::string system_words(unsigned long error) {
    wchar_t text[512] = L"";
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, error, 0,
                                        text, sizeof text / sizeof text[0], NULL);
    // When FormatMessageW fails, length is 0 and the empty result is replaced below.
    std::string words = utf8_from_utf16(text, length);
    while (!words.empty() && (words.back() == '\n' || words.back() == '\r' || words.back() == ' ' ||
                              words.back() == '.')) {
        words.pop_back();
    }
    if (words.empty()) words = "error " + std::to_string(error);
    return words;
}
