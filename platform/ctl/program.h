// The command line and the start of the platform's programs (korvane, pellum, tallyra_host).
//
// None of them takes arguments of its own: `--help` and `--version` print and end the program
// with 0 before anything is touched (no runtime directory is made, no document read, no loop
// started); any other argument prints the usage on standard error and ends it with 2. A program
// then begins with plat_program_begin, which refuses to start, with one line on standard error,
// when what it needs is missing or wrong.
//
// Keeps nothing. Thread-safety: call from main() before any thread starts.
#pragma once

#include <string>

struct plat_program_about {
    const char *name;    // the program's name, as its control socket names it
    const char *summary; // what it is, one line
    const char *text;    // how it runs and ends, for --help: lines ending in '\n'
    bool needs_card;     // the line card's description ("card.json") must exist
    // The open files it needs at most (its stores, logs, sockets and control clients); 0 when
    // it does not say. A lower limit is raised, or said at start.
    unsigned long min_descriptors = 0;
};

// plat_program_args: the program goes on to run.
constexpr int PLAT_PROGRAM_RUN = -1;

// Reads the command line. Returns PLAT_PROGRAM_RUN when there are no arguments; 0 after printing
// the help ("--help", "-h") or "<name> <version>" ("--version") on standard output; 2 after
// printing the usage on standard error for anything else. Touches no file. It and
// plat_program_version (program_args.cpp) keep no state and call no other platform code:
// tallyra_host builds them in beside libtallyra.so, whose tallyra_host_run starts the platform.
int plat_program_args(int argc, char **argv, const plat_program_about &about);
// The version every program of the project reports ("0.1").
const char *plat_program_version();
// Checks that "card.json" exists when the program needs it, then runs plat_program_start (the
// documents read cleanly, no other program of the name runs on the runtime directory). Returns
// 0, or -1 after writing the reason to standard error; a missing card does not create the
// runtime directory. A limit of open files below `min_descriptors` is raised up to the hard
// limit; one that stays below is said on standard error and in the system log, and the program
// starts all the same (it would refuse every attachment it cannot store, not fail to start).
int plat_program_begin(const plat_program_about &about);
// Raises the soft limit of open files to the hard limit when it is below `need`. Returns "" when
// the limit (raised or not) is at least `need`; else the sentence that says so, naming both
// limits and what to do.
std::string plat_descriptor_check(const char *program, unsigned long need);
