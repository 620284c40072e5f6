// CREATE, RECREATE, DELETE, DELETE v2, DELETE ALL and the final service-accounting reports.
#include <cstdlib>
#include <cstring>

#include "platform/evm/heap_trim.h"
#include "statistics/stats_rate.h"
#include "statistics/stats_read.h"
#include "statistics/stats_sa.h"
#include "statistics/stats_scol.h"
#include "statistics/tallyra_debug.h"

// Bytes of a create body with n class entries (the message form may omit unused entries only
// at the end; the trailing words are read only when present).
static size_t create_bytes_for(uint32_t n)
{
    // The product is formed in size_t, and callers bound n by QOS_STATS_MAX_CLASSES before they
    // rely on the result. With n = 0 it gives the fixed part alone, which must fit before
    // num_classes itself may be read.
    return offsetof(qos_stats_create_req, classes) + (size_t)n * sizeof(qos_stats_class);
}

// ---- CREATE -------------------------------------------------------------------------------

// Checks the class entries against the bounds the record and the reply can hold.
static bool create_body_valid(const qos_stats_create_req *r, size_t len)
{
    // The class count is checked first, so the size computed from it stays bounded, and the loop
    // below reads only entries that the message really carries.
    if (r->num_classes > QOS_STATS_MAX_CLASSES ||
        !stats_req_fits(len, create_bytes_for(r->num_classes)))
        return false;
    uint32_t slots = 0;
    for (uint32_t i = 0; i < r->num_classes; i++) {
        const qos_stats_class *c = &r->classes[i];
        if (c->num_wred > 4)
            return false;
        // The index has a meaning only for a class with sfrag_info 1. This is the coarse bound;
        // link_sfrag_class checks it again against the number of classes the parent actually has.
        if (c->sfrag_info == 1 && c->psfrag_walk_idx >= QOS_STATS_MAX_CLASSES)
            return false;
        // Slots are summed over all classes and compared once at the end, so a body whose classes
        // each pass can still be refused for its total, before anything is allocated.
        slots += stats_police_slots(c->node_flags, c->police_flags) +
                 stats_queue_slots(c->node_flags, c->police_flags, c->num_wred);
    }
    return slots <= QOS_STATS_MAX_SLOTS;
}

// Reads a trailing u32 of the create body when the message carries it.
static uint32_t trailing_u32(const qos_stats_create_req *r, size_t len, const uint32_t *field)
{
    // The offset comes from the field's address, which is not read until the length has been
    // checked. A field at offset 100 is read only if stats_req_fits accepts 104 bytes. Otherwise
    // the result is 0, which build_record treats the same as a field sent as 0.
    size_t off = (size_t)((const uint8_t *)field - (const uint8_t *)r);
    return stats_req_fits(len, off + 4) ? *field : 0;
}

// Links one referring class into its parent's class hash.
static void link_sfrag_class(ifh_main *rec, stats_classinfo *c, uint64_t parent_key)
{
    // Failure to link is not a failure to create: without a parent, or with an index past the
    // parent's classes, the class stays unlinked and the record is still built and inserted.
    ifh_main *parent = qos_util_search_ifh_main_by_qos_ifh(parent_key);
    if (!parent || c->psfrag_walk_idx >= parent->num_classes) {
        TDBG(TALLYRA_EV, "%s - Parent qos_ifh:0x%llx for interface:0x%llx does not exist\n",
             (unsigned long long)parent_key, (unsigned long long)rec->qos_ifh);
        return;
    }
    stats_classinfo *pc = &parent->classes[c->psfrag_walk_idx];
    // The parent's class gets its child statistics only when the first child arrives. They stay
    // with the parent even if the insert below fails.
    if (!pc->sfrag_stats && !(pc->sfrag_stats = qos_stats_alloc_child_stats())) {
        TDBG(TALLYRA_ERR, "%s - sfrag_stats: calloc failed");
        return;
    }
    // The last argument is true while this parent class has no child hash yet, that is, for its
    // first child.
    if (qos_util_insert_sfrag_hash_in_ifh_main_class(rec, parent, c->psfrag_walk_idx,
                                                     !pc->sfrag_stats->child_hash)) {
        TDBG(TALLYRA_ERR, "%s - Service Fragment hash insert failed\n");
        return;
    }
    // Set only after the insert has succeeded, because rec_linked reads this mark to tell whether
    // the record hangs under a parent. The parent's count goes up per linked class, not per
    // record: a child with two linked classes adds 2.
    c->sfrag_linked = 1;
    parent->sfrag_count++;
    TDBG(TALLYRA_EV, "%s - Service Fragment hash insert success Count %d\n",
         (int)parent->sfrag_count);
}

