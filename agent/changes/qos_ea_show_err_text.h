// The words of an interface record's inconsistency (`show_err_flag` and `show_err_rc`): what each
// bit means, with the rates it compared where the record or the caller knows them, and the
// bandwidth that holds on the line while a policy does not fit its port.
//
// Plain functions over a record; nothing kept. Thread-safety: main thread only (the code texts
// are the shared table's).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct if_qos;

// What the record alone does not carry: the speed of its port and the port shaper the stores
// hold for it (0 when unknown or none).
struct show_err_rates {
    uint32_t port_kbps;
    uint32_t port_shaper_kbps;
};

// A short name of one bit ("port shaper above the port speed"); "inconsistency bit 0x…" for a
// bit without a meaning.
std::string qos_ea_show_err_bit_name(uint32_t bit);

// One sentence per set bit of the record's `show_err_flag`, lowest bit first: "port shaper
// 300 Mbps above the port speed 100 Mbps", "traffic-manager programming failed after a bandwidth
// change: NAME (0x…): sentence". Empty for a consistent record.
std::vector<std::string> qos_ea_show_err_reasons(const if_qos *q, const show_err_rates &rates);

// The bandwidth the record's policy runs against on the line: its configured bandwidth, or, for
// a policy that shapes the port, the port's speed when the port is slower (a port shaper above
// the port speed shapes nothing).
uint32_t qos_ea_bandwidth_in_force_kbps(const if_qos *q, uint32_t port_kbps);
