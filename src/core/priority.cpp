// Each client's priority: normal, low (nice 10) or idle (nice 19 and the
// idle scheduling class), kept in the settings file by the client's host
// label and command, since the run-control file keeps its described bytes.
// Twins (the same label and command) are told apart by their order; while
// the program runs the priority belongs to the client itself, and a change
// of the table that changes a client's key moves its priority to it.
// The spawn applies it in the child before the command runs.
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "core/core.h"

namespace
{

const char group[] = "priority";
const char *const words[] = {"normal", "low", "idle"};

bool valid(int priority)
{
    return priority >= QV_PRIORITY_NORMAL && priority <= QV_PRIORITY_IDLE;
}

bool same(const char *a, const char *b)
{
    return (a == nullptr && b == nullptr) || (a != nullptr && b != nullptr && strcmp(a, b) == 0);
}

// The digest of a host label and a command (either may be absent, which is
// not the same as empty).
std::string digest(const char *host, const char *cmd)
{
    GChecksum *sum = g_checksum_new(G_CHECKSUM_SHA256);
    for (const char *text : {host, cmd}) {
        const guchar present = text != nullptr ? 1 : 0;
        g_checksum_update(sum, &present, 1);
        if (text != nullptr)
            g_checksum_update(sum, reinterpret_cast<const guchar *>(text),
                              static_cast<gssize>(strlen(text) + 1));
    }
    std::string out(g_checksum_get_string(sum), 24); // 96 bits tell clients apart
    g_checksum_free(sum);
    return out;
}

// The key of the n-th client (from 1) of a host label and command.
std::string key_of(const std::string &digest, int n)
{
    std::string key = "client-" + digest;
    if (n > 1)
        key += "-" + std::to_string(n);
    return key;
}

// Keeps `priority` under `key`, writing only a change.
void keep(const std::string &key, int priority)
{
    char *kept = qvsettings_get_string(group, key.c_str());
    const bool unchanged = kept != nullptr && strcmp(kept, qvprio_word(priority)) == 0;
    g_free(kept);
    if (!unchanged)
        qvsettings_set_string(group, key.c_str(), qvprio_word(priority));
}

} // namespace

int qvprio_nice(int priority)
{
    switch (priority) {
    case QV_PRIORITY_LOW: return 10;
    case QV_PRIORITY_IDLE: return 19;
    default: return 0;
    }
}

const char *qvprio_word(int priority)
{
    return valid(priority) ? words[priority] : words[0];
}

int qvprio_from_word(const char *word)
{
    for (int p = QV_PRIORITY_NORMAL; word != nullptr && p <= QV_PRIORITY_IDLE; p++)
        if (strcmp(word, words[p]) == 0)
            return p;
    return -1;
}

std::string qvprio_key(int idx)
{
    if (idx < 0 || idx > qv_client_idx)
        return std::string();
    const qv_client_t *c = &qv_client_list[idx];
    if (c->computer != 0)
        return std::string(); // kept by its own engine
    int earlier = 0;
    for (int i = 0; i < idx; i++)
        if (qv_client_list[i].computer == 0 && same(qv_client_list[i].hostname, c->hostname) &&
            same(qv_client_list[i].seticmd, c->seticmd))
            earlier++;
    return key_of(digest(c->hostname, c->seticmd), earlier + 1);
}

qvprio_keys_t qvprio_keys()
{
    qvprio_keys_t out;
    out.reserve(static_cast<size_t>(qv_client_idx) + 1);
    std::unordered_map<std::string, int> seen; // clients so far of each digest
    for (int i = 0; i <= qv_client_idx; i++) {
        const qv_client_t *c = &qv_client_list[i];
        if (c->computer != 0) {
            out.emplace_back(c->serial, std::string()); // kept by its own engine
            continue;
        }
        const std::string d = digest(c->hostname, c->seticmd);
        out.emplace_back(c->serial, key_of(d, ++seen[d]));
    }
    return out;
}

void qvprio_rekey(const qvprio_keys_t &before)
{
    std::unordered_map<unsigned, const std::string *> had;
    for (const auto &[serial, key] : before)
        had[serial] = &key;
    const qvprio_keys_t now = qvprio_keys();
    std::unordered_set<std::string> taken;
    for (size_t i = 0; i < now.size(); i++) {
        const auto &[serial, key] = now[i];
        if (key.empty())
            continue;
        taken.insert(key);
        auto it = had.find(serial);
        if (it != had.end() && *it->second != key)
            keep(key, qv_client_list[static_cast<int>(i)].priority);
    }
    for (const auto &[serial, key] : before)
        if (!key.empty() && !taken.contains(key))
            qvsettings_remove(group, key.c_str());
}

void qvprio_load_all()
{
    const qvprio_keys_t keys = qvprio_keys();
    for (int i = 0; i <= qv_client_idx; i++) {
        const std::string &key = keys[static_cast<size_t>(i)].second;
        if (key.empty())
            continue;
        char *word = qvsettings_get_string(group, key.c_str());
        int p = qvprio_from_word(word);
        if (word != nullptr && p < 0)
            // TRANSLATORS: normal, low and idle are the words settings.ini keeps.
            dbgc(i, QV_LVL_WARN,
                 _("The kept priority of client %d is not one of normal, low or "
                   "idle (\"%s\"); it runs at normal priority.\n"),
                 i, qv_text_printable(word).c_str());
        g_free(word);
        qv_client_set_priority(i, p < 0 ? QV_PRIORITY_NORMAL : p);
    }
}

qv_rc qvprio_set(int idx, int priority)
{
    if (idx < 0 || idx > qv_client_idx || !valid(priority) || qv_client_list[idx].computer != 0)
        return QV_RC_BAD_INDEX;
    keep(qvprio_key(idx), priority);
    return qv_client_set_priority(idx, priority);
}

void qvprio_forget(const std::string &key)
{
    if (!key.empty())
        qvsettings_remove(group, key.c_str());
}
