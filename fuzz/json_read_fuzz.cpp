// Fuzz target: the whole-document JSON reader of the runtime directory's documents against the
// JSON library's parser. Every input the reader takes must give the library's value with the
// same types (one it declines goes to the library itself); a disagreement aborts. The seeds in
// fuzz/corpus/json_read are small documents of each form.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/runtime/json_read.h"
#include "tests/support/json_same.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    nlohmann::json fast;
    if (!plat::json_read_fast(text, &fast))
        return 0;
    nlohmann::json lib =
        nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/true);
    if (lib.is_discarded() || !e2e::json_same(fast, lib))
        std::abort();
    return 0;
}
