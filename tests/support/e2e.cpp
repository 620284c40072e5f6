/*
 * Starts built programs with posix_spawn in a temporary directory, talks to them over a control
 * socket and collects their exit status. The directory and the program's base name together give
 * both the socket path and the output file, so two processes of one program in one directory share
 * both. Liveness checks, signals and waits go through process::reap(), which stores the exit
 * status once and answers from it afterwards. The polling loops take their delays from pacer,
 * while wait_exit() prefers a blocking wait on the process itself.
 */
#include "tests/support/e2e.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/ctl/ctl_client.h"
#include "tests/support/temp_dir.h"

extern char **environ;

namespace e2e
{
namespace
{

using clock_type = std::chrono::steady_clock;

// Steady time, so a change of the wall clock cannot stretch or cut a deadline.
long long now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               clock_type::now().time_since_epoch())
        .count();
}

std::string base_name(const std::string &path)
{
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

// With a budget of 100 ms the pauses are 1, 2, 4, 8, 16, 32, 32 and a last one cut to 5.
void pacer::pause()
{
    if (left_ms_ <= 0)
        return;
    long long ms = std::min<long long>(pause_ms_, left_ms_);
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    left_ms_ -= ms;
    pause_ms_ = std::min(pause_ms_ * 2, 32);
}

std::string program(const std::string &built)
{
    const char *other = std::getenv("KORV_E2E_PROGRAMS");
    std::string tree = KORV_BINARY_DIR;
    if (!other || !*other)
        return built;
    // The slash is part of the comparison so that a sibling such as /b/san2 does not pass for the
    // tree /b/san.
    if (built.compare(0, tree.size() + 1, tree + "/") != 0) {
        // A program outside this tree cannot be found in the other one: run nothing else silently.
        std::fprintf(stderr, "e2e: %s is not in %s\n", built.c_str(), tree.c_str());
        std::abort();
    }
    // The remainder keeps its leading slash: /b/san/x/prog with the other tree /b/plain gives
    // /b/plain/x/prog.
    return other + built.substr(tree.size());
}

runtime_dir::runtime_dir()
{
    path_ = make_temp_dir("e2e");
    // Every line card knows which node it is; a test that describes its own card replaces this.
    if (!path_.empty())
        write_doc("card", {{"node", {{"node_id", "0x800"}, {"name", "0/0/CPU0"}}}});
}

runtime_dir::~runtime_dir()
{
    if (keep_ || path_.empty())
        return;
    // The error_code overload reports a failed removal without throwing, which would end the test
    // program from a destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void runtime_dir::write_doc(const std::string &name, const plat::json &value) const
{
    std::string file = path_ + "/" + name + ".json";
    std::string tmp = file + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << value.dump(2) << "\n";
    }
    std::rename(tmp.c_str(), file.c_str());
}

plat::json runtime_dir::read_doc(const std::string &name) const
{
    std::ifstream in(path_ + "/" + name + ".json");
    if (!in)
        return plat::json::object();
    plat::json value = plat::json::parse(in, nullptr, /*allow_exceptions=*/false);
    return value.is_discarded() ? plat::json::object() : value;
}

process::process(const std::string &binary, const runtime_dir &dir, const spawn_options &opts)
    : dir_(dir.path()), program_(base_name(binary))
{
    std::vector<std::string> args{binary};
    std::string spawned = binary;
    if (opts.nofile_soft >= 0 || opts.nofile_hard >= 0) {
        // Through the shell, whose ulimit sets the limits the program then starts with.
        std::string limits;
        // The soft limit goes first because a hard limit below the current soft one is refused.
        if (opts.nofile_soft >= 0)
            limits += "ulimit -Sn " + std::to_string(opts.nofile_soft) + " && ";
        if (opts.nofile_hard >= 0)
            limits += "ulimit -Hn " + std::to_string(opts.nofile_hard) + " && ";
        // The shell takes the binary as $0 and the arguments appended below as $@; exec keeps the
        // pid, so signals and waits reach the program and not a shell.
        args = {"/bin/sh", "-c", limits + "exec \"$0\" \"$@\"", binary};
        spawned = "/bin/sh";
    }
    args.insert(args.end(), opts.args.begin(), opts.args.end());
    std::vector<std::string> env;
    // Inherited values of these two are dropped: a second KORV_RUNTIME_DIR entry would be
    // ambiguous, and faults reach the child only through opts.env.
    for (char **e = environ; *e; e++) {
        std::string kv = *e;
        if (kv.rfind("KORV_RUNTIME_DIR=", 0) != 0 && kv.rfind("KORV_FAULTS=", 0) != 0)
            env.push_back(kv);
    }
    env.push_back("KORV_RUNTIME_DIR=" + dir_);
    for (const auto &[k, v] : opts.env)
        env.push_back(k + "=" + v);
    // These arrays point into the strings of args and env, which must stay unchanged until the
    // spawn.
    std::vector<char *> argv, envp;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string out = dir_ + "/" + program_ + ".out";
    // Appending keeps the output of an earlier run in the same directory, so output() returns
    // both.
    int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);

    // posix_spawn, not fork: forking the test program copies its page tables, the sanitizer's
    // mappings included, at every start (a kill test starts the agent about a hundred times); from
    // an instrumented program, 200 starts of /bin/true took 7.3 CPU-s forked and 3.9 spawned.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
        posix_spawn_file_actions_adddup2(&actions, out_fd, 2);
    }
    pid_t child = -1;
    if (posix_spawn(&child, spawned.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0)
        pid_ = child;
    else
        status_ = 127; // as a program that could not be started: not running, exit code 127
    posix_spawn_file_actions_destroy(&actions);
    if (out_fd >= 0)
        close(out_fd);
}

