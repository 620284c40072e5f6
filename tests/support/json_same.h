// Equality of two JSON values with equal types all the way down, for tests and fuzz targets that
// hold a reader to the JSON library's results: json's own == takes 1, 1u and 1.0 as one value,
// while the documents' readers tell unsigned, signed and floating numbers apart.
// Memory: none kept. Thread-safety: pure.
#pragma once

#include <cstring>

#include <nlohmann/json.hpp>

namespace e2e
{

inline bool json_same(const nlohmann::json &a, const nlohmann::json &b)
{
    if (a.type() != b.type())
        return false;
    if (a.is_object()) {
        if (a.size() != b.size())
            return false;
        for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
            if (ia.key() != ib.key() || !json_same(*ia, *ib))
                return false;
        return true;
    }
    if (a.is_array()) {
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); i++)
            if (!json_same(a[i], b[i]))
                return false;
        return true;
    }
    if (a.is_number_float()) {
        double x = a.get<double>(), y = b.get<double>();
        return std::memcmp(&x, &y, sizeof x) == 0;
    }
    return a == b;
}

} // namespace e2e
