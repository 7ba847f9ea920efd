// Diagnostics: one channel, one level bit per message.
#include <cstdarg>
#include <string>
#include <vector>

#include "core/core.h"

namespace
{
int dbg_mask = 0; // taken from setdbgflags at the first call
bool dbg_mask_taken = false;
char dbg_text[1024]; // shared by every call: dbg is not re-entrant

// What was said before anything kept the log, for the log file (a
// start-up problem is kept there too).
std::vector<qvdiag_unkept> &unkept = *new std::vector<qvdiag_unkept>;
constexpr size_t unkept_max = 256;

void keep_unkept(int level, unsigned serial)
{
    if (qvdiag_unkept_sink != nullptr)
        qvdiag_unkept_sink(level, serial, dbg_text);
    else if (unkept.size() < unkept_max)
        unkept.push_back({qvlog_clock(nullptr), level, serial, dbg_text});
}

} // namespace

void (*qvdiag_unkept_sink)(int level, unsigned serial, const char *text) = nullptr;

std::vector<qvdiag_unkept> qvdiag_take_unkept()
{
    std::vector<qvdiag_unkept> out;
    out.swap(unkept);
    return out;
}

// Formats and routes one message: standard output until something shows the
// log, the log store (announced to its listeners) afterwards, naming the
// client it concerns (serial, 0 for none).
// Messages are cut to 1022 characters.
void dbg_route(int level, unsigned serial, const char *msg, va_list args)
{
    // The mask is fixed at the first message; <dump> is never enabled.
    if (!dbg_mask_taken) {
        dbg_mask = setdbgflags & ~QV_LVL_DUMP;
        dbg_mask_taken = true;
    }
    if ((level & dbg_mask) == 0)
        return;

    // At most 1022 characters and the terminator; longer messages are cut.
    (void)vsnprintf(dbg_text, 1023, msg, args);

    if (!qvlog_attached) {
        (void)printf("%sDBG(%s): %s", qvlog_journal_prefix(level), levelstr(level), dbg_text);
        (void)fflush(stdout);
        keep_unkept(level, serial);
    } else {
        qvlog_report(level, serial, dbg_text);
    }
}

void dbg(int level, const char *msg, ...)
{
    va_list args;
    va_start(args, msg);
    // The analyzer of clang 14 does not see va_start initialise `args` in C++.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    dbg_route(level, 0, msg, args);
    va_end(args);
}

// The name of a single level bit; anything else is "UNKNOWN".
const char *levelstr(int level)
{
    switch (level) {
    case QV_LVL_CUTE: return "cute";
    case QV_LVL_INFO: return "info";
    case QV_LVL_WARN: return "warn";
    case QV_LVL_ERROR: return "error";
    case QV_LVL_FATAL: return "fatal";
    case QV_LVL_DIAG: return "-diag-";
    case QV_LVL_DUMP: return "<dump>";
    default: return "UNKNOWN";
    }
}

// Forgets the mask, so that the next message takes setdbgflags again (tests).
void qvutil_reset_mask()
{
    dbg_mask = 0;
    dbg_mask_taken = false;
}
