#include "cli/exit_status.h"

const ExitStatusMeaning exit_statuses[6] = {
    {exit_sent, "the whole file and the terminator went out", nullptr, "sent"},
    {exit_open_error, "the port cannot be opened or refused a setting", "\"Open Error!\"", "open_error"},
    {exit_usage, "wrong use of the command line", nullptr, "usage"},
    {exit_input_error, "the file cannot be opened or read, or changed while it was being sent", nullptr, "input_error"},
    {exit_port_failed, "the port failed during the transfer", "\"Write Error!\", \"Read Error!\"", "port_failed"},
    {exit_timed_out, "--timeout ran out", nullptr, "timed_out"},
};

const char* exit_status_meaning(int status) {
    for (const ExitStatusMeaning& row : exit_statuses) {
        if (row.status == status) return row.meaning;
    }
    return "an unknown failure";
}

const char* exit_status_word(int status) {
    for (const ExitStatusMeaning& row : exit_statuses) {
        if (row.status == status) return row.word;
    }
    return "failed";
}
