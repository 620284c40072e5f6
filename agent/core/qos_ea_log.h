// The agent's one logging and trace API: debug categories, trace buffers, the stores'
// categories and error records, and the start-up failure message.
//
// Debug categories: the 37-slot array `qos_ea_event_type` (31 slots registered under
// "/debug/qos-ea/"), their registration, and the debug print rule: a print names one category,
// tests its enabled word and only then formats, with the printing function's name as its first
// argument ("%s - entry"). The array is a process global owned here; the debug facility keeps
// pointers into it. Registration runs once on the main thread during start-up; prints may come
// from any thread (the enabled word is read without a lock, as the facility writes it).
//
// Trace buffers: the four trace contexts ("qos_ea/korvane" + "_ev", "_err", "_int", "_pmod"),
// null until opened, and the once-only flag that says all four are open; numbered trace records
// (the id's low 32 bits the record number, bits 32..39 the argument count, bit 40 + k a string
// argument k); hex lines and dumps to standard output; names of QoS units. The contexts belong
// to the trace facility. Opening and closing run on the main thread during start-up; records may
// be written from any thread.
//
// Store categories: every store print names one category and formats nothing unless that
// category is enabled; every store error path also writes a numbered record to the error trace
// buffer. Once start-up has bound them (store_log_bind), prints go to the agent's own categories
// ("error", "misc", "trace", "caps", "bng", "spi", "chkpt", "events", "l2-ovhd", "cmap",
// "policy-mod", "pwhe") and records to its error trace buffer; unbound (unit tests), the
// categories are local switches that print to standard error. The trace point of the last error
// record is kept so that tests can see which path an operation took. The stores run on the main
// thread only; nothing there is synchronised.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/errors.h"
#include "platform/log/debug.h"
#include "platform/log/ltrace.h"
#include "platform/log/syslog.h"

// ==== Debug categories ====================================================================
struct event_mgr;

// ---- Slots ---------------------------------------------------------------------------------
enum qos_ea_debug_slot : int {
    QOS_EA_DBG_HAL = 5,
    QOS_EA_DBG_RESULTS = 6,
    QOS_EA_DBG_POLICE = 7,
    QOS_EA_DBG_PWKR = 8,
    QOS_EA_DBG_PACTION = 9,
    QOS_EA_DBG_CMAP = 10,
    QOS_EA_DBG_UIDB = 11,
    QOS_EA_DBG_CAPS = 12,
    QOS_EA_DBG_STATS = 13,
    QOS_EA_DBG_EDM = 14,
    QOS_EA_DBG_EVENTS = 15,
    QOS_EA_DBG_MISC = 16,
    QOS_EA_DBG_TRACE = 17,
    QOS_EA_DBG_IIR = 18,
    QOS_EA_DBG_HASH_PGM = 19,
    QOS_EA_DBG_CHKPT = 20,
    QOS_EA_DBG_WRED_TBL_PGM = 21,
    QOS_EA_DBG_WRED_INFO = 22,
    QOS_EA_DBG_WRED_TRACE = 23,
    QOS_EA_DBG_SPI = 24,
    QOS_EA_DBG_POLICY_MOD = 25,
    QOS_EA_DBG_ANCP = 26,
    QOS_EA_DBG_RATE_INFO = 27,
    QOS_EA_DBG_RATE_TRACE = 28,
    QOS_EA_DBG_RATE_ERROR = 29,
    QOS_EA_DBG_ERROR = 30,
    QOS_EA_DBG_BNG = 31,
    QOS_EA_DBG_L2_OVHD = 32,
    QOS_EA_DBG_INHERITANCE = 33,
    QOS_EA_DBG_RESOLVER_RESULTS = 34,
    QOS_EA_DBG_PWHE = 36,
};
constexpr int QOS_EA_DBG_SLOTS = 37;
constexpr int QOS_EA_DBG_REGISTERED = 31;
constexpr const char *QOS_EA_DEBUG_PATH = "/debug/qos-ea/";

// One registered category: its slot and name, in registration order.
struct qos_ea_debug_category {
    int slot;
    const char *name;
};
extern const qos_ea_debug_category qos_ea_debug_categories[QOS_EA_DBG_REGISTERED];

extern debug_event_t qos_ea_event_type[QOS_EA_DBG_SLOTS];

