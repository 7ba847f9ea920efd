// The layers check (scripts/call-graph.py) on small graphs of calls: it
// fails on a call up the layers and on a circle of calls through the client
// table, and passes circles elsewhere.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace
{

struct graph_case {
    const char *name;
    const char *edges; // one call a line: the caller, the called
    int status;        // what the check exits with
    const char *says;  // a line it prints
};

const graph_case graph_cases[] = {
    {"the table calls nothing that calls it back",
     "core/clients core/events\ncore/clients core/diag\ncore/facts core/clients\n"
     "core/proc_start core/facts\ncore/facts core/proc_start\n",
     0, "circle through the client table: none"},
    {"the table calls process control, which calls the table",
     "core/clients core/proc_spawn\ncore/proc_spawn core/proc_start\n"
     "core/proc_start core/clients\n",
     1, "circle through the client table: core/clients core/proc_spawn core/proc_start"},
    {"the stream names a listener that reads the table",
     "core/clients core/events\ncore/events core/facts\ncore/facts core/clients\n", 1,
     "circle through the client table: core/clients core/events core/facts"},
    {"the core calls the window", "core/clients core/text\ncore/diag window/logpane\n", 1,
     "calls up the layers: core/diag -> window/logpane"},
};

// Runs the check on `edges`; its exit status, its output in *out.
int run_check(const std::string &edges, std::string *out)
{
    const std::filesystem::path file =
        std::filesystem::temp_directory_path() / ("qvlayers-" + std::to_string(getpid()));
    std::ofstream(file) << edges;
    const std::string cmd =
        "python3 " QV_SOURCE_DIR "/scripts/call-graph.py --edges " + file.string() + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return -1;
    char buf[512];
    out->clear();
    while (fgets(buf, sizeof buf, p) != nullptr)
        *out += buf;
    const int status = pclose(p);
    std::filesystem::remove(file);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LayersCheck, FailsOnACircleThroughTheClientTable)
{
    for (const graph_case &c : graph_cases) {
        SCOPED_TRACE(c.name);
        std::string out;
        EXPECT_EQ(run_check(c.edges, &out), c.status) << out;
        EXPECT_NE(out.find(std::string(c.says) + "\n"), std::string::npos) << out;
    }
}

} // namespace
