// Speed of the output reader and parser over a realistic mix of client
// output (a transcript of eight work units from the stand-in, with the CR LF
// line ends a pseudo-terminal gives), read in chunks of 1024 bytes as the
// input watch reads them, with the real client table behind it. Beside it, in
// the same run, a bare newline scan of the same bytes. bench_parse_own
// measures the parser with the table's setters replaced by a recording double.
//
//   build/bench/bench_parse --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include "parse_bench.h"

namespace
{

void BM_ParseOutput(benchmark::State &state)
{
    parse_bench::parse_transcript(state);
}

void BM_NewlineScan(benchmark::State &state)
{
    parse_bench::scan_newlines(state);
}

// The decision alone: which message each line of the transcript is, with no
// setter called (parse_row), over the same lines.
void BM_DecideRow(benchmark::State &state)
{
    const parse_bench::transcript &t = parse_bench::load_transcript();
    std::vector<std::string> lines;
    std::string all;
    for (const auto &c : t.chunks)
        all += c;
    for (size_t start = 0, nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(all.substr(start, nl - start));
    for (auto _ : state)
        for (const auto &line : lines)
            benchmark::DoNotOptimize(parse_row(line.c_str()));
    parse_bench::count_lines(state, t.lines);
}

} // namespace

BENCHMARK(BM_NewlineScan);
BENCHMARK(BM_DecideRow);
BENCHMARK(BM_ParseOutput);
