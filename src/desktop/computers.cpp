// The computers a window shows beside this one: the [computers] group of
// settings.ini, one key per computer (its label) whose value is the ssh
// destination. Every change goes through the settings' own writer, which
// writes only the keys this window changed, so another window's or the
// engine's keys stay as they are in the file.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "core/core.h"
#include "desktop/fleet.h"

namespace
{

const char *const group = QVSETTINGS_COMPUTERS;

// The keys whose destination was found not valid, said once each.
std::set<std::string> reported;

// Whether the text holds a control character (below space, or DEL).
bool has_control(const std::string &text)
{
    return std::ranges::any_of(text, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
}

// The destination of a key, or "" when there is none.
std::string destination_of(const std::string &label)
{
    char *raw = qvsettings_get_string(group, label.c_str());
    std::string out = raw != nullptr ? raw : "";
    g_free(raw);
    return out;
}

bool known(const std::string &label)
{
    return std::ranges::any_of(qvsettings_keys(group),
                               [&label](const std::string &k) { return k == label; });
}

} // namespace

bool qvcomputers_check_label(const std::string &label, std::string *why)
{
    if (label.empty()) {
        *why = _("the name is empty");
        return false;
    }
    if (!g_utf8_validate(label.c_str(), static_cast<gssize>(label.size()), nullptr) ||
        has_control(label)) {
        *why = _("the name holds a control character");
        return false;
    }
    if (label.find_first_of("=[]") != std::string::npos) {
        *why = _("the name holds =, [ or ]");
        return false;
    }
    // The file would read a key of leading # as a comment, and drop spaces
    // around a key.
    if (label.front() == '#') {
        *why = _("the name begins with #");
        return false;
    }
    if (label.front() == ' ' || label.back() == ' ') {
        *why = _("the name begins or ends with a space");
        return false;
    }
    return true;
}

bool qvcomputers_check_destination(const std::string &dest, std::string *why)
{
    if (dest.empty()) {
        *why = _("the destination is empty");
        return false;
    }
    // ssh would take it for one of its options (-oProxyCommand=...).
    if (dest.front() == '-') {
        *why = _("the destination begins with -");
        return false;
    }
    if (dest.find(' ') != std::string::npos) {
        *why = _("the destination holds a space");
        return false;
    }
    if (has_control(dest)) {
        *why = _("the destination holds a control character");
        return false;
    }
    if (!g_utf8_validate(dest.c_str(), static_cast<gssize>(dest.size()), nullptr)) {
        *why = _("the destination is not valid text");
        return false;
    }
    return true;
}

std::vector<qvcomputer> qvcomputers_list()
{
    std::vector<qvcomputer> out;
    for (const std::string &label : qvsettings_keys(group)) {
        qvcomputer c{label, destination_of(label)};
        std::string why;
        if (!qvcomputers_check_label(label, &why) || !qvcomputers_check_destination(c.dest, &why)) {
            if (reported.insert(label).second)
                dbg(QV_LVL_WARN, _("Computer %s in [%s] of the settings is left out (%s).\n"),
                    qv_text_valid(label.c_str()).c_str(), group, why.c_str());
            continue;
        }
        out.push_back(c);
    }
    return out;
}

bool qvcomputers_add(const std::string &label, const std::string &dest, std::string *why)
{
    if (!qvcomputers_check_label(label, why) || !qvcomputers_check_destination(dest, why))
        return false;
    if (known(label)) {
        *why = qv_text_printf(_("there is already a computer named %s"), label.c_str());
        return false;
    }
    reported.erase(label);
    qvsettings_set_string(group, label.c_str(), dest.c_str());
    return true;
}

bool qvcomputers_rename(const std::string &old_label, const std::string &new_label,
                        std::string *why)
{
    if (!known(old_label)) {
        *why = qv_text_printf(_("there is no computer named %s"), old_label.c_str());
        return false;
    }
    if (new_label == old_label)
        return true;
    if (!qvcomputers_check_label(new_label, why))
        return false;
    if (known(new_label)) {
        *why = qv_text_printf(_("there is already a computer named %s"), new_label.c_str());
        return false;
    }
    // The file keeps no order the writer could restore for another
    // process's keys: the renamed computer goes to the end of the group.
    const std::string dest = destination_of(old_label);
    qvsettings_remove(group, old_label.c_str());
    qvsettings_set_string(group, new_label.c_str(), dest.c_str());
    reported.erase(new_label);
    return true;
}

bool qvcomputers_remove(const std::string &label)
{
    if (!known(label))
        return false;
    qvsettings_remove(group, label.c_str());
    return true;
}

bool qvcomputers_find(const std::string &name, qvcomputer *out)
{
    for (const qvcomputer &c : qvcomputers_list())
        if (c.key == name) {
            *out = c;
            return true;
        }
    // A computer of the file whose destination was left out is not taken
    // for a host of that name either.
    std::string why;
    if (known(name) || !qvcomputers_check_destination(name, &why))
        return false;
    *out = qvcomputer{name, name};
    return true;
}
