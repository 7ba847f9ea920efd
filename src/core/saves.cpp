// What is not saved: each writer's last fault, said once and shown as one
// note until it clears, and the timer that tries the failed writes again.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/core.h"

int qvsaves_retry_ms = QVSAVES_RETRY_MS;

namespace
{

struct save_state {
    int err = 0;               // errno of the last failure; 0 while it succeeds
    void (*retry)() = nullptr; // what writes again
};
save_state saves[QVSAVES_COUNT];
guint retry_timer = 0;
std::string engine_note; // a view's: the engine's own note, as last heard

bool any_to_retry()
{
    return std::ranges::any_of(
        saves, [](const save_state &s) { return s.err != 0 && s.retry != nullptr; });
}

// Tries every failed write once; the timer goes on while one still fails.
gboolean retry_fired(gpointer /*data*/)
{
    for (save_state &s : saves)
        if (s.err != 0 && s.retry != nullptr)
            s.retry();
    if (any_to_retry())
        return G_SOURCE_CONTINUE;
    retry_timer = 0;
    return G_SOURCE_REMOVE;
}

} // namespace

bool qvsaves_failed(qvsaves_what what, int err, void (*retry)())
{
    save_state &s = saves[what];
    if (err == 0)
        err = EIO; // a failure without a reason is still one
    const bool news = s.err != err;
    s.err = err;
    s.retry = retry;
    if (retry != nullptr && retry_timer == 0)
        retry_timer = g_timeout_add(static_cast<guint>(qvsaves_retry_ms), retry_fired, nullptr);
    return news;
}

bool qvsaves_ok(qvsaves_what what)
{
    save_state &s = saves[what];
    const bool was = s.err != 0;
    s.err = 0;
    s.retry = nullptr;
    return was;
}

int qvsaves_error(qvsaves_what what)
{
    return saves[what].err;
}

int qvsaves_errno_of(const GError *err)
{
    if (err == nullptr || err->domain != G_FILE_ERROR)
        return EIO;
    static const struct {
        int code;
        int err;
    } known[] = {
        {G_FILE_ERROR_NOSPC, ENOSPC}, {G_FILE_ERROR_ROFS, EROFS},
        {G_FILE_ERROR_ACCES, EACCES}, {G_FILE_ERROR_PERM, EPERM},
        {G_FILE_ERROR_ISDIR, EISDIR}, {G_FILE_ERROR_NOTDIR, ENOTDIR},
        {G_FILE_ERROR_NOENT, ENOENT}, {G_FILE_ERROR_MFILE, EMFILE},
        {G_FILE_ERROR_NFILE, ENFILE}, {G_FILE_ERROR_NAMETOOLONG, ENAMETOOLONG},
        {G_FILE_ERROR_LOOP, ELOOP},
    };
    for (const auto &k : known)
        if (k.code == err->code)
            return k.err;
    return EIO;
}

std::string qvsaves_reason(int err)
{
    switch (err) {
    case ENOSPC:
    case EDQUOT: return _("disk full");
    case EROFS: return _("read-only file system");
    case EACCES:
    case EPERM: return _("permission denied");
    default: return g_strerror(err);
    }
}

std::string qvsaves_note()
{
    std::string note;
    const int changes =
        saves[QVSAVES_CLIENTS].err != 0 ? saves[QVSAVES_CLIENTS].err : saves[QVSAVES_SETTINGS].err;
    if (changes != 0)
        note = qv_text_printf(_("changes not saved: %s"), qvsaves_reason(changes).c_str());
    if (saves[QVSAVES_LOG].err != 0) {
        if (!note.empty())
            note += " · ";
        note += qv_text_printf(_("log file not written: %s"),
                               qvsaves_reason(saves[QVSAVES_LOG].err).c_str());
    }
    // The engine's parts that this process's note does not say already.
    size_t from = 0;
    while (from < engine_note.size()) {
        size_t end = engine_note.find(" · ", from);
        if (end == std::string::npos)
            end = engine_note.size();
        const std::string part = engine_note.substr(from, end - from);
        if (!part.empty() && note.find(part) == std::string::npos)
            note += (note.empty() ? "" : " · ") + part;
        from = end + strlen(" · ");
    }
    return note;
}

void qvsaves_retry_now()
{
    for (save_state &s : saves)
        if (s.err != 0 && s.retry != nullptr)
            s.retry();
}

void qvsaves_set_engine_note(const std::string &note)
{
    engine_note = note;
}

void qvsaves_reset()
{
    for (save_state &s : saves)
        s = save_state{};
    if (retry_timer != 0)
        g_source_remove(retry_timer);
    retry_timer = 0;
    engine_note.clear();
}
