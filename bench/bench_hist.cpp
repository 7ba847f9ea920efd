// What the work-unit history costs: per output line (a progress line, the
// bulk of a client's output: it must cost nothing more than without history),
// per work unit (its few transactions), and the database's size after
// 100,000 recorded units. Each runs through the real parser and client table,
// with the history on (Arg 1) and off (Arg 0) in the same run.
//
//   build/bench/bench_hist --benchmark_repetitions=3 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include "history/hist_fixture.h"
#include "recorder.h"

using namespace hist_test;

namespace
{

struct bench_env {
    std::string dir;
    int idx = -1;

    explicit bench_env(bool history)
    {
        use_fake_clocks();
        qv_client_reset_table();
        qv_client_new(&idx);
        qv_client_set_hostname(idx, "bench");
        qv_client_set_seticmd(idx, "ssh -t bench setistart /usr/local/seti");
        qv_client_list[idx].user_stopped = 0;
        qvlog_attached = 1;
        setdbgflags = 0; // the totals messages go nowhere
        qvutil_reset_mask();
        qvrec_on = false;
        dir = make_temp_dir();
        if (history && qvhist_open((dir + "/history.db").c_str()) != QV_RC_OK)
            abort();
    }
    ~bench_env()
    {
        qvhist_close();
        qv_client_reset_table();
        remove_tree(dir);
    }
};

// Lines given to parse_line, as the reader gives them (writable copies).
void parse_all(int idx, const std::vector<std::string> &lines)
{
    for (const auto &l : lines) {
        char buf[QV_LINE_MAX + 1];
        snprintf(buf, sizeof buf, "%s", l.c_str());
        parse_line(buf, idx);
    }
}

// The lines of one whole unit: download, data lines, ten progress lines,
// done, totals.
std::vector<std::string> whole_unit()
{
    std::vector<std::string> lines = unit_start();
    for (const auto &l : progress(0, 100, 10))
        lines.push_back(l);
    for (const auto &l : unit_end(1, 1.5))
        lines.push_back(l);
    return lines;
}

// Records `units` whole units, a minute apart (1,440 a day: the last 30 days
// hold about 43,000).
void record_units(int idx, int units)
{
    const std::vector<std::string> lines = whole_unit();
    for (int n = 0; n < units; n++) {
        advance(60);
        parse_all(idx, lines);
    }
}

// One progress line of a unit in progress.
void BM_ProgressLine(benchmark::State &state)
{
    bench_env env(state.range(0) != 0);
    feed(env.idx, unit_start());
    feed(env.idx, progress(0, 1, 1));
    std::vector<std::string> lines = progress(1, 99, 1000);
    size_t i = 0;
    for (auto _ : state) {
        char buf[QV_LINE_MAX + 1];
        snprintf(buf, sizeof buf, "%s", lines[i].c_str());
        mono_us += 1000;
        parse_line(buf, env.idx);
        i = (i + 1) % lines.size();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProgressLine)->Arg(0)->Arg(1);

// One whole unit: download, data lines, ten progress lines, done, totals.
void BM_WorkUnit(benchmark::State &state)
{
    bench_env env(state.range(0) != 0);
    const std::vector<std::string> lines = whole_unit();
    for (auto _ : state) {
        advance(600);
        parse_all(env.idx, lines);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["lines_per_unit"] = static_cast<double>(lines.size());
}
BENCHMARK(BM_WorkUnit)->Arg(0)->Arg(1);

// The database after 100,000 units, recorded one by one as above.
void BM_DatabaseSize(benchmark::State &state)
{
    const int units = 100000;
    for (auto _ : state) {
        bench_env env(true);
        record_units(env.idx, units);
        state.PauseTiming();
        qvhist_stats_t s;
        qvhist_client_stats(env.idx, &s);
        qvhist_close(); // checkpoints the log into the file
        struct stat st {
        };
        stat((env.dir + "/history.db").c_str(), &st);
        state.counters["db_bytes"] = static_cast<double>(st.st_size);
        state.counters["bytes_per_unit"] = static_cast<double>(st.st_size) / units;
        state.counters["units_30d"] = s.units_30d;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_DatabaseSize)->Iterations(1)->Unit(benchmark::kSecond);

// The figures of a client with 100,000 units recorded: what a details
// window or the Statistics window reads when something changed.
void BM_ClientStats(benchmark::State &state)
{
    bench_env env(true);
    record_units(env.idx, 100000);
    for (auto _ : state) {
        qvhist_stats_t s;
        qvhist_client_stats(env.idx, &s);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_ClientStats)->Unit(benchmark::kMillisecond);

} // namespace