process::~process()
{
    if (running()) {
        ::kill(pid_, SIGKILL);
        reap(0);
    }
}

// Returns true once the exit status is known. A pid is waited for successfully only once, so later
// calls use status_; exit code 3 gives 3, SIGKILL (9) gives 137.
bool process::reap(int options)
{
    if (pid_ <= 0 || status_ >= 0)
        return status_ >= 0;
    int st = 0;
    pid_t r;
    do {
        r = waitpid(pid_, &st, options);
    } while (r < 0 && errno == EINTR);
    // Zero means still running under WNOHANG.
    if (r != pid_)
        return false;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return true;
}

bool process::running()
{
    return pid_ > 0 && !reap(WNOHANG);
}

bool process::wait_ready(int timeout_ms)
{
    std::string sock = plat::ctl_socket_path(dir_, program_);
    for (pacer pace(timeout_ms); pace.more(); pace.pause()) {
        // A program that dies during startup ends the wait at once.
        if (!running())
            return false;
        plat::json answer;
        if (plat::ctl_client_call(sock, {{"cmd", "ping"}}, &answer, 200) &&
            answer.value("ok", false))
            return true;
    }
    return false;
}

plat::json process::request(const plat::json &req, int timeout_ms)
{
    plat::json answer;
    plat::ctl_client_call(plat::ctl_socket_path(dir_, program_), req, &answer, timeout_ms);
    return answer;
}

bool process::kill(int sig)
{
    return running() && ::kill(pid_, sig) == 0;
}

int process::wait_exit(int timeout_ms)
{
    if (reap(WNOHANG))
        return status_;
    // Blocks on a descriptor that becomes readable when the program ends, rather than polling.
    int fd = int(syscall(SYS_pidfd_open, pid_, 0));
    if (fd >= 0) {
        struct pollfd pfd = {fd, POLLIN, 0};
        long long deadline = now_ms() + timeout_ms;
        int r;
        do {
            // The remaining time is recomputed after an interruption, and clamped because a
            // negative timeout would block forever.
            r = ::poll(&pfd, 1, int(std::max(0LL, deadline - now_ms())));
        } while (r < 0 && errno == EINTR);
        close(fd);
        return reap(WNOHANG) ? status_ : -1;
    }
    // Used when no pid descriptor could be opened; the status is checked once more after the last
    // pause.
    for (pacer pace(timeout_ms); !reap(WNOHANG); pace.pause())
        if (!pace.more())
            return -1;
    return status_;
}

std::string process::output() const
{
    std::ifstream in(dir_ + "/" + program_ + ".out");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace e2e
