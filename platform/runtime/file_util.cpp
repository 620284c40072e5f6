#include "platform/runtime/file_util.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace plat
{

namespace
{

// Slicing-by-8 tables of the reflected CRC-32 (polynomial 0xedb88320): t[0] is the classic
// byte table, t[k][b] the CRC of byte b followed by k zero bytes, so eight bytes fold in one
// step. Every log record and checkpoint entry is checksummed: this is on every write.
struct crc_tables {
    uint32_t t[8][256];
};

crc_tables make_crc_tables()
{
    crc_tables c{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t v = i;
        for (int k = 0; k < 8; k++)
            v = (v & 1) ? 0xedb88320u ^ (v >> 1) : v >> 1;
        c.t[0][i] = v;
    }
    for (uint32_t i = 0; i < 256; i++)
        for (int k = 1; k < 8; k++)
            c.t[k][i] = (c.t[k - 1][i] >> 8) ^ c.t[0][c.t[k - 1][i] & 0xff];
    return c;
}

} // namespace

uint32_t crc32_update(uint32_t crc, const void *data, size_t len)
{
    static const crc_tables c = make_crc_tables();
    const auto *p = static_cast<const uint8_t *>(data);
    crc = ~crc;
    for (; len >= 8; len -= 8, p += 8) {
        uint32_t lo, hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, p + 4, 4);
        if constexpr (std::endian::native == std::endian::big) {
            lo = __builtin_bswap32(lo);
            hi = __builtin_bswap32(hi);
        }
        lo ^= crc;
        crc = c.t[7][lo & 0xff] ^ c.t[6][(lo >> 8) & 0xff] ^ c.t[5][(lo >> 16) & 0xff] ^
              c.t[4][lo >> 24] ^ c.t[3][hi & 0xff] ^ c.t[2][(hi >> 8) & 0xff] ^
              c.t[1][(hi >> 16) & 0xff] ^ c.t[0][hi >> 24];
    }
    for (; len > 0; len--, p++)
        crc = c.t[0][(crc ^ *p) & 0xff] ^ (crc >> 8);
    return ~crc;
}

bool write_all(int fd, const void *data, size_t len)
{
    const auto *p = static_cast<const uint8_t *>(data);
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

bool read_file(const std::string &path, std::vector<uint8_t> *out)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st {
    };
    if (fstat(fd, &st) != 0) {
        close(fd);
        return false;
    }
    out->resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    bool ok = true;
    while (got < out->size()) {
        ssize_t n = read(fd, out->data() + got, out->size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ok = false;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(fd);
    out->resize(got);
    return ok;
}

std::string hex_bytes(const void *data, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    const auto *bytes = static_cast<const uint8_t *>(data);
    std::string s;
    s.reserve(n * 2);
    for (size_t i = 0; i < n; i++) {
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 0xf];
    }
    return s;
}

} // namespace plat
