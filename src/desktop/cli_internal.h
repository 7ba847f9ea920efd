// Shared by the files of the command line to a running instance, and by
// nothing else: cli.cpp (the arguments, the calls on the bus) and
// cli_status.cpp (the rows of --status and their printing).
#ifndef QVDESK_CLI_INTERNAL_H
#define QVDESK_CLI_INTERNAL_H

#include <ctime>
#include <string>
#include <vector>

#include <gio/gio.h>

namespace cli_internal
{

// What --json adds to a row from the client's record; what the instance
// did not say stays unknown (null).
struct record_facts {
    bool known = false;
    int pid = 0;        // above 0 while a process runs
    time_t started = 0; // when the process that runs started; 0: never
    int restarts = 0;
    std::string exit_cause; // how the last process ended; empty: none ended
    float cpu_pct = -1;
    int mem_kb = -1;
};

// One client row of the Status answer.
struct row {
    int index;
    std::string host, account, state;
    int units;
    double complete;
    std::string note;
    record_facts facts;
    std::string computer; // whose client it is, when the instance shows several computers
};

// The rows of a Status answer, their facts not yet known.
std::vector<row> status_rows(GVariant *reply);
// --status --json: the rows as a JSON array.
void print_status_json(const std::vector<row> &rows);
// --status: the rows as a table.
void print_status_text(const std::vector<row> &rows);

} // namespace cli_internal

#endif // QVDESK_CLI_INTERNAL_H
