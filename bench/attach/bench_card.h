// The in-process line card of the attach benchmarks (tests/attach/attach_card.h) in a scratch
// runtime directory of its own; `ok` says whether it opened, `err` why not.
//
// Keeps: the directory (removed at the end) and the card, which holds process-wide state: one
// at a time.
#pragma once

#include <string>

#include "tests/attach/attach_card.h"
#include "tests/support/temp_dir.h"

namespace attach_bench
{

struct bench_card {
    e2e::temp_dir dir{"bench-attach"};
    attach_test::attach_card card;
    std::string err;
    bool ok = false;
    bench_card()
    {
        plat::set_runtime_dir(dir.path());
        ok = card.open(&err);
    }
    ~bench_card() { card.close(); }
};

} // namespace attach_bench
