// Reading a run-control file of 256 clients, against plain line reading of the
// same file as the baseline; and a full save (temporary file, fsync, rename).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "recorder.h"

namespace
{

constexpr int bench_clients = 256;

// A folder holding a saved file of 256 clients, made once.
const std::string &bench_rc_file()
{
    static std::string path;
    if (!path.empty())
        return path;
    char tmpl[] = "/tmp/qv-bench-rc.XXXXXX";
    if (mkdtemp(tmpl) == nullptr)
        abort();
    path = std::string(tmpl) + "/.quorvanerc";
    static const std::string folder = tmpl;
    std::atexit([] { std::system(("rm -rf '" + folder + "'").c_str()); });
    qvrec_on = false;
    qvlog_attached = 1;
    qv_client_reset_table();
    qvmain_default_globals();
    qvrc_init();
    qvrc_read(path.c_str()); // settles the path, creates the file
    for (int i = 0; i < bench_clients; i++) {
        int idx = -1;
        qv_client_new(&idx);
        std::string host = "host-" + std::to_string(i) + ".example.org";
        qv_client_set_hostname(idx, host.c_str());
        qv_client_set_seticmd(idx, ("ssh -t " + host + " setistart /usr/local/seti").c_str());
        qv_client_set_delay(idx, 60 + i);
    }
    if (qvrc_save() != QV_RC_OK)
        abort();
    return path;
}

void BM_rc_read_256_clients(benchmark::State &state)
{
    const std::string &path = bench_rc_file();
    for (auto _ : state) {
        qv_client_reset_table();
        qvrc_parse(fopen(path.c_str(), "r"));
        benchmark::DoNotOptimize(qv_client_idx);
    }
    if (qv_client_idx != bench_clients - 1)
        state.SkipWithError("not every client was loaded");
    state.SetItemsProcessed(state.iterations() * bench_clients);
    state.counters["table_bytes"] =
        static_cast<double>(sizeof(qv_client_t)) * qv_client_list.slots();
}
BENCHMARK(BM_rc_read_256_clients);

// Baseline: the same file read line by line and thrown away.
void BM_fgets_same_file(benchmark::State &state)
{
    const std::string &path = bench_rc_file();
    char line[2048];
    for (auto _ : state) {
        FILE *in = fopen(path.c_str(), "r");
        int n = 0;
        while (fgets(line, sizeof line, in) != nullptr)
            n++;
        fclose(in);
        benchmark::DoNotOptimize(n);
    }
    state.SetItemsProcessed(state.iterations() * bench_clients);
}
BENCHMARK(BM_fgets_same_file);

// A save of the 256-client table: dominated by fsync, so by the disk.
void BM_rc_save_256_clients(benchmark::State &state)
{
    const std::string &path = bench_rc_file();
    qv_client_reset_table();
    qvrc_parse(fopen(path.c_str(), "r"));
    for (auto _ : state)
        benchmark::DoNotOptimize(qvrc_save());
    state.SetItemsProcessed(state.iterations() * bench_clients);
}
BENCHMARK(BM_rc_save_256_clients)->Unit(benchmark::kMicrosecond);

} // namespace
