// The summaries: the interface detail items of one interface, of every interface in store
// order, of every member of a bundle or PWHE interface, of an interface on every network
// processor, or of every user of a shared instance; then "intf_count". The queue and police
// summaries over every interface come in pages of at most QOS_EA_EDM_SUMMARY_PAGE interfaces: a
// page that stops early is marked "more", and the reader asks again with the last interface's keys.
#include <endian.h>

#include <iterator>
#include <vector>

#include "agent/core/qos_ea_log.h"
#include "agent/statistics/qos_ea_edm.h"
#include "agent/statistics/qos_ea_edm_intf.h"
#include "agent/stores/bsdb.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/multi_policy.h"
#include "agent/stores/pwhe_db.h"
#include "agent/stores/spi.h"
#include "common/result_text.h"
#include "platform/ifh/ifh.h"
#include "platform/np/np.h"

namespace
{

// Skips the first-sequence record of an interface that carries a sequence pair with both of
// its policies: the pair is shown once, through its second record.
bool is_hidden_first_of_pair(const if_qos *r)
{
    uint32_t type = 0;
    uint64_t info = 0;
    return r->seq_id == 1 && qos_ea_get_policy_type_and_info(r->ifh, r->dir, &type, &info) == 1 &&
           type == 1 && (info & 0x6) == 0x6;
}

// The base links under which the records of member `m` are keyed: a satellite host member's
// bases, else 0 alone.
std::vector<uint32_t> bases_of(uint32_t m, uint32_t dir)
{
    sat_base_info *sb = nullptr;
    if (qos_util_search_sat_base_info(m, dir, &sb) != 0 || !sb)
        return {0};
    std::vector<uint32_t> bases;
    for (uint32_t b : sb->base_ifh)
        if (b)
            bases.push_back(b);
    return bases;
}

// Sets the keys of record `r` into the parameters; false when `r` is not shown by itself (the
// parent of members, per-NP records or PWHE members).
bool take_record(const if_qos *r, qos_ea_edm_params *p)
{
    bool aggregate = r->is_all_np_virtual_interface || r->bndl || r->pwhe_ifh;
    if (aggregate && r->ul_ifh == 0)
        return false;
    p->ifh = r->ifh;
    p->ul_ifh = r->ul_ifh;
    p->base_ifh = r->base_ifh;
    p->pwhe_if = r->pwhe_ifh;
    p->is_all_np_virtual_interface = aggregate ? r->is_all_np_virtual_interface : 0;
    if (aggregate && r->is_all_np_virtual_interface)
        p->np_idx = r->chip;
    return true;
}

// Shows every record of direction `p->dir` from `start` on, in list order: for the
// shared-instance summary (`inst` set) the users of that instance, else every record but the
// instance records.
qos_rc show_all(uint32_t which, edm_reply *reply, qos_ea_edm_params *p, const if_qos *start,
                const if_qos *inst, uint32_t spi_intf_type)
{
    bool paged = which == QOS_EA_EDM_SUM_QUEUE || which == QOS_EA_EDM_SUM_POLICE;
    bool users = which == QOS_EA_EDM_SUM_SPI;
    uint32_t dir = p->dir;
    // A record whose items failed part-way leaves them in the page all the same: it counts
    // against the page as a shown one does, so that a card of failing records still comes in
    // pages (intf_count counts the shown ones only).
    uint32_t failed = 0;
    for (if_qos *r = const_cast<if_qos *>(start); r; r = r->next) {
        if (users) {
            if (!(r->instance_type & IF_QOS_INSTANCE_USER) || r->dir != dir ||
                r->instance_id != inst->instance_id)
                continue;
        } else if ((r->instance_type & IF_QOS_INSTANCE_RECORD) || r->dir != dir) {
            continue;
        }
        if (!take_record(r, p) || (!users && is_hidden_first_of_pair(r)))
            continue;
        if (users)
            p->if_qos = r;
        qos_rc rc = qos_ea_edm_get_interface_info(which, reply, p, spi_intf_type);
        if (rc) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_edm_get_interface_info fail(%s)",
                         qos_rc_text(rc));
            if (users)
                return rc;
            failed++;
        } else {
            intf_count++;
        }
        if (paged && intf_count + failed >= QOS_EA_EDM_SUMMARY_PAGE) {
            if (r->next)
                sysdb_edm_datalist_set_more_flag(reply);
            break;
        }
    }
    return QOS_EA_OK;
}

