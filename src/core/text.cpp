// Texts for people, each kind written in one place: valid UTF-8 and what a
// terminal may be sent, durations, times and dates, counts. Times are local
// (the C library's time zone, read once and cached by it); numbers for
// machines never come through here.
#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "core/core.h"

namespace
{

std::string printf_text(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The buffer is fixed, so a text beyond 127 bytes is cut there; qv_text_printf() is the one for
// any length.
std::string printf_text(const char *format, ...)
{
    char buf[128];
    va_list args;
    va_start(args, format);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized)
    (void)vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

// A local time in a strftime format, or `fallback` when it has none.
std::string local_text(time_t when, const char *format, const char *fallback)
{
    struct tm tm = {};
    char buf[64];
    // strftime returns 0 when the result does not fit, and buf is then undefined, so both calls
    // are tested before buf is read.
    if (localtime_r(&when, &tm) == nullptr || strftime(buf, sizeof buf, format, &tm) == 0)
        return fallback;
    return buf;
}

} // namespace

std::string qv_text_valid(const char *text)
{
    if (text == nullptr)
        return std::string();
    if (g_utf8_validate(text, -1, nullptr))
        return text;
    gchar *valid = g_utf8_make_valid(text, -1);
    std::string out(valid);
    g_free(valid);
    return out;
}

std::string qv_text_printable(const char *text)
{
    std::string out = qv_text_valid(text);
    for (char &ch : out) {
        // The text is valid by now, and each byte of a multibyte UTF-8 character is 0x80 or above,
        // so this test cannot split one. Without the cast, a signed char would make those bytes
        // negative and turn them into '?'. Newlines and tabs are replaced too.
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x20 || b == 0x7f)
            ch = '?';
    }
    return out;
}

std::string qv_text_duration(double seconds, qv_duration_style style)
{
    if (style == QV_DURATION_MEASURED) {
        // An average or a measure: to the nearest, with a tenth of a second
        // for the shortest, never in days.
        if (seconds < 0)
            return "\u2014";
        const long long s = std::llround(seconds);
        // The bound is 9.95 since from there one decimal would round to "10.0 s": 9.94 gives "9.9
        // s", 9.96 goes on to "10 s".
        if (seconds < 9.95)
            return printf_text(_("%.1f s"), seconds);
        if (s < 60)
            return printf_text(_("%lld s"), s);
        if (s < 3600)
            return printf_text(_("%lld min"), (s + 30) / 60);
        return printf_text(_("%lld h %lld min"), s / 3600, (s % 3600 + 30) / 60);
    }
    // Time gone by: whole units only, never more than has passed, in the two
    // largest units.
    const long long s = seconds < 0 ? 0 : static_cast<long long>(seconds);
    if (s < 60)
        return printf_text(_("%lld s"), s);
    if (s < 3600)
        return printf_text(_("%lld min"), s / 60);
    // A second unit of zero is left out: 7500 s gives "2 h 5 min", 7200 s gives "2 h".
    if (s < 86400 && s / 60 % 60 != 0)
        return printf_text(_("%lld h %lld min"), s / 3600, s / 60 % 60);
    if (s < 86400)
        return printf_text(_("%lld h"), s / 3600);
    if (s / 3600 % 24 != 0)
        return printf_text(_("%lld d %lld h"), s / 86400, s / 3600 % 24);
    return printf_text(_("%lld d"), s / 86400);
}

std::string qv_text_countdown(long long seconds)
{
    if (seconds < 0)
        seconds = 0;
    const long long h = seconds / 3600;
    const long long m = seconds / 60 % 60;
    const long long s = seconds % 60;
    // Hours do not wrap into days: 90000 gives "25:00:00". Under an hour the minutes lead,
    // unpadded: 468 gives "7:48".
    if (h > 0)
        return printf_text("%lld:%02lld:%02lld", h, m, s);
    return printf_text("%lld:%02lld", m, s);
}

