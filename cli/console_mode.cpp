#include "cli/console_mode.h"

ConsoleModeChange quick_edit_off_for_transfer(bool mode_known, unsigned long mode, bool output_on_console) {
    ConsoleModeChange change;
    if (!mode_known || !output_on_console || (mode & console_quick_edit_mode) == 0) return change;
    change.change = true;
    // Insert mode and everything else as they were.
    change.during = (mode | console_extended_flags) & ~console_quick_edit_mode;
    change.after = mode | console_extended_flags;
    return change;
}
