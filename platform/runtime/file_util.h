// Small helpers shared by the platform's persistent stores (checkpoint tables, the simulated
// hardware's record logs) and their printouts: a CRC-32 for torn-write detection, a write that
// retries short writes, a whole-file read, and bytes as hex text. Thread-safe; nothing is kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace plat
{

// Returns the CRC-32 (the common reflected 0xedb88320 form) of `data` continued from `crc`
// (0 to start).
// Uses the processor's carry-less multiply where it has one, tables otherwise.
uint32_t crc32_update(uint32_t crc, const void *data, size_t len);
// As crc32_update(), by the tables alone (what a processor without carry-less multiply runs):
// tests and benchmarks compare the two.
uint32_t crc32_update_tables(uint32_t crc, const void *data, size_t len);
// Writes all `len` bytes to `fd`, retrying after interruptions and short writes; false when
// the file refuses more.
bool write_all(int fd, const void *data, size_t len);
// Reads the whole file at `path` into *out; false when it cannot be opened or read.
bool read_file(const std::string &path, std::vector<uint8_t> *out);
// Returns the `n` bytes at `data` as lower-case hex digits, two per byte, no separators.
std::string hex_bytes(const void *data, size_t n);

} // namespace plat
