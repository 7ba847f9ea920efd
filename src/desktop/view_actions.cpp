// The actions of a mirror, carried to its engine as its methods: each one a
// call, answered later; what it changes arrives as the engine's events. An
// add's serial comes with the engine's answer, for whoever waits for it.
// The window names clients by their serials here; the engine, by its own.
#include <functional>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "desktop/desktop.h"
#include "desktop/fleet.h"
#include "desktop/view_internal.h"

using namespace qvview_internal;

namespace
{

void action_reply(GObject *source, GAsyncResult *res, gpointer data)
{
    GError *error = nullptr;
    GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
    if (reply != nullptr) {
        g_variant_unref(reply);
    } else if (!closing) {
        g_dbus_error_strip_remote_error(error);
        dbg(QV_LVL_ERROR, _("The engine did not do %s: %s\n"), static_cast<const char *>(data),
            error->message);
    }
    if (error != nullptr)
        g_error_free(error);
    g_free(data);
}

// A text as the engine takes it: a string, or the bytes themselves when they
// are not UTF-8 (a D-Bus string must be), so that nothing of them is lost.
GVariant *text_variant(const std::string &text)
{
    if (g_utf8_validate(text.c_str(), static_cast<gssize>(text.size()), nullptr))
        return g_variant_new_string(text.c_str());
    return g_variant_new_bytestring(text.c_str());
}

GVariant *settings_variant(const qv_client_settings &s)
{
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    if ((s.fields & QV_F_HOSTNAME) && s.has_hostname)
        g_variant_builder_add(&b, "{sv}", "host", text_variant(s.hostname));
    if ((s.fields & QV_F_SETICMD) && s.has_seticmd)
        g_variant_builder_add(&b, "{sv}", "cmd", text_variant(s.seticmd));
    if (s.fields & QV_F_AUTORES)
        g_variant_builder_add(&b, "{sv}", "autores", g_variant_new_int32(s.autores != 0));
    if (s.fields & QV_F_DELAY)
        g_variant_builder_add(&b, "{sv}", "delay", g_variant_new_int32(s.delay));
    if (s.fields & QV_F_REMOVE_WORK)
        g_variant_builder_add(&b, "{sv}", "remove_work", g_variant_new_int32(s.remove_work != 0));
    if (s.fields & QV_F_PRIORITY)
        g_variant_builder_add(&b, "{sv}", "priority", g_variant_new_int32(s.priority));
    return g_variant_builder_end(&b);
}

// One add on its way to an engine: its answer, and who waits for it.
struct add_call {
    const mirror *to = nullptr;
    bool answered = false; // the call is over
    bool failed = false;   // ... without the engine's answer
    unsigned serial = 0;   // the engine's
    std::function<void(unsigned, bool)> then;
};
std::vector<add_call *> adds; // in the order asked
add_call *latest_add = nullptr;

// An add whose answer is here and whose client is too (or none was added)
// is done: who waits for it is told.
void finish_adds()
{
    for (auto it = adds.begin(); it != adds.end();) {
        add_call *a = *it;
        const unsigned local = a->to->local_serial(a->serial);
        const bool done =
            a->answered && (a->serial == 0 || (local != 0 && qv_client_find_serial(local) >= 0));
        if (!done) {
            ++it;
            continue;
        }
        it = adds.erase(it);
        if (latest_add == a)
            latest_add = nullptr;
        if (a->then)
            a->then(a->serial == 0 ? 0 : local, !a->failed);
        delete a;
    }
}

void add_reply(GObject *source, GAsyncResult *res, gpointer data)
{
    auto *a = static_cast<add_call *>(data);
    GError *error = nullptr;
    GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, &error);
    a->answered = true;
    if (reply != nullptr) {
        guint32 serial = 0;
        g_variant_get(reply, "(u)", &serial);
        a->serial = serial;
        g_variant_unref(reply);
    } else {
        a->failed = true;
        if (!closing) {
            g_dbus_error_strip_remote_error(error);
            dbg(QV_LVL_ERROR, _("The engine did not do %s: %s\n"), "Add", error->message);
        }
    }
    if (error != nullptr)
        g_error_free(error);
    finish_adds();
}

void exit_reply(GObject *source, GAsyncResult *res, gpointer /*data*/)
{
    GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
    if (reply != nullptr)
        g_variant_unref(reply);
    qvview_close();
}

// The actions of a mirror: each one a call of its engine's, answered later;
// what it changes arrives as the engine's signals.
class remote_actions final : public qv_actions
{
  public:
    explicit remote_actions(mirror &m) : m_(m) {}

