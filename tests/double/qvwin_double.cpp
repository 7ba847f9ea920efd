/*
 * Answers the window calls the core makes and appends those it accepts to the shared vector
 * qvwin_calls, in call order, while qvwin_recording is true. Turning recording off changes only
 * what is kept, not the result codes. Both log readers walk that vector with the same filter, so
 * entry i of one belongs to entry i of the other.
 */
#include "qvwin_double.h"

std::vector<qvwin_call> qvwin_calls;
bool qvwin_recording = true;

void qvwin_double_reset()
{
    // qvwin_recording keeps its value, so a test that turned it off must turn it on again.
    qvwin_calls.clear();
}

std::vector<std::string> qvwin_double_log()
{
    std::vector<std::string> out;
    for (const auto &c : qvwin_calls)
        if (c.what == "log")
            out.push_back(c.text);
    return out;
}

std::vector<unsigned> qvwin_double_log_serials()
{
    std::vector<unsigned> out;
    for (const auto &c : qvwin_calls)
        if (c.what == "log")
            out.push_back(c.serial);
    return out;
}

qv_rc qvwin_status_change(int idx)
{
    if (qv_client_get(idx) == nullptr)
        return QV_RC_BAD_INDEX;
    if (qvwin_recording)
        qvwin_calls.push_back({"status", idx, ""});
    return QV_RC_OK;
}

qv_rc qvwin_details_change(int idx)
{
    qv_client_t *c = qv_client_get(idx);
    if (c == nullptr)
        return QV_RC_BAD_INDEX;
    // An unknown index leaves no record, but a client that is not expanded does, although the
    // result is then QV_RC_NOT_EXPANDED.
    if (qvwin_recording)
        qvwin_calls.push_back({"details", idx, ""});
    return c->expanded ? QV_RC_OK : QV_RC_NOT_EXPANDED;
}

qv_rc qvwin_increment_session_work()
{
    if (qvwin_recording)
        qvwin_calls.push_back({"session", 0, ""});
    return QV_RC_OK;
}

void add_text_to_log(int level, const char *text, unsigned serial)
{
    if (qvwin_recording)
        qvwin_calls.push_back({"log", level, text, serial});
}

void qvwin_details_destroy(qv_expanded_widgets_t *expanded)
{
    // The pointer is kept as its decimal address and is not dereferenced.
    if (qvwin_recording)
        qvwin_calls.push_back(
            {"destroy", 0, std::to_string(reinterpret_cast<uintptr_t>(expanded))});
}

void qvwin_attention(unsigned serial)
{
    if (qvwin_recording)
        qvwin_calls.push_back({"attention", static_cast<int>(serial), ""});
}

void qvwin_notify(const char * /*id*/, const char *title, const char *body, unsigned serial)
{
    if (qvwin_recording)
        qvwin_calls.push_back(
            {"notify", static_cast<int>(serial), std::string(title) + "\n" + body});
}