// Tells whether the record hangs under a parent, through either hash flag or through a linked
// class. The answer is complete only after link_parents has run.
static bool rec_linked(const ifh_main *rec)
{
    if (rec->flags & (IFH_MAIN_IN_SVLAN_HASH | IFH_MAIN_IN_PWHE_HASH))
        return true;
    for (uint32_t i = 0; i < rec->num_classes; i++)
        if (rec->classes[i].sfrag_linked)
            return true;
    return false;
}

// Builds the record of a create body; null (everything undone) on failure.
static ifh_main *build_record(const qos_stats_create_req *r, size_t len)
{
    ifh_main *rec = qos_stats_alloc_ifh_main(r->num_classes);
    if (!rec) {
        TDBG(TALLYRA_ERR, "%s - calloc failed\n");
        return nullptr;
    }
    // Must be set before any class joins a service: tallyra_remove_class compares this value
    // through the service's user entry and does not lower the count when it differs.
    rec->qos_ifh = r->qos_ifh;
    rec->is_satellite = r->is_satellite;
    if (trailing_u32(r, len, &r->isMacInMac) == 1)
        rec->flags |= IFH_MAIN_MAC_IN_MAC;
    rec->num_classes = r->num_classes;
    rec->sfrag_info = r->sfrag_info;
    for (uint32_t i = 0; i < r->num_classes; i++) {
        const qos_stats_class *in = &r->classes[i];
        stats_classinfo *c = &rec->classes[i];
        c->stats_id = in->stats_id;
        c->class_ids[0] = in->class_ids[0];
        c->class_ids[1] = in->class_ids[1];
        c->node_flags = in->node_flags;
        c->police_flags = in->police_flags;
        c->num_wred = in->num_wred;
        memcpy(c->node_handle, in->node_handle, NODE_HANDLE_BYTES);
        c->depth = in->depth;
        c->sfrag_info = in->sfrag_info;
        c->psfrag_walk_idx = in->psfrag_walk_idx;
        // An id of 0 means no service, and the class keeps a null service_acct. Otherwise
        // tallyra_add_statid sets the class's sa_user and returns the service stored here;
        // tallyra_remove_class later needs both.
        if (in->serv_acct_id) {
            TDBG(TALLYRA_EV, "%s - Class [%d] is part of service %08X", (int)i, in->serv_acct_id);
            c->service_acct = tallyra_add_statid(rec, in->serv_acct_id, c);
            if (!c->service_acct)
                goto fail;
        }
    }
    // Counted from the finished class entries, so it has to follow the loop. When the count is 0
    // the allocation is skipped, since calloc of nothing may return null and would look like a
    // failure.
    rec->num_rate_stats = tallyra_get_num_rate_stats(rec);
    if (rec->num_rate_stats && !(rec->rate_stats = static_cast<rate_stats_entry *>(
                                     calloc(rec->num_rate_stats, sizeof(rate_stats_entry))))) {
        TDBG(TALLYRA_ERR, "%s - calloc failed for rate_stats\n");
        goto fail;
    }
    // These make the record usable as a parent: link_parents attaches a later child only if the
    // parent it names has the matching svlan_stats or pwhe_stats.
    if ((r->is_svlan && !(rec->svlan_stats = qos_stats_alloc_child_stats())) ||
        (r->is_pwhe_agg && !(rec->pwhe_stats = qos_stats_alloc_child_stats())))
        goto fail;
    // Either interface handle may be 0, because it was absent or sent as 0; then its helper stays
    // null.
    rec->subif_ifh = trailing_u32(r, len, &r->subif_ifh);
    rec->main_ifh = trailing_u32(r, len, &r->main_ifh);
    if ((rec->subif_ifh &&
         !(rec->subif_stats_helper = static_cast<subif_stats *>(calloc(1, sizeof(subif_stats))))) ||
        (rec->main_ifh &&
         !(rec->main_if_stats_helper = static_cast<subif_stats *>(calloc(1, sizeof(subif_stats))))))
        goto fail;
    return rec;
fail:
    // Every failure after the first allocation comes through here, so services already joined by
    // earlier classes are given up together with the partly filled record.
    qos_stats_release_ifh_main(rec, 0);
    return nullptr;
}

