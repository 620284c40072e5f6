// Traffic-manager programming: add, remove and modify of a policy's scheduling hierarchy, the L1
// port shaper, the buffers of the wrapper calls, and the class-result bookkeeping.
#include "agent/hardware/qos_ea_tm.h"
#include "agent/core/intf_query.h"

#include <cstdlib>
#include <cstring>

#include "agent/core/chkpt_save_if.h"
#include "agent/core/qos_ea_log.h"
#include "agent/policy/qos_ea_resolver.h"
#include "agent/stores/class_pool.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/pwhe_db.h"
#include "agent/stores/small_ops.h"
#include "common/im_msg.h"
#include "common/intf_kind.h"
#include "platform/hal/hal.h"
#include "platform/log/syslog.h"

// Shared by the functions below, which build most of their requests in the buffers that `cur`
// names and read the replies from there too. qos_ea_program_traffic_mgr() first sizes them for the
// record's class count, then runs the add, remove or modify, then goes back to the defaults.
// `per_call` owns a larger set that lives for one call; `cur` only borrows pointers from `dflt` or
// `per_call`, so it must be moved before either is freed. The set is common to all records, so two
// programming calls must not overlap.
tmhal_buffers tmhal_bufs;
// Replaceable allocator. What it returns is released with std::free(), so a substitute must hand
// out memory that free() accepts. It must also be zero-filled as calloc's is: remove_tree_by_key()
// sets only the count and the first entry of its list.
void *(*tmhal_calloc)(size_t count, size_t size) = std::calloc;

namespace
{

// Numbers of the failure records. The names in parentheses are the words passed to tm_err_trace()
// after the number, in that order, so a changed call needs its note changed too.
constexpr uint32_t TR_TM_NULL_IFQ = 0x905a01;   // (action)
constexpr uint32_t TR_TM_TOO_MANY = 0x905a02;   // (num_classes)
constexpr uint32_t TR_TM_REALLOC = 0x905a03;    // (action, rc)
constexpr uint32_t TR_TM_ADD = 0x905a04;        // (ifh, rc)
constexpr uint32_t TR_TM_REMOVE = 0x905a05;     // (ifh, rc)
constexpr uint32_t TR_TM_MODIFY = 0x905a06;     // (ifh, rc)
constexpr uint32_t TR_TM_BAD_ACTION = 0x905a07; // (action)
constexpr uint32_t TR_TM_CONFIG = 0x905a08;     // (ifh, rc)
constexpr uint32_t TR_TM_SVLAN = 0x905a09;      // (ifh, parent_ifh, rc)
constexpr uint32_t TR_TM_DEALLOC = 0x905a0a;    // (ifh, rc)
constexpr uint32_t TR_TM_MODIFY_CFG = 0x905a0b; // (ifh, rc)
constexpr uint32_t TR_TM_NOMEM = 0x905a0c;      // (type, count)
constexpr uint32_t TR_TM_BAD_CLASS = 0x905a0d;  // (class_idx)
constexpr uint32_t TR_TM_L1 = 0x905a0e;         // (ifh, rc)
constexpr uint32_t TR_TM_UNDO = 0x905a0f;       // (ifh, count)
constexpr uint32_t TR_TM_CONFIG_DIR = 0x905a10; // (ifh, dir)
constexpr uint32_t TR_PS_NULL = 0x905a20;       // (detail)
constexpr uint32_t TR_PS_CONFIG = 0x905a21;     // (ifh, rc)
constexpr uint32_t TR_PS_DEALLOC = 0x905a22;    // (ifh, rc)
constexpr uint32_t TR_PS_ADD = 0x905a23;        // (ifh, rc)

// Interface types are matched against two sources: the record's own `intf_type` and the parent
// type read out of the attachment data.
constexpr uint16_t IM_TYPE_SVLAN_PARENT = 25;
constexpr uint16_t IM_TYPE_SUBSCRIBER_A = 65;
constexpr uint16_t IM_TYPE_SUBSCRIBER_B = 66;
// A class that defines a fragment only marks the request header; a class that refers to one
// replaces the root handle the whole request is built under.
constexpr uint8_t SFRAG_REFERS = 1;
constexpr uint8_t SFRAG_DEFINES = 2;
constexpr uint32_t RSCID_VALID_BIT = 0x40;
constexpr uint16_t RSCID_NONE = 255;
constexpr uint8_t PRIO_LEVELS = 7; // counts p1..p7; the eighth is "no priority"

// ---- Small helpers ---------------------------------------------------------------------------

uint32_t u32_at(const uint8_t *p)
{
    // The attachment data is a plain byte array, so the word is copied out: a cast pointer could
    // be misaligned and would break the aliasing rules. The bytes are taken in host order.
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

bool is_aggregator(const if_qos *ifq)
{
    // Both conditions are needed. The configure, modify and deallocate requests all ask here, so
    // the three agree on whether a record is an aggregator.
    return ifq->valid_subscriber_parent && ifq->intf_type == IM_TYPE_SVLAN_PARENT;
}

bool defines_sfrag(const if_qos *ifq)
{
    return ifq->sfrag_info == SFRAG_DEFINES;
}

void handle_of(const class_info *ci, node_handle *out)
{
    std::memcpy(out, &ci->node_handle, sizeof *out);
}

// Looks the buffer up in `cur` on each call. A pointer obtained here goes stale once the buffers
// are reallocated, so it must not be kept beyond the current programming call.
tm_config_request_hdr *config_req()
{
    return static_cast<tm_config_request_hdr *>(tmhal_bufs.cur.config_req);
}

uint8_t *config_req_bytes()
{
    return static_cast<uint8_t *>(tmhal_bufs.cur.config_req);
}

const uint8_t *config_resp_bytes()
{
    return static_cast<const uint8_t *>(tmhal_bufs.cur.config_resp);
}

// Writes a numbered failure record to the error trace; the caller prints the text under "error".
template <typename... A> void tm_err_trace(uint32_t number, A... words)
{
    qos_ea_trace(qos_ea_ltrace_w_ctx, number, uint64_t(words)...);
}

// ---- Buffers ---------------------------------------------------------------------------------

void release_slots(tmhal_buffer_slots *s)
{
    // The six slots are listed by address so that each can be both freed and cleared. Cleared
    // slots make a second release harmless, since free() ignores a null pointer.
    void **all[] = {&s->config_req,  &s->config_resp, &s->modify_req,
                    &s->modify_resp, &s->dealloc_req, &s->dealloc_resp};
    for (void **p : all) {
        std::free(*p);
        *p = nullptr;
    }
}

// Releases the per-call buffers; a current pointer that named one names the default again.
void release_per_call()
{
    // Moves `cur` off the per-call buffers before freeing them; in the other order it would be
    // left naming freed memory.
    tmhal_buffer_slots &pc = tmhal_bufs.per_call;
    tmhal_buffer_slots &cur = tmhal_bufs.cur;
    const tmhal_buffer_slots &d = tmhal_bufs.dflt;
    // Testing one pointer is enough for all four, because reallocate_tmhal_api_buffers() switches
    // the configure and modify buffers as a group. The null test keeps an empty per-call set from
    // matching an empty current slot.
    if (pc.config_req && cur.config_req == pc.config_req) {
        cur.config_req = d.config_req;
        cur.config_resp = d.config_resp;
        cur.modify_req = d.modify_req;
        cur.modify_resp = d.modify_resp;
        tmhal_bufs.cur_num_classes = TMHAL_DEFAULT_CLASSES;
    }
    // The deallocation pair is checked apart from the other four, since a call gets either that
    // pair or the configure and modify group, never both.
    if (pc.dealloc_req && cur.dealloc_req == pc.dealloc_req) {
        cur.dealloc_req = d.dealloc_req;
        cur.dealloc_resp = d.dealloc_resp;
        tmhal_bufs.cur_num_classes = TMHAL_DEFAULT_CLASSES;
    }
    // Safe to reach with nothing allocated: all slots are then null and the release does nothing.
    release_slots(&pc);
}

bool is_config_type(uint32_t type)
{
    // Add and modify share one buffer group. A modify needs the configuration response as well as
    // its own pair, because an L1 port shaper is reprogrammed at its end and answers into that
    // response buffer.
    return type == QOS_EA_TM_ADD || type == QOS_EA_TM_MODIFY;
}

// ---- Configuration request -------------------------------------------------------------------

// rsc_id and its enable bit from the attachment header's flags word.
void set_rsc_id(const if_qos *ifq, tm_config_request_hdr *h)
{
    uint32_t flags = u32_at(ifq->init_data + offsetof(qos_ea_init_data_hdr, attach_flags));
    if (flags & RSCID_VALID_BIT) {
        // The id is the top two bits of the word. For example, flags 0x80000040 has the valid bit
        // set and gives 0x80000040 >> 30 = 2. An id therefore lies in 0..3 and can't be mistaken
        // for RSCID_NONE.
        h->rsc_id = static_cast<uint16_t>(flags >> 30);
        h->rsc_flags |= 0x10;
    } else {
        h->rsc_id = RSCID_NONE;
    }
}

void set_aggregator(const if_qos *ifq, tm_config_request_hdr *h)
{
    if (!is_aggregator(ifq))
        return;
    // The header was zeroed beforehand, so leaving early for other records means "not an
    // aggregator".
    h->aggregator = 1;
    qos_ea_debug_named(QOS_EA_DBG_HAL, "qos_ea_set_aggregator", "%s - aggregator set\n");
}

// A subscriber under an S-VLAN parent builds under the parent's root.
qos_rc set_root_handle_for_subscriber(const if_qos *ifq, tm_config_request_hdr *h)
{
    // The parent is known only by the handle in the attachment data, so its record has to be
    // looked up, with the subscriber's own underlying and base handles and direction narrowing the
    // search.
    uint32_t parent_ifh = u32_at(ifq->init_data + offsetof(qos_ea_init_data_hdr, parent_ifhandle));
    if_qos *svlan = nullptr;
    qos_rc rc =
        qos_util_search_if_qos(parent_ifh, ifq->ul_ifh, ifq->base_ifh, ifq->dir, &svlan, nullptr);
    if (rc != QOS_EA_OK) {
        tm_err_trace(TR_TM_SVLAN, ifq->ifh, parent_ifh, rc);
        qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_set_root_handle",
                           "%s - search of svlan if_qos failed if_qos->ifh:0x%x "
                           "if_qos->init_data.parent_ifhandle:0x%x if_qos->ul_ifh:0x%x dir:%d "
                           "rc:%s svlan_if_qos:0x%p\n",
                           ifq->ifh, parent_ifh, ifq->ul_ifh, ifq->dir, cerr_strerror(rc),
                           static_cast<void *>(svlan));
        qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_set_root_handle",
                           "%s - qos_ea_set_root_handle_for_subscriber() returned error rc:%s\n",
                           cerr_strerror(QOS_EA_ERR_SVLAN_PARENT));
        // Whatever code the search gave, the caller sees this one; the original code is kept only
        // in the trace and the debug text.
        return QOS_EA_ERR_SVLAN_PARENT;
    }
    // A search can succeed and still leave no usable parent: the pointer may be null, or the
    // record may be a dummy. The root handle then stays zero from the cleared header and the call
    // still succeeds.
    if (svlan && svlan->valid_subscriber_parent && !(svlan->flags & IF_QOS_FLAG_DUMMY_PARENT)) {
        h->root_handle = svlan->root_handle;
        qos_ea_debug_named(QOS_EA_DBG_HAL, "qos_ea_set_root_handle",
                           "%s - root-handle set for subscriber\n");
    } else {
        qos_ea_debug_named(QOS_EA_DBG_HAL, "qos_ea_set_root_handle",
                           "%s - root-handle NOT set for subscriber svlan_if_qos:0x%p is dummy\n",
                           static_cast<void *>(svlan));
    }
    return QOS_EA_OK;
}

