// The actions of a view, carried to its engine as its methods: each one a
// call, answered later; what it changes arrives as the engine's events. An
// add's serial comes with the engine's answer, for whoever waits for it.
#include <functional>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "desktop/desktop.h"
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

// Calls one of the engine's methods without waiting for it.
void call(const char *method, GVariant *args)
{
    if (engine_owner.empty()) {
        if (args != nullptr)
            g_variant_unref(g_variant_ref_sink(args));
        dbg(QV_LVL_ERROR, _("No engine runs: %s was not done.\n"), method);
        return;
    }
    g_dbus_connection_call(view_bus, engine_owner.c_str(), QVCTL_OBJECT_PATH, QVLINK_INTERFACE,
                           method, args, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
                           action_reply, g_strdup(method));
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

// One add on its way to the engine: its answer, and who waits for it.
struct add_call {
    bool answered = false; // the call is over
    bool failed = false;   // ... without the engine's answer
    unsigned serial = 0;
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
        const bool done = a->answered && (a->serial == 0 || qv_client_find_serial(a->serial) >= 0);
        if (!done) {
            ++it;
            continue;
        }
        it = adds.erase(it);
        if (latest_add == a)
            latest_add = nullptr;
        if (a->then)
            a->then(a->serial, !a->failed);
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

// The actions of a view: each one a call of the engine's, answered later;
// what it changes arrives as the engine's signals.
class remote_actions final : public qv_actions
{
  public:
    void start(unsigned serial) override
    {
        call("Start", g_variant_new("(u)", serial));
    }
    void stop(unsigned serial) override
    {
        call("Stop", g_variant_new("(u)", serial));
    }
    void restart(unsigned serial) override
    {
        call("Restart", g_variant_new("(u)", serial));
    }
    void suspend(unsigned serial) override
    {
        call("Suspend", g_variant_new("(u)", serial));
    }
    void resume(unsigned serial) override
    {
        call("Resume", g_variant_new("(u)", serial));
    }
    void start_all() override
    {
        call("StartAll", nullptr);
    }
    void stop_all() override
    {
        call("StopAll", nullptr);
    }
    // The engine's serial comes with its answer (qvview_when_added): the
    // window is told at once that the action was taken (it cannot fail here
    // but for short memory, which the engine's log says).
    unsigned add(const qv_client_settings &settings, int at) override
    {
        if (engine_owner.empty()) {
            dbg(QV_LVL_ERROR, _("No engine runs: %s was not done.\n"), "Add");
            latest_add = nullptr;
            return QVVIEW_PENDING;
        }
        auto *pending = new add_call;
        adds.push_back(pending);
        latest_add = pending;
        g_dbus_connection_call(view_bus, engine_owner.c_str(), QVCTL_OBJECT_PATH, QVLINK_INTERFACE,
                               "Add", g_variant_new("(@a{sv}i)", settings_variant(settings), at),
                               G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
                               add_reply, pending);
        return QVVIEW_PENDING;
    }
    bool edit(unsigned serial, const qv_client_settings &settings) override
    {
        call("Edit", g_variant_new("(u@a{sv})", serial, settings_variant(settings)));
        return true;
    }
    bool remove(unsigned serial) override
    {
        call("Remove", g_variant_new("(u)", serial));
        return true;
    }
    bool set_setting(const char *group, const char *key, const char *value) override
    {
        return send_setting(group, key, value);
    }
    // Stops every client and ends the engine; the window closes once it has
    // answered (or at once without an engine).
    void exit() override
    {
        if (engine_owner.empty()) {
            qvview_close();
            return;
        }
        g_dbus_connection_call(view_bus, engine_owner.c_str(), QVCTL_OBJECT_PATH, QVLINK_INTERFACE,
                               "Exit", nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000,
                               nullptr, exit_reply, nullptr);
    }
};

remote_actions remote_actions_in_use;
} // namespace

namespace qvview_internal
{

qv_actions &remote()
{
    return remote_actions_in_use;
}

void added_here(unsigned /*serial*/)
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