// ---- Registration --------------------------------------------------------------------------
// Hands the array to the key-manager library (km_debug_init), registers the 31 categories in order
// and binds the array under "/debug/qos-ea/". Answers the first failing registration's result
// (later categories are then not registered and nothing is bound) or debug_register's result.
uint32_t qos_ea_debug_init(event_mgr *evm);
// Registers one slot under its name; answers debug_init_event's result.
qos_rc qos_ea_debug_init_event(int slot, const char *name);
// Answers whether a category prints (its enabled word is set); false for a slot out of range.
// Inline: every print site asks it, well over a hundred times per attach, nearly always "no".
inline bool qos_ea_debug_on(int slot)
{
    return slot >= 0 && slot < QOS_EA_DBG_SLOTS && qos_ea_event_type[slot].enabled != 0;
}

// ---- Printing ------------------------------------------------------------------------------
// Prints under a category when it is enabled; the format starts "%s - " and receives the calling
// function's name first. Formats nothing when the category is off.
#define qos_ea_debug(slot, fmt, ...)                                                               \
    do {                                                                                           \
        if (qos_ea_debug_on(slot))                                                                 \
            buginf(&qos_ea_event_type[slot], 0, 1, fmt, __func__ __VA_OPT__(, ) __VA_ARGS__);      \
    } while (0)

// The same, with `fn` printed in place of the calling function's name: for helpers that print
// on behalf of an entry point.
#define qos_ea_debug_named(slot, fn, fmt, ...)                                                     \
    do {                                                                                           \
        if (qos_ea_debug_on(slot))                                                                 \
            buginf(&qos_ea_event_type[slot], 0, 1, fmt, fn __VA_OPT__(, ) __VA_ARGS__);            \
    } while (0)

// ==== Trace buffers =======================================================================
constexpr const char *QOS_EA_AGENT_NAME = "korvane";
constexpr size_t QOS_EA_LTRACE_NAME_BYTES = 257;

extern ltrace_ctx *qos_ea_ltrace_u_ctx;   // "_ev": events
extern ltrace_ctx *qos_ea_ltrace_w_ctx;   // "_err": errors and state-machine transitions
extern ltrace_ctx *qos_ea_ltrace_int_ctx; // "_int": internal measurements
extern ltrace_ctx *pmod_ltrace;           // "_pmod": policy modification
extern int32_t qos_ea_ltrace_inited;      // 1 once all four are open

// The start-up failure message QOS_EA_INIT: "QoS EA initialization %s failed: %s".
extern const tarn_msg_rec tarn_msg_rec_qos_ea_init_failed;
// QOS_EA_VERIFY: "QoS policy verification failed: %s: %s", the refusal's words (the policy, the
// class and the values compared) and the code's sentence.
extern const tarn_msg_rec tarn_msg_rec_qos_ea_verify_failed;
// The level every refusal of a policy is written at with QOS_EA_VERIFY.
constexpr int QOS_EA_VERIFY_SYSLOG_LEVEL = 6;
// QOS_EA_MODIFY: an interface's programming no longer matches its configuration; the text
// names the show command that lists such interfaces, the argument the reason.
extern const tarn_msg_rec tarn_msg_rec_qos_ea_modify_failed;
// QOS_EA_PROGRESS: how far long work is, "%s: %s of %s %s" (the work, done, all, their unit).
extern const tarn_msg_rec tarn_msg_rec_qos_ea_progress;
// Work over fewer items than this writes no progress lines: it ends within moments.
constexpr uint64_t QOS_EA_PROGRESS_MIN_ITEMS = 1000;
// Writes QOS_EA_PROGRESS for `work` at `done` of `total` `unit` ("replay of the interface
// manager: 7,000 of 24,000 attachments") when `total` reaches QOS_EA_PROGRESS_MIN_ITEMS and
// `done` passed the next tenth of `total` since `*logged` (the done figure last written, which it
// updates; the caller resets it to 0 when the work starts), or reached `total`.
void qos_ea_log_progress(const char *work, uint64_t done, uint64_t total, const char *unit,
                         uint64_t *logged);

