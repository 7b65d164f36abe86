#include "cli/platform.h"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which they need.
#include <shellapi.h>
#include <tlhelp32.h>

#include <io.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli/backlog.h"
#include "cli/console_mode.h"
#include "cli/exit_status.h"
#include "cli/explorer.h"
#include "cli/json_events.h"
#include "cli/progress.h"
#include "port/clock.h"
#include "port/port.h"
#include "common/system_words_win32.h"
#include "common/wide_text_win32.h"

namespace {

HANDLE main_thread = NULL;

// The console's input while QuickEdit is off for the transfer, and the mode
// to give it back.
HANDLE console_input = INVALID_HANDLE_VALUE;
volatile LONG console_mode_changed = 0;
DWORD console_mode_after = 0;

// Also from the Ctrl-C handler: Win32 calls only.
void give_console_mode_back() {
    if (InterlockedExchange(&console_mode_changed, 0) != 0) SetConsoleMode(console_input, console_mode_after);
}
// The interruption notice as the handler writes it: UTF-16 for a console,
// the bytes print_text would give a file or a pipe otherwise.
std::wstring interruption_notice_for_console;
std::string interruption_notice_bytes;
volatile LONG interruption_notice_ready = 0;

// Windows runs this on a thread of its own while the main thread goes on,
// or waits in a write the device holds. The main thread is stopped first,
// so that the run does nothing more (no "Write Error!" for the write the
// purge cuts short, no status of its own); from then on only calls that
// take no lock it may hold: no C runtime, no heap.
BOOL WINAPI on_console_control(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
    if (main_thread) {
        SuspendThread(main_thread);
        // SuspendThread only asks; this waits until the thread has stopped.
        CONTEXT context;
        ZeroMemory(&context, sizeof context);
        context.ContextFlags = CONTEXT_CONTROL;
        GetThreadContext(main_thread, &context);
    }
    port_release_on_signal();
    give_console_mode_back();
    const HANDLE error_handle = GetStdHandle(STD_ERROR_HANDLE);
    if (progress_line_drawn) {
        DWORD written = 0;
        WriteFile(error_handle, "\r\n", 2, &written, NULL);
    }
    if (interruption_notice_ready) {
        DWORD written = 0;
        if (!interruption_notice_for_console.empty()) {
            WriteConsoleW(error_handle, interruption_notice_for_console.data(),
                          static_cast<DWORD>(interruption_notice_for_console.size()), &written, NULL);
        } else {
            WriteFile(error_handle, interruption_notice_bytes.data(), static_cast<DWORD>(interruption_notice_bytes.size()),
                      &written, NULL);
        }
    }
    // --log: the record, then --json's end event, with the status %ERRORLEVEL% will show.
    static char end_event[9216];
    const std::size_t record_length =
        interrupted_record(end_event, sizeof end_event, static_cast<int>(exit_interrupted_on_windows), monotonic_ms());
    if (record_length > 0) append_run_log(end_event, record_length);
    const std::size_t end_length =
        interrupted_end_event(end_event, sizeof end_event, static_cast<int>(exit_interrupted_on_windows), monotonic_ms());
    if (end_length > 0) {
        const HANDLE output_handle = GetStdHandle(STD_OUTPUT_HANDLE);
        DWORD written = 0;
        if (standard_output_mid_line) WriteFile(output_handle, "\r\n", 2, &written, NULL);
        WriteFile(output_handle, end_event, static_cast<DWORD>(end_length), &written, NULL);
    }
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(exit_interrupted_on_windows));
    return TRUE;
}

HANDLE console_of(std::FILE* stream) {
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
    DWORD mode = 0;
    return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) ? handle : NULL;
}

std::string formatted(const char* format, va_list arguments) {
    std::vector<char> text(256);
    for (;;) {
        va_list attempt;
        va_copy(attempt, arguments);
        const int length = std::vsnprintf(text.data(), text.size(), format, attempt);
        va_end(attempt);
        if (length >= 0 && static_cast<std::size_t>(length) < text.size()) return std::string(text.data(), length);
        text.resize(length >= 0 ? static_cast<std::size_t>(length) + 1 : text.size() * 2);
    }
}

