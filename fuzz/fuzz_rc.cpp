// libFuzzer target for the run-control file: any bytes are read as a file;
// whatever table and globals they give must survive a save and a read back.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "recorder.h"

namespace
{

// What a file gives: the table's configured fields and the globals.
struct rc_snapshot {
    std::vector<std::string> texts;
    std::vector<int> numbers;
    bool operator==(const rc_snapshot &) const = default;
};

rc_snapshot fuzz_rc_snapshot()
{
    rc_snapshot s;
    s.numbers = {qv_client_idx,
                 qvrc_layout("window_width"),
                 qvrc_layout("window_height"),
                 qvrc_layout("hostname_column_width"),
                 qvrc_layout("account_column_width"),
                 qvrc_layout("state_column_width"),
                 qvrc_layout("units_column_width"),
                 qvrc_layout("complete_column_width")};
    for (int i = 0; i <= qv_client_idx; i++) {
        const qv_client_t &c = qv_client_list[i];
        s.texts.emplace_back(c.hostname != nullptr ? c.hostname : "<absent>");
        s.texts.emplace_back(c.seticmd != nullptr ? c.seticmd : "<absent>");
        s.numbers.insert(s.numbers.end(), {c.index, c.autores, c.delay, c.remove_work});
    }
    return s;
}

// A saved line is longer than the line it came from (two spaces of indent,
// a closing ']'), so texts near the reader's 2047-character pieces cannot
// come back whole; the round trip is checked below that length.
bool fuzz_rc_round_trippable(const rc_snapshot &s)
{
    for (const std::string &t : s.texts)
        if (t.size() > 2000)
            return false;
    return true;
}

// The path of the run-control file on tmpfs (a save fsyncs), settled once.
void fuzz_rc_settle_once()
{
    static bool settled = false;
    if (settled)
        return;
    settled = true;
    char tmpl[] = "/dev/shm/qv-fuzz-rc.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        abort();
    static const std::string folder = tmpl;
    std::atexit([] { (void)std::system(("rm -rf '" + folder + "'").c_str()); });
    qvrc_init();
    qvrc_read((folder + "/.quorvanerc").c_str());
}

void fuzz_rc_reset()
{
    qv_client_reset_table();
    qvmain_default_globals();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    qvrec_on = false;
    qvlog_attached = 1; // messages go to the (silent) double
    fuzz_rc_settle_once();
    fuzz_rc_reset();
    FILE *in = tmpfile();
    if (in == nullptr)
        return 0;
    if (size > 0 && fwrite(data, 1, size, in) != size) {
        (void)fclose(in);
        return 0;
    }
    rewind(in);
    qvrc_parse(in); // closes `in`
    rc_snapshot first = fuzz_rc_snapshot();
    for (int i = 0; i <= qv_client_idx; i++)
        if (qv_client_list[i].index != i || qv_client_list[i].hostname == nullptr)
            __builtin_trap();
    if (!fuzz_rc_round_trippable(first))
        return 0;
    if (qvrc_save() != QV_RC_OK)
        __builtin_trap();
    fuzz_rc_reset();
    qvrc_read(nullptr);
    if (!(fuzz_rc_snapshot() == first))
        __builtin_trap();
    return 0;
}