std::string qv_text_time_left(double seconds)
{
    if (seconds < 60)
        return _("less than a minute left");
    long long minutes = std::llround(seconds / 60);
    // Tested after rounding, so 3576 s (59.6 minutes) counts as 60 and becomes "about 1 h left".
    if (minutes < 60)
        return printf_text(_("about %lld min left"), minutes);
    // Rounding comes before the split into hours and minutes, so the minutes never show as 60: 115
    // becomes 120, "about 2 h left".
    minutes = (minutes + 5) / 10 * 10; // beyond an hour, to ten minutes
    if (minutes % 60 == 0)
        return printf_text(_("about %lld h left"), minutes / 60);
    return printf_text(_("about %lld h %lld min left"), minutes / 60, minutes % 60);
}

std::string qv_text_time_of_day(time_t when)
{
    return local_text(when, "%H:%M:%S", "--:--:--");
}

std::string qv_text_date_time(time_t when)
{
    return local_text(when, "%Y-%m-%d %H:%M:%S", "----------  --:--:--");
}

std::string qv_text_date_minutes(time_t when)
{
    if (when == 0)
        return "\u2014";
    return local_text(when, "%Y-%m-%d %H:%M", "\u2014");
}

std::string qv_text_when(time_t when, time_t now)
{
    struct tm then_tm = {};
    struct tm now_tm = {};
    if (localtime_r(&when, &then_tm) == nullptr || localtime_r(&now, &now_tm) == nullptr)
        return std::string();
    // The day of the year comes round again each year, so the year is compared too. Both are
    // local, so the day changes at local midnight, not after 24 hours.
    const bool today = then_tm.tm_year == now_tm.tm_year && then_tm.tm_yday == now_tm.tm_yday;
    return today ? qv_text_time_of_day(when) : qv_text_date_time(when);
}

// Taking the user's locale also changes the decimal point printf writes, which is why
// qv_machine_number() formats through GLib. The codeset call makes translations arrive as UTF-8
// whatever the locale's own charset.
void qv_text_init(const char *localedir)
{
    (void)setlocale(LC_ALL, "");
    (void)bindtextdomain(GETTEXT_PACKAGE, localedir);
    (void)bind_textdomain_codeset(GETTEXT_PACKAGE, "UTF-8");
    (void)textdomain(GETTEXT_PACKAGE);
}

const char *qv_ngettext(const char *one, const char *many, unsigned long n)
{
    return g_dngettext(GETTEXT_PACKAGE, one, many, n);
}

std::string qv_text_printf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    gchar *text = g_strdup_vprintf(format, args);
    va_end(args);
    std::string out = text != nullptr ? text : "";
    g_free(text);
    return out;
}

std::string qv_text_count(long long n, const char *one, const char *many)
{
    // The plural form is chosen by magnitude, as gettext takes an unsigned count: -1 takes the
    // form of 1, while the text still shows the sign.
    const unsigned long form_n =
        n < 0 ? static_cast<unsigned long>(-n) : static_cast<unsigned long>(n);
    return printf_text(qv_ngettext(one, many, form_n), n);
}

bool qv_machine_number(std::string &out, double v, int decimals)
{
    if (!std::isfinite(v))
        return false;
    // Builds the format itself, "%.2f" for 2 decimals. Holding decimals to 0..9 keeps it to one
    // digit, which fits the buffer.
    char format[8];
    (void)snprintf(format, sizeof format, "%%.%df", decimals < 0 ? 0 : decimals > 9 ? 9 : decimals);
    char buf[G_ASCII_DTOSTR_BUF_SIZE];
    out += g_ascii_formatd(buf, sizeof buf, format, v);
    return true;
}

void qv_machine_json_string(std::string &out, const char *text)
{
    const std::string valid = qv_text_valid(text);
    out += '"';
    for (const char ch : valid) {
        const auto b = static_cast<unsigned char>(ch);
        switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (b < 0x20 || b == 0x7f) {
                char esc[8];
                (void)snprintf(esc, sizeof esc, "\\u%04x", b);
                out += esc;
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

std::string qv_machine_time(time_t when)
{
    // GLib returns null for a moment outside the years it can represent; the fixed time below
    // keeps the field well formed then.
    GDateTime *dt = g_date_time_new_from_unix_local(static_cast<gint64>(when));
    if (dt == nullptr)
        return "1970-01-01T00:00:00+00:00";
    gchar *s = g_date_time_format(dt, "%Y-%m-%dT%H:%M:%S%:z");
    std::string out = s != nullptr ? s : "";
    g_free(s);
    g_date_time_unref(dt);
    return out;
}