// What a file or a pipe has always got: the ANSI code page's bytes. Text
// with a character that code page lacks goes out as UTF-8 rather than with
// a look-alike or a question mark in its place.
std::string bytes_for_file(const std::string& text) {
    bool ascii = true;
    for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) return text;
    const std::wstring wide = utf16_from_utf8(text);
    BOOL lossy = FALSE;
    const int size = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()),
                                         NULL, 0, NULL, &lossy);
    // A UTF-8 ANSI code page takes no question of loss: the call fails.
    if (size <= 0 || lossy) return text;
    std::string ansi(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), static_cast<int>(wide.size()), &ansi[0], size,
                        NULL, NULL);
    return ansi;
}

bool outlet_is_console(StandardStream stream);

}  // namespace

// A Windows program's handles cannot be mistaken for one another and a
// closed pipe gives an error rather than a signal; what is left is Ctrl-C.
// Started with Ctrl-C ignored (SetConsoleCtrlHandler(NULL, TRUE) in a
// parent), Windows never calls the handler for it, as POSIX keeps an
// ignored SIGINT ignored.
void prepare_process() {
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &main_thread, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    SetConsoleCtrlHandler(on_console_control, TRUE);
}

char** command_line_arguments(int& argc, char**) {
    static std::vector<std::string> texts;
    static std::vector<char*> pointers;
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    texts.clear();
    for (int i = 0; wide && i < count; ++i) texts.push_back(utf8_from_utf16(wide[i]));
    if (wide) LocalFree(wide);
    pointers.clear();
    for (std::string& text : texts) pointers.push_back(&text[0]);
    pointers.push_back(nullptr);
    argc = static_cast<int>(texts.size());
    return pointers.data();
}

// The C runtime's _wgetenv may build its wide environment from the ANSI
// one under main(); the process's own block is UTF-16 from the start.
std::string environment_value(const char* name) {
    const std::wstring wide_name = utf16_from_utf8(name);
    std::vector<wchar_t> value(256);
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) return "";
        if (length < value.size()) return utf8_from_utf16(value.data(), length);
        value.resize(length);
    }
}

const char* help_switch() { return "/?"; }

const char* licence_file_name() { return "LICENSE.txt"; }

bool is_terminal(std::FILE* stream) { return console_of(stream) != NULL; }

void print_text(std::FILE* stream, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const std::string text = formatted(format, arguments);
    va_end(arguments);

    if (backlogs_started()) {
        // A console takes UTF-8 there (its writer makes UTF-16 of it), and
        // the line ends come with every piece. Whether it is a console was
        // asked at the start: asking again would wait for a held console.
        const StandardStream standard = stream == stdout ? standard_output : standard_error;
        backlog_add_message(standard, outlet_is_console(standard) ? text : bytes_for_file(text));
        return;
    }
    if (const HANDLE console = console_of(stream)) {
        // The line ends a text stream would have written.
        std::string lines;
        for (char c : text) {
            if (c == '\n') lines += '\r';
            lines += c;
        }
        const std::wstring wide = utf16_from_utf8(lines);
        std::fflush(stream);  // anything the C runtime still holds comes first
        DWORD written = 0;
        if (WriteConsoleW(console, wide.data(), static_cast<DWORD>(wide.size()), &written, NULL)) return;
    }
    std::fputs(bytes_for_file(text).c_str(), stream);
}

