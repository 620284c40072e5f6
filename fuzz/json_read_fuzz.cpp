// Fuzz target: the whole-document JSON reader of the runtime directory's documents against the
// JSON library's parser. Every input the reader takes must give the library's value with the
// same types; one it declines must be one the document reading then hands to the library. A
// disagreement aborts. The seeds in fuzz/corpus/json_read are small documents of each form.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/runtime/json_read.h"

namespace
{

using json = nlohmann::json;

bool same(const json &a, const json &b)
{
    if (a.type() != b.type())
        return false;
    if (a.is_object()) {
        if (a.size() != b.size())
            return false;
        for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
            if (ia.key() != ib.key() || !same(*ia, *ib))
                return false;
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); i++)
            if (!same(a[i], b[i]))
                return false;
        return true;
    }
    if (a.is_number_float()) {
        double x = a.get<double>(), y = b.get<double>();
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    return a == b;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    json fast;
    if (!plat::json_read_fast(text, &fast))
        return 0;
    json lib = json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/true);
    if (lib.is_discarded() || !same(fast, lib))
        std::abort();
    return 0;
}
