// The log file's line format: time, level, index, host and text,
// tab-separated and escaped, one line an entry; and the marks of a run's
// start and end.
#include <cstdlib>
#include <string>
#include <vector>

#include "core/core.h"

namespace
{

// Escapes the three characters a line cannot hold as they are, and the backslash.
void escape_into(std::string &out, const std::string &text)
{
    // One pass over the input, so a backslash added here is never escaped again: a typed backslash
    // and t becomes two backslashes and t, while a real tab becomes one backslash and t.
    for (char ch : text) {
        switch (ch) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += ch;
        }
    }
}

// Undoes escape_into from left to right, taking each backslash together with the character after
// it.
std::string unescape(const char *p, const char *end)
{
    std::string out;
    for (; p < end; p++) {
        // A backslash that ends the field has no partner and is kept as it is.
        if (*p != '\\' || p + 1 >= end) {
            out += *p;
            continue;
        }
        p++;
        switch (*p) {
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        // This turns a doubled backslash back into one; an unknown escape loses its backslash and
        // keeps its character.
        default: out += *p;
        }
    }
    return out;
}

bool read_iso_time(const std::string &text, time_t *out)
{
    // With no default time zone given, a time without an offset is refused rather than guessed.
    GDateTime *dt = g_date_time_new_from_iso8601(text.c_str(), nullptr);
    if (dt == nullptr)
        return false;
    *out = static_cast<time_t>(g_date_time_to_unix(dt));
    g_date_time_unref(dt);
    return true;
}

// Returns 0 for an unknown name, which makes qvlogfile_parse refuse the line.
int level_of(const std::string &name)
{
    static const int levels[] = {QV_LVL_CUTE,  QV_LVL_INFO, QV_LVL_WARN, QV_LVL_ERROR,
                                 QV_LVL_FATAL, QV_LVL_DIAG, QV_LVL_DUMP};
    for (int l : levels)
        if (name == levelstr(l))
            return l;
    return 0;
}

} // namespace

// time, level, index, host, text: tab-separated, escaped, one line.
std::string qvlogfile_format(time_t when, int level, int index, const char *host, const char *text)
{
    std::string line = qv_machine_time(when);
    line += '\t';
    line += levelstr(level);
    line += '\t';
    line += index >= 0 ? std::to_string(index) : "-";
    line += '\t';
    // qvlogfile_load_previous puts hostnames through the same qv_text_valid before comparing, so
    // the two must stay alike for entries to find their client.
    escape_into(line, qv_text_valid(host));
    line += '\t';
    std::string body = qv_text_valid(text);
    // Only line ends at the end go: "a\nb\n" is kept as "a\nb", its inner one escaped.
    // qvlogfile_load_previous adds one back.
    while (!body.empty() && body.back() == '\n')
        body.pop_back();
    escape_into(line, body);
    line += '\n';
    return line;
}

int qvlogfile_parse(const char *line, qvlogfile_record *out)
{
    *out = qvlogfile_record{};
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    if (s.empty())
        return 0;
    std::vector<std::string> f;
    size_t from = 0;
    // Splits at the first four tabs only; whatever follows, further tabs included, is the fifth
    // field. A mark yields fewer fields.
    while (f.size() < 4) {
        const size_t tab = s.find('\t', from);
        if (tab == std::string::npos)
            break;
        f.push_back(s.substr(from, tab - from));
        from = tab + 1;
    }
    f.push_back(s.substr(from));
    if (s[0] == '#') {
        out->mark = f[0] == "#start" ? QVLOGFILE_MARK_START
                    : f[0] == "#end" ? QVLOGFILE_MARK_END
                                     : 0;
        if (out->mark == 0 || f.size() < 2 || !read_iso_time(f[1], &out->time))
            return 0;
        return 1;
    }
    if (f.size() != 5 || !read_iso_time(f[0], &out->time))
        return 0;
    out->level = level_of(f[1]);
    out->index = f[2] == "-" ? -1 : atoi(f[2].c_str());
    out->host = unescape(f[3].data(), f[3].data() + f[3].size());
    out->text = unescape(f[4].data(), f[4].data() + f[4].size());
    // *out is already filled in when an unknown level is refused, so callers must go by the
    // result.
    return out->level != 0 ? 1 : 0;
}
