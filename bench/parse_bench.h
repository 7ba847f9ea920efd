// Shared by the parser benchmarks: the transcript they read and the bare
// newline scan they are measured against.
#ifndef PARSE_BENCH_H
#define PARSE_BENCH_H

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "qvwin_double.h"

namespace parse_bench
{

struct transcript {
    std::vector<std::string> chunks;
    long lines = 0;
};

// The transcript with CR LF line ends, cut into 1024-byte reads.
inline const transcript &load_transcript()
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

// Seconds per line, shown with an SI prefix ("52n" is 52 ns).
inline void count_lines(benchmark::State &state, long lines)
{
    state.SetItemsProcessed(state.iterations() * lines);
    state.counters["per_line"] = benchmark::Counter(static_cast<double>(lines),
                                                    benchmark::Counter::kIsIterationInvariantRate |
                                                        benchmark::Counter::kInvert);
}

// One client in the table; messages go to the window double, which keeps
// nothing; the levels shown without -g.
inline void set_up_client()
{
    qv_client_reset_table();
    int idx = -1;
    qv_client_new(&idx);
    gtk_initialized = 1;
    qvwin_recording = false;
    setdbgflags = 31;
    qvutil_reset_mask();
}

// parse_buffer over the transcript, chunk by chunk, as the input watch reads.
inline void parse_transcript(benchmark::State &state)
{
    const transcript &t = load_transcript();
    set_up_client();
    std::vector<std::string> chunks = t.chunks;
    for (auto _ : state)
        for (auto &c : chunks)
            benchmark::DoNotOptimize(parse_buffer(c.data(), static_cast<int>(c.size()), 0));
    count_lines(state, t.lines);
    qv_client_reset_table();
}

// The least any reader must do: find every line end.
inline void scan_newlines(benchmark::State &state)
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
    count_lines(state, t.lines);
}

} // namespace parse_bench

#endif
