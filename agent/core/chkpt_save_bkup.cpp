// Savers of the clear-counter backups of classes (table 10). Kept apart from the class savers so
// that a program which links only those does not take the backup code with it.
#include <cstring>

#include "agent/core/chkpt_log.h"
#include "agent/core/chkpt_save_if.h"
#include "common/class_info.h"

namespace
{
// The WRED part of a backup: with the class's default-curve flag the first curve is the queue's
// tail drop; the other curves fill the four random-drop slots in order.
void fill_bkup_wred(const class_info *c, const qos_ea_bkup_clear_counter *b,
                    qos_ea_chkpt_class_bkup_rec *r)
{
    r->wred_curve_count = c->wred_curve_count;
    bool first_is_default = (c->wred_type & CLASS_WRED_DEFAULT_CURVE) != 0;
    uint32_t slot = 0;
    for (uint32_t curve = 0; curve < c->wred_curve_count; curve++) {
        const uint64_t *pair = b->bkup_red_profile_stats + 2 * curve;
        if (curve == 0 && first_is_default) {
            r->tail_drop_pkts = b->bkup_q_stats[0];
            r->tail_drop_bytes = b->bkup_q_stats[1];
            continue;
        }
        if (slot >= QOS_EA_CHKPT_BKUP_WRED_CURVES)
            break; // the record has room for four curves; further ones are not kept
        r->random_drop_pkts[slot] = pair[0];
        r->random_drop_bytes[slot] = pair[1];
        slot++;
    }
}

void fill_bkup_rec(const qos_ea_bkup_clear_counter *b, const class_info *c, uint64_t qos_ifh,
                   qos_ea_chkpt_class_bkup_rec *r)
{
    memset(r, 0, sizeof(*r));
    r->qos_ifh = qos_ifh;
    r->class_recid = c->recid;
    r->bkup_flags = b->bkup_flags;
    r->gen_match_pkts = b->gen_match_pkts;
    r->gen_match_bytes = b->gen_match_bytes;
    if (b->bkup_plc_stats)
        memcpy(r->plc_stats, b->bkup_plc_stats, sizeof(r->plc_stats));
    if (b->bkup_cac_rej_stats)
        memcpy(r->cac_rej_stats, b->bkup_cac_rej_stats, sizeof(r->cac_rej_stats));
    if (!b->bkup_q_stats)
        return;
    r->q_conform_pkts = b->bkup_q_stats[2];
    r->q_conform_bytes = b->bkup_q_stats[3];
    if (b->bkup_red_profile_stats) {
        fill_bkup_wred(c, b, r);
    } else {
        r->tail_drop_pkts = b->bkup_q_stats[0];
        r->tail_drop_bytes = b->bkup_q_stats[1];
    }
}

} // namespace

qos_rc qos_ea_chkpt_save_if_class_bkup(qos_ea_bkup_clear_counter *bkup, const class_info *c,
                                       uint64_t qos_ifh)
{
    if (!c)
        return QOS_EA_ERR_INVALID;
    if (!bkup)
        return QOS_EA_OK;
    bool created = bkup->bkup_recid == 0;
    qos_ea_chkpt_class_bkup_rec rec;
    fill_bkup_rec(bkup, c, qos_ifh, &rec);
    qos_rc rc =
        qos_ea_chkpt_save_rec(QOS_EA_CHKPT_TBL_CLASS_BKUP, &bkup->bkup_recid, &rec, sizeof(rec));
    if (rc != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Fail to save chkpt rec %d qos_ifh 0x%llx rc %d\n",
                     static_cast<int>(bkup->bkup_recid), static_cast<unsigned long long>(qos_ifh),
                     rc);
    else if (created)
        qos_ea_debug(QOS_EA_DBG_CHKPT, "%s - Created bkup chkpt %d",
                     static_cast<int>(bkup->bkup_recid));
    return rc;
}

qos_rc qos_ea_chkpt_delete_if_class_bkup(qos_ea_bkup_clear_counter *bkup)
{
    if (!bkup)
        return QOS_EA_ERR_INVALID;
    return qos_ea_chkpt_delete_rec(QOS_EA_CHKPT_TBL_CLASS_BKUP, &bkup->bkup_recid);
}
