// What the computer is doing, for the computing preferences: whether it runs
// on battery (UPower's OnBattery on the system bus, followed as it changes)
// and how long it has been idle (the X server's screen-saver extension, or,
// without a display, the session's idle hint from logind and what the
// windows attached report). The watchers only tell the core; the core
// decides what to suspend. The headless engine never opens a display: one
// that hangs or ends must not stop or end the engine with it.
//
// Nothing here waits on the bus in the main loop: the proxies are made
// asynchronously and read from their property caches, which GIO keeps up to
// date from PropertiesChanged. The X server is asked for its idle time only
// while "suspend while in use" is on, one short round trip every two seconds.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <map>
#include <string>

#include <gio/gio.h>

#include "desktop/desktop.h"

namespace
{

constexpr int IDLE_PERIOD_S = 2;

GDBusProxy *upower = nullptr;
GDBusProxy *session = nullptr; // logind's session of this program
Display *xdisplay = nullptr;
XScreenSaverInfo *xinfo = nullptr;
guint idle_source = 0;
bool idle_unknown_said = false;

// Reads OnBattery from UPower's cache: 1, 0, or -1 when it has none.
int read_on_battery()
{
    if (upower == nullptr)
        return -1;
    GVariant *v = g_dbus_proxy_get_cached_property(upower, "OnBattery");
    if (v == nullptr)
        return -1;
    const int on = g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(v);
    g_variant_unref(v);
    return on;
}

void upower_changed(GDBusProxy * /*proxy*/, GVariant * /*changed*/, GStrv /*invalidated*/,
                    gpointer /*data*/)
{
    qvpolicy_set_on_battery(read_on_battery());
}

void upower_ready(GObject * /*source*/, GAsyncResult *result, gpointer /*data*/)
{
    GError *error = nullptr;
    GDBusProxy *proxy = g_dbus_proxy_new_finish(result, &error);
    if (proxy == nullptr) {
        dbg(QV_LVL_DIAG, "UPower cannot be asked: %s\n", error->message);
        g_error_free(error);
        return;
    }
    if (upower != nullptr)
        g_object_unref(upower);
    upower = proxy;
    g_signal_connect(upower, "g-properties-changed", G_CALLBACK(upower_changed), nullptr);
    qvpolicy_set_on_battery(read_on_battery());
}

void upower_appeared(GDBusConnection *bus, const gchar *name, const gchar * /*owner*/,
                     gpointer /*data*/)
{
    g_dbus_proxy_new(bus, G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START, nullptr, name,
                     "/org/freedesktop/UPower", "org.freedesktop.UPower", nullptr, upower_ready,
                     nullptr);
}

void upower_vanished(GDBusConnection * /*bus*/, const gchar * /*name*/, gpointer /*data*/)
{
    if (upower != nullptr)
        g_object_unref(upower);
    upower = nullptr;
    qvpolicy_set_on_battery(-1); // not known: nothing is suspended for it
}

// ---- the idle time

bool no_display = false; // the headless engine: logind and the windows only

// What each window attached to the engine last reported, by its connection.
struct idle_report {
    gint64 idle; // us, as the window measured it
    gint64 at;   // when it came (monotonic us)
};
std::map<std::string, idle_report> reports;
// A window reports every two seconds: one silent for longer than this is
// gone, or no longer watching its display.
constexpr gint64 REPORT_KEPT_US = G_GINT64_CONSTANT(10000000);

gint64 idle_now();

// The idle time changed by itself (logind said, a window reported): decided
// anew at once rather than at the next tick.
void idle_changed()
{
    if (qvpolicy_wants_idle())
        qvpolicy_set_idle(idle_now());
}

void session_changed(GDBusProxy * /*proxy*/, GVariant * /*changed*/, GStrv /*invalidated*/,
                     gpointer /*data*/)
{
    idle_changed();
}

void session_ready(GObject * /*source*/, GAsyncResult *result, gpointer /*data*/)
{
    GError *error = nullptr;
    GDBusProxy *proxy = g_dbus_proxy_new_for_bus_finish(result, &error);
    if (proxy == nullptr) {
        dbg(QV_LVL_DIAG, "logind cannot be asked: %s\n", error->message);
        g_error_free(error);
        return;
    }
    session = proxy;
    g_signal_connect(session, "g-properties-changed", G_CALLBACK(session_changed), nullptr);
    idle_changed();
}

void follow_session(const char *path)
{
    g_dbus_proxy_new_for_bus(G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START, nullptr,
                             "org.freedesktop.login1", path, "org.freedesktop.login1.Session",
                             nullptr, session_ready, nullptr);
}

// logind named the session's own object: its changes are signalled there,
// not at the "auto" alias the session was asked by.
void session_found(GObject *source, GAsyncResult *result, gpointer /*data*/)
{
    GError *error = nullptr;
    GVariant *reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply == nullptr) {
        dbg(QV_LVL_DIAG, "logind names no session of this program: %s\n", error->message);
        g_error_free(error);
        follow_session("/org/freedesktop/login1/session/auto");
        return;
    }
    const gchar *path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    follow_session(path);
    g_variant_unref(reply);
}

