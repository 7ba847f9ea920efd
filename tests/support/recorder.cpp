/*
 * Turns the core's events into flat records that tests compare or filter. A static initializer
 * installs the listener, and its records land in one global vector, in order of arrival, together
 * with what the two notifier functions append. A test clears that vector, acts, then reads it
 * whole or through the log filters. One shared switch makes the listener and both notifier
 * functions drop what arrives while it is false.
 */
#include "recorder.h"

std::vector<qvrec_event> qvrec_events;
bool qvrec_on = true;

namespace
{

void record(const qv_event_t &ev, void * /*data*/)
{
    if (!qvrec_on)
        return;
    switch (ev.kind) {
    case QV_EV_CLIENT_CHANGED:
        // These are separate bit tests, so one change event can leave up to three records, in the
        // order status, details, loop.
        if (ev.fields & QV_FIELDS_ROW)
            qvrec_events.push_back({"status", ev.idx, ""});
        if (ev.fields & QV_FIELDS_DETAILS)
            qvrec_events.push_back({"details", ev.idx, ""});
        if (ev.fields & QV_F_CRASH_LOOP)
            qvrec_events.push_back({"loop", ev.idx, std::to_string(ev.status)});
        break;
    case QV_EV_UNIT_FINISHED: qvrec_events.push_back({"session", 0, ""}); break;
    case QV_EV_LOG:
        qvrec_events.push_back({"log", ev.entry->level, ev.entry->text, ev.entry->serial});
        break;
    case QV_EV_CLIENT_REMOVED: qvrec_events.push_back({"removed", ev.idx, "", ev.serial}); break;
    default: break;
    }
}

// Listens from the start of every test program, as the window does in the
// program.
const bool listening = (qv_listen(QV_STAGE_SHOW, record, nullptr), true);

} // namespace

// Leaves qvrec_on alone: a test that switched recording off has to switch it on again itself.
void qvrec_reset()
{
    qvrec_events.clear();
}

std::vector<std::string> qvrec_log()
{
    std::vector<std::string> out;
    for (const auto &c : qvrec_events)
        if (c.what == "log")
            out.push_back(c.text);
    return out;
}

std::vector<unsigned> qvrec_log_serials()
{
    std::vector<unsigned> out;
    for (const auto &c : qvrec_events)
        if (c.what == "log")
            out.push_back(c.serial);
    return out;
}

void qvrec_attention(unsigned serial)
{
    if (qvrec_on)
        qvrec_events.push_back({"attention", static_cast<int>(serial), ""});
}

void qvrec_notify(const char * /*id*/, const char *title, const char *body, unsigned serial)
{
    if (qvrec_on)
        qvrec_events.push_back(
            {"notify", static_cast<int>(serial), std::string(title) + "\n" + body});
}