namespace {

// Standard output and error during a transfer. Windows has no write to a
// console that returns before the console takes it (a selection, Ctrl-S or
// the Pause key hold it). A pipe's non-blocking mode (PIPE_NOWAIT) is kept
// only for LAN Manager's sake, and like O_NONBLOCK it would change the pipe
// for everyone who writes to it; the free room a pipe reports counts a
// waiting reader's request as used, so it reads 0 just when a write would
// go through at once. So a console or a pipe is written by a thread of its
// own, the one thread the programs have beside Windows' Ctrl-C handler:
// the transfer hands it a piece of text when it holds none and goes on,
// never waiting for it. A file on a disk, or NUL, is written at once.
constexpr std::size_t outlet_piece = 4096;

struct Outlet {
    bool looked_at = false;
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool console = false;   // written as UTF-16 with WriteConsoleW
    bool threaded = false;  // a console or a pipe: written by its thread
    HANDLE work = NULL;     // set when a piece is ready for the thread
    HANDLE idle = NULL;     // set while the thread holds nothing
    volatile LONG busy = 0;
    volatile LONG failure = 0;  // the Windows error of a piece that failed
    volatile LONG columns = 0;  // a console's window width after its last write
    std::size_t held = 0;       // bytes of the caller's text in the piece
    // The piece as it goes out: CR LF line ends, UTF-16 for a console.
    char bytes[2 * outlet_piece];
    DWORD byte_count = 0;
    wchar_t wide[2 * outlet_piece];
    DWORD wide_count = 0;
};

Outlet outlets[2];

int errno_of_write_error(DWORD error) {
    switch (error) {
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED: return EPIPE;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_INVALID_HANDLE: return EBADF;
    default: return EIO;
    }
}

// The visible width, not the buffer's: a console's buffer is often wider
// than its window, and a line as wide as the buffer wraps out of sight.
LONG window_columns(HANDLE console) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(console, &info)) return 0;
    return info.srWindow.Right - info.srWindow.Left + 1;
}

// On the thread, or at once for a file: 0, or the Windows error.
DWORD write_piece(Outlet& outlet) {
    DWORD done = 0;
    const DWORD count = outlet.console ? outlet.wide_count : outlet.byte_count;
    while (done < count) {
        DWORD written = 0;
        const BOOL ok = outlet.console
                            ? WriteConsoleW(outlet.handle, outlet.wide + done, count - done, &written, NULL)
                            : WriteFile(outlet.handle, outlet.bytes + done, count - done, &written, NULL);
        if (!ok || written == 0) {
            const DWORD error = GetLastError();
            return error != ERROR_SUCCESS ? error : ERROR_WRITE_FAULT;
        }
        done += written;
    }
    // Asked here, after a write the console has taken: on the writer's
    // thread a console held by a selection holds up no one else.
    if (outlet.console) InterlockedExchange(&outlet.columns, window_columns(outlet.handle));
    return 0;
}

DWORD WINAPI write_pieces(LPVOID parameter) {
    Outlet& outlet = *static_cast<Outlet*>(parameter);
    SetEvent(outlet.idle);  // running
    for (;;) {
        WaitForSingleObject(outlet.work, INFINITE);
        const DWORD error = write_piece(outlet);
        if (error != 0) InterlockedExchange(&outlet.failure, static_cast<LONG>(error));
        InterlockedExchange(&outlet.busy, 0);
        SetEvent(outlet.idle);
    }
}

Outlet& outlet_of(StandardStream stream) {
    Outlet& outlet = outlets[stream == standard_output ? 0 : 1];
    if (outlet.looked_at) return outlet;
    outlet.looked_at = true;
    std::FILE* file = stream == standard_output ? stdout : stderr;
    outlet.handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    outlet.console = console_of(file) != NULL;
    if (outlet.console) outlet.columns = window_columns(outlet.handle);
    if (!outlet.console && GetFileType(outlet.handle) != FILE_TYPE_PIPE) return outlet;
    outlet.work = CreateEventW(NULL, FALSE, FALSE, NULL);
    outlet.idle = CreateEventW(NULL, TRUE, FALSE, NULL);
    const HANDLE thread = outlet.work && outlet.idle ? CreateThread(NULL, 64 * 1024, write_pieces, &outlet,
                                                                    STACK_SIZE_PARAM_IS_A_RESERVATION, NULL)
                                                     : NULL;
    // Without its thread, written at once as before.
    outlet.threaded = thread != NULL;
    if (thread) {
        // Until it runs: a program that ends at once must not end a thread
        // still starting (Wine then complains on stderr).
        WaitForSingleObject(outlet.idle, 1000);
        CloseHandle(thread);
    }
    return outlet;
}

