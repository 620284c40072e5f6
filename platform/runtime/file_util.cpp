#include "platform/runtime/file_util.h"

#include <bit>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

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

// The register form (inverted on entry and exit by the callers).
uint32_t crc32_tables(uint32_t crc, const uint8_t *p, size_t len)
{
    static const crc_tables c = make_crc_tables();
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
    return crc;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define KORV_CRC_FOLD 1

// The folding constants of the reflected CRC: x^d mod P (P = 0x104c11db7, the unreflected
// polynomial) for the distance d folded, bit-reflected and shifted left by one, as a
// carry-less multiply of reflected operands wants them.
constexpr uint64_t fold_constant(unsigned d)
{
    uint64_t r = 1;
    for (unsigned i = 0; i < d; i++) {
        r <<= 1;
        if (r & (uint64_t(1) << 32))
            r ^= 0x104c11db7u;
    }
    uint64_t v = 0;
    for (unsigned b = 0; b < 32; b++)
        if ((r >> b) & 1)
            v |= uint64_t(1) << (31 - b);
    return v << 1;
}

// floor(x^64 / P), bit-reflected over its 33 bits: Barrett's reduction of 64 bits to 32.
constexpr uint64_t barrett_mu()
{
    __uint128_t a = __uint128_t(1) << 64;
    const __uint128_t p = 0x104c11db7u;
    uint64_t q = 0;
    for (int s = 32; s >= 0; s--)
        if ((a >> (s + 32)) & 1) {
            a ^= p << s;
            q |= uint64_t(1) << s;
        }
    uint64_t v = 0;
    for (unsigned b = 0; b < 33; b++)
        if ((q >> b) & 1)
            v |= uint64_t(1) << (32 - b);
    return v;
}

constexpr uint64_t K_FOLD4_LO = fold_constant(4 * 128 + 32),
                   K_FOLD4_HI = fold_constant(4 * 128 - 32);
constexpr uint64_t K_FOLD1_LO = fold_constant(128 + 32), K_FOLD1_HI = fold_constant(128 - 32);
constexpr uint64_t K_FOLD64 = fold_constant(64);
constexpr uint64_t P_REFLECTED = 0x1db710641u; // P bit-reflected over its 33 bits
static_assert(K_FOLD4_LO == 0x154442bd4u && K_FOLD1_HI == 0xccaa009eu);
static_assert(barrett_mu() == 0x1f7011641u);

// One 128-bit fold of x across the distance of k's constants, into the data d.
__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i k, __m128i d)
{
    __m128i lo = _mm_clmulepi64_si128(x, k, 0x00);
    __m128i hi = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(hi, lo), d);
}

// Folds `len` bytes (at least 64, a multiple of 16) into the register with carry-less
// multiplies: four 16-byte lanes 64 bytes at a time, then the lanes into one, then that to
// 64 and, by Barrett's reduction, to 32 bits. About ten times the tables' speed.
__attribute__((target("pclmul,sse4.1"))) uint32_t crc32_fold(uint32_t crc, const uint8_t *p,
                                                             size_t len)
{
    auto load = [](const uint8_t *q) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i *>(q));
    };
    __m128i x1 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(int(crc)));
    __m128i x2 = load(p + 16), x3 = load(p + 32), x4 = load(p + 48);
    p += 64;
    len -= 64;
    const __m128i k4 = _mm_set_epi64x(int64_t(K_FOLD4_HI), int64_t(K_FOLD4_LO));
    for (; len >= 64; p += 64, len -= 64) {
        x1 = fold(x1, k4, load(p));
        x2 = fold(x2, k4, load(p + 16));
        x3 = fold(x3, k4, load(p + 32));
        x4 = fold(x4, k4, load(p + 48));
    }
    const __m128i k1 = _mm_set_epi64x(int64_t(K_FOLD1_HI), int64_t(K_FOLD1_LO));
    x1 = fold(x1, k1, x2);
    x1 = fold(x1, k1, x3);
    x1 = fold(x1, k1, x4);
    for (; len >= 16; p += 16, len -= 16)
        x1 = fold(x1, k1, load(p));

    // 128 bits to 64.
    const __m128i low32 = _mm_setr_epi32(-1, 0, -1, 0);
    __m128i x2b = _mm_clmulepi64_si128(x1, k1, 0x10);
    x1 = _mm_xor_si128(_mm_srli_si128(x1, 8), x2b);
    const __m128i k64 = _mm_set_epi64x(0, int64_t(K_FOLD64));
    x2b = _mm_srli_si128(x1, 4);
    x1 = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), k64, 0x00);
    x1 = _mm_xor_si128(x1, x2b);

    // 64 bits to 32.
    const __m128i pmu = _mm_set_epi64x(int64_t(barrett_mu()), int64_t(P_REFLECTED));
    x2b = _mm_clmulepi64_si128(_mm_and_si128(x1, low32), pmu, 0x10);
    x2b = _mm_clmulepi64_si128(_mm_and_si128(x2b, low32), pmu, 0x00);
    x1 = _mm_xor_si128(x1, x2b);
    return uint32_t(_mm_extract_epi32(x1, 1));
}

bool cpu_folds()
{
    static const bool yes = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return yes;
}
#endif

} // namespace

uint32_t crc32_update(uint32_t crc, const void *data, size_t len)
{
    const auto *p = static_cast<const uint8_t *>(data);
    crc = ~crc;
#ifdef KORV_CRC_FOLD
    if (len >= 64 && cpu_folds()) {
        size_t whole = len & ~size_t(15);
        crc = crc32_fold(crc, p, whole);
        p += whole;
        len -= whole;
    }
#endif
    return ~crc32_tables(crc, p, len);
}

uint32_t crc32_update_tables(uint32_t crc, const void *data, size_t len)
{
    return ~crc32_tables(~crc, static_cast<const uint8_t *>(data), len);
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