qos_rc set_root_handle(const if_qos *ifq, tm_config_request_hdr *h)
{
    // Picks the root the tree is built under. A subscriber below an S-VLAN parent takes the
    // parent's root, a PWHE sub-interface without a valid subscriber parent takes the one already
    // in its own record, and other records keep the zeroed handle. The choice isn't final:
    // write_config_entries() runs later and overwrites it when a class refers to a service
    // fragment.
    uint16_t parent_type;
    std::memcpy(&parent_type, ifq->init_data + QOS_INIT_DATA_PARENT_INTF_TYPE, sizeof parent_type);
    bool subscriber =
        ifq->intf_type == IM_TYPE_SUBSCRIBER_A || ifq->intf_type == IM_TYPE_SUBSCRIBER_B;
    if (subscriber && parent_type == IM_TYPE_SVLAN_PARENT) {
        if (qos_rc rc = set_root_handle_for_subscriber(ifq, h))
            return rc;
    } else if (qos_ea_is_pwhe_subif_type(parent_type, ifq->intf_type) &&
               !ifq->valid_subscriber_parent) {
        // Its root is the aggregate shaper the PWHE services placed in the record.
        h->root_handle = ifq->root_handle;
        qos_ea_debug_named(QOS_EA_DBG_HAL, "qos_ea_set_root_handle",
                           "%s - PWHE SVLAN (%d) root handle set for svlan if_qos 0x%p",
                           unsigned(ifq->intf_type), static_cast<const void *>(ifq));
    }
    const uint8_t *d0 = h->depth0_queue_count;
    qos_ea_debug_named(QOS_EA_DBG_HAL, "qos_ea_set_root_handle",
                       "%s - bulk_tm_config_request: chip: %u num_mqc_nodes: %u "
                       "mqc_level_depth: %u depth0_p1: %u depth0_p2 %u depth0_p3 %udepth0_p4: %u "
                       "depth0_p5 %u depth0_p6 %udepth0_p7: %u depth0_pn: %u aggregator: %s",
                       unsigned(h->chip), h->num_classes, h->mqc_level_depth, d0[0], d0[1], d0[2],
                       d0[3], d0[4], d0[5], d0[6], d0[7], h->aggregator ? "TRUE" : "FALSE");
    return QOS_EA_OK;
}

// The IFLX egress default shaper for a first class without a shaper of its own.
void set_iflx_default_shaper(const if_qos *ifq, const qos_class_list &cl)
{
    // Applies to one direction only (`dir` 1) and not to policies of depth 1. Both the add and the
    // modify come through here, so the two requests carry the same default.
    if (!ifq->is_iflx || ifq->dir != 1 || ifq->policy_depth == 1)
        return;
    class_info *first = cl[0];
    if (!first || !first->tmp)
        return; // the class walk below refuses it
    tm_class_config cfg;
    std::memcpy(&cfg, first->tmp->tm_config, sizeof cfg);
    // A shaper of the class's own is left alone. The bit set below also makes a second call on the
    // same class do nothing.
    if (cfg.present_bits & TSR_HAL_TM_PRESENT_SHAPE)
        return;
    cfg.present_bits |= TSR_HAL_TM_PRESENT_SHAPE;
    cfg.shape_cir_kbps = QOS_IFLX_DFLT_SHAPE_CIR_KBPS;
    cfg.shape_cbs_bytes = QOS_IFLX_DFLT_SHAPE_CBS_BYTES;
    cfg.shape_pir_kbps = QOS_IFLX_DFLT_SHAPE_PIR_KBPS;
    cfg.shape_pbs_bytes = QOS_IFLX_DFLT_SHAPE_PBS_BYTES;
    // Written back into the class's scratch configuration, not into a request. It must therefore
    // happen before the class entries are copied out, and it remains visible in later debug prints
    // of the class.
    std::memcpy(first->tmp->tm_config, &cfg, sizeof cfg);
}

uint16_t node_type_bits(uint16_t node_flags)
{
    // Translates the agent's node flags into the wrapper's bits one by one, as the two sets are
    // defined separately. Several can be set together, and a flag without a counterpart here is
    // dropped.
    uint16_t bits = 0;
    if (node_flags & CLASS_NODE_LEAF)
        bits |= TSR_HAL_TM_NODE_LEAF;
    if (node_flags & CLASS_NODE_QUEUE_LEAF)
        bits |= TSR_HAL_TM_NODE_QUEUE_LEAF;
    if (node_flags & CLASS_NODE_DEFAULT)
        bits |= TSR_HAL_TM_NODE_CLASS_DEFAULT;
    return bits;
}

qos_rc check_class(const char *fn, const qos_class_list &cl, uint32_t i)
{
    // Both pointers are checked because the request builders read `tmp` without looking again. The
    // index is traced so that the broken class can be found in the list.
    const class_info *ci = cl[i];
    if (!ci) {
        tm_err_trace(TR_TM_BAD_CLASS, i);
        qos_ea_debug_named(QOS_EA_DBG_ERROR, fn, "%s - NULL class_info\n");
        return QOS_EA_ERR_INVALID;
    }
    if (!ci->tmp) {
        tm_err_trace(TR_TM_BAD_CLASS, i);
        qos_ea_debug_named(QOS_EA_DBG_ERROR, fn, "%s - NULL class_info->tmp\n");
        return QOS_EA_ERR_INVALID;
    }
    return QOS_EA_OK;
}

