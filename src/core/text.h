// Texts for people and numbers for machines: part of the core's header
// (core/core.h includes it; include that one).
#ifndef QV_CORE_TEXT_H
#define QV_CORE_TEXT_H

#include <ctime>
#include <string>

#include <glib/gi18n-lib.h> // _(), N_(), C_() in the domain GETTEXT_PACKAGE

// ---------------------------------------------------------------- text
// Texts for people, each kind made in one place (core/text.cpp). Numbers for
// machines (CSV, JSON) never come through here.
//
// Every text a person reads is marked for translation, in the gettext domain
// "quorvane" (GETTEXT_PACKAGE): _("text") where it is used, N_("text") where
// it is only named (a table) and translated later with _(), and qv_ngettext()
// for a message with a number in it. The English text is the message id, so
// without a translation (and in the C locale) every text is the one described.
// A client's own output and anything a program reads (JSON, CSV, the
// run-control file, the log file's fields) is never marked.

// Takes the user's locale and binds the domain to its catalogues under
// `localedir` (the install prefix's share/locale); before the first text.
void qv_text_init(const char *localedir);
// The folder of the catalogues: `from_program` (relative, as
// "../share/locale") taken from the folder the running program is in, when
// that folder exists; else `fixed`, the one named when it was built.
std::string qv_text_locale_dir(const char *from_program, const char *fixed);
// gettext's ngettext() in quorvane's domain: of the two forms of a message,
// the one the user's language uses for n (`one`, `many` are the English ones).
const char *qv_ngettext(const char *one, const char *many, unsigned long n)
    __attribute__((format_arg(1), format_arg(2)));

// Outside text (any bytes; null for none) as valid UTF-8, invalid sequences
// replaced.
std::string qv_text_valid(const char *text);
// The same, fit for a terminal: control characters (an escape sequence in a
// host label) shown as '?', never sent.
std::string qv_text_printable(const char *text);

// How a duration is rounded, chosen once per kind of figure.
enum qv_duration_style {
    QV_DURATION_ELAPSED,  // time gone by: whole units, rounded down, in its two largest units
                          // ("45 s", "17 min", "2 h 5 min", "3 d 4 h")
    QV_DURATION_MEASURED, // an average or a measure: to the nearest, a tenth of a second under
                          // 10 s, hours at most ("0.8 s", "42 min", "5 h 12 min"); "—" below 0
};
std::string qv_text_duration(double seconds, qv_duration_style style);
// "7:48", "1:02:03": a countdown.
std::string qv_text_countdown(long long seconds);
// An estimate: "less than a minute left", "about 25 min left", "about 4 h
// 20 min left" (to the minute under an hour, to ten minutes beyond).
std::string qv_text_time_left(double seconds);
// Local times: "14:02:37"; "2026-12-16 14:02:37"; "2026-12-16 14:02" ("—" for
// 0); and the time of day when `when` is on the day of `now`, else the date too.
std::string qv_text_time_of_day(time_t when);
std::string qv_text_date_time(time_t when);
std::string qv_text_date_minutes(time_t when);
std::string qv_text_when(time_t when, time_t now);
// A text made as printf makes it, of any length: for a translated format,
// qv_text_printf(_("restart in %s"), ...).
std::string qv_text_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
// "1 unit", "3 units": `one` and `many` are the two forms of a message with
// one %lld for n (marked with N_()), in the form the user's language uses.
std::string qv_text_count(long long n, const char *one, const char *many);

// A number for machines (CSV, JSON) appended to out with `decimals` places
// after a point, whatever the user's locale: true, or false (nothing
// appended) for a number that is not finite, which has no such form.
bool qv_machine_number(std::string &out, double v, int decimals);
// Outside text (any bytes; null as empty) appended to out as a JSON string:
// quoted, invalid UTF-8 replaced, quotes, backslashes and control characters
// escaped.
void qv_machine_json_string(std::string &out, const char *text);
// A moment for machines: "2026-12-16T14:02:37+01:00", local time with its
// offset (ISO 8601).
std::string qv_machine_time(time_t when);

#endif // QV_CORE_TEXT_H
