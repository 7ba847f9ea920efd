// The client table: the one place where client records are made and removed.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/core.h"

qv_client_table qv_client_list;
int qv_client_idx = -1;

bool qv_client_table::reach(int idx)
{
    if (idx < count_)
        return true;
    if (idx >= capacity_) {
        const int want = std::max({idx + 1, capacity_ * 2, 64});
        auto *grown =
            static_cast<qv_client_t **>(realloc(slot_, sizeof(qv_client_t *) * size_t(want)));
        if (grown == nullptr)
            return false;
        slot_ = grown;
        capacity_ = want;
    }
    while (count_ <= idx) {
        slot_[count_] = new (std::nothrow) qv_client_t{};
        if (slot_[count_] == nullptr)
            return false;
        count_++;
    }
    return true;
}

namespace
{

unsigned next_serial = 1; // 0 is never a client's serial

// The log's entries name their client's slot through the table. The hook is
// constant-initialised (null) before any dynamic initialisation runs, so the
// order of the files' initialisers does not matter here.
// NOLINTNEXTLINE(cppcoreguidelines-interfaces-global-init)
[[maybe_unused]] const bool log_slots = (qvlog_slot_of = qv_client_find_serial, true);

// True when idx names a client: 0 to qv_client_idx.
bool index_ok(int idx)
{
    return idx >= 0 && idx <= qv_client_idx;
}

// The shared index check of the setters: reports "<name>() BAD INDEX! (n)".
bool setter_index_ok(const char *name, int idx)
{
    if (index_ok(idx))
        return true;
    dbg(QV_LVL_ERROR, _("%s() BAD INDEX! (%d)\n"), name, idx);
    return false;
}

// Announces that a field of client idx was set.
void changed(int idx, unsigned field)
{
    qv_emit_client(QV_EV_CLIENT_CHANGED, idx, field);
}

// Replaces one text field with a private copy of `text` (null: absent). The
// copy is made before the old text is released, so `text` may be the field's
// own current text.
qv_rc set_text(const char *name, int idx, char *qv_client_t::*field, const char *text,
               unsigned what)
{
    if (!setter_index_ok(name, idx))
        return QV_RC_BAD_INDEX;
    qv_client_t *c = &qv_client_list[idx];
    char *current = c->*field;
    if (text != nullptr && current != nullptr && strcmp(current, text) == 0) {
        // Clients repeat themselves ("Working" after every Doppler step): the
        // copy already held is the same text, so keep it.
        changed(idx, what);
        return QV_RC_OK;
    }
    char *copy = nullptr;
    if (text != nullptr) {
        size_t size = strlen(text) + 1;
        copy = static_cast<char *>(malloc(size));
        if (copy == nullptr) {
            free(c->*field);
            c->*field = nullptr;
            dbg(QV_LVL_ERROR,
                qv_ngettext("%s() failed to allocate %d byte.\n",
                            "%s() failed to allocate %d bytes.\n", size),
                name, static_cast<int>(size));
            return QV_RC_NO_MEMORY;
        }
        memcpy(copy, text, size);
    }
    free(c->*field);
    c->*field = copy;
    changed(idx, what);
    return QV_RC_OK;
}

// Stores one number field of client idx and announces it.
template <typename T>
qv_rc set_number(const char *name, int idx, T qv_client_t::*field, T value, unsigned what)
{
    if (!setter_index_ok(name, idx))
        return QV_RC_BAD_INDEX;
    qv_client_list[idx].*field = value;
    changed(idx, what);
    return QV_RC_OK;
}

// Releases every text a record owns and leaves them absent.
void free_texts(qv_client_t *c)
{
    char *qv_client_t::*const texts[] = {
        &qv_client_t::hostname, &qv_client_t::seticmd, &qv_client_t::account, &qv_client_t::version,
        &qv_client_t::platform, &qv_client_t::coords,  &qv_client_t::recdate, &qv_client_t::source,
        &qv_client_t::basefreq, &qv_client_t::task,
    };
    for (auto field : texts) {
        free(c->*field);
        c->*field = nullptr;
    }
}

} // namespace

// Claims the next slot; without memory for it: result 1, *index -1.
qv_rc qv_client_new(int *index)
{
    if (!qv_client_list.reach(qv_client_idx + 1)) {
        *index = -1;
        return QV_RC_BAD_INDEX;
    }
    qv_client_idx++;
    if (qv_client_init(&qv_client_list[qv_client_idx]) != QV_RC_OK) {
        qv_client_idx--;
        *index = -1;
        return QV_RC_BAD_INDEX;
    }
    *index = qv_client_idx;
    return QV_RC_OK;
}