void system_bus_ready(GObject * /*source*/, GAsyncResult *result, gpointer /*data*/)
{
    GDBusConnection *bus = g_bus_get_finish(result, nullptr);
    if (bus == nullptr)
        return; // no system bus: no logind, nor UPower
    g_dbus_connection_call(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                           "org.freedesktop.login1.Manager", "GetSession",
                           g_variant_new("(s)", "auto"), G_VARIANT_TYPE("(o)"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, session_found, nullptr);
    g_object_unref(bus);
}

// The session's idle time from logind's hints (us), or -1 when not known.
gint64 logind_idle()
{
    if (session == nullptr)
        return -1;
    GVariant *hint = g_dbus_proxy_get_cached_property(session, "IdleHint");
    GVariant *since = g_dbus_proxy_get_cached_property(session, "IdleSinceHintMonotonic");
    gint64 idle = -1;
    if (hint != nullptr && since != nullptr && g_variant_is_of_type(hint, G_VARIANT_TYPE_BOOLEAN) &&
        g_variant_is_of_type(since, G_VARIANT_TYPE_UINT64)) {
        idle = 0;
        if (g_variant_get_boolean(hint)) {
            const gint64 at = static_cast<gint64>(g_variant_get_uint64(since));
            idle = at > 0 && at <= g_get_monotonic_time() ? g_get_monotonic_time() - at : 0;
        }
    }
    if (hint != nullptr)
        g_variant_unref(hint);
    if (since != nullptr)
        g_variant_unref(since);
    return idle;
}

// The least idle time the windows attached report, each grown by the time
// since it came; -1 when none reports. Forgets those that stopped.
gint64 reported_idle()
{
    const gint64 now = g_get_monotonic_time();
    gint64 least = -1;
    for (auto it = reports.begin(); it != reports.end();) {
        const gint64 age = now - it->second.at;
        if (age > REPORT_KEPT_US || age < 0) {
            it = reports.erase(it);
            continue;
        }
        const gint64 idle = it->second.idle + age;
        if (least < 0 || idle < least)
            least = idle;
        ++it;
    }
    return least;
}

// The idle time (us): the X server's when this process has a display, else
// the least of logind's and the windows' (the computer is in use when
// anyone uses it); -1 when nothing can tell.
gint64 idle_now()
{
    if (!no_display) {
        const gint64 x = qvwatch_x_idle();
        if (x >= 0)
            return x;
    }
    const gint64 logind = logind_idle();
    const gint64 windows = reported_idle();
    if (logind < 0)
        return windows;
    return windows >= 0 && windows < logind ? windows : logind;
}

gboolean idle_tick(gpointer /*data*/)
{
    if (!qvpolicy_wants_idle())
        return G_SOURCE_CONTINUE;
    const gint64 idle = idle_now();
    if (idle < 0 && !idle_unknown_said) {
        dbg(QV_LVL_WARN, "%s",
            _("Suspend while in use is on, but this computer's idle time cannot be known (no X "
              "screen-saver extension, no logind session); clients are not suspended for it.\n"));
        idle_unknown_said = true;
    }
    qvpolicy_set_idle(idle);
    return G_SOURCE_CONTINUE;
}

// The X server named by DISPLAY when this process may use one and it has
// the screen-saver extension; logind's session besides, or instead.
void open_idle_sources()
{
    if (!no_display && qvwatch_x_idle() >= 0)
        return;
    g_bus_get(G_BUS_TYPE_SYSTEM, nullptr, system_bus_ready, nullptr);
}

} // namespace

gint64 qvwatch_x_idle()
{
    static bool tried = false;
    if (!tried) {
        tried = true;
        const char *display = g_getenv("DISPLAY");
        if (display != nullptr && *display != '\0')
            xdisplay = XOpenDisplay(nullptr);
        int event_base = 0;
        int error_base = 0;
        if (xdisplay != nullptr && XScreenSaverQueryExtension(xdisplay, &event_base, &error_base))
            xinfo = XScreenSaverAllocInfo();
        if (xinfo == nullptr && xdisplay != nullptr) {
            XCloseDisplay(xdisplay);
            xdisplay = nullptr;
        }
    }
    if (xdisplay != nullptr && xinfo != nullptr &&
        XScreenSaverQueryInfo(xdisplay, DefaultRootWindow(xdisplay), xinfo) != 0)
        return static_cast<gint64>(xinfo->idle) * 1000;
    return -1;
}

void qvwatch_no_display()
{
    no_display = true;
}

void qvwatch_idle_reported(const char *sender, gint64 idle_us)
{
    // Any number may come over the bus: kept where adding its age cannot overflow.
    idle_us = CLAMP(idle_us, 0, G_MAXINT64 / 2);
    (void)reported_idle(); // forgets the windows that stopped reporting
    reports[sender] = {idle_us, g_get_monotonic_time()};
    idle_changed();
}

void qvwatch_start()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    g_bus_watch_name(G_BUS_TYPE_SYSTEM, "org.freedesktop.UPower", G_BUS_NAME_WATCHER_FLAGS_NONE,
                     upower_appeared, upower_vanished, nullptr, nullptr);
    open_idle_sources();
    idle_source = g_timeout_add_seconds(IDLE_PERIOD_S, idle_tick, nullptr);
    qvpolicy_start();
}