bool outlet_is_console(StandardStream stream) { return outlet_of(stream).console; }

// Takes the next piece of `text` into the outlet: at most outlet_piece
// bytes, whole lines where a line fits, never half a UTF-8 character.
// Returns how many bytes of `text` it holds.
std::size_t take_piece(Outlet& outlet, const char* text, std::size_t length) {
    std::size_t piece = length;
    if (piece > outlet_piece) {
        piece = outlet_piece;
        while (piece > 0 && text[piece - 1] != '\n') --piece;
        if (piece == 0) {
            piece = outlet_piece;
            while (piece > 1 && (static_cast<unsigned char>(text[piece]) & 0xC0) == 0x80) --piece;
        }
    }
    outlet.byte_count = 0;
    for (std::size_t i = 0; i < piece; ++i) {
        if (text[i] == '\n') outlet.bytes[outlet.byte_count++] = '\r';
        outlet.bytes[outlet.byte_count++] = text[i];
    }
    if (outlet.console) {
        const int wide = MultiByteToWideChar(CP_UTF8, 0, outlet.bytes, static_cast<int>(outlet.byte_count),
                                             outlet.wide, static_cast<int>(2 * outlet_piece));
        outlet.wide_count = wide > 0 ? static_cast<DWORD>(wide) : 0;
    }
    return piece;
}

}  // namespace

long write_without_waiting(StandardStream stream, const char* text, std::size_t length) {
    Outlet& outlet = outlet_of(stream);
    if (!outlet.threaded) {
        std::size_t done = 0;
        while (done < length) {
            const std::size_t piece = take_piece(outlet, text + done, length - done);
            if (const DWORD error = write_piece(outlet)) {
                if (done > 0) return static_cast<long>(done);
                errno = errno_of_write_error(error);
                return -1;
            }
            done += piece;
        }
        return static_cast<long>(done);
    }
    if (InterlockedCompareExchange(&outlet.busy, 0, 0) != 0) return 0;
    if (const LONG error = InterlockedCompareExchange(&outlet.failure, 0, 0)) {
        errno = errno_of_write_error(static_cast<DWORD>(error));
        return -1;
    }
    // The piece the thread has written, if any, counts now; the next one
    // follows it.
    const std::size_t written = outlet.held;
    outlet.held = 0;
    if (written < length) {
        outlet.held = take_piece(outlet, text + written, length - written);
        ResetEvent(outlet.idle);
        InterlockedExchange(&outlet.busy, 1);
        SetEvent(outlet.work);
    }
    return static_cast<long>(written);
}

int terminal_columns(std::FILE* stream) {
    if (!backlogs_started() || (stream != stdout && stream != stderr)) {
        const HANDLE console = console_of(stream);
        return console ? static_cast<int>(window_columns(console)) : 0;
    }
    Outlet& outlet = outlet_of(stream == stdout ? standard_output : standard_error);
    return outlet.console ? static_cast<int>(InterlockedCompareExchange(&outlet.columns, 0, 0)) : 0;
}

bool wait_for_stream(StandardStream stream, int ms) {
    Outlet& outlet = outlet_of(stream);
    if (!outlet.threaded || InterlockedCompareExchange(&outlet.busy, 0, 0) == 0) return true;
    return WaitForSingleObject(outlet.idle, static_cast<DWORD>(ms)) == WAIT_OBJECT_0;
}

