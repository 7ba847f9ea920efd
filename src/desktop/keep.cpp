// Keep crunching after the window closes: with [engine] keep-running on, a
// start of quorvane that finds no engine in the session starts one first,
// and its window then attaches to it as a view. The engine is the systemd
// user unit when that is installed and the user's systemd answers, else
// this program with --headless in a session of its own. Closing the window
// then only closes the window.
#include <string>
#include <vector>

#include "desktop/desktop.h"

namespace
{

// How long a start waits for the engine to own the application's name.
constexpr gint64 ENGINE_WAIT_US = G_GINT64_CONSTANT(20) * G_USEC_PER_SEC;
constexpr gulong ENGINE_POLL_US = 100000;

// The user unit that runs the engine.
const char *const engine_unit = "quorvane.service";

// Whether the application's name has an owner on the session bus.
bool name_owned(GDBusConnection *bus)
{
    GVariant *r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", QVCTL_APP_ID), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    gboolean owned = FALSE;
    if (r != nullptr) {
        g_variant_get(r, "(b)", &owned);
        g_variant_unref(r);
    }
    return owned != FALSE;
}

// Runs systemctl --user with these arguments (no shell): its exit status 0,
// with what it printed, or false when it cannot run.
bool systemctl(const char *const *args, std::string *out)
{
    std::vector<gchar *> argv{g_strdup("systemctl"), g_strdup("--user")};
    for (const char *const *a = args; *a != nullptr; a++)
        argv.push_back(g_strdup(*a));
    argv.push_back(nullptr);
    gchar *printed = nullptr;
    gint status = -1;
    const gboolean ran =
        g_spawn_sync(nullptr, argv.data(), nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL),
                     nullptr, nullptr, &printed, nullptr, &status, nullptr);
    for (gchar *a : argv)
        g_free(a);
    if (out != nullptr && printed != nullptr)
        *out = printed;
    g_free(printed);
    return ran && g_spawn_check_wait_status(status, nullptr);
}

// Whether the user's systemd knows the engine's unit (it is installed).
bool unit_installed()
{
    const char *const show[] = {"show", "--property=LoadState", "--value", engine_unit, nullptr};
    std::string state;
    if (!systemctl(show, &state))
        return false;
    return g_str_has_prefix(state.c_str(), "loaded");
}

// Starts the engine: the unit, or this program with --headless.
bool start_engine(std::string *why)
{
    if (unit_installed()) {
        const char *const start[] = {"start", "--no-block", engine_unit, nullptr};
        if (systemctl(start, nullptr)) {
            dbg(QV_LVL_INFO, _("The engine is started by systemd (%s).\n"), engine_unit);
            return true;
        }
    }
    return qvview_start_engine(why);
}

} // namespace

bool qvkeep_wanted()
{
    return qvsettings_bool("engine", "keep-running") != 0;
}

bool qvkeep_engine_for_window()
{
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr)
        return false; // no session: the window runs the clients itself, as ever
    bool owned = name_owned(bus);
    if (!owned) {
        std::string why;
        if (!start_engine(&why)) {
            dbg(QV_LVL_WARN, _("No engine could be started (%s): this window runs the clients.\n"),
                why.c_str());
            g_object_unref(bus);
            return false;
        }
        const gint64 until = g_get_monotonic_time() + ENGINE_WAIT_US;
        while (!(owned = name_owned(bus)) && g_get_monotonic_time() < until)
            g_usleep(ENGINE_POLL_US);
        if (!owned)
            dbg(QV_LVL_WARN, "%s",
                _("The engine did not come up in time: this window runs the clients.\n"));
    }
    g_object_unref(bus);
    return owned;
}
