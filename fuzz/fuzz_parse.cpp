// Fuzzes the line splitter and the parser with arbitrary bytes, cut into
// chunks of varying sizes, for two clients, with the tracing echo on.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "recorder.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // The unrecognised-line report goes to standard output: discard it.
    if (freopen("/dev/null", "w", stdout) == nullptr)
        return 1;
    qvlog_attached = 1;
    setdbgflags = 31 | QV_LVL_DIAG;
    qvrec_on = false;
    return 0;
}

namespace
{

// The half line kept between chunks: at most 160 bytes, terminated, open
// exactly while bytes are kept; the last line terminated and without a CR.
void check_kept_line(int idx)
{
    const qv_client_t &c = qv_client_list[idx];
    const qvproc_child &own = qvproc_child_of(c.serial);
    if (own.partial_len < 0 || own.partial_len > QV_LINE_MAX ||
        own.partial[own.partial_len] != '\0')
        __builtin_trap();
    if ((own.partial_open != 0) != (own.partial_len > 0))
        __builtin_trap();
    if (memchr(c.last_line, '\0', sizeof c.last_line) == nullptr || strchr(c.last_line, '\r'))
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qv_client_reset_table();
    int idx = -1;
    qv_client_new(&idx);
    qv_client_new(&idx);

    // Each chunk's length comes from the byte where it starts, so the fuzzer
    // controls where lines are cut across reads.
    std::vector<char> chunk;
    size_t pos = 0;
    int who = 0;
    while (pos < size) {
        size_t len = 1 + (static_cast<size_t>(data[pos]) * 7 + pos) % 300;
        if (len > size - pos)
            len = size - pos;
        chunk.assign(data + pos, data + pos + len);
        int before = qvproc_child_of(qv_client_list[who].serial).partial_len;
        parse_buffer(chunk.data(), static_cast<int>(len), who);
        check_kept_line(who);
        // What follows the chunk's last newline (or the whole chunk, after
        // what was kept) is kept, up to 160 bytes.
        const char *last_nl = static_cast<const char *>(memrchr(chunk.data(), '\n', len));
        size_t tail = last_nl ? len - static_cast<size_t>(last_nl + 1 - chunk.data())
                              : static_cast<size_t>(before) + len;
        if (static_cast<size_t>(qvproc_child_of(qv_client_list[who].serial).partial_len) !=
            std::min<size_t>(tail, QV_LINE_MAX))
            __builtin_trap();
        if (data[pos] == 0xff)
            parse_flush(who);
        who ^= (data[pos] & 0x80) ? 1 : 0;
        pos += len;
    }
    parse_flush(0);
    parse_flush(1);

    for (int who_left : {0, 1})
        if (qvproc_child_of(qv_client_list[who_left].serial).partial_open)
            __builtin_trap(); // a flush leaves no half line behind

    // Every line, however long, is decided: a row from -1 to 31.
    size_t start = 0;
    while (start < size) {
        const uint8_t *nl = static_cast<const uint8_t *>(memchr(data + start, '\n', size - start));
        size_t stop = nl ? static_cast<size_t>(nl - data) : size;
        std::string text(reinterpret_cast<const char *>(data + start), stop - start);
        int row = parse_row(text.c_str());
        if (row < -1 || row > 31)
            __builtin_trap();
        start = stop + 1;
    }

    // The parser on its own, with lines longer than the splitter gives.
    std::vector<char> line(data, data + (size < 600 ? size : 600));
    line.push_back('\0');
    parse_line(line.data(), 1);
    return 0;
}