// Writes the class entries; notes service fragments in the header.
qos_rc write_config_entries(const qos_class_list &cl, uint32_t n, tm_config_request_hdr *h)
{
    // Entry i of the request belongs to class i of the list, and the response is read back by the
    // same index. Skipping or reordering a class here would give results to the wrong class.
    for (uint32_t i = 0; i < n; i++) {
        if (qos_rc rc = check_class("qos_ea_config_policy_in_tm", cl, i))
            return rc;
        const class_info *ci = cl[i];
        const tmp *t = ci->tmp;
        if (ci->sfrag_info == SFRAG_DEFINES) {
            // Set by a single defining class and never cleared again, so the header says whether
            // the policy defines a fragment at all, not which class does.
            h->sfrag_defined = 1;
            qos_ea_debug(QOS_EA_DBG_HAL, "%s - SFRAG Defined class walk_idx: %d",
                         unsigned(ci->walk_idx));
        } else if (ci->sfrag_info == SFRAG_REFERS) {
            // The last referring class wins.
            std::memcpy(&h->root_handle, t->sfrag_root_handle, sizeof h->root_handle);
            const node_handle *rh = &h->root_handle;
            qos_ea_debug(QOS_EA_DBG_HAL,
                         "%s - SFRAG Referred pclass walk_idx: 0x%x rh l: %d i: %d o: %d",
                         unsigned(ci->walk_idx), node_handle_level(rh), node_handle_idx(rh),
                         node_handle_offset(rh));
        }
        // Zeroed so that whatever isn't assigned below goes out as zero. The request buffer itself
        // is cleared only in its header and may still hold an earlier request's entries.
        tm_config_entry e = {};
        e.node_type = node_type_bits(ci->node_flags);
        e.policy_flags = t->policy_flags;
        e.level = static_cast<uint8_t>(t->level);
        e.prio = t->prio;
        std::memcpy(e.child_queue_count, ci->child_queue_count, sizeof e.child_queue_count);
        std::memcpy(&e.config, t->tm_config, sizeof e.config);
        // The entry is filled on the stack and copied to its computed offset, so the layout of the
        // byte buffer is known in one place, tm_config_entry_offset().
        std::memcpy(config_req_bytes() + tm_config_entry_offset(i), &e, sizeof e);
    }
    return QOS_EA_OK;
}

// Builds the whole configuration request of `ifq` in the current buffer.
qos_rc build_config_request(if_qos *ifq, const qos_ea_resolution *res, const qos_class_list &cl,
                            uint32_t n)
{
    // Only the header: write_config_entries() writes every class entry whole, and a request
    // that fails on the way is not sent.
    std::memset(config_req_bytes(), 0, sizeof(tm_config_request_hdr));
    tm_config_request_hdr *h = config_req();
    h->port_word = qos_ea_tm_port_word(ifq);
    // The direction is checked early: an unusable value ends the build before anything is sent.
    if (qos_ea_dir_to_hal_dir(ifq->dir, &h->hal_dir) != QOS_EA_OK) {
        tm_err_trace(TR_TM_CONFIG_DIR, ifq->ifh, ifq->dir);
        qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_config_policy_in_tm", "%s - bad dir\n");
        return QOS_EA_ERR_INVALID;
    }
    set_rsc_id(ifq, h);
    h->chip = static_cast<uint16_t>(ifq->chip);
    // Must equal the number of entries written below, since take_config_response() compares the
    // configured count with the same `n`.
    h->num_classes = n;
    // Without a resolution the depth goes out as 0. log_priority_mode() later reads the depth back
    // from this header, so the two can't disagree.
    h->mqc_level_depth = res ? res->info.mqc_level_depth : 0;
    std::memcpy(h->depth0_queue_count, ifq->depth0_queue_count, sizeof h->depth0_queue_count);
    set_aggregator(ifq, h);
    if (qos_rc rc = set_root_handle(ifq, h))
        return rc;
    h->tm_key = qos_ea_tm_key(ifq);
    if (ifq->intf_flags & IF_QOS_INTF_OUTPUT_STATS)
        h->agg_flags |= 0x1;
    // Only these two interface flags are passed on; the output-statistics flag travels in
    // `agg_flags` instead.
    h->intf_flags = ifq->intf_flags & (IF_QOS_INTF_MULTI_TOP_CLASSES | IF_QOS_INTF_INITIALISED);
    // Has to come before the entries are written, because they copy each class's `tm_config`, and
    // a default added later would miss the request.
    set_iflx_default_shaper(ifq, cl);
    return write_config_entries(cl, n, h);
}

// ---- Deallocation ----------------------------------------------------------------------------

// Builds the deallocation request of every class of `cl` in `bytes` and sends it.
qos_rc send_dealloc(const if_qos *ifq, const qos_class_list &cl, uint8_t *bytes, void *resp)
{
    // Puts the header first, then the handles, then the police profiles. The caller supplies the
    // buffers, which must hold `num_classes` handles and profiles: a removal passes the current
    // ones, undo_config() its own.
    uint32_t n = ifq->num_classes;
    tm_dealloc_request_hdr h;
    // Fields not assigned below go out as all ones, not as zero, so a newly added header field
    // needs an explicit value if all ones is wrong for it.
    std::memset(&h, 0xFF, sizeof h);
    h.tm_key = qos_ea_tm_key(ifq);
    h.num_handles = n;
    // Sends whatever root the record holds at this moment. undo_config() relies on that and puts
    // the old root back only after this call.
    h.root_handle = ifq->root_handle;
    h.has_police_profiles = 0;
    for (uint32_t i = 0; i < n; i++) {
        const class_info *ci = cl[i];
        if (!ci) {
            tm_err_trace(TR_TM_BAD_CLASS, i);
            qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_deallocate_tm_nodes",
                               "%s - NULL class_info\n");
            return QOS_EA_ERR_INVALID;
        }
        node_handle nh;
        handle_of(ci, &nh);
        std::memcpy(bytes + tm_dealloc_handle_offset(i), &nh, sizeof nh);
        // Each class gets a profile slot even if it has none, so handle i and profile i always
        // describe the same class. With three classes of which only the second is flagged, slots 0
        // and 2 hold the "no profile" value and slot 1 the id.
        uint16_t profile = TSR_HAL_TM_NO_POLICE_PROFILE;
        if (ci->class_flags2 & 0x1) {
            h.has_police_profiles = 1;
            profile = ci->police_profile_id;
            qos_ea_debug_named(QOS_EA_DBG_HAL, "qos_ea_deallocate_tm_nodes",
                               "%s - is_ubrl %d profile id %d idx %d walk_idx %d\n", 1,
                               unsigned(profile), i, unsigned(ci->walk_idx));
        }
        // Where the profiles begin depends on the total count, so this `n` must be the one sent as
        // `num_handles`.
        std::memcpy(bytes + tm_dealloc_profile_offset(n, i), &profile, sizeof profile);
    }
    if (is_aggregator(ifq)) {
        h.flags = 2;
        qos_ea_debug_named(QOS_EA_DBG_HAL, "qos_ea_set_dealloc_flags", "%s - aggregator set\n");
    }
    // The header is copied in last because `has_police_profiles` is known only after the walk over
    // the classes.
    std::memcpy(bytes, &h, sizeof h);
    qos_rc rc = tsr_hal_wrapper_deallocate_nodes(bytes, resp);
    if (rc != QOS_EA_OK) {
        tm_err_trace(TR_TM_DEALLOC, ifq->ifh, rc);
        qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_deallocate_tm_nodes",
                           "%s - node deallocate failed, rc %d\n", rc);
    }
    return rc;
}

// Frees the nodes a configuration just made when a later step of it failed: the add fails with
// `pgm` clear, so no removal would ever free them. The deallocation gets buffers of its own (the
// current ones may be sized for fewer classes); the record's root handle is put back.
void undo_config(if_qos *ifq, const qos_class_list &cl, const node_handle &old_root)
{
    uint32_t n = ifq->num_classes;
    auto *req = static_cast<uint8_t *>(tmhal_calloc(1, tm_dealloc_request_bytes(n)));
    void *resp = tmhal_calloc(1, tm_dealloc_response_bytes(n) + sizeof(uint32_t)); // never 0 B
    // The short circuit sends only if both allocations worked. A failure is just reported: the
    // caller already returns the error that led here. The frees below accept a null from either
    // allocation.
    if (!req || !resp || send_dealloc(ifq, cl, req, resp) != QOS_EA_OK) {
        tm_err_trace(TR_TM_UNDO, ifq->ifh, n);
        qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_config_policy_in_tm",
                           "%s - nodes of ifh 0x%x left in the traffic manager\n", ifq->ifh);
    }
    std::free(resp);
    std::free(req);
    ifq->root_handle = old_root;
}

// ---- Configuration response ------------------------------------------------------------------