// Claims slot `at` for a new client, moving every record from `at` on up one
// slot, serial and all. Refused (1, *index -1, nothing moved) when `at` is not
// 0 to qv_client_idx + 1 or no memory is left for one more slot.
qv_rc qv_client_new_at(int at, int *index)
{
    if (at < 0 || at > qv_client_idx + 1 || !qv_client_list.reach(qv_client_idx + 1)) {
        *index = -1;
        return QV_RC_BAD_INDEX;
    }
    qv_client_idx++;
    for (int i = qv_client_idx; i > at; i--) {
        qv_client_list[i] = qv_client_list[i - 1];
        qv_client_list[i].index++;
    }
    qv_client_init(&qv_client_list[at]); // its old contents live on one slot up
    qv_client_list[at].index = at;
    *index = at;
    return QV_RC_OK;
}

// Gives every field its starting value; meant for the slot just claimed.
qv_rc qv_client_init(qv_client_t *newbie)
{
    *newbie = qv_client_t{};
    newbie->index = qv_client_idx;
    newbie->autores = 1;
    newbie->delay = 600;
    newbie->user_stopped = 1;
    newbie->state = QV_STATE_STOPPED;
    newbie->cpu_pct = -1;
    newbie->mem_kb = -1;
    newbie->serial = next_serial++;
    return QV_RC_OK;
}

// Removes client idx: frees its texts and moves every later record down one
// slot. Listeners hear of it before (its record still there: process control
// ends its process then) and after.
qv_rc qv_client_del(int idx)
{
    if (!index_ok(idx)) {
        dbg(QV_LVL_ERROR, "%s", _("qv_client_del() BAD INDEX!\n"));
        return QV_RC_BAD_INDEX;
    }
    qv_emit_client(QV_EV_CLIENT_REMOVING, idx);
    qv_client_t *c = &qv_client_list[idx];
    const unsigned serial = c->serial;
    free_texts(c);
    for (int i = idx; i < qv_client_idx; i++) {
        qv_client_list[i] = qv_client_list[i + 1];
        qv_client_list[i].index--;
    }
    qv_client_list[qv_client_idx] = qv_client_t{};
    qv_client_idx--;
    qv_event_t gone{QV_EV_CLIENT_REMOVED};
    gone.idx = idx;
    gone.serial = serial;
    qv_emit(gone);
    return QV_RC_OK;
}

// The record in slot idx, or null (reported) for a bad index.
qv_client_t *qv_client_get(int idx)
{
    if (!index_ok(idx)) {
        dbg(QV_LVL_ERROR, _("qv_client_get() BAD INDEX REQUEST! (%d)\n"), idx);
        return nullptr;
    }
    return &qv_client_list[idx];
}

// The current slot of the client with this serial, or -1 once it is gone.
int qv_client_find_serial(unsigned serial)
{
    for (int i = 0; i <= qv_client_idx; i++)
        if (qv_client_list[i].serial == serial)
            return i;
    return -1;
}

bool qv_client_is_copy(int idx)
{
    return idx >= 0 && idx <= qv_client_idx && qv_client_list[idx].computer != 0;
}

std::string qv_client_settings_refusal(const qv_client_settings &s, bool add)
{
    const bool host = (s.fields & QV_F_HOSTNAME) != 0 && s.has_hostname;
    const bool cmd = (s.fields & QV_F_SETICMD) != 0 && s.has_seticmd;
    if (add && !host)
        return _("a new client needs a host label");
    if (host && s.hostname.empty())
        return _("the host label is empty");
    if (cmd && s.seticmd.empty())
        return _("the command is empty");
    const auto too_long = [](const std::string &text) {
        return g_utf8_strlen(text.c_str(), static_cast<gssize>(text.size())) > QV_CLIENT_TEXT_MAX;
    };
    if (host && too_long(s.hostname))
        return qv_text_printf(qv_ngettext("the host label is longer than %d character",
                                          "the host label is longer than %d characters",
                                          QV_CLIENT_TEXT_MAX),
                              QV_CLIENT_TEXT_MAX);
    if (cmd && too_long(s.seticmd))
        return qv_text_printf(qv_ngettext("the command is longer than %d character",
                                          "the command is longer than %d characters",
                                          QV_CLIENT_TEXT_MAX),
                              QV_CLIENT_TEXT_MAX);
    return std::string();
}

void qv_emit_client(qv_event_kind kind, int idx, unsigned fields, int status)
{
    if (!index_ok(idx))
        return;
    qv_event_t ev{kind};
    ev.idx = idx;
    ev.serial = qv_client_list[idx].serial;
    ev.fields = fields;
    ev.status = status;
    qv_emit(ev);
}

