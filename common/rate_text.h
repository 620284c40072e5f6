// Rates and counts as a person reads them: "600 Mbps", "1,500 kbps", "1,024".
//
// Plain functions over values; nothing kept. Thread-safe.
#pragma once

#include <cstdint>
#include <string>

// "1234567" -> "1,234,567".
std::string qos_grouped(uint64_t value);
// A rate in kbps in the largest unit that shows it whole: "2 Gbps", "500 Mbps", "1,500 kbps".
std::string qos_kbps_text(uint32_t kbps);