void log_config_failure(const if_qos *ifq, qos_rc rc)
{
    tm_err_trace(TR_TM_CONFIG, ifq->ifh, rc);
    qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_config_policy_in_tm",
                       "%s - TM config failed: rc 0x%x qos_ifh 0x%llx ifh 0x%x ul_ifh 0x%x policy "
                       "%s num_cl %d dep %d Status: %s\n",
                       rc, static_cast<unsigned long long>(ifq->qos_ifh), ifq->ifh, ifq->ul_ifh,
                       ifq->policy_name, unsigned(ifq->num_classes), unsigned(ifq->policy_depth),
                       cerr_strerror(rc));
}

// Worked out only for the debug line: nothing the configuration keeps depends on it.
void log_priority_mode(const if_qos *ifq, const qos_class_list &cl)
{
    // Checked first so that the walk over the classes costs nothing when the output is off.
    if (!qos_ea_debug_on(QOS_EA_DBG_HAL))
        return;
    qos_ea_priority_mode m = qos_ea_policy_priority_mode(ifq, config_req()->mqc_level_depth, cl);
    qos_ea_debug_named(QOS_EA_DBG_HAL, "qos_get_priority_config_mode",
                       "%s - Priority enabled = %d 8PQ enabled = %d\n", m.priority ? 1 : 0,
                       m.eight_priority ? 1 : 0);
}

// Reads the response: the root handle, then each class's result in request order.
qos_rc take_config_response(if_qos *ifq, const qos_class_list &cl, uint32_t n)
{
    // The header is copied to the stack because the port shaper step below answers into the same
    // response buffer and overwrites it.
    tm_config_response_hdr r;
    std::memcpy(&r, config_resp_bytes(), sizeof r);
    // For an interface that spans all NPs this status isn't an error: the record is marked and
    // saved, and success is returned without touching the root or class handles. tm_add() then
    // records the policy as programmed. For other interfaces the status gets no special treatment
    // and the count check decides.
    if (r.status == TSR_HAL_TM_STATUS_NP_DOWN && ifq->is_all_np_virtual_interface) {
        ifq->np_down = 1;
        (void)qos_ea_chkpt_save_if_qos(ifq);
        qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_config_policy_in_tm", "%s - NP is down");
        return QOS_EA_OK;
    }
    // Comes before any field of the record changes, so a refused response leaves the earlier root
    // handle and class results in place.
    if (r.num_configured != n) {
        log_config_failure(ifq, r.status);
        return r.status;
    }
    // Kept for undo_config(): if the port shaper fails, the nodes must be freed under the new
    // root, and only then does the record get this one back.
    const node_handle old_root = ifq->root_handle;
    ifq->root_handle = r.root_handle;
    qos_ea_debug_named(QOS_EA_DBG_HAL, "qos_ea_save_root_handle", "%s - root-handle saved\n");
    // Must be finished before the port shaper is configured, which reuses the response buffer
    // these results are read from.
    for (uint32_t i = 0; i < n; i++) {
        tm_class_result res;
        std::memcpy(&res, config_resp_bytes() + tm_config_result_offset(i), sizeof res);
        qos_ea_populate_class_info(cl[i], &res, 1);
    }
    if (ifq->has_l1_shaper) {
        // The last step that can fail. By now the tree exists and the classes hold their new
        // handles, which is what undo_config() needs to free the nodes again.
        if (qos_rc rc = qos_ea_config_port_shaper(ifq, cl)) {
            tm_err_trace(TR_TM_L1, ifq->ifh, rc);
            qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_config_policy_in_tm",
                               "%s - Failed to copy L1 shaper\n");
            undo_config(ifq, cl, old_root);
            return rc;
        }
    }
    log_priority_mode(ifq, cl);
    return QOS_EA_OK;
}

qos_rc config_policy(if_qos *ifq, const qos_ea_resolution *res, const qos_class_list &cl)
{
    uint32_t n = ifq->num_classes;
    if (qos_rc rc = build_config_request(ifq, res, cl, n))
        return rc;
    qos_rc rc =
        tsr_hal_wrapper_config_policy_in_tm(tmhal_bufs.cur.config_req, tmhal_bufs.cur.config_resp);
    if (rc != QOS_EA_OK) {
        log_config_failure(ifq, rc);
        return rc;
    }
    return take_config_response(ifq, cl, n);
}

qos_rc qos_ea_config_policy_in_tm(if_qos *ifq, const qos_ea_resolution *res,
                                  const qos_class_list &cl)
{
    // The class table is printed whether the configuration worked or not, so a failed add can be
    // studied from the same output as a good one.
    qos_rc rc = config_policy(ifq, res, cl);
    qos_ea_hal_print_class_table(cl, ifq->num_classes);
    return rc;
}

qos_rc qos_ea_deallocate_tm_nodes(if_qos *ifq, const qos_class_list &cl)
{
    // Frees the class nodes first and the L1 port shaper second. Both steps build their request in
    // the current deallocation buffer, which works because the first request has been sent and
    // answered before the second is built.
    uint32_t n = ifq->num_classes;
    if (n > QOS_MAX_CLASSES) {
        tm_err_trace(TR_TM_TOO_MANY, n);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - num_classes out of bounds %d\n", n);
        return QOS_EA_ERR_INVALID;
    }
    qos_rc rc = send_dealloc(ifq, cl, static_cast<uint8_t *>(tmhal_bufs.cur.dealloc_req),
                             tmhal_bufs.cur.dealloc_resp);
    if (rc != QOS_EA_OK)
        return rc;
    // The class nodes are gone. Should the L1 shaper fail next, the removal is tried again, and
    // then sends empty handles (which free nothing) instead of handles the hardware no longer
    // knows, so that it can still succeed.
    for (uint32_t i = 0; i < n; i++)
        cl[i]->node_handle = node_handle{};
    if (ifq->has_l1_shaper) {
        // A failure here leaves the programmed bit set in tm_remove(), which is what lets a later
        // removal come back for the shaper.
        if ((rc = qos_ea_deallocate_port_shaper(ifq, cl))) {
            tm_err_trace(TR_TM_L1, ifq->ifh, rc);
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Failed to delete L1 shaper\n");
            return rc;
        }
    }
    return QOS_EA_OK;
}

// ---- The three actions -----------------------------------------------------------------------

bool is_agg_shaper_mbr(const if_qos *ifq)
{
    return (ifq->pwhe_flags & IF_QOS_PWHE_AGG_SHAPER_MBR) != 0;
}

qos_rc refuse_agg_shaper_mbr(uint32_t, if_qos *, const qos_ea_resolution *)
{
    // Stands in until qos_ea_tm_set_agg_shaper_mbr_op() installs a handler, so the pointer below
    // can be called without a null test.
    return QOS_EA_ERR_INVALID;
}

qos_ea_tm_agg_shaper_mbr_fn agg_shaper_mbr_op = refuse_agg_shaper_mbr;

// A PWHE aggregate-shaper member's policy lives in its member's shaper: the PWHE services do
// the whole work (and keep `pgm`).
qos_rc agg_shaper_mbr(uint32_t action, if_qos *ifq, const qos_ea_resolution *res)
{
    qos_rc rc = agg_shaper_mbr_op(action, ifq, res);
    // The name only serves the log text. Anything that is neither add nor remove is named and
    // traced as a modify; the callers in this file pass just these three actions.
    const char *name = action == QOS_EA_TM_ADD      ? "qos_ea_add_pwhe_agg_shaper_mbr"
                       : action == QOS_EA_TM_REMOVE ? "qos_ea_remove_pwhe_agg_shaper_mbr"
                                                    : "qos_ea_modify_bw_pwhe_agg_shaper_mbr";
    if (rc != QOS_EA_OK) {
        tm_err_trace(action == QOS_EA_TM_ADD      ? TR_TM_ADD
                     : action == QOS_EA_TM_REMOVE ? TR_TM_REMOVE
                                                  : TR_TM_MODIFY,
                     ifq->ifh, rc);
        qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_program_traffic_mgr",
                           "%s - %s failed for ifh 0x%x ul_ifh: 0x%x and dir %d rc: %x (%s)", name,
                           ifq->ifh, ifq->ul_ifh, ifq->dir, rc, cerr_strerror(rc));
    }
    return rc;
}

