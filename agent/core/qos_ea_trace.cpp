/*
 * Opens and closes the agent's four trace buffers, formats bytes and unit names for printing, and
 * sends the agent's start-up, store and progress messages. Opening and closing walk one table
 * whose rows point at the global context pointers, so code that writes records sees a buffer as
 * soon as its row succeeds. The once-only flag rises after the last row, which lets a call that
 * follows a failure retry what is still closed. The contexts and the flag are plain globals
 * without a lock.
 */
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_store_error.h"
#include "platform/km/km.h"
#include "platform/uidb/uidb_feature.h"

#include <cstdio>
#include <cstring>

#include "common/rate_text.h"

ltrace_ctx *qos_ea_ltrace_u_ctx;
ltrace_ctx *qos_ea_ltrace_w_ctx;
ltrace_ctx *qos_ea_ltrace_int_ctx;
ltrace_ctx *pmod_ltrace;
int32_t qos_ea_ltrace_inited;

const tarn_msg_rec tarn_msg_rec_qos_ea_init_failed = {"QOS", "QOS_EA_INIT", "FAILED", 0x0c430009,
                                                      "QoS EA initialization %s failed: %s"};

const tarn_msg_rec tarn_msg_rec_qos_ea_store_failed = {
    "QOS", "QOS_EA_STORE", "FAILED", 0x0c43000b,
    "%s failed: %s; the runtime directory is full or read-only"};

const tarn_msg_rec tarn_msg_rec_qos_ea_verify_failed = {
    "QOS", "QOS_EA_VERIFY", "FAILED", 0x0c430001, "QoS policy verification failed: %s: %s"};

const tarn_msg_rec tarn_msg_rec_qos_ea_modify_failed = {
    "QOS", "QOS_EA_MODIFY", "FAILED", 0x0c430002,
    "inconsistency detected due to ANCP or Bandwidth or class-map modification. Run "
    "`korvctl korvane show inconsistency` for the interfaces and the reasons. %s"};

// Both counts are string placeholders because the caller passes them as grouped text, not as
// integers.
const tarn_msg_rec tarn_msg_rec_qos_ea_progress = {"QOS", "QOS_EA_PROGRESS", "INFO", 0x0c430010,
                                                   "%s: %s of %s %s"};

// The caller owns `logged`, the count last reported, and keeps it between calls of one piece of
// work. It has to start again at 0 for new work, or counts up to the old value stay silent.
void qos_ea_log_progress(const char *work, uint64_t done, uint64_t total, const char *unit,
                         uint64_t *logged)
{
    if (total < QOS_EA_PROGRESS_MIN_ITEMS || done <= *logged)
        return;
    // A line per tenth: a replay of 24,000 in batches of one writes ten lines, not 24,000.
    uint64_t tenth = total / 10;
    // With a total of 24,000 a tenth is 2,400: after a line at 2,400 a count of 4,799 still
    // divides to 1 and stays silent, and 4,800 divides to 2 and is told. The full count passes
    // whatever its tenth.
    if (done < total && done / tenth == *logged / tenth)
        return;
    *logged = done;
    tarn_errmsg(&tarn_msg_rec_qos_ea_progress, 6, work, qos_grouped(done).c_str(),
                qos_grouped(total).c_str(), unit);
}

namespace
{

struct ltrace_buffer {
    ltrace_ctx **ctx;
    const char *suffix;
    uint32_t sizes[4]; // passed as the trace library's own
    const char *failure;
};

const ltrace_buffer buffers[] = {
    {&qos_ea_ltrace_u_ctx, "_ev", {0, 0, 0x4000, 0xa0000}, "Failed to init qos ea event ltrace"},
    {&qos_ea_ltrace_w_ctx,
     "_err",
     {512, 20480, 4096, 0x28000},
     "Failed to init qos ea error ltrace"},
    {&qos_ea_ltrace_int_ctx,
     "_int",
     {0, 0, 8192, 0x50000},
     "Failed to init qos ea internal ltrace"},
    {&pmod_ltrace, "_pmod", {0, 0, 8192, 0x50000}, "Failed to init qos ea pmod ltrace"},
};

// Bounded concatenation: never writes past dst_bytes and always terminates.
void bounded_cat(char *dst, size_t dst_bytes, const char *src)
{
    size_t used = strnlen(dst, dst_bytes);
    if (used + 1 >= dst_bytes)
        return;
    // One byte is kept for the terminator: with 257 bytes and 7 used, at most 249 are copied and
    // the terminator lands at index 256 at the latest.
    size_t n = strnlen(src, dst_bytes - used - 1);
    std::memcpy(dst + used, src, n);
    dst[used + n] = '\0';
}

} // namespace

void qos_ea_ltrace_init()
{
    if (qos_ea_ltrace_inited == 1)
        return;
    for (const ltrace_buffer &b : buffers) {
        char name[QOS_EA_LTRACE_NAME_BYTES] = "";
        bounded_cat(name, sizeof(name), "qos_ea/");
        bounded_cat(name, sizeof(name), QOS_EA_AGENT_NAME);
        bounded_cat(name, sizeof(name), b.suffix);
        // A context left open by an earlier, partly failed call is kept; opening it again would
        // overwrite the pointer to it.
        if (*b.ctx)
            continue;
        int rc = ltrace_init2(name, b.sizes[0], b.sizes[1], b.sizes[2], b.sizes[3], 0, b.ctx);
        // The cleared pointer makes close pass over this row and lets the next call try it again.
        if (rc != 0) {
            *b.ctx = nullptr;
            tarn_errmsg(&tarn_msg_rec_qos_ea_init_failed, 3, b.failure,
                        cerr_strerror(uint32_t(rc)));
            return;
        }
    }
    qos_ea_ltrace_inited = 1;
}

