// Stand-in IPv4, IPv6 and Ethernet-services access-list client libraries: lookups of an access
// list by name, the in-order walk over its entries, the releases, and the change callbacks that
// the key manager and the Ethernet-services library hand in at start-up.
//
// The lists are those of the management configuration ("access_lists" of config.json, as the
// policy client library reads them: platform/qos_client/policy_store.h); nothing is parsed here.
// A lookup builds (or reuses) one record per list and takes a reference on it. A configuration
// change makes the next lookup build a new record; a record still referenced stays valid, with
// its old entries, until its last release. Each lookup may be made to fail through the
// platform's fault injection under its own name; a failed lookup of a configured list still
// hands the list back with its reference taken, as the library does when it fails part way, so
// callers release whatever came back.
//
// Memory: records belong to the library; a caller holds one between a lookup and its release.
// Thread-safety: main thread of the program.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/evm/evm.h"

// ---- Records --------------------------------------------------------------------------------
// Longest entry text the library keeps (the configuration refuses longer ones).
constexpr uint32_t ACL_ENTRY_TEXT_MAX = 200;

// Address families of a list.
constexpr uint32_t ACL_AF_IPV4 = 4;
constexpr uint32_t ACL_AF_IPV6 = 6;
constexpr uint32_t ACL_AF_ES = 99;

struct acl_list;

// The match fields the library keeps for one entry.
struct acl_ace_key {
    const char *text_p; // points at `text` of this record
    uint16_t text_len;
    uint8_t af; // ACL_AF_*, low byte
    uint8_t reserved;
    char text[ACL_ENTRY_TEXT_MAX + 4]; // the entry as configured, terminated
};
static_assert(sizeof(acl_ace_key) == 216);

// One entry of a list: the header (links, owner, hit counter, sequence, grant), then its key.
struct acl_ace {
    acl_ace *next;  // list link, null at the last entry
    acl_ace *prev;  // list link, null at the first entry
    acl_list *list; // the list holding the entry
    uint64_t hits;  // packets that matched the entry
    uint32_t seq;   // sequence number: 10, 20, ...
    uint8_t grant;  // 1 permit, 0 deny (first word of the entry)
    uint8_t reserved[3];
    acl_ace_key key;
};
static_assert(offsetof(acl_ace, seq) == 32);
static_assert(offsetof(acl_ace, grant) == 36);
static_assert(offsetof(acl_ace, key) == 40);
// Bytes of the header before `grant`: the links, owner, counter and sequence.
constexpr size_t ACL_ACE_HDR_CONTENT = offsetof(acl_ace, grant);

// A held access list. The name and the reference count sit at fixed offsets (272, 308), where
// the agent's change handling reads them.
struct acl_list {
    uint32_t magic;
    uint32_t af; // ACL_AF_*
    acl_ace *first;
    acl_ace *last;
    uint32_t count;   // entries
    uint32_t version; // bumped for each record built for the same name
    char name_buf[65];
    uint8_t reserved[175];
    const char *name; // points at name_buf
    uint8_t reserved2[28];
    uint32_t refcnt; // references held by callers
    uint32_t reserved3;
};
static_assert(offsetof(acl_list, name) == 272);
static_assert(offsetof(acl_list, refcnt) == 308);

// ---- Lookups and releases -------------------------------------------------------------------
// Looks up the IPv4 list `name`: 0 with *out held, 2 when there is no IPv4 list of that name
// (*out null), 22 for a missing argument, or the fault code (*out held when the list exists).
int ipv4_acl_getlist_evm(acl_list **out, const char *name, event_mgr_t *evm);
// As ipv4_acl_getlist_evm, for IPv6 lists; `flags` is not read.
int ipv6_acl_get_list_2(acl_list **out, const char *name, event_mgr_t *evm, uint32_t flags);
// Releases one reference of a list from the IPv4 (IPv6) lookup; 0, or 22 for null or a list
// that holds no reference (nothing changes then).
int ipv4_acl_release(acl_list *list);
int ipv6_acl_release(acl_list *list);

// A request for Ethernet-services list definitions by name.
struct es_acl_def_req {
    uint32_t count;           // names asked
    uint32_t ret_data;        // out: 0, or the library's error about the definitions
    const char *const *names; // `count` names
    acl_list **lists;         // out: one per name, null for a name not found
    void *handle;             // out: what es_acl_release takes back (every list of the request)
};
// Looks the names up: 0 with every list held under one handle (ret_data 2 when a name was not
// found); 22 for a malformed request; the fault code (lists and handle as without the fault).
// Under the fault "es_acl_get_definition:ret_data" the answer is 0 with ret_data set to an error
// and the lists still handed back.
int es_acl_get_definition(es_acl_def_req *req);
// Releases every list of a request's handle and the handle; 0, or 22 for null.
int es_acl_release(void *handle);

// ---- Entries --------------------------------------------------------------------------------
// Per-entry callback: answers 1 to go on, 0 to stop.
typedef int (*acl_walk_fn)(const acl_ace *ace);
// Calls `fn` for every entry of `list` in order until it answers 0; 0, 22 for a missing
// argument, or the fault code.
int acl_sequential_walk(const acl_list *list, acl_walk_fn fn);

// ---- Resource checks ------------------------------------------------------------------------
// One entry of a changed list as the resource checks see it (32 bytes): `def` points at the
// entry's definition, in which a line card able to hold the entry has a non-zero u8 at
// ACL_RES_IP_USABLE_OFF (IPv4, IPv6) or a non-zero u32 at ACL_RES_ES_USABLE_OFF (Ethernet
// services).
struct acl_res_entry {
    uint64_t reserved0;
    const void *def;
    uint64_t reserved[2];
};
static_assert(sizeof(acl_res_entry) == 32 && offsetof(acl_res_entry, def) == 8);
constexpr size_t ACL_RES_IP_USABLE_OFF = 88;
constexpr size_t ACL_RES_ES_USABLE_OFF = 60;

// ---- Change callbacks -----------------------------------------------------------------------
// A change callback takes the changed list (held for the call).
typedef int (*acl_update_fn)(void *list);
// Keeps the callbacks to call when an IPv4, IPv6 or Ethernet-services list changes (any may be
// null); the key manager and the Ethernet-services library hand them in at start-up.
void acl_register_update_callbacks(acl_update_fn ipv4, acl_update_fn ipv6, acl_update_fn es);
// The callback kept for a family (ACL_AF_*), or null.
acl_update_fn acl_update_callback(uint32_t af);
// Tells the callback of list `name`'s family that the list changed, handing it the list's
// current record; answers its result, 2 when the list is not configured, 0 without a callback.
// The control command "acl_notify" (`name`) calls it.
int acl_notify_change(const char *name);

// ---- Inspection (tests, the control socket) --------------------------------------------------
// References held on the newest record of `name` (0 when none was built).
uint32_t acl_ref_count(const char *name);
// References held on every record of every list together.
uint32_t acl_total_refs();
