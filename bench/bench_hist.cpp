// What the work-unit history costs: per output line (a progress line, the
// bulk of a client's output: it must cost nothing more than without history),
// per work unit (its few transactions), and the database's size after
// 100,000 recorded units. Each runs through the real parser and client table,
// with the history on and off in the same run.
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
// Arg 0: no history; 1: history, the lines heard outside the main loop, so
// that every event is committed at once in its own transaction; 2: history,
// the unit's lines read in one iteration of the main loop, as the program
// reads them, so that its events are committed together when the iteration's
// dispatch is over. The history's cost per unit is the difference to Arg 0.
void BM_WorkUnit(benchmark::State &state)
{
    const int mode = static_cast<int>(state.range(0));
    bench_env env(mode != 0);
    const std::vector<std::string> lines = whole_unit();
    struct one_unit {
        int idx;
        const std::vector<std::string> *lines;
    } unit{env.idx, &lines};
    GSourceFunc read_unit = [](gpointer data) -> gboolean {
        auto *u = static_cast<one_unit *>(data);
        parse_all(u->idx, *u->lines);
        return G_SOURCE_REMOVE;
    };
    for (auto _ : state) {
        advance(600);
        if (mode == 2) {
            g_idle_add(read_unit, &unit);
            g_main_context_iteration(nullptr, FALSE); // the read
            g_main_context_iteration(nullptr, FALSE); // its end: the commit
        } else {
            parse_all(env.idx, lines);
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["lines_per_unit"] = static_cast<double>(lines.size());
}
BENCHMARK(BM_WorkUnit)->Arg(0)->Arg(1)->Arg(2);

// Many clients that each end a unit in the same iteration of the main loop
// (Arg: how many), as at a high rate of units: one commit for all of them.
// Per unit, as above.
void BM_WorkUnitsTogether(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    bench_env env(true);
    std::vector<int> idx{env.idx};
    for (int i = 1; i < n; i++) {
        int j = -1;
        qv_client_new(&j);
        std::string name = "bench" + std::to_string(i);
        qv_client_set_hostname(j, name.c_str());
        qv_client_set_seticmd(j, ("ssh -t " + name + " setistart /usr/local/seti").c_str());
        qv_client_list[j].user_stopped = 0;
        idx.push_back(j);
    }
    const std::vector<std::string> lines = whole_unit();
    struct many_units {
        const std::vector<int> *idx;
        const std::vector<std::string> *lines;
    } units{&idx, &lines};
    GSourceFunc read_units = [](gpointer data) -> gboolean {
        auto *u = static_cast<many_units *>(data);
        for (int i : *u->idx)
            parse_all(i, *u->lines);
        return G_SOURCE_REMOVE;
    };
    for (auto _ : state) {
        advance(600);
        g_idle_add(read_units, &units);
        g_main_context_iteration(nullptr, FALSE);
        g_main_context_iteration(nullptr, FALSE);
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_WorkUnitsTogether)->Arg(4)->Arg(16)->Arg(64);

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
