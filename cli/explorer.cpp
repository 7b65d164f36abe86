#include "cli/explorer.h"

#include "cli/exit_status.h"
#include "cli/messages.h"
#include "common/text.h"

bool started_from_explorer(const StartFacts& facts) {
    return facts.console_processes == 1 && facts.input_is_console &&
           equal_ignoring_case(facts.parent_program, "explorer.exe");
}

RunDisplay run_display(const OutputFacts& facts) {
    RunDisplay display;
    display.echo = !facts.quiet && !facts.from_explorer;
    display.status_line = facts.stderr_terminal && (!display.echo || !facts.stdout_terminal);
    display.summary = facts.stderr_terminal;
    return display;
}

std::string explorer_help(const std::string& program, const std::string& port) {
    return "\n"
           "From Explorer: drop the file to send on " + program + ".exe, or on a shortcut to it.\n"
           "It goes to " + port + ". To send to another port from now on, type in a command\n"
           "prompt, with the port or the adapter's usb: identity that " + program + " --list shows:\n"
           "  setx PELKRON_PORT COM7\n"
           "  setx PELKRON_PORT usb:0403:6001:A12345\n"
           "Windows keeps it for every program started after that, but not for that\n"
           "command prompt itself.\n";
}

std::string explorer_outcome(const std::string& program, int status, const std::string& file,
                             const std::string& port) {
    if (status == exit_sent) {
        // What the run can vouch for, in the words --help and the READMEs use.
        std::string text = program + ": sent " + file + " to " + port + " (exit status 0).\n" +
                           wrapped(status_zero_meaning, 79);
        text.pop_back();
        return text;
    }
    return program + ": the upload did not complete: " + exit_status_meaning(status) + " (exit status " +
           std::to_string(status) + ")";
}
