// What the computer is doing, for the computing preferences: whether it runs
// on battery (UPower's OnBattery on the system bus, followed as it changes)
// and how long it has been idle (the X server's screen-saver extension, or,
// without a display, the session's idle hint from logind). The watchers only
// tell the core; the core decides what to suspend.
//
// Nothing here waits on the bus in the main loop: the proxies are made
// asynchronously and read from their property caches, which GIO keeps up to
// date from PropertiesChanged. The X server is asked for its idle time only
// while "suspend while in use" is on, one short round trip every two seconds.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <gio/gio.h>

#include "desktop/desktop.h"

namespace
{

constexpr int IDLE_PERIOD_S = 2;

GDBusProxy *upower = nullptr;
GDBusProxy *session = nullptr; // logind's session of this program, when there is no display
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

void session_ready(GObject * /*source*/, GAsyncResult *result, gpointer /*data*/)
{
    GError *error = nullptr;
    session = g_dbus_proxy_new_for_bus_finish(result, &error);
    if (session == nullptr) {
        dbg(QV_LVL_DIAG, "logind cannot be asked: %s\n", error->message);
        g_error_free(error);
    }
}

// The session's idle time from logind's hints (us), or -1 when not known.
gint64 logind_idle()
{
    if (session == nullptr)
        return -1;
    GVariant *hint = g_dbus_proxy_get_cached_property(session, "IdleHint");
    GVariant *since = g_dbus_proxy_get_cached_property(session, "IdleSinceHintMonotonic");
    gint64 idle = -1;
    if (hint != nullptr && since != nullptr) {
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

// The idle time (us) from the X server, or from logind without one; -1
// when neither can tell.
gint64 idle_now()
{
    if (xdisplay != nullptr && xinfo != nullptr &&
        XScreenSaverQueryInfo(xdisplay, DefaultRootWindow(xdisplay), xinfo) != 0)
        return static_cast<gint64>(xinfo->idle) * 1000;
    return logind_idle();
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

// Connects to the X server named by DISPLAY when it has the screen-saver
// extension; otherwise asks logind for this program's session.
void open_idle_sources()
{
    const char *display = g_getenv("DISPLAY");
    if (display != nullptr && *display != '\0')
        xdisplay = XOpenDisplay(nullptr);
    int event_base = 0;
    int error_base = 0;
    if (xdisplay != nullptr && XScreenSaverQueryExtension(xdisplay, &event_base, &error_base)) {
        xinfo = XScreenSaverAllocInfo();
        return;
    }
    if (xdisplay != nullptr)
        XCloseDisplay(xdisplay);
    xdisplay = nullptr;
    g_dbus_proxy_new_for_bus(G_BUS_TYPE_SYSTEM, G_DBUS_PROXY_FLAGS_DO_NOT_AUTO_START, nullptr,
                             "org.freedesktop.login1", "/org/freedesktop/login1/session/auto",
                             "org.freedesktop.login1.Session", nullptr, session_ready, nullptr);
}

} // namespace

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