qos_rc tm_add(if_qos *ifq, const qos_ea_resolution *res, const qos_class_list &cl)
{
    // This test comes first, so a member record never reaches the port shaper or the tree code,
    // nor the lines there that set the programmed bit.
    if (is_agg_shaper_mbr(ifq))
        return agg_shaper_mbr(QOS_EA_TM_ADD, ifq, res);
    if (ifq->port_shaper) {
        qos_rc rc = qos_ea_port_shaper_add(ifq, cl);
        if (rc != QOS_EA_OK) {
            tm_err_trace(TR_TM_ADD, ifq->ifh, rc);
            qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_program_traffic_mgr",
                               "%s - port shaper add failed, rc %d\n", rc);
        }
        // The port shaper function sets the programmed bit itself on success, so this early return
        // doesn't skip it.
        return rc;
    }
    qos_rc rc = qos_ea_config_policy_in_tm(ifq, res, cl);
    if (rc != QOS_EA_OK) {
        tm_err_trace(TR_TM_ADD, ifq->ifh, rc);
        qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_tm_add",
                           "%s - Policy config in TM failed, rc 0x%x\n", rc);
        qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_program_traffic_mgr",
                           "%s - tm add failed, rc %d\n", rc);
        return rc;
    }
    // Set only after the whole configuration has succeeded. tm_remove() does nothing without this
    // bit, so a failed add must have cleaned up after itself by then.
    ifq->pgm |= IF_QOS_PGM_TM;
    return QOS_EA_OK;
}

// What is left of the record's tree or port shaper goes by its key: after a removal that ended
// between the node deallocation and the save of its stage, the handles are unknown to the traffic
// manager, and the removal must still end (a restart would meet the same handles).
qos_rc remove_tree_by_key(const if_qos *ifq)
{
    auto *list = static_cast<tsr_hal_qos_ifh_list *>(tmhal_calloc(1, sizeof(tsr_hal_qos_ifh_list)));
    if (!list)
        return QOS_EA_ERR_NOMEM;
    // A list of one: only this record's key is given, so other records' trees aren't named in the
    // removal.
    list->count = 1;
    list->qos_ifh[0] = qos_ea_tm_key(ifq);
    tsr_hal_qos_ifh_remove_reply out{};
    qos_rc rc = tsr_hal_wrapper_remove_qos_ifh(list, &out);
    std::free(list);
    return rc;
}

qos_rc tm_remove(if_qos *ifq, const qos_class_list &cl)
{
    if (is_agg_shaper_mbr(ifq))
        return agg_shaper_mbr(QOS_EA_TM_REMOVE, ifq, nullptr); // handed on whatever `pgm` says
    if (!(ifq->pgm & IF_QOS_PGM_TM))
        return QOS_EA_OK; // nothing programmed: a second remove is harmless
    // Remembered because it selects the deallocation, the wording of the logs and whether the
    // record is saved at the end.
    bool port_shaper = ifq->port_shaper != 0;
    qos_rc rc =
        port_shaper ? qos_ea_deallocate_port_shaper(ifq, cl) : qos_ea_deallocate_tm_nodes(ifq, cl);
    // The result of the removal by key replaces the unknown-handle error. If it succeeds, the code
    // below treats the removal as an ordinary success and clears the programmed bit.
    if (rc == TSR_HAL_ERR_UNKNOWN_HANDLE)
        rc = remove_tree_by_key(ifq);
    if (rc != QOS_EA_OK) {
        tm_err_trace(TR_TM_REMOVE, ifq->ifh, rc);
        qos_ea_debug_named(QOS_EA_DBG_ERROR,
                           port_shaper ? "qos_ea_port_shaper_remove" : "qos_ea_tm_remove",
                           "%s - node de-allocation failed, rc %d\n", rc);
        qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_program_traffic_mgr",
                           port_shaper ? "%s - port queue remove failed, rc %d\n"
                                       : "%s - tm remove failed, rc %d\n",
                           rc);
        // The programmed bit is still set at this point, so the same removal can be tried again.
        return rc;
    }
    ifq->pgm &= static_cast<uint8_t>(~IF_QOS_PGM_TM);
    if (!port_shaper)
        (void)qos_ea_chkpt_save_if_qos(ifq);
    return QOS_EA_OK;
}

qos_rc tm_modify(if_qos *ifq, const qos_class_list &cl)
{
    if (is_agg_shaper_mbr(ifq))
        return agg_shaper_mbr(QOS_EA_TM_MODIFY, ifq, nullptr);
    if (ifq->port_shaper) {
        // A port shaper has no separate modify: sending the full configuration again is the
        // change.
        qos_rc rc = qos_ea_port_shaper_add(ifq, cl);
        if (rc != QOS_EA_OK) {
            tm_err_trace(TR_TM_MODIFY, ifq->ifh, rc);
            qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_program_traffic_mgr",
                               "%s - port shaper add failed, rc %d\n", rc);
        }
        return rc;
    }
    // Prints the caller's class list. The modify itself fetches the classes anew from the record,
    // so the values sent may differ from those shown here.
    qos_ea_hal_print_class_table(cl, ifq->num_classes);
    // Set before the modify and not taken back if it fails. Nodes may still be in place after a
    // failed modify, and with the bit set a later tm_remove() sends the deallocation instead of
    // returning at once.
    ifq->pgm |= IF_QOS_PGM_TM;
    qos_rc rc = qos_ea_modify_policy_in_tm(ifq);
    if (rc != QOS_EA_OK) {
        tm_err_trace(TR_TM_MODIFY, ifq->ifh, rc);
        qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_tm_modify",
                           "%s - node modification failed, rc %d\n", rc);
        qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_program_traffic_mgr",
                           "%s - tm modify failed, rc %d\n", rc);
    }
    return rc;
}

// ---- Modify request --------------------------------------------------------------------------

uint8_t modify_flags(const if_qos *ifq)
{
    // Gathers the interface flags, the aggregator state and the fragment state in one byte. For
    // example, an initialised aggregator with several top classes gives 0x01 | 0x04 | 0x20 = 0x25.
    // A record that defines a fragment adds 0x80 at policy depth 2 and 0x40 at another depth.
    uint8_t f = 0;
    if (ifq->intf_flags & IF_QOS_INTF_MULTI_TOP_CLASSES)
        f |= 0x01;
    if (ifq->intf_flags & IF_QOS_INTF_INITIALISED)
        f |= 0x04;
    if (ifq->intf_flags & IF_QOS_INTF_OUTPUT_STATS)
        f |= 0x08;
    if (is_aggregator(ifq))
        f |= 0x20;
    if (defines_sfrag(ifq))
        f |= ifq->policy_depth == 2 ? 0x80 : 0x40;
    return f;
}

qos_rc build_modify_request(const if_qos *ifq, const qos_class_list &cl, uint32_t n)
{
    auto *bytes = static_cast<uint8_t *>(tmhal_bufs.cur.modify_req);
    // Fills the full length for `n` classes, so the buffer must have been sized for at least that
    // many; qos_ea_modify_policy_in_tm() checks this before calling.
    std::memset(bytes, 0xFF, tm_modify_request_bytes(n));
    tm_modify_request_hdr h;
    // Loaded back from the filled bytes so that header fields not assigned below keep their
    // all-ones value when the header is written again.
    std::memcpy(&h, bytes, sizeof h);
    h.tm_key = qos_ea_tm_key(ifq);
    h.num_classes = n;
    h.flags = modify_flags(ifq);
    h.root_handle = ifq->root_handle;
    h.zero = 0;
    std::memcpy(bytes, &h, sizeof h);
    // The refresh walk rebuilt the classes from the policy alone: the default shaper the add
    // gave the first class goes with them again, or the modify would take it off.
    set_iflx_default_shaper(ifq, cl);
    for (uint32_t i = 0; i < n; i++) {
        if (qos_rc rc = check_class("qos_ea_modify_policy_in_tm", cl, i))
            return rc;
        const class_info *ci = cl[i];
        tm_modify_entry e;
        std::memcpy(&e.config, ci->tmp->tm_config, sizeof e.config);
        // Unlike an add, a modify names existing nodes: each class must still carry the handle
        // that its configuration stored in `node_handle`.
        handle_of(ci, &e.handle);
        std::memcpy(bytes + tm_modify_entry_offset(i), &e, sizeof e);
    }
    return QOS_EA_OK;
}

void report_inconsistent(const if_qos *ifq, qos_rc rc)
{
    char text[256];
    // Goes to the system log and not only to the debug trace, because hardware and record no
    // longer match. A long policy name is cut to fit the buffer, still with a terminating zero.
    std::snprintf(text, sizeof text,
                  "ifh : %x ul_ifh: %x policy: %s Inconsistent state, rollback failed", ifq->ifh,
                  ifq->ul_ifh, ifq->policy_name);
    tarn_errmsg(&tarn_msg_rec_qos_ea_init_failed, 3, text, cerr_strerror(rc));
}

// ---- Port shaper ----------------------------------------------------------------------------

// A port-shaper step refused for want of an input: traced with `word`, logged under `fn`.
qos_rc port_shaper_refused(const char *fn, uint64_t word, const char *text)
{
    // `word` tells refusals apart: mostly the interface handle, or the bad direction. When the
    // record is null there is no handle to give, so a fixed number shows which function refused.
    tm_err_trace(TR_PS_NULL, word);
    qos_ea_debug_named(QOS_EA_DBG_ERROR, fn, text);
    return QOS_EA_ERR_INVALID;
}