    void start(unsigned serial) override
    {
        m_.call("Start", g_variant_new("(u)", m_.engine_serial(serial)));
    }
    void stop(unsigned serial) override
    {
        m_.call("Stop", g_variant_new("(u)", m_.engine_serial(serial)));
    }
    void restart(unsigned serial) override
    {
        m_.call("Restart", g_variant_new("(u)", m_.engine_serial(serial)));
    }
    void suspend(unsigned serial) override
    {
        m_.call("Suspend", g_variant_new("(u)", m_.engine_serial(serial)));
    }
    void resume(unsigned serial) override
    {
        m_.call("Resume", g_variant_new("(u)", m_.engine_serial(serial)));
    }
    void start_all() override
    {
        m_.call("StartAll", nullptr);
    }
    void stop_all() override
    {
        m_.call("StopAll", nullptr);
    }
    // The engine's serial comes with its answer (qvview_when_added): the
    // window is told at once that the action was taken (it cannot fail here
    // but for short memory, which the engine's log says).
    unsigned add(const qv_client_settings &settings, int at) override
    {
        if (m_.owner().empty()) {
            m_.call("Add", nullptr); // says why it was not done
            latest_add = nullptr;
            return QVVIEW_PENDING;
        }
        auto *pending = new add_call;
        pending->to = &m_;
        adds.push_back(pending);
        latest_add = pending;
        // The slot is the window's; the engine's is among its own clients.
        if (at >= 0 && at <= qv_client_idx + 1) {
            int before = 0;
            for (int i = 0; i < at; i++)
                if (qv_client_list[i].computer == m_.computer())
                    before++;
            at = before;
        }
        g_dbus_connection_call(m_.bus(), m_.owner().c_str(), QVCTL_OBJECT_PATH, QVLINK_INTERFACE,
                               "Add", g_variant_new("(@a{sv}i)", settings_variant(settings), at),
                               G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
                               add_reply, pending);
        return QVVIEW_PENDING;
    }
    bool edit(unsigned serial, const qv_client_settings &settings) override
    {
        m_.call("Edit",
                g_variant_new("(u@a{sv})", m_.engine_serial(serial), settings_variant(settings)));
        return true;
    }
    bool remove(unsigned serial) override
    {
        m_.call("Remove", g_variant_new("(u)", m_.engine_serial(serial)));
        return true;
    }
    // The engine's settings are those of this session's engine alone.
    bool set_setting(const char *group, const char *key, const char *value) override
    {
        return m_.computer() == 0 && send_setting(group, key, value);
    }
    // Stops every client and ends the engine; the window closes once it has
    // answered (or at once without an engine).
    void exit() override
    {
        if (m_.owner().empty()) {
            qvview_close();
            return;
        }
        g_dbus_connection_call(m_.bus(), m_.owner().c_str(), QVCTL_OBJECT_PATH, QVLINK_INTERFACE,
                               "Exit", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000,
                               nullptr, exit_reply, nullptr);
    }

  private:
    mirror &m_;
};

} // namespace

namespace qvview_internal
{

qv_actions *make_actions(mirror &m)
{
    return new remote_actions(m);
}

qv_actions &mirror::actions()
{
    if (actions_ == nullptr)
        actions_ = make_actions(*this);
    return *actions_;
}

// Calls one of the engine's methods without waiting for it.
void mirror::call(const char *method, GVariant *args) const
{
    if (owner_.empty()) {
        if (args != nullptr)
            g_variant_unref(g_variant_ref_sink(args));
        if (computer_ == 0)
            dbg(QV_LVL_ERROR, _("No engine runs: %s was not done.\n"), method);
        else
            dbg(QV_LVL_ERROR, _("%s is not connected: %s was not done.\n"),
                qvfleet_label(computer_).c_str(), method);
        return;
    }
    g_dbus_connection_call(bus_, owner_.c_str(), QVCTL_OBJECT_PATH, QVLINK_INTERFACE, method, args,
                           nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, action_reply,
                           g_strdup(method));
}

void added_here()
{
    if (!adds.empty())
        finish_adds();
}

} // namespace qvview_internal

void qvview_when_added(std::function<void(unsigned serial, bool answered)> then)
{
    if (latest_add == nullptr) {
        then(0, false); // no add is on its way: none was asked, or no engine runs
        return;
    }
    latest_add->then = std::move(then);
    latest_add = nullptr;
}
