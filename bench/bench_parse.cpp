// The output reader and parser over a long transcript of real-shaped client
// output (eight work units from the stand-in, with the CR LF line ends a
// pseudo-terminal gives), read in chunks of 1024 bytes as the input watch
// reads them, with the real client table behind it. Its cost per line is
// set against quorvane's whole cost per line by bench/run_bench.sh.
//
//   build/bench/bench_parse --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "recorder.h"

namespace
{

struct transcript {
    std::vector<std::string> chunks;
    long lines = 0;
};

// The transcript with CR LF line ends, cut into 1024-byte reads.
transcript load_transcript()
{
    transcript out;
    std::string path = std::string(QV_SOURCE_DIR) + "/tests/data/standin-8units.txt";
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        perror(path.c_str());
        exit(1);
    }
    std::string all;
    int ch;
    while ((ch = fgetc(f)) != EOF) {
        if (ch == '\n') {
            all += '\r';
            out.lines++;
        }
        all += static_cast<char>(ch);
    }
    fclose(f);
    for (size_t i = 0; i < all.size(); i += 1024)
        out.chunks.push_back(all.substr(i, 1024));
    return out;
}

// parse_buffer over the transcript for one client, with the messages shown
// without -g going to a window double that keeps nothing. The counter
// per_line is the time per line ("52n" is 52 ns).
void BM_ParseOutput(benchmark::State &state)
{
    transcript t = load_transcript();
    qv_client_reset_table();
    int idx = -1;
    qv_client_new(&idx);
    qvlog_attached = 1;
    qvrec_on = false;
    setdbgflags = 31;
    qvutil_reset_mask();
    for (auto _ : state)
        for (auto &c : t.chunks)
            benchmark::DoNotOptimize(parse_buffer(c.data(), static_cast<int>(c.size()), idx));
    state.SetItemsProcessed(state.iterations() * t.lines);
    state.counters["per_line"] = benchmark::Counter(static_cast<double>(t.lines),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
    qv_client_reset_table();
}

} // namespace

BENCHMARK(BM_ParseOutput);
