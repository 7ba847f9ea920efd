// The core's own actions: what the window, the control object and the
// command line ask of the clients, done on this process's client table.
#include "core/core.h"

namespace
{

void (*quit_hook)() = nullptr;
qv_actions *in_use = nullptr; // null: the core's own

// Applies the run-control settings given to client idx.
void apply(int idx, const qv_client_settings &s)
{
    if (s.fields & QV_F_HOSTNAME)
        qv_client_set_hostname(idx, s.has_hostname ? s.hostname.c_str() : nullptr);
    if (s.fields & QV_F_SETICMD)
        qv_client_set_seticmd(idx, s.has_seticmd ? s.seticmd.c_str() : nullptr);
    if (s.fields & QV_F_DELAY)
        qv_client_set_delay(idx, s.delay);
    if (s.fields & QV_F_AUTORES)
        qv_client_set_autores(idx, s.autores);
    if (s.fields & QV_F_REMOVE_WORK)
        qv_client_set_remove_work(idx, s.remove_work);
}

// Applies the settings to an existing client idx; its priority is kept
// under its host label and command, so it moves when they change (and so do
// those of its twins before and after).
void apply_kept(int idx, const qv_client_settings &s)
{
    const qvprio_keys_t before = qvprio_keys();
    apply(idx, s);
    qvprio_rekey(before);
    if ((s.fields & QV_F_PRIORITY) != 0)
        qvprio_set(idx, s.priority);
}

// The slot of this computer's client with this serial; -1 when it is gone
// or is a copy of another computer's (whose engine acts on it).
int local_slot(unsigned serial)
{
    const int idx = qv_client_find_serial(serial);
    return idx >= 0 && qv_client_list[idx].computer == 0 ? idx : -1;
}

class local_actions final : public qv_actions
{
  public:
    void start(unsigned serial) override
    {
        const int idx = local_slot(serial);
        if (idx >= 0)
            qvproc_user_start(idx);
    }

    void stop(unsigned serial) override
    {
        const int idx = local_slot(serial);
        if (idx >= 0)
            qvproc_user_stop(idx);
    }

    void suspend(unsigned serial) override
    {
        const int idx = local_slot(serial);
        if (idx >= 0)
            qvsuspend_by_user(idx, 1);
    }

    void resume(unsigned serial) override
    {
        const int idx = local_slot(serial);
        if (idx >= 0)
            qvsuspend_by_user(idx, 0);
    }

    void restart(unsigned serial) override
    {
        const int idx = local_slot(serial);
        if (idx >= 0)
            qvproc_restart(idx);
    }

    void start_all() override
    {
        qvproc_start_all();
    }

    void stop_all() override
    {
        qvproc_stop_all();
    }

    unsigned add(const qv_client_settings &settings, int at) override
    {
        int idx = -1;
        const qvprio_keys_t before = qvprio_keys();
        const qv_rc rc = at < 0 ? qv_client_new(&idx) : qv_client_new_at(at, &idx);
        if (rc != QV_RC_OK) {
            if (at < 0)
                dbg(QV_LVL_ERROR, "Couldn't create new client entry: rc=%d\n",
                    static_cast<int>(rc));
            return 0;
        }
        apply(idx, settings);
        qv_emit_client(QV_EV_CLIENT_ADDED, idx);
        // After the addition is told: the listeners know the client it changes.
        // Twins after it keep their own priorities under their new keys.
        qvprio_rekey(before);
        qvprio_set(idx, (settings.fields & QV_F_PRIORITY) ? settings.priority : QV_PRIORITY_IDLE);
        qvrc_save();
        return qv_client_list[idx].serial;
    }

    bool edit(unsigned serial, const qv_client_settings &settings) override
    {
        const int idx = local_slot(serial);
        if (idx < 0)
            return false;
        apply_kept(idx, settings);
        qvrc_save();
        return true;
    }

    bool remove(unsigned serial) override
    {
        const int idx = local_slot(serial);
        if (idx < 0)
            return false;
        const qvprio_keys_t before = qvprio_keys();
        qvproc_end_client(idx); // its process is stopped before its record goes
        if (qv_client_del(idx) != QV_RC_OK)
            return false;
        qvprio_rekey(before); // its key is forgotten, or taken by a twin after it
        qvrc_save();
        return true;
    }

    bool set_setting(const char *group, const char *key, const char *value) override
    {
        if (!qv_actions_setting_ok(group, key, value))
            return false;
        qvsettings_set_string(group, key, value);
        return true;
    }

    // The settings of the last moment are written before the clients stop:
    // the end of the program never waits for their delay.
    void exit() override
    {
        qvsettings_flush();
        cleanup();
        if (quit_hook != nullptr)
            quit_hook();
    }
};

} // namespace

bool qv_actions_setting_ok(const char *group, const char *key, const char *value, std::string *why)
{
    std::string reason;
    if (qvsettings_find(group, key) != nullptr && qvsettings_owner_of(group, key) != QVSET_ENGINE)
        reason = _("each window keeps it for itself");
    else if (qvsettings_check(group, key, value, &reason))
        return true;
    // The value as given, cut where it is long: the log holds the reason.
    std::string shown = qv_text_printable(value);
    if (g_utf8_strlen(shown.c_str(), -1) > 40) {
        const char *cut = g_utf8_offset_to_pointer(shown.c_str(), 40);
        shown = shown.substr(0, static_cast<size_t>(cut - shown.c_str())) + "…";
    }
    dbg(QV_LVL_WARN, _("The setting %s in [%s] was not changed to \"%s\": %s.\n"),
        qv_text_printable(key).c_str(), qv_text_printable(group).c_str(), shown.c_str(),
        reason.c_str());
    if (why != nullptr)
        *why = reason;
    return false;
}

qv_actions &qv_actions_get()
{
    static local_actions local;
    return in_use != nullptr ? *in_use : local;
}

void qv_actions_use(qv_actions *actions)
{
    in_use = actions;
}

void qv_actions_on_exit(void (*quit)())
{
    quit_hook = quit;
}