void log_port_shaper_failure(const char *text, const if_qos *ifq, qos_rc rc)
{
    tm_err_trace(TR_PS_CONFIG, ifq->ifh, rc);
    qos_ea_debug_named(QOS_EA_DBG_ERROR, "qos_ea_config_port_shaper", text, rc,
                       static_cast<unsigned long long>(ifq->qos_ifh), ifq->ifh, ifq->ul_ifh,
                       ifq->policy_name, unsigned(ifq->num_classes), unsigned(ifq->policy_depth),
                       cerr_strerror(rc));
}

} // namespace

// ---- Priority mode ---------------------------------------------------------------------------

// The seven priority counts are summed wide: 256 queues of one level must not read as none.
qos_ea_priority_mode qos_ea_policy_priority_mode(const if_qos *ifq, uint32_t mqc_level_depth,
                                                 const qos_class_list &cl)
{
    uint32_t p[PRIO_LEVELS] = {};
    // At depth 1 the queues hang directly below the root and the record has the counts. Otherwise
    // they are summed over the child queues of the classes, skipping null entries.
    if (mqc_level_depth == 1) {
        for (uint32_t k = 0; k < PRIO_LEVELS; k++)
            p[k] = ifq->depth0_queue_count[k];
    } else {
        // Clamped because callers other than qos_ea_program_traffic_mgr() may not have checked the
        // count against the list's size.
        uint32_t n = ifq->num_classes < QOS_MAX_CLASSES ? ifq->num_classes : QOS_MAX_CLASSES;
        for (uint32_t i = 0; i < n; i++)
            if (const class_info *ci = cl[i])
                for (uint32_t k = 0; k < PRIO_LEVELS; k++)
                    p[k] += ci->child_queue_count[k];
    }
    uint32_t sum = 0, sum_3_to_7 = 0;
    bool at_most_one = true;
    for (uint32_t k = 0; k < PRIO_LEVELS; k++) {
        sum += p[k];
        // Index 2 is p3, so this sum covers p3 to p7, the levels that go beyond the first two
        // priorities.
        if (k >= 2)
            sum_3_to_7 += p[k];
        if (p[k] > 1)
            at_most_one = false;
    }
    qos_ea_debug_named(QOS_EA_DBG_HAL, "qos_get_priority_config_mode",
                       "%s - Check eight priority config mode, sum = %d, P1 = %d,P2 = %d, P3 = %d, "
                       "P4 = %d, P5 = %d, P6 = %d,P7 = %d\n",
                       sum, p[0], p[1], p[2], p[3], p[4], p[5], p[6]);
    // Both modes need each level to have at most one queue. With p1 = p2 = 1 the result is
    // priority only; adding p3 = 1 turns on the eight-priority mode too. With p1 = 2 both are off
    // whatever the other counts are, and with no priority queue at all both are off as well.
    return {sum != 0 && at_most_one, sum_3_to_7 != 0 && at_most_one};
}

// ---- Buffers ---------------------------------------------------------------------------------

qos_rc allocate_tmhal_api_buffers(uint32_t type, uint32_t n, void **config_req, void **config_resp,
                                  void **modify_req, void **modify_resp, void **dealloc_req,
                                  void **dealloc_resp)
{
    // The slots passed must fit the type exactly: all of the group that is needed and none of the
    // other. A mixed call is refused before anything is allocated.
    bool cfg_slots = config_req && config_resp && modify_req && modify_resp;
    bool any_cfg_slot = config_req || config_resp || modify_req || modify_resp;
    bool dealloc_slots = dealloc_req && dealloc_resp;
    bool any_dealloc_slot = dealloc_req || dealloc_resp;
    if (is_config_type(type)) {
        if (!cfg_slots || any_dealloc_slot)
            return QOS_EA_ERR_INVALID;
        size_t sizes[] = {tm_config_request_bytes(n), tm_config_response_bytes(n),
                          tm_modify_request_bytes(n), tm_modify_response_bytes(n)};
        void **slots[] = {config_req, config_resp, modify_req, modify_resp};
        void *got[4] = {};
        // All or nothing: when one allocation fails, the earlier ones are freed in reverse and the
        // caller's slots stay untouched. They are written only once all four exist.
        for (int k = 0; k < 4; k++) {
            got[k] = tmhal_calloc(1, sizes[k]);
            if (!got[k]) {
                for (int j = k - 1; j >= 0; j--)
                    std::free(got[j]);
                return QOS_EA_ERR_NOMEM;
            }
        }
        for (int k = 0; k < 4; k++)
            *slots[k] = got[k];
        return QOS_EA_OK;
    }
    if (type == QOS_EA_TM_REMOVE) {
        if (!dealloc_slots || any_cfg_slot)
            return QOS_EA_ERR_INVALID;
        void *req = tmhal_calloc(1, tm_dealloc_request_bytes(n));
        if (!req)
            return QOS_EA_ERR_NOMEM;
        void *resp = tmhal_calloc(1, tm_dealloc_response_bytes(n));
        if (!resp) {
            std::free(req);
            return QOS_EA_ERR_NOMEM;
        }
        *dealloc_req = req;
        *dealloc_resp = resp;
        return QOS_EA_OK;
    }
    // An unknown type allocates nothing and isn't an error here; the action switch in
    // qos_ea_program_traffic_mgr() is what refuses it.
    return QOS_EA_OK;
}

qos_rc reallocate_tmhal_api_buffers(uint32_t type, uint32_t n)
{
    // Called twice per programming call: with the class count before the action and with 0 after
    // it. Counts up to the default use the default buffers, larger ones get a fresh per-call set.
    tmhal_buffer_slots &pc = tmhal_bufs.per_call;
    tmhal_buffer_slots &cur = tmhal_bufs.cur;
    if (n > TMHAL_DEFAULT_CLASSES) {
        if (!is_config_type(type) && type != QOS_EA_TM_REMOVE)
            return QOS_EA_OK;
        release_per_call(); // a call that never ended must not leak its buffers
        // Allocated into a local set first. If that fails, `per_call` is empty and `cur` has
        // already been moved off it, so the shared state stays usable.
        tmhal_buffer_slots fresh = {};
        qos_rc rc = is_config_type(type)
                        ? allocate_tmhal_api_buffers(type, n, &fresh.config_req, &fresh.config_resp,
                                                     &fresh.modify_req, &fresh.modify_resp, nullptr,
                                                     nullptr)
                        : allocate_tmhal_api_buffers(type, n, nullptr, nullptr, nullptr, nullptr,
                                                     &fresh.dealloc_req, &fresh.dealloc_resp);
        if (rc != QOS_EA_OK) {
            tm_err_trace(TR_TM_NOMEM, type, n);
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - no memory\n");
            return rc;
        }
        pc = fresh;
        // Only the group this action needs is switched; the other stays as it was. That is why
        // undo_config(), which deallocates during an add, can't count on the current deallocation
        // buffers being large enough.
        if (is_config_type(type)) {
            cur.config_req = pc.config_req;
            cur.config_resp = pc.config_resp;
            cur.modify_req = pc.modify_req;
            cur.modify_resp = pc.modify_resp;
        } else {
            cur.dealloc_req = pc.dealloc_req;
            cur.dealloc_resp = pc.dealloc_resp;
        }
        // Describes the group just switched, not all of `cur`. qos_ea_modify_policy_in_tm()
        // compares its class count with this number.
        tmhal_bufs.cur_num_classes = n;
        return QOS_EA_OK;
    }
    const tmhal_buffer_slots &d = tmhal_bufs.dflt;
    if (is_config_type(type)) {
        cur.config_req = d.config_req;
        cur.config_resp = d.config_resp;
        cur.modify_req = d.modify_req;
        cur.modify_resp = d.modify_resp;
        tmhal_bufs.cur_num_classes = TMHAL_DEFAULT_CLASSES;
    } else if (type == QOS_EA_TM_REMOVE) {
        cur.dealloc_req = d.dealloc_req;
        cur.dealloc_resp = d.dealloc_resp;
        tmhal_bufs.cur_num_classes = TMHAL_DEFAULT_CLASSES;
    }
    // Comes after the current pointers have been set to the defaults, so nothing refers to the
    // per-call buffers when they are freed.
    release_per_call();
    return QOS_EA_OK;
}

// ---- Port shaper -----------------------------------------------------------------------------

