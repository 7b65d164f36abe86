// QuickEdit, on by default in the consoles of Windows 10 and 11: a click
// or a drag in the console window starts a selection, and while it stands
// every write to the console waits, ours included, until the selection
// ends. The transfer no longer waits for that (cli/backlog.h), but a
// selection forgotten for a few minutes would still cost the echo its
// end. So while we write to a console, QuickEdit is off (copying from the
// window goes on through its menu, Edit > Mark), and the console gets its
// own mode back when we end, Ctrl-C included.
//
// Apart from the Win32 types so that it is tested on every build: Wine's
// console never waits for a selection, so Wine cannot show any of this.
#pragma once

// The console input modes involved, as Windows numbers them.
constexpr unsigned long console_insert_mode = 0x0020;      // ENABLE_INSERT_MODE
constexpr unsigned long console_quick_edit_mode = 0x0040;  // ENABLE_QUICK_EDIT_MODE
constexpr unsigned long console_extended_flags = 0x0080;   // ENABLE_EXTENDED_FLAGS

struct ConsoleModeChange {
    bool change = false;
    unsigned long during = 0;  // the mode while we write there
    unsigned long after = 0;   // the mode given back
};

// `mode_known`: the console's input mode could be read (a console is
// there), as `mode`; `output_on_console`: standard output or standard
// error is that console. Windows changes QuickEdit and insert mode only
// when ENABLE_EXTENDED_FLAGS is set in the same call: without it both
// would stay as they are.
ConsoleModeChange quick_edit_off_for_transfer(bool mode_known, unsigned long mode, bool output_on_console);