// Links the new record to the parents its request names.
static void link_parents(ifh_main *rec, const qos_stats_create_req *r)
{
    // Nothing in this function fails the create. A named parent that cannot be found costs only
    // the link and a trace line, so parents have to be created before their children.
    for (uint32_t i = 0; i < rec->num_classes; i++)
        if (rec->classes[i].sfrag_info == 1 && r->sfrag_parent_qos_ifh)
            link_sfrag_class(rec, &rec->classes[i], r->sfrag_parent_qos_ifh);
    if (r->svlan_qos_ifh) {
        ifh_main *p = qos_util_search_ifh_main_by_qos_ifh(r->svlan_qos_ifh);
        // A record found under the handle is not enough: it carries svlan_stats only if its own
        // create body had is_svlan set.
        if (p && p->svlan_stats)
            qos_util_insert_sub_hash_in_ifh_main(rec, p, !p->svlan_stats->child_hash);
        else
            TDBG(TALLYRA_EV,
                 "%s - Parent SVLAN 0x%llx or svlan_stats for subscriber 0x%llx does not exist\n",
                 (unsigned long long)r->svlan_qos_ifh, (unsigned long long)rec->qos_ifh);
    }
    if (r->pwhe_agg_qos_ifh) {
        ifh_main *p = qos_util_search_ifh_main_by_qos_ifh(r->pwhe_agg_qos_ifh);
        if (p && p->pwhe_stats)
            qos_util_insert_pwhe_sub_hash_in_ifh_main(rec, p, !p->pwhe_stats->child_hash);
        else
            TDBG(TALLYRA_EV,
                 "%s - Parent PWHE 0x%llx or pwhe_stats for sub intf 0x%llx does not exist\n",
                 (unsigned long long)r->pwhe_agg_qos_ifh, (unsigned long long)rec->qos_ifh);
    }
}

// Checks the body, releases a record already held for the same handle, then builds, links and
// inserts the new one. A duplicate create is therefore a replacement and can still answer OK. As
// the old record goes first, a failure while building leaves neither of the two.
void tallyra_handle_create_request(const void *req, size_t len, stats_reply_ctx *out, int recreate)
{
    const auto *r = static_cast<const qos_stats_create_req *>(req);
    // The fixed part has to fit before num_classes can be read, so the check runs in two steps,
    // the second using the count found by the first.
    if (!stats_req_fits(len, create_bytes_for(0)) || !create_body_valid(r, len)) {
        TDBG(TALLYRA_ERR, "%s - invalid create request, %zu bytes", len);
        stats_reply_status(out, QOS_STATS_STATUS_CREATE_FAILED);
        return;
    }
    TDBG(TALLYRA_EV, "%s - create_request handler, ifh 0x%llx\n", (unsigned long long)r->qos_ifh);
    ifh_main *old = qos_util_search_ifh_main_by_qos_ifh(r->qos_ifh);
    if (old) {
        TDBG(TALLYRA_ERR, "%s - create request for existing ifh_main 0x%llx\n",
             (unsigned long long)r->qos_ifh);
        TDBG(TALLYRA_EV, "%s - Duplicatee request ifh_main->num_classes %d num_classes = %d",
             (int)old->num_classes, (int)r->num_classes);
        tallyra_trace(TR_TALLYRA_CREATE_EXISTS, qos_stats_util_qos_ifh_2_str(r->qos_ifh));
        // The old record leaves every parent, its children and service accounting; the
        // collector keeps its entries, which the new record goes on feeding.
        qos_stats_release_ifh_main(old, 0);
    }
    ifh_main *rec = build_record(r, len);
    if (!rec) {
        stats_reply_status(out, QOS_STATS_STATUS_CREATE_FAILED);
        return;
    }
    link_parents(rec, r);
    // Linking comes first because the insert is told whether the record is free of parents. If the
    // insert fails, the release has to undo those links as well.
    if (qos_util_insert_ifh_main_in_avl(rec, !rec_linked(rec)) != 0) {
        TDBG(TALLYRA_ERR, "%s - hash insert failed\n");
        tallyra_trace(TR_TALLYRA_CREATE_INSERT, qos_stats_util_qos_ifh_2_str(rec->qos_ifh));
        qos_stats_release_ifh_main(rec, 0);
        stats_reply_status(out, QOS_STATS_STATUS_CREATE_FAILED);
        return;
    }
    // The one difference between CREATE and RECREATE, marked only once the record is in the store.
    if (recreate)
        rec->flags |= IFH_MAIN_RESTAMP;
    TDBG(TALLYRA_EV, "%s - hash insert success\n");
    stats_reply_status(out, QOS_STATS_STATUS_OK);
}

// ---- DELETE -------------------------------------------------------------------------------