// Shows every member of the bundle or PWHE interface of the keys (per satellite base of a
// satellite host member), each once.
qos_rc show_members(uint32_t which, edm_reply *reply, qos_ea_edm_params *p, uint32_t spi_intf_type)
{
    std::vector<uint32_t> members;
    if (p->pwhe_if && !p->ifh) {
        pwhe_db_t *e = nullptr;
        qos_rc rc = qos_ea_pwhe_db_search(p->pwhe_if, p->dir, &e);
        if (rc || !e) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_pwhe_db_search failed");
            return rc ? rc : QOS_EA_ERR_INVALID;
        }
        for (const pin_down_mbr *m : e->pin_down_mbrs)
            if (m && m->pindown_mbr_ifh)
                members.push_back(m->pindown_mbr_ifh);
    } else {
        ifh_info_t info{};
        if (uint32_t rc = ifh_info(p->ifh, &info)) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - ifh_is_subinterface returned %s\n",
                         qos_rc_text((qos_rc)rc));
            return (qos_rc)rc;
        }
        bsdb *db = nullptr;
        uint32_t kind = info.parent_ifh ? BSDB_KIND_BUNDLE_SUB : BSDB_KIND_BUNDLE_MAIN;
        if (uint32_t rc = bsdb_search(kind, p->ifh, p->dir, &db, 0)) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bsdb_search returned %s\n",
                         qos_rc_text((qos_rc)rc));
            return (qos_rc)rc;
        }
        if (!db) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL bsdb pointer\n");
            return QOS_EA_ERR_INVALID;
        }
        for (uint32_t m : db->mbr_ifh)
            if (m)
                members.push_back(m);
    }
    for (uint32_t m : members) {
        p->ul_ifh = m;
        for (uint32_t b : bases_of(m, p->dir)) {
            p->base_ifh = b;
            if (qos_rc rc = qos_ea_edm_get_interface_info(which, reply, p, spi_intf_type)) {
                qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_edm_get_interface_infofailed (%s)",
                             qos_rc_text(rc));
                return rc;
            }
            intf_count++;
        }
    }
    return QOS_EA_OK;
}

// Shows the interface's record on every network processor.
qos_rc show_every_np(uint32_t which, edm_reply *reply, qos_ea_edm_params *p, uint32_t spi_intf_type)
{
    for (uint32_t np = 0; np < tsr_np_how_many(); np++) {
        p->is_all_np_virtual_interface = 1;
        p->ul_ifh = np + 1;
        p->np_idx = np;
        if (qos_rc rc = qos_ea_edm_get_interface_info(which, reply, p, spi_intf_type))
            return rc;
        intf_count++;
    }
    return QOS_EA_OK;
}

// The record a page that ended on the interface of the keys ended on, or null: its single
// record, else the record through which show_all() showed its policy pair (the queuing one,
// the classification one being hidden behind it, or whichever of the two is there). 0 or the
// lookup's code.
qos_rc find_last_shown(const qos_ea_edm_params &p, if_qos **last)
{
    const qos_policy_key pair_keys[] = {{1, 2}, {1, 1}};
    *last = nullptr;
    for (uint32_t base : bases_of(p.ul_ifh, p.dir)) {
        qos_rc rc = qos_util_search_if_qos(p.ifh, p.ul_ifh, base, p.dir, last, nullptr);
        for (size_t k = 0; rc == QOS_EA_OK && !*last && k < std::size(pair_keys); k++)
            rc = qos_util_search_if_qos(p.ifh, p.ul_ifh, base, p.dir, last, &pair_keys[k]);
        if (rc || *last)
            return rc;
    }
    return QOS_EA_OK;
}