void transfer_output_begins() {
    const bool output_on_console = outlet_of(standard_output).console || outlet_of(standard_error).console;
    // The console's own input, even when standard input is a file or a pipe.
    const HANDLE input = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     NULL, OPEN_EXISTING, 0, NULL);
    DWORD mode = 0;
    const bool known = input != INVALID_HANDLE_VALUE && GetConsoleMode(input, &mode);
    const ConsoleModeChange change = quick_edit_off_for_transfer(known, mode, output_on_console);
    if (change.change && SetConsoleMode(input, change.during)) {
        console_input = input;
        console_mode_after = change.after;
        InterlockedExchange(&console_mode_changed, 1);
        // Every way out: a return from main() ends in exit().
        std::atexit(give_console_mode_back);
        return;
    }
    if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
}

void transfer_output_ends() { give_console_mode_back(); }

void prepare_interruption_notice(const std::string& line) {
    if (interruption_notice_ready) return;
    if (console_of(stderr)) {
        std::string lines;
        for (char c : line) {
            if (c == '\n') lines += '\r';
            lines += c;
        }
        interruption_notice_for_console = utf16_from_utf8(lines);
    } else {
        // A text stream's line ends.
        for (char c : bytes_for_file(line)) {
            if (c == '\n') interruption_notice_bytes += '\r';
            interruption_notice_bytes += c;
        }
    }
    InterlockedExchange(&interruption_notice_ready, 1);
}

namespace {

// The file name of the program that started us ("explorer.exe"), from a
// snapshot of the processes; "" when it has ended or cannot be seen.
std::string parent_program() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return std::string();
    PROCESSENTRY32W entry;
    entry.dwSize = sizeof entry;
    const DWORD self = GetCurrentProcessId();
    DWORD parent = 0;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == self) parent = entry.th32ParentProcessID;
    }
    std::string name;
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more && parent != 0; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID != parent) continue;
        // An executable's file name: ASCII is all that is compared.
        for (const wchar_t* c = entry.szExeFile; *c; ++c) name += *c < 0x80 ? static_cast<char>(*c) : '?';
        break;
    }
    CloseHandle(snapshot);
    return name;
}

}  // namespace

const char* raw_line_end() { return "\r\n"; }

namespace {
HANDLE run_log = INVALID_HANDLE_VALUE;
}  // namespace

bool open_run_log(const std::string& name, std::string& reason) {
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end
    // of the file as it is then, as O_APPEND does; shared for writing, so
    // that other runs append to the same log at the same time.
    run_log = CreateFileW(utf16_from_utf8(name).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, NULL);
    if (run_log == INVALID_HANDLE_VALUE) {
        reason = system_words(GetLastError());
        return false;
    }
    return true;
}

bool append_run_log(const char* text, std::size_t length) {
    if (run_log == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    return WriteFile(run_log, text, static_cast<DWORD>(length), &written, NULL) && written == length;
}

std::string host_name() {
    wchar_t name[256];
    DWORD size = 256;
    if (!GetComputerNameExW(ComputerNameDnsHostname, name, &size)) return "";
    return utf8_from_utf16(name, size);
}

bool started_from_explorer() {
    StartFacts facts;
    DWORD processes[2];
    // The count comes back even when it does not fit.
    facts.console_processes = GetConsoleProcessList(processes, 2);
    DWORD mode = 0;
    facts.input_is_console = GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
    // The process snapshot only when the rest already says "our own console".
    if (facts.console_processes == 1 && facts.input_is_console) facts.parent_program = parent_program();
    return started_from_explorer(facts);
}

void wait_for_enter() {
    std::fflush(stdout);
    std::fflush(stderr);
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    FlushConsoleInputBuffer(input);
    // The console hands over a line once Enter ends it.
    wchar_t line[64];
    DWORD read = 0;
    while (ReadConsoleW(input, line, 64, &read, nullptr) && read > 0) {
        if (line[read - 1] == L'\n' || line[read - 1] == L'\r') break;
    }
}