void tallyra_handle_delete_request(const void *req, size_t len, stats_reply_ctx *out)
{
    const auto *r = static_cast<const qos_stats_delete_req *>(req);
    if (!stats_req_fits(len, sizeof *r)) {
        stats_reply_status(out, QOS_STATS_STATUS_DELETE_FAILED);
        return;
    }
    TDBG(TALLYRA_EV, "%s - delete_request handler, ifh %llu\n", (unsigned long long)r->qos_ifh);
    ifh_main *rec = qos_util_search_ifh_main_by_qos_ifh(r->qos_ifh);
    if (!rec) {
        TDBG(TALLYRA_ERR, "%s - hash delete failed\n");
        tallyra_trace(TR_TALLYRA_DELETE_MISSING, qos_stats_util_qos_ifh_2_str(r->qos_ifh));
        stats_reply_status(out, QOS_STATS_STATUS_DELETE_FAILED);
        return;
    }
    // Has to run before the final report, which copies the accounting totals and removes the
    // services; anything counted later would miss that report.
    if (rec->num_service_class > 0)
        qos_stats_fill_stats_reply(rec, 1, 0);
    uint32_t status = QOS_STATS_STATUS_OK;
    // In the direct form the request's flag alone decides. Otherwise a record with services is
    // reported even without it: final_report 0 with num_service_class 2 gives a report here but
    // none in the direct form.
    bool report = tallyra_direct_form ? r->final_report != 0
                                      : (r->final_report || rec->num_service_class > 0);
    // The report fails only when its arrays cannot be allocated. The caller then gets
    // DELETE_FAILED, but the record is released all the same.
    if (report && !tallyra_report_class_final(rec, nullptr, 0, nullptr))
        status = QOS_STATS_STATUS_DELETE_FAILED;
    // Passes 1, where the create path passes 0 so that the collector keeps its entries.
    qos_stats_release_ifh_main(rec, 1);
    stats_reply_status(out, status);
}

void tallyra_handle_delete_v2_request(const void *req, size_t len, stats_reply_ctx *out)
{
    const auto *r = static_cast<const qos_stats_delete_v2_req *>(req);
    size_t body_off = offsetof(qos_stats_delete_v2_req, create);
    // The inactive count is bounded because it sizes the report arrays and limits how many ids are
    // read. The class count is bounded before it is used to compute the full length.
    if (!stats_req_fits(len, body_off + create_bytes_for(0)) ||
        r->in_active_sa_cnt > QOS_STATS_MAX_INACTIVE ||
        r->create.num_classes > QOS_STATS_MAX_CLASSES ||
        !stats_req_fits(len, body_off + create_bytes_for(r->create.num_classes))) {
        TDBG(TALLYRA_ERR, "%s - invalid delete v2 request, %zu bytes", len);
        stats_reply_status(out, QOS_STATS_STATUS_DELETE_FAILED);
        return;
    }
    TDBG(TALLYRA_EV, "%s - delete_v2_request handler, ifh 0x%llx\n",
         (unsigned long long)r->create.qos_ifh);
    ifh_main *rec = qos_util_search_ifh_main_by_qos_ifh(r->create.qos_ifh);
    if (!rec) {
        TDBG(TALLYRA_ERR, "%s - ifh_main AVL delete failed\n");
        tallyra_trace(TR_TALLYRA_DELETE_V2_MISSING,
                      qos_stats_util_qos_ifh_2_str(r->create.qos_ifh));
        stats_reply_status(out, QOS_STATS_STATUS_DELETE_FAILED);
        return;
    }
    if (rec->num_service_class > 0)
        qos_stats_fill_stats_reply(rec, 1, 0);
    // Reported without looking at num_service_class, since the request may list inactive services
    // even when the record has none of its own.
    uint32_t status =
        tallyra_report_class_final(rec, &r->create, r->in_active_sa_cnt, r->in_active_sa_ids)
            ? QOS_STATS_STATUS_OK
            : QOS_STATS_STATUS_DELETE_FAILED;
    qos_stats_release_ifh_main(rec, 1);
    stats_reply_status(out, status);
}

void tallyra_handle_delete_all_request(const void *, size_t, stats_reply_ctx *out)
{
    TDBG(TALLYRA_EV, "%s - delete_all_request handler\n");
    qos_util_remove_all_ifh_main();
    plat::heap_trim_when_idle(); // every record's memory freed: give it back once idle
    stats_reply_status(out, QOS_STATS_STATUS_OK);
}

// ---- Final reports ------------------------------------------------------------------------

