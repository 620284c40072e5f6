// The stand-in platform's runtime: the runtime directory, the JSON documents kept in it (the
// line card's description, the management configuration), the replaceable clock, named fault
// injection and the control-command registry that the control socket dispatches into.
//
// Every platform service of a process shares this one runtime. The runtime directory comes from
// the environment variable KORV_RUNTIME_DIR (the agent itself reads no environment; the platform
// may), default "./run". All functions are thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace plat
{

using json = nlohmann::json;

// ---- Runtime directory --------------------------------------------------------------------
// Returns the runtime directory, creating it on first use.
const std::string &runtime_dir();
// Points this process at another runtime directory (tests); drops every cached document.
void set_runtime_dir(const std::string &dir);
// Returns runtime_dir() + "/" + name.
std::string runtime_path(std::string_view name);
// Returns the runtime directory's path as runtime_dir() would, without creating it.
std::string runtime_dir_name();

// ---- Documents ----------------------------------------------------------------------------
// A document is "<runtime dir>/<name>.json". "card" is the line card's description, "config"
// the management configuration. doc() returns a copy of the cached document ({} if the file
// does not exist); doc_save() replaces it atomically (write then rename) and updates the cache.
json doc(std::string_view name);
// As doc(), without the copy: the cached document itself, shared and immutable. It stays valid
// after the document changes (it keeps the copy it came from alive) and shows it as it was.
std::shared_ptr<const json> doc_ref(std::string_view name);
void doc_save(std::string_view name, const json &value);
// As doc_save(), for a document a person writes and reads (config.json): the file keeps its
// mode, and the keys of its objects keep the order the file gives them (keys it did not have
// come after them, in sorted order; an array's elements are matched by position). A file that
// does not exist is made owner-only, as doc_save() makes it.
void doc_rewrite(std::string_view name, const json &value);
// Forgets the cached copy so that the next doc() reads the file again.
void doc_reload(std::string_view name);
// Returns a number that changes whenever a document may have changed (doc_save, doc_reload,
// set_runtime_dir), so that a service may keep what it derived from a document until then.
uint64_t doc_generation();
// As doc_generation(), for the one document `name`: it does not move when another document
// changes, so what a service derived from that document alone is kept across others' saves.
uint64_t doc_generation(std::string_view name);
// Reads "<runtime dir>/<name>.json" strictly and caches it: a missing file is an empty
// document, a file that is not JSON or not an object is an error naming the file and the
// position the JSON library reports, a known field of the wrong type (docs/runtime-
// directory.md) an error naming the field, and card entries that do not hold together (a
// network processor the card does not have, a handle listed twice) an error naming the entry.
// Returns true, or false with the text in *error (the cache then keeps what it held). doc()
// itself never fails: programs call this at start-up.
bool doc_check(std::string_view name, std::string *error);
// Returns a copy of the object of card.json's array `list` ("interfaces", "subscribers") whose
// "ifh" is `ifh` (the first such), or null. The arrays are indexed by handle once per document
// generation, so a lookup costs the same on a card of any size and does not copy the card.
json card_entry(std::string_view list, uint32_t ifh);
// As card_entry(), without the copy: the entry itself inside a shared, immutable copy of the
// card, or null. The pointer stays valid after the card changes (it keeps the copy it came
// from alive); it shows the card as it was when asked.
std::shared_ptr<const json> card_entry_ref(std::string_view list, uint32_t ifh);
// The fields of a card.json "interfaces" entry that the interface-handle queries answer from,
// parsed once per change of the card (an attach asks a dozen of them; looking each field up by
// name in the entry was most of their cost). A number reads as json_u64() reads it, true as 1;
// a flag is true when its value is true or a non-zero number; a missing field reads 0 / false.
struct card_interface {
    uint32_t pm_type, im_type, np, port, parent_ifh, bundle_ifh;
    uint32_t satellite, sat_vport, icl_redundant, icl_ifh, icl_lag_id, is_icl;
    uint32_t lag_id, channel_id, virtual_port, uidb_index_in, uidb_index_out;
    // The network processors of its micro-IDB indexes: "uidb_nps" when it is an array, else
    // "np" alone. Bit n of the mask for each n below 16, the largest of them, and whether there
    // is any.
    uint32_t uidb_np_max;
    uint16_t uidb_np_mask;
    bool uidb_np_any;
    bool on_bundle, is_virtual, mim, l2;
    bool has_port, has_lag_id, has_uidb_in, has_uidb_out;
};
// Returns true with the parsed entry of `ifh` (the first entry of that handle) in *out; false,
// *out untouched, when the card lists no such interface.
bool card_interface_find(uint32_t ifh, card_interface *out);

// Reads an unsigned number that the documents may write as a JSON number or as a string
// ("0x1a0", "42"); returns `fallback` when the value is missing or not a number.
uint64_t json_u64(const json &value, uint64_t fallback = 0);
// Reads outside input strictly: true with *out when `value` is a non-negative JSON integer or a
// string that is one whole number (decimal, or hexadecimal with "0x"), no larger than `max`.
// Fractions, exponents, negative numbers, other text and other types answer false.
bool json_uint(const json &value, uint64_t max, uint64_t *out);
// Reads field `key` of `obj` with json_uint. A missing field leaves *out as it is and answers
// true. Otherwise answers false with *error = "\"<key>\" must be a number from 0 to <max>".
bool json_uint_field(const json &obj, std::string_view key, uint64_t max, uint64_t *out,
                     std::string *error);

// ---- Clock --------------------------------------------------------------------------------
// Every sleep and retry delay of the programs goes through this clock. By default it is the
// system's monotonic clock and sleep_ms() really sleeps. With set_fake_clock(true) time only
// moves when sleep_ms() or advance_ms() is called, so tests never wait on wall-clock time.
uint64_t now_ms();
void sleep_ms(uint64_t ms);
void set_fake_clock(bool fake);
bool fake_clock();
void advance_ms(uint64_t ms);
// Called (with the new time) whenever the fake clock advances; the event manager uses it to
// fire timers. Returns an id for clock_unwatch().
int clock_watch(std::function<void(uint64_t now_ms)> fn);
void clock_unwatch(int id);

// ---- Fault injection ----------------------------------------------------------------------
// A platform call named `call` asks fault_hit(call) before it does anything; true means "fail
// now". Modes: "once" (the next call fails), "always", "off". The environment variable
// KORV_FAULTS="name:once,name2:always" sets faults at start-up, so start-up steps can fail.
// The n-th form: with `nth` > 1 the call succeeds nth - 1 more times and fails the nth time
// (mode once) or from the nth time on (mode always). A non-zero `code` is the result code the
// failing call answers, for calls that let a driver choose it (their header says so).
enum class fault_mode { off, once, always };
void fault_set(std::string_view call, fault_mode mode, uint32_t nth = 1, uint32_t code = 0);
bool fault_hit(std::string_view call);
// As fault_hit(); when the call fails now and the fault carries a code, writes it to *code
// (otherwise *code keeps the caller's default).
bool fault_hit(std::string_view call, uint32_t *code);
void fault_clear_all();
// Receives the result code of every call a fault made fail (the fault's code, or the call's own
// default when the call asked fault_hit with one); called on the failing call's thread, after the
// fault's state was updated. Calls that ask without a code are not reported.
using fault_observer = void (*)(uint32_t code);
// Installs the one observer (null removes it).
void fault_set_observer(fault_observer fn);
// True while a fault set for `call` has not failed a call yet (mode once) or is on (always);
// *skip gets the calls still to succeed before it applies. Lets a driver count the calls an
// operation makes (set the fault far ahead, run it, read the skip back).
bool fault_pending(std::string_view call, uint32_t *skip);
// Returns true when `call` is a name some platform call consults (the list in fault_names.cpp,
// the "debug_init_event:<name>" and "ltrace_init2:<buffer>" forms, and any name fault_hit has
// been asked about), so that a driver's typing error is refused instead of failing nothing.
bool fault_known(std::string_view call);

// ---- Control commands ---------------------------------------------------------------------
// A control request is a JSON object {"v": 1, "cmd": "<name>", ...}; its answer a JSON object
// with "ok": true and the command's fields, or "ok": false and "error": "<text>". Services
// register their commands here; the control socket (and in-process tests) call ctl_dispatch().
using ctl_handler = std::function<json(const json &request)>;
void ctl_register(std::string_view cmd, ctl_handler handler);
void ctl_unregister(std::string_view cmd);
json ctl_dispatch(const json &request);
// How a driver asks `cmd` for part of what it answers (its narrowing and paging fields), told
// with the refusal of an answer larger than the control socket carries. Empty when `cmd` takes
// none; kept across ctl_unregister.
void ctl_set_narrowing(std::string_view cmd, std::string how);
std::string ctl_narrowing(std::string_view cmd);
constexpr int ctl_version = 1;

} // namespace plat