void qos_ea_ltrace_close()
{
    for (const ltrace_buffer &b : buffers) {
        if (*b.ctx) {
            ltrace_close(*b.ctx);
            *b.ctx = nullptr;
        }
    }
    qos_ea_ltrace_inited = 0;
}

// ---- Printing helpers ----------------------------------------------------------------------

namespace
{

constexpr uint32_t HEX_LINE_MAX_BYTES = 8;
constexpr uint32_t HEX_DUMP_MAX_BYTES = 1024;
constexpr size_t HEX_LINE_CHARS = 64; // 63 characters and the terminator

} // namespace

void qos_ea_print_hex_line(const void *bytes, uint32_t size, const char *label)
{
    char line[HEX_LINE_CHARS];
    const auto *b = static_cast<const uint8_t *>(bytes);
    if (!b) {
        std::snprintf(line, sizeof(line), "NULL ptr\n");
    } else if (size == HEX_LINE_MAX_BYTES) {
        // A full line ends right after its last byte, while the shorter form below leaves a space
        // before the newline.
        std::snprintf(line, sizeof(line), "%s %p: %02X %02X %02X %02X %02X %02X %02X %02X\n",
                      label ? label : "", bytes, b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
    } else if (size > HEX_LINE_MAX_BYTES) {
        std::snprintf(line, sizeof(line), "size %d > max %d\n", int(size), int(HEX_LINE_MAX_BYTES));
    } else {
        int used = std::snprintf(line, sizeof(line), "%s %p: ", label ? label : "", bytes);
        // snprintf returns the length the text would have had, so a long label can push `used`
        // past the buffer. The test stops the loop before `sizeof(line) - used` could wrap around.
        for (uint32_t i = 0; i < size && used >= 0 && size_t(used) < sizeof(line); i++)
            used += std::snprintf(line + used, sizeof(line) - size_t(used), "%02X ", b[i]);
        if (used >= 0 && size_t(used) < sizeof(line))
            std::snprintf(line + used, sizeof(line) - size_t(used), "\n");
    }
    std::fputs(line, stdout);
}

void qos_ea_print_hex_dump(const void *bytes, uint32_t size, const char *label, const char *title)
{
    if (!bytes || !label || !title) {
        std::fputs("NULL ptr\n", stdout);
        return;
    }
    if (size > HEX_DUMP_MAX_BYTES) {
        std::printf("size %d > max %d\n", int(size), int(HEX_DUMP_MAX_BYTES));
        return;
    }
    std::printf("%s %s\n", title, label);
    const auto *b = static_cast<const uint8_t *>(bytes);
    uint32_t off = 0;
    // A size of 20 prints lines at offsets 0 and 8, then the 4 bytes left at offset 16; a size of
    // 0 prints the title alone. The limit above also keeps `off + 8` from overflowing.
    for (; off + HEX_LINE_MAX_BYTES <= size; off += HEX_LINE_MAX_BYTES)
        qos_ea_print_hex_line(b + off, HEX_LINE_MAX_BYTES, label);
    if (off < size)
        qos_ea_print_hex_line(b + off, size - off, label);
}

const char *qos_ea_unit_type_to_str(uint32_t unit)
{
    // The position is the unit's value, so the "Unknown" fillers at 13 and 17 to 21 must stay:
    // they keep "percent" at 16 and "ratio" at 22.
    static const char *const names[] = {
        "Default", "bytes",   "kbytes",  "mbytes",  "gbytes",  "bps",     "kbps",    "mbps",
        "gbps",    "cellsps", "pps",     "us",      "ms",      "Unknown", "packets", "cells",
        "percent", "Unknown", "Unknown", "Unknown", "Unknown", "Unknown", "ratio"};
    return unit < sizeof(names) / sizeof(names[0]) ? names[unit] : "Unknown";
}

// ---- Start-up failures --------------------------------------------------------------------

void qos_ea_log_init_failure(const char *what, const char *detail)
{
    tarn_errmsg(&tarn_msg_rec_qos_ea_init_failed, 3, what, detail);
}

void qos_ea_log_init_failure_rc(const char *what, qos_rc rc)
{
    qos_ea_log_init_failure(what, cerr_strerror(rc));
}

bool qos_ea_is_store_error(qos_rc rc)
{
    // The store codes of the models and tables; the key manager answers its own plain 5.
    return rc == TSR_HAL_ERR_STORE || rc == PRM_SRH_ERR_STORE || rc == RVP_UIDB_ERR_STORE ||
           rc == CHKPT_ERR_IO || rc == KM_ERR_IO;
}

void qos_ea_log_store_failure(const char *what, qos_rc rc)
{
    tarn_errmsg(&tarn_msg_rec_qos_ea_store_failed, 3, what, cerr_strerror(rc));
    std::fprintf(stderr,
                 "korvane: %s failed: %s; the runtime directory is full or read-only (the system "
                 "log names the file): free space or make it writable, then apply the change "
                 "again\n",
                 what, cerr_strerror(rc));
}
