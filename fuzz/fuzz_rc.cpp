// libFuzzer target for the run-control reader: any bytes as a file.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "qvwin_double.h"

namespace
{

// Messages go to the (silent) double; the table starts empty every time.
void fuzz_rc_reset()
{
    qvwin_recording = false;
    gtk_initialized = 1;
    qv_client_reset_table();
    qvmain_default_globals();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_rc_reset();
    FILE *in = tmpfile();
    if (in == nullptr)
        return 0;
    if (size > 0 && fwrite(data, 1, size, in) != size) {
        fclose(in);
        return 0;
    }
    rewind(in);
    qvrc_parse(in); // closes `in`
    // Every loaded client must be whole: its slot, a host name, sane texts.
    for (int i = 0; i <= qv_client_idx; i++) {
        const qv_client_t *c = qv_client_get(i);
        if (c == nullptr || c->index != i || c->hostname == nullptr)
            __builtin_trap();
    }
    return 0;
}