qos_rc qos_ea_config_port_shaper(if_qos *ifq, const qos_class_list &cl)
{
    if (!ifq)
        return port_shaper_refused(__func__, 4, "%s - NULL if_qos\n");
    // Built on the stack and not in the current request buffer, so the policy's own configuration
    // request survives; log_priority_mode() still reads the level depth from it afterwards.
    tm_port_shaper_request req = {};
    if (qos_ea_dir_to_hal_dir(ifq->dir, &req.hal_dir) != QOS_EA_OK)
        return port_shaper_refused(__func__, ifq->dir, "%s - bad dir\n");
    req.chip = ifq->chip;
    req.port_word = qos_ea_tm_port_word(ifq);
    req.sat_vport = ifq->sat_vport;
    // The deallocation sends the same plain handle as its key, so the two must be changed
    // together.
    req.qos_ifh = ifq->qos_ifh;
    req.is_icl_l2 = (ifq->intf_flags & IF_QOS_INTF_ICL_L2) ? 1 : 0;
    req.intf_type = ifq->intf_type;
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - is_icl_l2:%d", req.is_icl_l2);
    qos_ea_debug(QOS_EA_DBG_TRACE, "%s - %s: ifh 0x%x sat_vport %d\n", __func__, ifq->ifh,
                 unsigned(ifq->sat_vport));
    // The shaper's rates come from the first class of the list; the other classes play no part in
    // the port shaper.
    class_info *shaper = cl[0];
    if (!shaper)
        return port_shaper_refused(__func__, ifq->ifh, "%s - NULL class_info\n");
    if (!shaper->tmp)
        return port_shaper_refused(__func__, ifq->ifh, "%s - NULL class_info->tmp\n");
    std::memcpy(&req.config, shaper->tmp->tm_config, sizeof req.config);
    // Uses the configuration response buffer even during a modify, so its earlier contents must
    // have been consumed before this call.
    auto *resp = static_cast<uint8_t *>(tmhal_bufs.cur.config_resp);
    if (!resp)
        return port_shaper_refused(__func__, ifq->ifh, "%s - traffic-manager buffers not set up\n");
    qos_rc rc = tsr_hal_wrapper_engine_op(TSR_HAL_OP_PORT_SHAPER, &req, resp);
    if (rc != QOS_EA_OK) {
        log_port_shaper_failure("%s - Port shaper config failed: rc 0x%x qos_ifh 0x%llx ifh 0x%x "
                                "ul_ifh 0x%x policy %s num_cl %d dep %d Status: %s\n",
                                ifq, rc);
        return rc;
    }
    tm_config_response_hdr h;
    std::memcpy(&h, resp, sizeof h);
    if (h.num_configured != TSR_HAL_TM_STATUS_OK) {
        log_port_shaper_failure("%s - Port shape config failed: rc 0x%x qos_ifh 0x%llx ifh 0x%x "
                                "ul_ifh 0x%x policy %s num_cl %d dep %d Status: %s\n",
                                ifq, h.status);
        return h.status;
    }
    // The class result follows the header directly. It replaces what the tree configuration left
    // in the first class's `tm_result`, but not the ids and node handle already copied into the
    // class itself.
    std::memcpy(shaper->tmp->tm_result, resp + sizeof h, sizeof(tm_class_result));
    // The only link to the programmed shaper: qos_ea_deallocate_port_shaper() later sends this
    // handle to free it.
    ifq->l1_handle = h.l1_handle;
    return QOS_EA_OK;
}

qos_rc qos_ea_deallocate_port_shaper(if_qos *ifq, const qos_class_list &cl)
{
    if (!ifq)
        return port_shaper_refused(__func__, 5, "%s - NULL if_qos\n");
    auto *bytes = static_cast<uint8_t *>(tmhal_bufs.cur.dealloc_req);
    if (!bytes)
        return port_shaper_refused(__func__, ifq->ifh, "%s - traffic-manager buffers not set up\n");
    tm_dealloc_request_hdr h;
    // Unassigned fields stay all ones. `icl_word` depends on this: it is zeroed for ordinary
    // interfaces and keeps the all-ones value for an ICL L2 interface.
    std::memset(&h, 0xFF, sizeof h);
    h.tm_key = ifq->qos_ifh;
    if (!(ifq->intf_flags & IF_QOS_INTF_ICL_L2))
        h.icl_word = 0;
    h.num_handles = 1;
    h.intf_type = ifq->intf_type;
    h.root_handle = ifq->root_handle;
    std::memcpy(bytes, &h, sizeof h);
    if (!cl[0])
        return port_shaper_refused(__func__, ifq->ifh, "%s - NULL class_info\n");
    // Sends the shaper's handle from the record, not the first class's node handle, which a tree
    // removal has already emptied by the time it gets here.
    std::memcpy(bytes + tm_dealloc_handle_offset(0), &ifq->l1_handle, sizeof(node_handle));
    uint16_t no_profile = TSR_HAL_TM_NO_POLICE_PROFILE;
    // Laid out as a list of one, hence a total of 1 and index 0, matching `num_handles` above.
    std::memcpy(bytes + tm_dealloc_profile_offset(1, 0), &no_profile, sizeof no_profile);
    qos_rc rc =
        tsr_hal_wrapper_engine_op(TSR_HAL_OP_PORT_SHAPER_FREE, bytes, tmhal_bufs.cur.dealloc_resp);
    if (rc != QOS_EA_OK) {
        tm_err_trace(TR_PS_DEALLOC, ifq->ifh, rc);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - node deallocate failed, rc %d\n", rc);
    }
    return rc;
}

qos_rc qos_ea_port_shaper_add(if_qos *ifq, const qos_class_list &cl)
{
    // Serves the add and the modify alike. The null tests on `ifq` further down are needed because
    // the configuration reports a null record as an error and control still comes back here.
    qos_rc rc = qos_ea_config_port_shaper(ifq, cl);
    if (rc == QOS_EA_OK) {
        ifq->pgm |= IF_QOS_PGM_TM;
    } else {
        tm_err_trace(TR_PS_ADD, ifq ? ifq->ifh : 0, rc);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Port queue config in TM failed, rc 0x%x\n", rc);
    }
    if (ifq)
        qos_ea_hal_print_class_table(cl, ifq->num_classes);
    return rc;
}

// ---- Programming -----------------------------------------------------------------------------

qos_rc qos_ea_program_traffic_mgr(uint32_t action, if_qos *ifq, const qos_ea_resolution *res,
                                  const qos_class_list &classes)
{
    if (!ifq) {
        tm_err_trace(TR_TM_NULL_IFQ, action);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - if_qos NULL\n");
        return QOS_EA_ERR_INVALID;
    }
    // Must come before the buffers are sized and the classes walked, as the loops below index the
    // class list up to this count.
    if (ifq->num_classes > QOS_MAX_CLASSES) {
        tm_err_trace(TR_TM_TOO_MANY, ifq->num_classes);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - num_classes out of bounds %d\n",
                     unsigned(ifq->num_classes));
        return QOS_EA_ERR_INVALID;
    }
    if (!tmhal_bufs.dflt.config_req || !tmhal_bufs.dflt.dealloc_req) {
        // Start-up never ran: there is nothing to build a request in.
        tm_err_trace(TR_TM_REALLOC, action, QOS_EA_ERR_INVALID);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - traffic-manager buffers not set up\n");
        return QOS_EA_ERR_INVALID;
    }
    // Has to precede the action, since the request builders write `num_classes` entries without
    // checking the buffer's size themselves.
    qos_rc rc = reallocate_tmhal_api_buffers(action, ifq->num_classes);
    if (rc != QOS_EA_OK) {
        tm_err_trace(TR_TM_REALLOC, action, rc);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - reallocate_tmhal_api_buffers() failed %d\n", rc);
        return rc;
    }
    switch (action) {
    case QOS_EA_TM_ADD:
        rc = tm_add(ifq, res, classes);
        break;
    case QOS_EA_TM_REMOVE:
        rc = tm_remove(ifq, classes);
        break;
    case QOS_EA_TM_MODIFY:
        rc = tm_modify(ifq, classes);
        break;
    default:
        tm_err_trace(TR_TM_BAD_ACTION, action);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bad action type %d\n", action);
        rc = QOS_EA_ERR_INVALID;
        break;
    }
    // Runs after a failed action too, so per-call buffers never outlive the call. A count of 0
    // takes the path back to the defaults, which allocates nothing.
    if (qos_rc back = reallocate_tmhal_api_buffers(action, 0)) {
        tm_err_trace(TR_TM_REALLOC, action, back);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - reallocate_tmhal_api_buffers(0) failed %d\n", back);
        return back;
    }
    return rc;
}

