// End-to-end test harness: a fresh runtime directory with its documents, a built program started
// in it, and the control requests that drive and observe the program.
//
// Keeps: the directory's path (removed by ~runtime_dir unless keep() was called) and, per
// process, its pid, program name and the file that receives its standard output and error.
// Memory: plain values; ~process kills (SIGKILL) and reaps a program still running.
// Threads: one test thread per object. Every wait is bounded.
#pragma once

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "platform/runtime/runtime.h"

namespace e2e
{

// ---- The programs under test --------------------------------------------------------------
// The program a test drives, given where this build tree put it: that path, or with
// KORV_E2E_PROGRAMS=<another build tree>, the same program in that tree. CI builds the end-to-end
// tests once, in the sanitizer tree, and runs them against its instrumented programs and then
// against the plain tree's optimised ones.
std::string program(const std::string &built);

// ---- Runtime directory --------------------------------------------------------------------
class runtime_dir
{
  public:
    // Makes a fresh directory under $TMPDIR (default /tmp) holding a line-card description
    // that names the node and nothing else.
    runtime_dir();
    ~runtime_dir();
    runtime_dir(const runtime_dir &) = delete;
    runtime_dir &operator=(const runtime_dir &) = delete;

    const std::string &path() const { return path_; }
    // Writes "<dir>/<name>.json" ("card", "config", ...) atomically.
    void write_doc(const std::string &name, const plat::json &value) const;
    // Reads "<dir>/<name>.json"; {} when missing or not JSON.
    plat::json read_doc(const std::string &name) const;
    // Leaves the directory in place after the test (for a failing test's evidence).
    void keep() { keep_ = true; }

  private:
    std::string path_;
    bool keep_ = false;
};

// ---- Polling -------------------------------------------------------------------------------
// Paces a loop that polls a program until something happens or the loop has paused for
// `budget_ms` in all: the first pause is 1 ms, each next one twice as long up to 32 ms. Only the
// pauses count, not the time the polls themselves take: a request that waits for a program busy
// for seconds (a replay's pause) does not use the budget up, as a count of polls would not. A
// short wait ends about as soon as a fixed 10 ms poll would; a long one (a loaded machine, a
// slow start) costs about 30 polls a second of the program's and the test's time instead of 100
// to 500.
class pacer
{
  public:
    explicit pacer(int budget_ms) : left_ms_(budget_ms) {}
    // Whether the budget still has time left.
    bool more() const { return left_ms_ > 0; }
    // Sleeps the next pause (never past the budget).
    void pause();

  private:
    long long left_ms_;
    int pause_ms_ = 1;
};

// ---- A program under test -----------------------------------------------------------------
struct spawn_options {
    std::vector<std::string> args;                        // after argv[0]
    std::vector<std::pair<std::string, std::string>> env; // added to the environment
    // The limits of open files it starts with (soft, hard; a hard limit can only be lowered);
    // -1: the test's own.
    long nofile_soft = -1, nofile_hard = -1;
};

class process
{
  public:
    // Starts `binary` with KORV_RUNTIME_DIR=<dir>; its output goes to "<dir>/<program>.out".
    process(const std::string &binary, const runtime_dir &dir, const spawn_options &opts = {});
    ~process();
    process(const process &) = delete;
    process &operator=(const process &) = delete;

    pid_t pid() const { return pid_; }
    // The program name, which also names its control socket.
    const std::string &program() const { return program_; }
    // The runtime directory it runs in.
    const std::string &dir() const { return dir_; }
    // Returns true once the control socket answers "ping"; false after `timeout_ms` or when the
    // program ended first.
    bool wait_ready(int timeout_ms = 10000);
    // Sends one control request; the answer, or {"ok": false, "error": ...} on failure.
    plat::json request(const plat::json &req, int timeout_ms = 10000);
    // Sends `sig`; false when the program is already reaped.
    bool kill(int sig);
    // Waits for the end; returns the exit code, 128 + the signal for a killed program, or -1
    // when it still runs after `timeout_ms`.
    int wait_exit(int timeout_ms = 10000);
    // Returns true while the program has not ended.
    bool running();
    // Returns what the program wrote to its standard output and error so far.
    std::string output() const;

  private:
    bool reap(int options);
    std::string dir_;
    std::string program_;
    pid_t pid_ = -1;
    int status_ = -1; // exit code or 128 + signal once reaped
};

} // namespace e2e

// <PROGRAM>_BIN, the programs a test drives: the build names where it put each (<PROGRAM>_BUILT).
#ifdef PELLUM_BUILT
#define PELLUM_BIN e2e::program(PELLUM_BUILT)
#endif
#ifdef KORVANE_BUILT
#define KORVANE_BIN e2e::program(KORVANE_BUILT)
#endif
#ifdef KORVCTL_BUILT
#define KORVCTL_BIN e2e::program(KORVCTL_BUILT)
#endif
#ifdef TALLYRA_HOST_BUILT
#define TALLYRA_HOST_BIN e2e::program(TALLYRA_HOST_BUILT)
#endif
#ifdef KORV_CHKPT_PROBE_BUILT
#define KORV_CHKPT_PROBE_BIN e2e::program(KORV_CHKPT_PROBE_BUILT)
#endif
