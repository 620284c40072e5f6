/*
 * Works out the L2 overhead to program for a broadband subscriber, reading the signed configured
 * value and the parent's identity straight from the init-data header kept in the subscriber's
 * record. Control runs from the final-overhead function to the SVLAN lookup, which takes the
 * VLAN-tag delta from the parent record or, when none is stored there yet, computes, stores and
 * checkpoints it. That parent field is the state shared by subscribers under one SVLAN in the same
 * direction. The remaining functions are independent tests on the engine type, the parameters and
 * the configured range.
 */
#include "agent/stores/overhead.h"

#include <cstring>

#include "agent/core/chkpt_save_if.h"
#include "agent/core/qos_ea_log.h"
#include "agent/stores/if_qos_store.h"
#include "common/errors.h"
#include "common/if_qos.h"
#include "platform/log/syslog.h"
#include "platform/qos_engine/qos_engine.h"

namespace
{

// The pair after each code names the two values passed to store_error behind it; an underscore
// marks one passed as 0.
constexpr uint32_t TR_DELTA_BAD_ENCAP = 0x9001c0;     // (ifh, encap)
constexpr uint32_t TR_SAVE_DELTA_NULL = 0x9001c1;     // (_, _)
constexpr uint32_t TR_SAVE_DELTA_CHKPT = 0x9001c2;    // (ifh, rc)
constexpr uint32_t TR_SVLAN_TAG_NULL = 0x9001c3;      // (_, _)
constexpr uint32_t TR_SVLAN_TAG_SEARCH = 0x9001c4;    // (parent_ifh, rc)
constexpr uint32_t TR_SVLAN_TAG_NO_PARENT = 0x9001c5; // (ifh, parent_ifh)
constexpr uint32_t TR_SVLAN_TAG_SAVE = 0x9001c6;      // (ifh, rc)
constexpr uint32_t TR_FINAL_OVERHEAD_NULL = 0x9001c7; // (_, _)

int16_t header_l2_overhead(const if_qos *ifq)
{
    // Copied bytewise so the offset needs no alignment, and into a signed type so that negative
    // overheads survive: 0xfff8 reads as -8.
    int16_t v;
    std::memcpy(&v, ifq->init_data + INIT_HDR_L2_OVERHEAD, sizeof(v));
    return v;
}

// T sets how many bytes are read, so it must match the width of the header field at `off`; neither
// the offset nor the width is checked here.
template <typename T> T header_word(const if_qos *ifq, size_t off)
{
    T v;
    std::memcpy(&v, ifq->init_data + off, sizeof(v));
    return v;
}

} // namespace

bool qos_ea_is_legacy_np_engine(void)
{
    int type = qos_ea_get_engine_type();
    return type >= 1 && type <= 3;
}

uint32_t qos_ea_l2_overhead_exists(uint32_t *exists, bng_params params)
{
    // Both requests count only while `valid` is set: cell tax 1 with valid 0 gives 0.
    uint32_t needed = params.valid && (params.atm_cell_tax || params.l2_ovhd_offset) ? 1 : 0;
    if (needed)
        store_debug(store_cat::l2_ovhd, "%s - L2 Overhead changed, ATM processing required.",
                    __func__);
    else
        store_debug(store_cat::l2_ovhd, "%s - No L2/ATM Overhead processing required.", __func__);
    if (exists != nullptr)
        *exists = needed;
    return 0;
}

uint32_t is_atm_subscriber(const if_qos *ifq, bng_params *params)
{
    if (ifq == nullptr || params == nullptr)
        return 0;
    // Fills `params` even when the answer turns out to be 0; only the null return above leaves it
    // untouched.
    get_bng_params(ifq, ifq->init_data, params);
    uint32_t exists = 0;
    qos_ea_l2_overhead_exists(&exists, *params);
    return exists;
}

uint32_t is_overhead_valid(const if_qos *ifq)
{
    if (ifq == nullptr)
        return 0;
    int32_t v = header_l2_overhead(ifq);
    return v >= L2_OVERHEAD_MIN_BYTES && v <= L2_OVERHEAD_MAX_BYTES ? 1 : 0;
}

uint32_t qos_ea_get_interface_vlan_tag(uint32_t *encap)
{
    if (encap != nullptr)
        *encap = VLAN_ENCAP_DOUBLE;
    return 0;
}

uint32_t qos_ea_delta_atm_overhead(uint32_t ifh, uint16_t *delta)
{
    // Starts at 0, which matches neither tag kind, so an encapsulation left unset would reach the
    // error branch.
    uint32_t encap = 0;
    uint32_t rc = qos_ea_get_interface_vlan_tag(&encap);
    if (delta == nullptr)
        return rc;
    if (encap == VLAN_ENCAP_DOUBLE) {
        store_debug(store_cat::l2_ovhd, "%s - Encap type on this interface is: VLAN_DOUBLE_TAG.",
                    __func__);
        *delta = VLAN_TAG_DOUBLE_BYTES;
    } else if (encap == VLAN_ENCAP_SINGLE) {
        *delta = VLAN_TAG_SINGLE_BYTES;
    } else {
        store_error(TR_DELTA_BAD_ENCAP, ifh, encap,
                    "%s -  Invalid VLAN TAG Value. Could not get single  or double vlan tag value "
                    "from ether pd, "
                    "ifh:0x%x, tag: 0x%x.\n",
                    __func__, ifh, encap);
    }
    return rc;
}

