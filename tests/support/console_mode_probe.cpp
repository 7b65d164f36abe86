// A Windows program for the Wine leg: turns the console's QuickEdit on,
// runs the command line that follows its own name on the same console,
// watches the console's input mode while it runs, and says what it saw:
//
//   console mode: before 1f7, QuickEdit off during the run: yes, after 1f7
//
// It ends with the command's exit status. A Ctrl-C typed into the console
// reaches the command; the probe itself lives on to report.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdio>

namespace {

constexpr DWORD quick_edit_mode = 0x0040;   // ENABLE_QUICK_EDIT_MODE
constexpr DWORD extended_flags = 0x0080;    // ENABLE_EXTENDED_FLAGS

BOOL WINAPI outlive_ctrl_c(DWORD) { return TRUE; }

// The command line after the probe's own name, quoted or not.
wchar_t* command_after_own_name() {
    wchar_t* rest = GetCommandLineW();
    const bool quoted = *rest == L'"';
    if (quoted) ++rest;
    while (*rest && (quoted ? *rest != L'"' : *rest != L' ' && *rest != L'\t')) ++rest;
    if (quoted && *rest) ++rest;
    while (*rest == L' ' || *rest == L'\t') ++rest;
    return rest;
}

}  // namespace

int main() {
    SetConsoleCtrlHandler(outlive_ctrl_c, TRUE);
    const HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     NULL, OPEN_EXISTING, 0, NULL);
    DWORD before = 0;
    if (input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &before) ||
        !SetConsoleMode(input, before | quick_edit_mode | extended_flags) || !GetConsoleMode(input, &before)) {
        std::printf("console mode: no console to probe\n");
        return 125;
    }
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process;
    if (!CreateProcessW(NULL, command_after_own_name(), NULL, NULL, TRUE, 0, NULL, NULL, &startup, &process)) {
        std::printf("console mode: cannot run the command (error %lu)\n", GetLastError());
        return 126;
    }
    bool off_during = false;
    do {
        DWORD mode = 0;
        if (GetConsoleMode(input, &mode) && (mode & quick_edit_mode) == 0) off_during = true;
    } while (WaitForSingleObject(process.hProcess, 5) == WAIT_TIMEOUT);
    DWORD after = 0;
    GetConsoleMode(input, &after);
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    std::printf("console mode: before %lx, QuickEdit off during the run: %s, after %lx\n", before,
                off_during ? "yes" : "no", after);
    std::fflush(stdout);
    return static_cast<int>(status);
}
