// Speed of the output reader and parser over a realistic mix of client
// output (a transcript of eight work units from the stand-in, with the CR LF
// line ends a pseudo-terminal gives), read in chunks of 1024 bytes as the
// input watch reads them. Beside it, in the same run, a bare newline scan of
// the same bytes: the ratio of the two is the parser's own cost.
//
//   build/bench/bench_parse --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qvwin_double.h"

namespace
{

struct transcript {
    std::vector<std::string> chunks;
    long lines = 0;
};

// The transcript with CR LF line ends, cut into 1024-byte reads.
const transcript &load_transcript()
{
    static transcript t = [] {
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
    }();
    return t;
}

void set_up_client()
{
    qv_client_reset_table();
    int idx = -1;
    qv_client_new(&idx);
    gtk_initialized = 1;     // messages go to the window double,
    qvwin_recording = false; // which keeps nothing
    setdbgflags = 31;        // the levels shown without -g
    qvutil_reset_mask();
}

void BM_ParseOutput(benchmark::State &state)
{
    const transcript &t = load_transcript();
    set_up_client();
    std::vector<std::string> chunks = t.chunks;
    for (auto _ : state)
        for (auto &c : chunks)
            benchmark::DoNotOptimize(parse_buffer(c.data(), static_cast<int>(c.size()), 0));
    state.SetItemsProcessed(state.iterations() * t.lines);
    // Seconds per line, shown with an SI prefix ("52n" is 52 ns).
    state.counters["per_line"] = benchmark::Counter(static_cast<double>(t.lines),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
    qv_client_reset_table();
}

// The least any reader must do: find every line end.
void BM_NewlineScan(benchmark::State &state)
{
    const transcript &t = load_transcript();
    for (auto _ : state) {
        long found = 0;
        for (const auto &c : t.chunks) {
            const char *p = c.data();
            const char *end = p + c.size();
            while ((p = static_cast<const char *>(memchr(p, '\n', end - p))) != nullptr) {
                found++;
                p++;
            }
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations() * t.lines);
    // Seconds per line, shown with an SI prefix ("52n" is 52 ns).
    state.counters["per_line"] = benchmark::Counter(static_cast<double>(t.lines),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

// The decision alone: which message each line of the transcript is, with no
// setter called (parse_row), over the same lines.
void BM_DecideRow(benchmark::State &state)
{
    const transcript &t = load_transcript();
    std::vector<std::string> lines;
    std::string all;
    for (const auto &c : t.chunks)
        all += c;
    for (size_t start = 0, nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(all.substr(start, nl - start));
    for (auto _ : state)
        for (const auto &line : lines)
            benchmark::DoNotOptimize(parse_row(line.c_str()));
    state.SetItemsProcessed(state.iterations() * t.lines);
    state.counters["per_line"] = benchmark::Counter(static_cast<double>(t.lines),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

} // namespace

BENCHMARK(BM_NewlineScan);
BENCHMARK(BM_DecideRow);
BENCHMARK(BM_ParseOutput);
