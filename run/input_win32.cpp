/*
 * The Windows side of the input's platform part: a name goes from UTF-8 to UTF-16 for _wfopen,
 * standard input is switched to binary mode, and the facts come from the OS handle behind the C
 * stream.
 */
#include "run/input.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "common/wide_text_win32.h"

std::FILE* open_input_file(const std::string& name) { return _wfopen(utf16_from_utf8(name).c_str(), L"rb"); }

void make_binary(std::FILE* stream) { _setmode(_fileno(stream), _O_BINARY); }

// Windows refuses to open a directory, so an opened stream is never one.
bool is_directory(std::FILE*) { return false; }

long long file_size(std::FILE* input) {
    struct _stat64 info {};
    if (_fstat64(_fileno(input), &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG) return -1;
    return static_cast<long long>(info.st_size);
}

FileFacts file_facts(std::FILE* input) {
    FileFacts facts;
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(input)));
    BY_HANDLE_FILE_INFORMATION info;
    // Only a disk file that is no directory gets facts; pipes and consoles are another file type.
    if (handle == INVALID_HANDLE_VALUE || GetFileType(handle) != FILE_TYPE_DISK ||
        !GetFileInformationByHandle(handle, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return facts;
    }
    facts.known = true;
    // The two 32-bit halves joined: high 1 and low 5 give 4294967301.
    facts.size = static_cast<long long>((static_cast<unsigned long long>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    // In 100 ns steps, as the file system keeps it.
    facts.modified = (static_cast<unsigned long long>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                     info.ftLastWriteTime.dwLowDateTime;
    return facts;
}