qos_rc qos_ea_modify_policy_in_tm(if_qos *ifq)
{
    if (!ifq) {
        tm_err_trace(TR_TM_NULL_IFQ, QOS_EA_TM_MODIFY);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL if_qos\n");
        return QOS_EA_ERR_INVALID;
    }
    uint32_t n = ifq->num_classes;
    // This function can be called without qos_ea_program_traffic_mgr(), so it checks for itself
    // that the current modify buffer exists and was sized for this many classes.
    if (n > QOS_MAX_CLASSES || n > tmhal_bufs.cur_num_classes || !tmhal_bufs.cur.modify_req) {
        tm_err_trace(TR_TM_TOO_MANY, n);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - num_classes out of bounds %d\n", n);
        return QOS_EA_ERR_INVALID;
    }
    qos_class_list cl; // the classes as the refresh left them, whatever the caller holds
    qos_rc rc = qos_util_extract_class_info(ifq, &cl);
    if (rc != QOS_EA_OK) {
        tm_err_trace(TR_TM_MODIFY_CFG, ifq->ifh, rc);
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - qos_util_extract_class_info ifh: %x ul_ifh: %x failed: %s", ifq->ifh,
                     ifq->ul_ifh, cerr_strerror(rc));
        return rc;
    }
    if ((rc = build_modify_request(ifq, cl, n)))
        return rc;
    rc = tsr_hal_wrapper_modify_config(tmhal_bufs.cur.modify_req, tmhal_bufs.cur.modify_resp);
    if (rc != QOS_EA_OK) {
        tm_err_trace(TR_TM_MODIFY_CFG, ifq->ifh, rc);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - node config failed. rc(%x) %s", rc, cerr_strerror(rc));
        return rc;
    }
    tm_modify_response_hdr r;
    std::memcpy(&r, tmhal_bufs.cur.modify_resp, sizeof r);
    // The wrapper call succeeding only means that an answer came back; whether the nodes were
    // changed is in the response.
    if (r.ok == 0) {
        rc = r.error_code;
        tm_err_trace(TR_TM_MODIFY_CFG, ifq->ifh, rc);
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh: %x ul_ifh: %x policy: %s node modify failed: %s",
                     ifq->ifh, ifq->ul_ifh, ifq->policy_name, cerr_strerror(rc));
        // If the old settings were put back, the policy still runs as before and the error code is
        // enough. Without a rollback the hardware may be half changed, which also goes to the
        // system log.
        if (r.rolled_back == 0)
            report_inconsistent(ifq, rc);
        return rc;
    }
    qos_ea_hal_print_class_table(cl, n);
    // The tree modify doesn't cover the L1 port shaper, so it is programmed again from the first
    // class. An error there is returned although the tree has already been changed.
    if (ifq->has_l1_shaper)
        return qos_ea_config_port_shaper(ifq, cl);
    return QOS_EA_OK;
}

qos_rc qos_ea_dir_to_hal_dir(uint32_t dir, uint32_t *hal_dir)
{
    // The two valid directions map to themselves. For others the output is still written, as 2, so
    // it is never left unset, but callers must go by the return code.
    if (dir == 0 || dir == 1) {
        *hal_dir = dir;
        return QOS_EA_OK;
    }
    *hal_dir = 2;
    return QOS_EA_ERR_INVALID;
}

uint64_t qos_ea_tm_key(const if_qos *ifq)
{
    // Only user and record instances get a composed key; for other types the interface handle is
    // the key. Configure, modify and deallocate all call this, and a tree is found again only if
    // its inputs haven't changed since the add.
    if (ifq->instance_type != IF_QOS_INSTANCE_USER && ifq->instance_type != IF_QOS_INSTANCE_RECORD)
        return ifq->qos_ifh;
    // The fields are joined by OR without masking, so each must fit below the next shift: `ul_id`,
    // for one, has the six bits 16 to 21. For example, instance 5, `ul_id` 1, direction 1 and the
    // rest zero give 0x10C000010005.
    return uint64_t(ifq->instance_id) | (uint64_t(ifq->ul_id) << 16) |
           (uint64_t(ifq->base_ul_id) << 22) | 0x104000000000ull | (uint64_t(ifq->dir) << 39) |
           (uint64_t(ifq->chip) << 40) | (uint64_t(qos_ea_get_ifh_chip_id(ifq->port)) << 51);
}

uint32_t qos_ea_tm_port_word(const if_qos *ifq)
{
    // The port sits in the low byte and the satellite port above it: port 3 with `sat_vport` 5
    // gives 0x503. The mask keeps 13 bits of `sat_vport`, so higher ones are dropped and don't
    // spill further up.
    return ifq->port | ((uint32_t(ifq->sat_vport) << 8) & 0x1fff00);
}

void qos_ea_populate_class_info(class_info *ci, const tm_class_result *result, uint32_t with_handle)
{
    // The scratch part may be absent, and then only the lasting ids are stored. When present it
    // also receives the root handle, in the field write_config_entries() reads for a class that
    // refers to a service fragment.
    if (ci->tmp) {
        std::memcpy(ci->tmp->tm_result, result, sizeof *result);
        std::memcpy(ci->tmp->sfrag_root_handle, &result->root_handle, sizeof result->root_handle);
    }
    // With 0 the class keeps the node handle it has, for a result whose handle shouldn't replace
    // it; the ids below are taken over either way.
    if (with_handle)
        ci->node_handle = result->handle;
    const node_handle *rh = &result->root_handle;
    qos_ea_debug(
        QOS_EA_DBG_HAL,
        "%s - class walk_idx: 0x%x sfrag: %d rh i: %d level: %d o: %d police_profile_id %d",
        unsigned(ci->walk_idx), unsigned(ci->sfrag_info), node_handle_idx(rh),
        node_handle_level(rh), node_handle_offset(rh), unsigned(result->police_profile_id));
    ci->stats_id = result->stats_id;
    ci->police_stats_id = result->police_stats_id;
    ci->police_profile_id = result->police_profile_id;
    std::memcpy(ci->qid_words, result->qid_words, sizeof result->qid_words);
    ci->hal_aux_word = result->aux_word;
}

// ---- Debug prints ----------------------------------------------------------------------------

void qos_ea_hal_print_class(const class_info *ci)
{
    // Null classes and classes without scratch data are skipped silently, so callers may print a
    // list in any state.
    if (!ci || !ci->tmp || !qos_ea_debug_on(QOS_EA_DBG_HAL))
        return;
    const tmp *t = ci->tmp;
    tm_class_config c;
    std::memcpy(&c, t->tm_config, sizeof c);
    const node_handle *h = &ci->node_handle;
    qos_ea_debug(
        QOS_EA_DBG_HAL,
        "%s - class %s:  node_flags 0x%x, mqc_policy_flags 0x%x, policy_flags 0x%x, level "
        "%d, prio %d, idx %d, result: qid %x, node_handle: np %d, tm %d, level %d, idx %d, "
        "offset %d, shape: cir %u, cbs %u, pir %u, pbs %u, wfq: bw_kbps %u,  xs_ratio %d, "
        "max_xs_ratio %d, parent_kbps %u, q-limit %u, police: color aware %d, type %d, "
        "cir %u, cbs %u, pir %u, pbs %u\n",
        t->class_name, unsigned(ci->node_flags), unsigned(t->mqc_policy_flags),
        unsigned(t->policy_flags), t->level, unsigned(t->prio), unsigned(ci->walk_idx),
        class_info_tmp_qid(ci), node_handle_np(h), node_handle_tm(h), node_handle_level(h),
        node_handle_idx(h), node_handle_offset(h), c.shape_cir_kbps, c.shape_cbs_bytes,
        c.shape_pir_kbps, c.shape_pbs_bytes, c.bw_kbps, unsigned(c.xs_ratio),
        unsigned(c.max_xs_ratio), c.parent_kbps, c.qlimit_bytes, unsigned(c.police.color_aware),
        c.police.police_type, c.police.cir_kbps, c.police.cbs_bytes, c.police.pir_kbps,
        c.police.pbs_bytes);
}

void qos_ea_hal_print_class_table(const qos_class_list &cl, uint32_t n)
{
    if (!qos_ea_debug_on(QOS_EA_DBG_HAL))
        return;
    // Bounded by the list size as well as by `n`, because the table is also printed after
    // failures. The first null entry ends the table.
    for (uint32_t i = 0; i < n && i < QOS_MAX_CLASSES; i++) {
        if (!cl[i]) {
            qos_ea_debug(QOS_EA_DBG_HAL, "%s - NULL class_info\n");
            return;
        }
        qos_ea_hal_print_class(cl[i]);
    }
}

void qos_ea_tm_set_agg_shaper_mbr_op(qos_ea_tm_agg_shaper_mbr_fn fn)
{
    // Passing null doesn't leave a null pointer behind but restores the refusing handler, so
    // member records are then rejected as invalid.
    agg_shaper_mbr_op = fn ? fn : refuse_agg_shaper_mbr;
}
