#include "cli/exit_status.h"

const ExitStatusMeaning exit_statuses[6] = {
    {exit_sent, "the whole file and the terminator went out", nullptr, "sent"},
    {exit_open_error, "the port cannot be opened or refused a setting", "\"Open Error!\"", "open_error"},
    {exit_usage, "wrong use of the command line", nullptr, "usage"},
    {exit_input_error, "the file cannot be opened or read, or changed while it was being sent", nullptr, "input_error"},
    {exit_port_failed, "the port failed during the transfer", "\"Write Error!\", \"Read Error!\"", "port_failed"},
    {exit_timed_out, "--timeout ran out", nullptr, "timed_out"},
};

const char status_zero_meaning[] =
    "Status 0 means that every byte of the file and the terminator have left the port (the serial driver has put them on the line, or, for a port over the network, the server has taken them); that the device received them is what the protocol cannot confirm: on a pseudo-terminal the program at the other end may not have read them yet, and through a server they may still be on their way.";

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
