// Which clients a request of the command line names (`all`, an index or a
// host label), and the answer when it names none.
#include <cstdlib>
#include <cstring>
#include <string>

#include "desktop/desktop.h"

// Whether `text` is a client index as the command line writes it: digits only.
static bool is_index(const char *text)
{
    if (*text == '\0' || strlen(text) > 6)
        return false;
    for (const char *p = text; *p != '\0'; p++)
        if (*p < '0' || *p > '9')
            return false;
    return true;
}

// Finds the clients `which` names: `all`, an index, or every client with that
// host label. Fills `out` (at most `max`) and returns how many; 0 for none.
int qvctl_resolve(const char *which, int *out, int max)
{
    if (which == nullptr || *which == '\0')
        return 0;
    int n = 0;
    if (strcmp(which, "all") == 0) {
        for (int i = 0; i <= qv_client_idx && n < max; i++)
            out[n++] = i;
        return n;
    }
    if (is_index(which)) {
        const int idx = atoi(which);
        if (idx > qv_client_idx || max < 1)
            return 0;
        out[0] = idx;
        return 1;
    }
    for (int i = 0; i <= qv_client_idx && n < max; i++)
        if (qv_client_list[i].hostname != nullptr && strcmp(qv_client_list[i].hostname, which) == 0)
            out[n++] = i;
    return n;
}

// The answer when `which` names no client.
std::string qvctl_no_match_message(const char *which)
{
    if (qv_client_idx < 0)
        return qv_text_printf(_("no client matches \"%s\": give a client index (there are no "
                                "clients), a host label or all"),
                              which);
    return qv_text_printf(
        _("no client matches \"%s\": give a client index (0 to %d), a host label or all"), which,
        qv_client_idx);
}