uint32_t qos_ea_save_delta_to_svlan_ifqos(if_qos *svlan, uint16_t delta)
{
    if (svlan == nullptr) {
        store_error(TR_SAVE_DELTA_NULL, 0, 0, "%s - NULL input (if_qos) pointer passed. \n",
                    __func__);
        return QOS_EA_ERR_INVALID;
    }
    // Set before the placeholder test and the checkpoint, so the record in memory holds the new
    // delta whatever is returned below.
    svlan->interface_vlan_tag = delta;
    if (svlan->flags & IF_QOS_FLAG_DUMMY_PARENT)
        return 0;
    uint32_t rc = qos_ea_chkpt_save_if_qos(svlan);
    if (rc != 0) {
        store_error(TR_SAVE_DELTA_CHKPT, svlan->ifh, rc, "%s - can't save chkpt, rc %s\n", __func__,
                    cerr_strerror(rc));
    }
    return rc;
}

uint32_t get_svlan_tag_info(const if_qos *subscriber, uint16_t *delta)
{
    if (subscriber == nullptr || delta == nullptr) {
        store_error(TR_SVLAN_TAG_NULL, 0, 0, "%s - NULL ptr\n", __func__);
        return QOS_EA_ERR_INVALID;
    }
    // Stays null when the parent is not a VLAN subinterface, so the null check after the search
    // covers that case as well as a search that yields no record.
    if_qos *svlan = nullptr;
    uint32_t parent_ifh = header_word<uint32_t>(subscriber, INIT_HDR_PARENT_IFH);
    if (header_word<uint16_t>(subscriber, INIT_HDR_PARENT_TYPE) == IM_IFT_VLAN_SUBIF) {
        uint32_t rc = qos_util_search_if_qos(parent_ifh, 0, 0, subscriber->dir, &svlan, nullptr);
        if (rc != 0) {
            store_error(TR_SVLAN_TAG_SEARCH, parent_ifh, rc,
                        "%s - qos_util_search_if_qos failed for ifh 0x%x, rc %s\n", __func__,
                        parent_ifh, cerr_strerror(rc));
            return rc;
        }
    }
    if (svlan == nullptr) {
        store_error(TR_SVLAN_TAG_NO_PARENT, subscriber->ifh, parent_ifh,
                    "%s - NULL parent (svlan) if_qos pointer found. \n", __func__);
        return QOS_EA_ERR_INVALID;
    }
    // Any value other than 4 or 8 means no delta is stored yet. A field of 0 becomes 8 through the
    // double-tag answer and is saved; the next subscriber under this SVLAN reads 8 and skips the
    // whole step.
    uint16_t d = svlan->interface_vlan_tag;
    if (d != VLAN_TAG_SINGLE_BYTES && d != VLAN_TAG_DOUBLE_BYTES) {
        uint32_t rc = qos_ea_delta_atm_overhead(svlan->ifh, &d);
        if (rc == 0)
            rc = qos_ea_save_delta_to_svlan_ifqos(svlan, d);
        if (rc != 0) {
            store_error(TR_SVLAN_TAG_SAVE, svlan->ifh, rc,
                        "%s - saving the VLAN tag delta of ifh 0x%x failed, rc %s\n", __func__,
                        svlan->ifh, cerr_strerror(rc));
            *delta = d;
            return rc;
        }
    }
    *delta = d;
    return 0;
}

uint32_t qos_ea_get_final_atm_overhead(const if_qos *subscriber, int16_t *overhead,
                                       bng_params params)
{
    if (subscriber == nullptr || overhead == nullptr) {
        store_error(TR_FINAL_OVERHEAD_NULL, 0, 0, "%s - NULL ptr\n", __func__);
        return QOS_EA_ERR_INVALID;
    }
    uint16_t delta = 0;
    // Runs before the choice below, so even a user-defined overhead fails without an SVLAN parent
    // record, although the delta then only appears in the log.
    uint32_t rc = get_svlan_tag_info(subscriber, &delta);
    if (rc != 0)
        return rc;
    int16_t configured = header_l2_overhead(subscriber);
    // A user-defined offset is final as configured, while a pre-defined one gives up the tag
    // bytes: configured 18 with delta 8 yields 10, and configured 4 yields -4, hence the signed
    // arithmetic.
    if (params.valid && params.l2_ovhd_offset) {
        *overhead = configured;
        store_debug(store_cat::l2_ovhd,
                    "%s - This is a user-defined L2 overhead, final overhead is:%d, delta:0x%x",
                    __func__, *overhead, delta);
    } else {
        *overhead = static_cast<int16_t>(configured - static_cast<int16_t>(delta));
        store_debug(store_cat::l2_ovhd,
                    "%s - This is pre-defined AAL5 Encap, final overhead is:%d, delta:0x%x",
                    __func__, *overhead, delta);
    }
    return 0;
}