// ---- Buffers -------------------------------------------------------------------------------
// Opens every buffer that is still closed, in the order ev, err, int, pmod; on a failure sends
// QOS_EA_INIT naming the buffer and stops (later buffers stay closed, the flag stays 0).
void qos_ea_ltrace_init();
// Closes each open buffer and clears its context and the once-only flag.
void qos_ea_ltrace_close();

// ---- Records -------------------------------------------------------------------------------
// Writes record `number` with its arguments (integers, pointers or strings) to ctx; a null ctx
// is the facility's concern and drops the record. At most LTRACE_MAX_ARGS arguments.
template <typename... A> void qos_ea_trace(ltrace_ctx *ctx, uint32_t number, A... args)
{
    ltrace_write(ctx, number, args...);
}

// ---- Printing helpers ----------------------------------------------------------------------
// Prints one hex line of at most 8 bytes with its label and address to standard output ("NULL
// ptr" for null bytes, "size %d > max %d" above 8).
void qos_ea_print_hex_line(const void *bytes, uint32_t size, const char *label);
// Prints a title line, then one hex line per 8 bytes; refuses null and sizes above 1024.
void qos_ea_print_hex_dump(const void *bytes, uint32_t size, const char *label, const char *title);
// Returns the name of a QoS unit ("kbps", "percent" ...), "Unknown" for values without one.
const char *qos_ea_unit_type_to_str(uint32_t unit);

// ---- Start-up failures --------------------------------------------------------------------
// Sends QOS_EA_INIT with the step's text and a detail; does not end the process.
void qos_ea_log_init_failure(const char *what, const char *detail);
// As above with the platform's text for `rc` as the detail.
void qos_ea_log_init_failure_rc(const char *what, qos_rc rc);

// ==== Store categories ====================================================================
struct debug_event_t;
struct ltrace_ctx;

enum class store_cat : uint8_t {
    error,
    misc,
    trace,
    caps,
    bng,
    spi,
    chkpt,
    events,
    l2_ovhd,
    cmap,
    policy_mod,
    pwhe
};
constexpr int STORE_CAT_COUNT = 12;

// ---- Binding
// --------------------------------------------------------------------------------------

// Routes the prints to the given category records (indexed by store_cat) and the error records
// to *err_ctx (read at each record, so the buffer may be opened later). NULL unbinds.
void store_log_bind(debug_event_t *const categories[STORE_CAT_COUNT], ltrace_ctx *const *err_ctx);

// ---- Printing and tracing
// -------------------------------------------------------------------------

// The category records prints are routed to (store_log_bind) and the switches used while
// unbound; written by store_log.cpp only.
namespace store_log_detail
{
extern debug_event_t *bound[STORE_CAT_COUNT];
extern bool local_enabled[STORE_CAT_COUNT];
} // namespace store_log_detail

// Returns whether prints under `cat` are written. Inline: the stores ask it at every lookup.
inline bool store_debug_on(store_cat cat)
{
    int i = static_cast<int>(cat);
    const debug_event_t *rec = store_log_detail::bound[i];
    return rec ? rec->enabled != 0 : store_log_detail::local_enabled[i];
}
// Prints under `cat` when that category is enabled; formats nothing otherwise. Call it through
// store_debug, which tests the category first, so that arguments such as a code's text are not
// even computed while it is off (lookups print on every call).
void store_debug_print(store_cat cat, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
#define store_debug(cat, ...)                                                                      \
    do {                                                                                           \
        if (store_debug_on(cat))                                                                   \
            store_debug_print(cat, __VA_ARGS__);                                                   \
    } while (0)
// Writes error trace record `trace_point` with the number words given: none, one or two.
void store_err_trace(uint32_t trace_point);
void store_err_trace(uint32_t trace_point, uint64_t arg0);
void store_err_trace(uint32_t trace_point, uint64_t arg0, uint64_t arg1);
// Writes error trace record `trace_point` with two number arguments, then prints under "error".
void store_error(uint32_t trace_point, uint64_t arg0, uint64_t arg1, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
// Writes error trace record `trace_point` naming the function and its failed step, with a code.
void store_err_strace(uint32_t trace_point, const char *func, const char *step, uint64_t code);
// Returns the trace point of the last error record written by the stores; 0 when none.
uint32_t store_last_err_trace();
// Forgets the last error record (tests).
void store_clear_err_trace();
// Switches an unbound category's prints on or off (tests).
void store_debug_enable(store_cat cat, bool on);
