// A literal, slow model of the order in which client messages are tried:
// every test in turn, with strstr, exactly as the table of messages reads.
// The parser's one-pass dispatch must always agree with it.
#ifndef PARSE_REFERENCE_H
#define PARSE_REFERENCE_H

#include <string>

// Gives the expected row number for a client message, against which a faster parser can be
// compared. A line is cut at its first NUL or CR, then tried against the ordered table, where the
// first row to decide ends the search. The banner fragments are tried only when no row has
// decided.
enum reference_kind { REF_EQUALS, REF_BEGINS, REF_CONTAINS };

struct reference_row {
    const char *text;
    reference_kind kind;
};

// A row's place, counted from 1, is its answer, so inserting or moving an entry renumbers those
// after it and can change which row wins.
inline const reference_row reference_rows[] = {
    {"SETI@home client", REF_CONTAINS},
    {"Platform: ", REF_BEGINS},
    {"Version: ", REF_BEGINS},
    {"Sending result - connecting to server.", REF_EQUALS},
    {"All data sent.", REF_EQUALS},
    {"Sending data: ", REF_BEGINS},
    {"Done with work unit.", REF_EQUALS},
    {"Logged in as ", REF_BEGINS},
    {"Number of work units processed: ", REF_BEGINS},
    {"Total CPU time: ", REF_BEGINS},
    {"Found data file", REF_BEGINS},
    {"Scanning checkpoint file.", REF_EQUALS},
    {"Getting data - connecting to server.", REF_EQUALS},
    {"Receiving data: ", REF_BEGINS},
    {"All data received.", REF_EQUALS},
    {"Scanning data file", REF_EQUALS},
    {"Scanning result header file.", REF_EQUALS},
    {"Data Info:", REF_EQUALS},
    {"Sky coordinates: ", REF_BEGINS},
    {"Recorded on: ", REF_BEGINS},
    {"Source: ", REF_BEGINS},
    {"Base Frequency: ", REF_BEGINS},
    {"Doing baseline smoothing.", REF_EQUALS},
    {"Starting work for Doppler shift rate ", REF_BEGINS},
    {"Doppler shifting data by ", REF_BEGINS},
    {"Starting Gaussian curve-fitting", REF_BEGINS},
    {" done", REF_CONTAINS},
    {"Unexpected end of data from server", REF_EQUALS},
    {"Server is down; will retry in an hour.", REF_EQUALS},
    {"Another instance of SETI@home is running in this directory", REF_EQUALS},
};

// Order is free here, since a match on any fragment, anywhere in the line, gives 31.
inline const char *const reference_banner[] = {
    "SETI@home is sponsored",          "If you'd like to contribute",
    "please visit the SETI@home",      "http://setiathome.ssl.berkeley.edu",
    "The project is also sponsored",   "the University of California, Sun",
    "The Santa Cruz Operation (SCO)",  "Fujifilm Computer Products, Informix",
    "and the SETI Institute.",         "SETI@home was developed",
    "Dan Werthimer (Chief Scientist)", "Hiram Clawson, Jeff Cobb",
    "Eric Heien, Mike Hill",           "Woody Sullivan, and Adam Wight",
    "New software version - deleting",
};

// What parse_row answers for a line: 1 to 31, 0 unrecognised, -1 empty.
inline int reference_row_of(std::string line)
{
    line = line.substr(0, line.find('\0'));
    // A line that starts with CR becomes empty here and so gives -1, not 0.
    line = line.substr(0, line.find('\r'));
    if (line.empty())
        return -1;
    int row = 1;
    for (const reference_row &r : reference_rows) {
        size_t at = line.find(r.text);
        switch (r.kind) {
        case REF_EQUALS:
            if (line == r.text)
                return row;
            break;
        case REF_BEGINS:
            // Text found past the start settles the line as unrecognised: "x Version: 3" gives 0
            // at row 3, with no later row or banner tried.
            if (at != std::string::npos)
                return at == 0 ? row : 0;
            break;
        case REF_CONTAINS:
            // Only row 1 has the exception: its text past the start of a line ending in a full
            // stop gives 0. "Doing baseline smoothing... done" fails row 23's equality and gives
            // 27.
            if (at != std::string::npos)
                return row == 1 && at != 0 && line.back() == '.' ? 0 : row;
            break;
        }
        row++;
    }
    for (const char *fragment : reference_banner)
        if (line.find(fragment) != std::string::npos)
            return 31;
    return 0;
}

#endif