struct report_set {
    // Entry k of the three arrays forms one report: tds[k] points to blocks[k], which points to
    // data[k].
    stats_type_td *tds;
    stats_block_td *blocks;
    service_acct_data *data;
    uint32_t n;
};

// On failure some arrays may already be allocated, so the caller must call free_reports whatever
// the result.
static bool alloc_reports(report_set *s, uint32_t n)
{
    s->n = n;
    // At least one element is requested, because calloc(0) may return null and be taken for lack
    // of memory. A delete v2 for a record without services and without inactive ids gets here with
    // n = 0.
    s->tds = static_cast<stats_type_td *>(calloc(n ? n : 1, sizeof(stats_type_td)));
    s->blocks = static_cast<stats_block_td *>(calloc(n ? n : 1, sizeof(stats_block_td)));
    s->data = static_cast<service_acct_data *>(calloc(n ? n : 1, sizeof(service_acct_data)));
    if (!s->tds || !s->blocks || !s->data)
        return false;
    for (uint32_t k = 0; k < n; k++) {
        s->tds[k].block = &s->blocks[k];
        s->blocks[k].data = &s->data[k];
    }
    return true;
}

static void free_reports(report_set *s)
{
    free(s->tds);
    free(s->blocks);
    free(s->data);
}

// Detaches each class of the record from its service, collects a report for services that lose
// their last user, adds empty reports for the inactive ids and sends them in one call. A null body
// means a plain delete, in which each class counts as sa_flag 1. Returns 0 only if the arrays
// cannot be allocated, and then no class has been detached.
int tallyra_report_class_final(ifh_main *rec, const qos_stats_create_req *body, uint32_t n_inactive,
                               const uint32_t *inactive_ids)
{
    // Taken before the loop, because tallyra_remove_class lowers num_service_class as it goes.
    // With S = 2 and three inactive ids there is room for five reports, of which classes may fill
    // at most the first two.
    uint32_t S = rec->num_service_class;
    TDBG(TALLYRA_EV, "%s - num_service_class %d class_sa %d", (int)S, (int)(S + n_inactive));
    report_set set{};
    if (!alloc_reports(&set, S + n_inactive)) {
        free_reports(&set);
        return 0;
    }
    uint32_t k = 0;
    uint32_t walk = body ? body->num_classes : rec->num_classes;
    for (uint32_t i = 0; i < walk; i++) {
        if (i >= rec->num_classes) {
            TDBG(TALLYRA_ERR, "%s - Illegal value of i %d ifh_main->num_classes %d", (int)i,
                 (int)rec->num_classes);
            continue;
        }
        stats_classinfo *c = &rec->classes[i];
        // All class reports are used up, but the remaining classes must still leave their
        // services, so they are detached without a report.
        if (k >= S) {
            tallyra_remove_class(rec->qos_ifh, c, nullptr);
            continue;
        }
        uint8_t sa_flag = body ? body->classes[i].sa_flag : 1;
        if (sa_flag == 0) {
            tallyra_remove_class(rec->qos_ifh, c, nullptr);
            continue;
        }
        tallyra_remove_class(rec->qos_ifh, c, &set.tds[k]);
        // Flag 2 can come only from a body, so body is not null here. The zero report replaces
        // whatever the removal copied, and it is sent even if other records still use the service.
        if (sa_flag == 2) {
            TDBG(TALLYRA_EV, "%s - Sending empty final report for 0x%x",
                 body->classes[i].serv_acct_id);
            qos_stats_empty_report(&set.tds[k], body->classes[i].serv_acct_id);
        }
        // The id stays 0 when the removal wrote nothing, because the class has no service or the
        // service still has users; entry k then serves the next class. For two classes sharing a
        // service, the first leaves k at 0 and the second fills entry 0 and moves k to 1.
        if (set.tds[k].id)
            k++;
    }
    // Classes beyond the walk keep no service accounting either.
    for (uint32_t i = walk; i < rec->num_classes; i++)
        tallyra_remove_class(rec->qos_ifh, &rec->classes[i], nullptr);
    // Inactive ids follow directly after the class reports, so the array passed on has no gaps:
    // with one class report and three ids they take entries 1 to 3.
    for (uint32_t j = 0; j < n_inactive && k < set.n; j++) {
        TDBG(TALLYRA_EV, "%s - Sending empty final report for inactive SA 0x%x", inactive_ids[j]);
        qos_stats_empty_report(&set.tds[k++], inactive_ids[j]);
    }
    if (k)
        qos_ea_scol_stats_update(set.tds, k);
    free_reports(&set);
    return 1;
}
