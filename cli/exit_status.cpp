#include "cli/exit_status.h"

const ExitStatusMeaning exit_statuses[6] = {
    {exit_sent, "the whole file and the terminator went out", nullptr},
    {exit_open_error, "the port cannot be opened or refused a setting", "\"Open Error!\""},
    {exit_usage, "wrong use of the command line", nullptr},
    {exit_input_error, "the file cannot be opened or read, or changed while it was being sent", nullptr},
    {exit_port_failed, "the port failed during the transfer", "\"Write Error!\", \"Read Error!\""},
    {exit_timed_out, "--timeout ran out", nullptr},
};

const char* exit_status_meaning(int status) {
    for (const ExitStatusMeaning& row : exit_statuses) {
        if (row.status == status) return row.meaning;
    }
    return "an unknown failure";
}
