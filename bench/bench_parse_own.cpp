// The parser's own cost: the reader and parser over the same transcript as
// bench_parse, with the client table's setters replaced by a recording double
// that only counts the calls, beside the bare newline scan of the same bytes
// in the same run. The ratio of the two is what the parser itself spends.
//
// This program defines every function and global of the client table, so the
// linker takes these and leaves the table's own object out of the core
// library.
//
//   build/bench/bench_parse_own --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include "parse_bench.h"

qv_client_t qv_client_list[QV_MAX_CLIENTS];
int qv_client_idx = -1;

namespace
{

// Calls the parser made of the table, by kind; read at the end so nothing is
// optimised away.
struct {
    long texts;
    long numbers;
    long units;
} setter_calls;

qv_rc record_text(int idx, const char *text)
{
    benchmark::DoNotOptimize(text);
    setter_calls.texts++;
    return idx >= 0 && idx <= qv_client_idx ? QV_RC_OK : QV_RC_BAD_INDEX;
}

qv_rc record_number(int idx)
{
    setter_calls.numbers++;
    return idx >= 0 && idx <= qv_client_idx ? QV_RC_OK : QV_RC_BAD_INDEX;
}

void BM_ParseOwnCost(benchmark::State &state)
{
    setter_calls = {};
    parse_bench::parse_transcript(state);
    state.counters["setter_calls"] = benchmark::Counter(
        static_cast<double>(setter_calls.texts + setter_calls.numbers + setter_calls.units),
        benchmark::Counter::kAvgIterations);
}

void BM_NewlineScan(benchmark::State &state)
{
    parse_bench::scan_newlines(state);
}

} // namespace

qv_rc qv_client_new(int *index)
{
    *index = ++qv_client_idx;
    return qv_client_init(&qv_client_list[qv_client_idx]);
}

qv_rc qv_client_init(qv_client_t *newbie)
{
    *newbie = qv_client_t{};
    newbie->index = qv_client_idx;
    newbie->serial = static_cast<unsigned>(qv_client_idx) + 1;
    return QV_RC_OK;
}

qv_rc qv_client_del(int)
{
    return QV_RC_OK;
}

qv_client_t *qv_client_get(int idx)
{
    return idx >= 0 && idx <= qv_client_idx ? &qv_client_list[idx] : nullptr;
}

int qv_client_find_serial(unsigned serial)
{
    for (int i = 0; i <= qv_client_idx; i++)
        if (qv_client_list[i].serial == serial)
            return i;
    return -1;
}

void qv_client_reset_table()
{
    qv_client_idx = -1;
}

#define RECORD_TEXT(name)                                                                          \
    qv_rc qv_client_set_##name(int idx, const char *text)                                          \
    {                                                                                              \
        return record_text(idx, text);                                                             \
    }
#define RECORD_NUMBER(name, type)                                                                  \
    qv_rc qv_client_set_##name(int idx, type)                                                      \
    {                                                                                              \
        return record_number(idx);                                                                 \
    }

RECORD_TEXT(hostname)
RECORD_TEXT(seticmd)
RECORD_TEXT(account)
RECORD_TEXT(platform)
RECORD_TEXT(version)
RECORD_TEXT(coords)
RECORD_TEXT(recdate)
RECORD_TEXT(source)
RECORD_TEXT(basefreq)
RECORD_TEXT(task)
RECORD_NUMBER(completed, float)
RECORD_NUMBER(autores, int)
RECORD_NUMBER(delay, int)
RECORD_NUMBER(remove_work, int)
RECORD_NUMBER(died, int)
RECORD_NUMBER(user_stopped, int)
RECORD_NUMBER(state, int)
RECORD_NUMBER(dop_shift_rt, float)
RECORD_NUMBER(last_shift, float)
RECORD_NUMBER(fft_len, float)
RECORD_NUMBER(units_done, int)
RECORD_NUMBER(cpu_time, float)

qv_rc qv_client_increment_work(int idx)
{
    setter_calls.units++;
    return idx >= 0 && idx <= qv_client_idx ? QV_RC_OK : QV_RC_BAD_INDEX;
}

BENCHMARK(BM_NewlineScan);
BENCHMARK(BM_ParseOwnCost);
