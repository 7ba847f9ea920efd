// `quorvane --bridge`: this computer's end of the route from another one.
// Run by ssh, it joins its standard input and output to the user's session
// bus, so that a window elsewhere speaks to the engine here as a client of
// this bus would. The joining is systemd-stdio-bridge's; the bus is named to
// it by address, since a bare bridge reaches the system bus.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "desktop/desktop.h"

namespace
{

// Where the bridge may be: the PATH first, then where systemd keeps it.
std::string bridge_program()
{
    gchar *found = g_find_program_in_path("systemd-stdio-bridge");
    std::string out = found != nullptr ? found : "";
    g_free(found);
    if (out.empty())
        for (const char *p : {"/usr/bin/systemd-stdio-bridge", "/lib/systemd/systemd-stdio-bridge"})
            if (g_file_test(p, G_FILE_TEST_IS_EXECUTABLE)) {
                out = p;
                break;
            }
    return out;
}

// The address of the user's session bus, or "" when there is none.
std::string session_bus_address()
{
    const char *env = g_getenv("DBUS_SESSION_BUS_ADDRESS");
    if (env != nullptr && *env != '\0')
        return env;
    const char *run = g_getenv("XDG_RUNTIME_DIR");
    if (run == nullptr || *run == '\0')
        return "";
    char *path = g_build_filename(run, "bus", nullptr);
    std::string out;
    if (g_file_test(path, G_FILE_TEST_EXISTS)) {
        char *escaped = g_dbus_address_escape_value(path);
        out = std::string("unix:path=") + escaped;
        g_free(escaped);
    }
    g_free(path);
    return out;
}

} // namespace

int qvbridge_wanted(int argc, char **argv)
{
    for (int i = 1; i < argc; i++)
        if (strcmp(argv[i], "--bridge") == 0)
            return 1;
    return 0;
}

int qvbridge_main(int argc, char ** /*argv*/)
{
    if (argc != 2) {
        (void)fputs(_("quorvane: --bridge takes no other argument\n"), stderr);
        return 2;
    }
    const std::string address = session_bus_address();
    if (address.empty()) {
        (void)fputs(_("quorvane: no session bus here (DBUS_SESSION_BUS_ADDRESS is not set and "
                      "there is no $XDG_RUNTIME_DIR/bus)\n"),
                    stderr);
        return 3;
    }
    const std::string bridge = bridge_program();
    if (bridge.empty()) {
        (void)fputs(_("quorvane: systemd-stdio-bridge is not installed here (it comes with "
                      "systemd)\n"),
                    stderr);
        return 1;
    }
    const std::string bus_path = "--bus-path=" + address;
    (void)fflush(stdout);
    execl(bridge.c_str(), "systemd-stdio-bridge", bus_path.c_str(), static_cast<char *>(nullptr));
    const int e = errno;
    (void)fprintf(stderr, _("quorvane: could not run %s: %s\n"), bridge.c_str(), strerror(e));
    return 1;
}