// Looks the client's serial up without qv_client_get, whose own report of a
// bad index would re-enter dbg while its buffer is in use.
void dbgc(int idx, int level, const char *msg, ...)
{
    const unsigned serial = index_ok(idx) ? qv_client_list[idx].serial : 0;
    va_list args;
    va_start(args, msg);
    // The analyzer of clang 14 does not see va_start initialise `args` in C++.
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    dbg_route(level, serial, msg, args);
    va_end(args);
}

// Removes every client without stopping anything (tests only).
void qv_client_reset_table()
{
    for (int i = 0; i <= qv_client_idx; i++) {
        free_texts(&qv_client_list[i]);
        qv_client_list[i] = qv_client_t{};
    }
    qv_client_idx = -1;
}

// The setters that only store and announce, made from the table of fields.
// Each macro's name and parameters come from a line of the table and are
// pasted into names, so they cannot be parenthesised.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define QV_SETTER_PLAIN_TEXT(NAME, name)                                                           \
    qv_rc qv_client_set_##name(int idx, const char *value)                                         \
    {                                                                                              \
        return set_text("qv_client_set_" #name, idx, &qv_client_t::name, value, QV_F_##NAME);      \
    }
#define QV_SETTER_PLAIN_INT(NAME, name)                                                            \
    qv_rc qv_client_set_##name(int idx, int value)                                                 \
    {                                                                                              \
        return set_number("qv_client_set_" #name, idx, &qv_client_t::name, value, QV_F_##NAME);    \
    }
#define QV_SETTER_PLAIN_FLOAT(NAME, name)                                                          \
    qv_rc qv_client_set_##name(int idx, float value)                                               \
    {                                                                                              \
        return set_number("qv_client_set_" #name, idx, &qv_client_t::name, value, QV_F_##NAME);    \
    }
#define QV_SETTER_OWN_INT(NAME, name)
#define QV_SETTER_OWN_FLOAT(NAME, name)
#define QV_SETTER_NONE_PART(NAME, name)
#define QV_FIELD(NAME, name, type, key, groups, setter) QV_SETTER_##setter##_##type(NAME, name)
#include "core/fields.def"
// NOLINTEND(bugprone-macro-parentheses)

// One more finished unit for this client and for the session.
qv_rc qv_client_increment_work(int idx)
{
    if (!setter_index_ok("qv_client_increment_work", idx))
        return QV_RC_BAD_INDEX;
    qv_client_list[idx].units_done++;
    session_complete++;
    qv_emit_client(QV_EV_UNIT_FINISHED, idx);
    return QV_RC_OK;
}

qv_rc qv_client_set_state(int idx, int state)
{
    // A suspended client shows Suspended until it is continued; what its
    // output said meanwhile (read after the stop) is the state it takes then.
    // An end (Crashed, Stopped) is shown at once.
    if (index_ok(idx) && qv_client_list[idx].suspend.stopped != 0 &&
        (state == QV_STATE_WORKING || state == QV_STATE_TRANSFERRING ||
         state == QV_STATE_WAITING)) {
        qv_client_list[idx].suspend.resume_state = state;
        return QV_RC_OK;
    }
    return set_number("qv_client_set_state", idx, &qv_client_t::state, state, QV_F_STATE);
}

qv_rc qv_client_set_suspend(int idx, const qv_client_suspend_t &suspend, int state)
{
    if (!setter_index_ok("qv_client_set_suspend", idx))
        return QV_RC_BAD_INDEX;
    qv_client_t *c = &qv_client_list[idx];
    c->suspend = suspend;
    c->state = state;
    changed(idx, QV_F_STATE | QV_F_SUSPEND);
    return QV_RC_OK;
}

// Stores the length truncated toward zero. The value comes from a client's
// output, so one beyond the range of int is held at the nearest end of it and
// one that is not a number counts as 0 instead of being converted blindly.
qv_rc qv_client_set_fft_len(int idx, float len)
{
    int value = 0;
    if (len >= 2147483648.0F)
        value = INT_MAX;
    else if (len <= -2147483648.0F)
        value = INT_MIN;
    else if (!std::isnan(len))
        value = static_cast<int>(len);
    return set_number("qv_client_set_fft_len", idx, &qv_client_t::fft_len, value, QV_F_FFT_LEN);
}

// The client's CPU time from its totals line: recorded with its unit count.
qv_rc qv_client_set_cpu_time(int idx, float cpu)
{
    qv_rc rc =
        set_number("qv_client_set_cpu_time", idx, &qv_client_t::cpu_time, cpu, QV_F_CPU_TIME);
    if (rc == QV_RC_OK)
        qv_emit_client(QV_EV_TOTALS, idx);
    return rc;
}
