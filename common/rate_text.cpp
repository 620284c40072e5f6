// Rates and counts for people (see rate_text.h).
#include "common/rate_text.h"

std::string qos_grouped(uint64_t value)
{
    std::string digits = std::to_string(value), out;
    for (size_t i = 0; i < digits.size(); i++) {
        // A comma precedes each full group of three digits left; testing i keeps 123456 from
        // starting with one.
        if (i && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

std::string qos_kbps_text(uint32_t kbps)
{
    // Only exact multiples move up a unit: 1500000 gives "1,500 Mbps", 0 stays in kbps.
    if (kbps >= 1000000 && kbps % 1000000 == 0)
        return qos_grouped(kbps / 1000000) + " Gbps";
    if (kbps >= 1000 && kbps % 1000 == 0)
        return qos_grouped(kbps / 1000) + " Mbps";
    return qos_grouped(kbps) + " kbps";
}
