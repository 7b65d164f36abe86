/*
 * The POSIX side of the input's platform part: a file opens by name through fopen, and each
 * question about an open file goes to fstat on its descriptor, so the answer describes the file
 * held open rather than whatever now has its name.
 */
#include "run/input.h"

#include <sys/stat.h>

std::FILE* open_input_file(const std::string& name) { return std::fopen(name.c_str(), "rb"); }

void make_binary(std::FILE*) {}

bool is_directory(std::FILE* input) {
    struct stat info {};
    return fstat(fileno(input), &info) == 0 && S_ISDIR(info.st_mode);
}

long long file_size(std::FILE* input) {
    struct stat info {};
    if (fstat(fileno(input), &info) != 0 || !S_ISREG(info.st_mode)) return -1;
    return static_cast<long long>(info.st_size);
}

FileFacts file_facts(std::FILE* input) {
    FileFacts facts;
    struct stat info {};
    if (fstat(fileno(input), &info) != 0 || !S_ISREG(info.st_mode)) return facts;
    facts.known = true;
    facts.size = static_cast<long long>(info.st_size);
#if defined(__APPLE__)
    const timespec& modified = info.st_mtimespec;
#else
    const timespec& modified = info.st_mtim;
#endif
    // One count of nanoseconds: 2 s and 5 ns give 2000000005.
    facts.modified = static_cast<unsigned long long>(modified.tv_sec) * 1000000000ULL +
                     static_cast<unsigned long long>(modified.tv_nsec);
    return facts;
}
