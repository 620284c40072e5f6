// The checker's own allocator under the sanitizers: the agents it drives keep every default (these
// defaults are compiled into this program only, and an option ASAN_OPTIONS names still wins, so
// `ASAN_OPTIONS=malloc_context_size=30` brings the allocation stacks back to read a report).
//
// The checker is test tooling that parses and builds JSON for every answer it reads; with the
// defaults, a quarter of a replay's CPU went into the sanitizer's allocator: a quarantine that
// keeps freed blocks out of use, so that fresh pages fault in all along; a fill of each new block;
// a stack recorded for each. Overflows are still caught by the redzones, leaks at exit.
extern "C" __attribute__((visibility("default"), used)) const char *__asan_default_options()
{
    return "quarantine_size_mb=0:max_malloc_fill_size=0:malloc_context_size=0";
}