// One pass of the body for the loop type of the keys; `spi_intf_type` names the instance kind
// of a shared-instance summary. `*no_data` is set when the request ends without an answer.
qos_rc summary_pass(uint32_t which, edm_reply *reply, qos_ea_edm_params p, uint32_t loop,
                    uint32_t spi_intf_type, bool *no_data)
{
    if (loop == QOS_EA_EDM_LOOP_ONE) {
        qos_rc rc = qos_ea_edm_get_interface_info(which, reply, &p, spi_intf_type);
        intf_count = 1;
        return rc;
    }
    if (loop == QOS_EA_EDM_LOOP_MEMBERS)
        return show_members(which, reply, &p, spi_intf_type);
    if (loop == QOS_EA_EDM_LOOP_ALL_NP)
        return show_every_np(which, reply, &p, spi_intf_type);
    if_qos *inst = nullptr;
    if (which == QOS_EA_EDM_SUM_SPI) {
        uint32_t rc =
            instance_manager_get_instance_if_qos_by_name(p.spi_name, spi_intf_type, p.dir, &inst);
        if (rc == 0x4fe16000 || rc == 0x4fe16200 || rc == 0x4fdf0e00 || rc == 0x4fe16400) {
            qos_ea_debug(QOS_EA_DBG_EDM, "%s - spi name %s not found in dir %d)", p.spi_name,
                         p.dir);
            return QOS_EA_OK;
        }
        if (rc) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - instance_manager_get_instance_if_qos_by_name() failed, spi name %s "
                         "dir %d error:(%s)",
                         p.spi_name, p.dir, qos_rc_text((qos_rc)rc));
            return (qos_rc)rc;
        }
        if (!inst) {
            *no_data = true;
            return QOS_EA_OK;
        }
    }
    const if_qos *start = qos_util_get_if_qos_list_head();
    if (p.ifh && which != QOS_EA_EDM_SUM_POLICY && which != QOS_EA_EDM_SUM_SPI) {
        // A later page: resume after the last interface of the previous one.
        // The keys carry no base link: a satellite member's records are resumed after the
        // first base link that has one (a page that ended on a later one shows the records after
        // that first one again rather than ending the listing).
        if_qos *last = nullptr;
        qos_rc rc = find_last_shown(p, &last);
        if (rc) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - error locating last ifqos\n");
            return rc;
        }
        if (!last) {
            qos_ea_debug(QOS_EA_DBG_ERROR, "%s - invalid last ifqos\n");
            *no_data = true;
            return QOS_EA_OK;
        }
        start = last->next;
    }
    return show_all(which, reply, &p, start, inst, spi_intf_type);
}

} // namespace

qos_rc qos_ea_edm_get_summary_info(edm_reply *reply, const edm_keys *keys, uint32_t which,
                                   uint32_t spi_intf_type)
{
    if (!reply || !keys) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - NULL ptr info or args\n");
        return QOS_EA_ERR_INVALID;
    }
    qos_ea_edm_imc_scope names;
    if (qos_rc rc = names.bind())
        return rc;
    qos_ea_edm_params p{};
    uint32_t loop = QOS_EA_EDM_LOOP_ONE;
    qos_rc rc = qos_ea_edm_get_params(keys, &p, which, &loop);
    if (rc) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - qos_ea_edm_get_params failed (%s)", qos_rc_text(rc));
        return rc;
    }
    // The shared-instance summary runs once per kind of instance name.
    bool no_data = false;
    if (which == QOS_EA_EDM_SUM_SPI) {
        for (uint32_t type = 0; type < 2 && rc == QOS_EA_OK && !no_data; type++)
            rc = summary_pass(which, reply, p, loop, type, &no_data);
    } else {
        rc = summary_pass(which, reply, p, loop, spi_intf_type, &no_data);
    }
    if (rc == QOS_EA_OK && !no_data) {
        uint32_t count = htobe32(intf_count);
        rc = (qos_rc)sysdb_edm_datalist_add(reply, "intf_count", 5, 0, &count, sizeof count);
    }
    if (rc || no_data)
        reply->items.clear();
    return rc;
}

// One summary handler: the count starts at 0 for each request.
static int summary(const char *fn, edm_reply *reply, const edm_keys *keys, uint32_t which)
{
    intf_count = 0;
    qos_rc rc = qos_ea_edm_get_summary_info(reply, keys, which, 255);
    if (rc)
        qos_ea_debug_named(QOS_EA_DBG_ERROR, fn, "%s - qos_ea_edm_get_summary_info failed (%s)",
                           qos_rc_text(rc));
    return (int)rc;
}

int qos_ea_edm_get_summary_queue_info(edm_reply *reply, const edm_keys *keys)
{
    qos_ea_debug(QOS_EA_DBG_EDM, "%s - entry");
    return summary(__func__, reply, keys, QOS_EA_EDM_SUM_QUEUE);
}

int qos_ea_edm_get_summary_police_info(edm_reply *reply, const edm_keys *keys)
{
    qos_ea_debug(QOS_EA_DBG_EDM, "%s - entry");
    return summary(__func__, reply, keys, QOS_EA_EDM_SUM_POLICE);
}

int qos_ea_edm_get_policy_info(edm_reply *reply, const edm_keys *keys)
{
    qos_ea_debug(QOS_EA_DBG_EDM, "%s - entry");
    return summary(__func__, reply, keys, QOS_EA_EDM_SUM_POLICY);
}

int qos_ea_edm_get_summary_spi_info(edm_reply *reply, const edm_keys *keys)
{
    qos_ea_debug(QOS_EA_DBG_EDM, "%s - entry");
    return summary(__func__, reply, keys, QOS_EA_EDM_SUM_SPI);
}
