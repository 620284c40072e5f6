// Hardware reconciliation after a restart (qos_ea_hw_sync.h).
#include "agent/hardware/qos_ea_hw_sync.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "agent/core/chkpt_records.h"
#include "agent/core/chkpt_save.h"
#include "agent/core/chkpt_save_if.h"
#include "agent/core/qos_ea_log.h"
#include "agent/core/qos_ea_sm.h"
#include "agent/hardware/qos_ea_classres.h"
#include "agent/hardware/qos_ea_hw.h"
#include "agent/hardware/qos_ea_results.h"
#include "agent/hardware/qos_ea_tm.h"
#include "agent/hardware/qos_ea_uidb.h"
#include "agent/hardware/qos_ea_wred.h"
#include "agent/stores/class_pool.h"
#include "agent/stores/if_qos_store.h"
#include "agent/stores/policy_links.h"
#include "agent/stores/pwhe_agg_shaper.h"
#include "agent/stores/pwhe_db.h"
#include "common/intf_kind.h"
#include "platform/evm/evm.h"
#include "platform/ifh/ifh.h"
#include "platform/km/km.h"
#include "platform/np/np.h"
#include "platform/np/np_port.h"
#include "platform/prm/prm_hash.h"
#include "platform/prm/prm_wred.h"
#include "platform/uidb/uidb_feature.h"

namespace
{

constexpr uint32_t TR_SYNC_TCAM_FAILED = 0x905601;      // (rc)
constexpr uint32_t TR_SYNC_NOMEM = 0x905602;            // (bytes)
constexpr uint32_t TR_SYNC_GET_FAILED = 0x905603;       // (rc, client)
constexpr uint32_t TR_SYNC_NO_STATUS = 0x905604;        // (client, hal_rc)
constexpr uint32_t TR_SYNC_AGG_SHAPER_STALE = 0x905605; // (handle)
constexpr uint32_t TR_SYNC_STALE_COUNT = 0x905606;      // (client, stale)
constexpr uint32_t TR_SYNC_REMOVE_FAILED = 0x905607;    // (rc, stale)
constexpr uint32_t TR_SYNC_WRED_STALE = 0x905608;       // (np, idx)
constexpr uint32_t TR_SYNC_AGG_SHAPER_GONE = 0x90560e;  // (handle)
constexpr uint32_t TR_SYNC_HASH_STALE = 0x905609;       // (channel, stale)
constexpr uint32_t TR_SYNC_KM_STALE = 0x90560a;         // (len)
constexpr uint32_t TR_SYNC_UIDB_STALE = 0x90560b;       // (ifh, count)
constexpr uint32_t TR_SYNC_KM_ATTACH_STALE = 0x90560c;  // (ifh, ul_ifh)
constexpr uint32_t TR_SYNC_WRED_GONE = 0x90560d;        // (np, idx, ifh, ul_ifh)

const char *client_name(uint32_t client)
{
    return client == TSR_HAL_CLIENT_QOS_EA ? "CLIENT_QOS_EA" : "CLIENT_QOS_VIRTUAL_IF";
}

// Asks the layer for the handles of `client` into `list` (cleared first).
qos_rc get_all_qos_ifh(uint32_t client, tsr_hal_qos_ifh_list *list)
{
    std::memset(list, 0, sizeof *list);
    tsr_hal_qos_ifh_list_request req{client, TSR_HAL_MAX_QOS_IFH};
    return qos_rc(tsr_hal_wrapper_get_all_qos_ifh(&req, list));
}

// A PWHE aggregate shaper is kept while its table knows it with its PWHE entry and member.
bool agg_shaper_known(uint64_t qos_ifh)
{
    pwhe_db_t *db = nullptr;
    pin_down_mbr *mbr = nullptr;
    uint16_t ul_id = 0;
    return qos_ea_pwhe_agg_shaper_db_search(qos_ifh, &db, &mbr, &ul_id) == QOS_EA_OK && db && mbr;
}

bool qos_ifh_known(uint64_t qos_ifh)
{
    // All 64 bits: a record on the other network processor may share the low 40.
    if_qos *rec = qos_util_search_if_qos_by_exact_qos_ifh(qos_ifh);
    // A record that claims nothing on the card (its programming lost with its classes,
    // qos_ea_trim_cut_class_trees) does not hold its tree.
    if (rec && rec->pgm == IF_QOS_PGM_TEARDOWN)
        rec = nullptr;
    qos_ea_debug(QOS_EA_DBG_CHKPT, "%s - qos_ifh present in EA ? if_qos %p qifh 0x%llx\n",
                 static_cast<void *>(rec), static_cast<unsigned long long>(qos_ifh));
    return rec != nullptr;
}

// Gathers the stale handles of `list` at its front and returns their number. Reads at most
// TSR_HAL_MAX_QOS_IFH handles whatever the count claims.
uint32_t gather_stale(tsr_hal_qos_ifh_list *list, bool agg_shapers)
{
    uint32_t n = list->count < TSR_HAL_MAX_QOS_IFH ? list->count : TSR_HAL_MAX_QOS_IFH;
    uint32_t stale = 0;
    for (uint32_t i = 0; i < n; i++) {
        event_serve_control();
        uint64_t h = list->qos_ifh[i];
        bool keep;
        if (agg_shapers && (h & QOS_IFH_PWHE_AGG_SHAPER)) {
            keep = agg_shaper_known(h);
            if (!keep) {
                qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SYNC_AGG_SHAPER_STALE, h);
                qos_ea_debug(QOS_EA_DBG_CHKPT,
                             "%s - PWHE AggShaper qos_ifh: 0x%llx not found, removing",
                             static_cast<unsigned long long>(h));
            }
        } else {
            keep = qos_ifh_known(h);
        }
        if (!keep)
            list->qos_ifh[stale++] = h;
    }
    return stale;
}

int collect_pwhe_db(void *data, uint16_t, const void *, void *user)
{
    static_cast<std::vector<pwhe_db_t *> *>(user)->push_back(static_cast<pwhe_db_t *>(data));
    return 1;
}

// Drops every PWHE aggregate shaper the tables restored whose object the traffic manager does not
// hold (`on_card`, the aggregate shapers of its whole list): its info, its hash entry and its
// table-12 record. A fresh card holds no such shaper; kept, it would be modified or removed by a
// handle the traffic manager never gave out, refusing the attach that needs it, and its
// statistics map could not be made again. The shaper is made anew when a policy needs it.
void forget_agg_shapers_not_on_card(const std::vector<uint64_t> &on_card)
{
    std::vector<pwhe_db_t *> dbs;
    if (hash_num_entries(qos_pwhe_db) == 0 ||
        hash_iterate_cb(qos_pwhe_db, collect_pwhe_db, &dbs) != QOS_EA_OK)
        return;
    for (pwhe_db_t *db : dbs) {
        if (!db)
            continue;
        for (pin_down_mbr *mbr : db->pin_down_mbrs) {
            pwhe_agg_shaper_info *info = mbr ? mbr->agg_shaper_info : nullptr;
            if (!info)
                continue;
            const uint64_t qos_ifh = info->qos_ifh; // a packed record's field: read, not bound
            if (std::find(on_card.begin(), on_card.end(), qos_ifh) != on_card.end())
                continue;
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SYNC_AGG_SHAPER_GONE, info->qos_ifh);
            qos_ea_debug(QOS_EA_DBG_CHKPT,
                         "%s - PWHE AggShaper qos_ifh: 0x%llx not on the card, forgotten",
                         static_cast<unsigned long long>(info->qos_ifh));
            (void)qos_ea_pwhe_agg_shaper_hash_remove(info->qos_ifh);
            (void)qos_ea_chkpt_delete_pwhe_agg_shaper(&info->recid);
            free(info);
            mbr->agg_shaper_info = nullptr;
        }
    }
}

// Removes the stale handles of one client's list; returns the removal's code (0 when there was
// nothing to remove).
qos_rc remove_stale(tsr_hal_qos_ifh_list *list, uint32_t client)
{
    // Only a whole list tells which shapers the card lacks.
    if (client == TSR_HAL_CLIENT_QOS_EA && list->count < TSR_HAL_MAX_QOS_IFH) {
        std::vector<uint64_t> on_card;
        for (uint32_t i = 0; i < list->count; i++)
            if (list->qos_ifh[i] & QOS_IFH_PWHE_AGG_SHAPER)
                on_card.push_back(list->qos_ifh[i]);
        forget_agg_shapers_not_on_card(on_card);
    }
    uint32_t stale = gather_stale(list, client == TSR_HAL_CLIENT_QOS_EA);
    qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SYNC_STALE_COUNT, uint64_t(client), uint64_t(stale));
    if (client == TSR_HAL_CLIENT_QOS_EA)
        qos_ea_debug(QOS_EA_DBG_CHKPT, "%s - Sync: No. of qos_ifh not present %d\n", int(stale));
    else
        qos_ea_debug(QOS_EA_DBG_CHKPT,
                     "%s - Sync: No. of qos_ifh not present %d for CLIENT_QOS_VIRTUAL_IF",
                     int(stale));
    if (stale == 0)
        return QOS_EA_OK;
    list->count = stale;
    tsr_hal_qos_ifh_remove_reply out{};
    qos_rc rc = qos_ea_hal_remove_qos_ifh(list, &out);
    if (rc != QOS_EA_OK) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SYNC_REMOVE_FAILED, rc, uint64_t(stale));
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - removing of qos_ifh failed num %d\n", int(stale));
    }
    return rc;
}

// The whole answer of a listing call `call(hdl, out, max, &count)`: asked for the count first,
// then for that many (what came back, should the second answer hold fewer).
template <typename H, typename T>
qos_rc read_listing(uint32_t (*call)(H *, T *, uint32_t, uint32_t *), H *hdl, std::vector<T> *out)
{
    uint32_t count = 0;
    out->clear();
    qos_rc rc = call(hdl, nullptr, 0, &count);
    if (rc != QOS_EA_OK || count == 0)
        return rc;
    out->resize(count);
    rc = call(hdl, out->data(), count, &count);
    out->resize(rc == QOS_EA_OK ? std::min<size_t>(count, out->size()) : 0);
    return rc;
}

// A set of small keys, filled once and then only searched: one sorted array instead of a tree
// node per key (the sweeps collect one or more keys per record, and a card holds tens of
// thousands of records).
template <typename T> class key_set
{
  public:
    void insert(const T &key)
    {
        keys_.push_back(key);
        sorted_ = false;
    }
    bool count(const T &key)
    {
        if (!sorted_) {
            std::sort(keys_.begin(), keys_.end());
            keys_.erase(std::unique(keys_.begin(), keys_.end()), keys_.end());
            sorted_ = true;
        }
        return std::binary_search(keys_.begin(), keys_.end(), key);
    }

  private:
    std::vector<T> keys_;
    bool sorted_ = true;
};

// The (NP, index) of every WRED offset a class of the store holds.
key_set<std::pair<uint32_t, uint32_t>> held_wred_offsets()
{
    key_set<std::pair<uint32_t, uint32_t>> held;
    std::vector<class_info *> classes(QOS_MAX_CLASSES);
    for (if_qos *rec = qos_util_get_if_qos_list_head(); rec; rec = rec->next) {
        uint32_t count = 0;
        if (extract_class_info(&rec->class_list, &count, classes.data()) != QOS_EA_OK)
            continue;
        for (uint32_t i = 0; i < count; i++)
            if (classes[i]->wred_offset_idx)
                held.insert({uint32_t(rec->chip), classes[i]->wred_offset_idx});
    }
    return held;
}

// Clears, and saves cleared, every class's WRED offset that the card does not hold: deleted by a
// removal that ended before its classes said so. Kept, the index would be reserved again for
// another class, and the stale record's removal would then delete that class's entry.
qos_rc forget_wred_offsets_not_on_card(const std::vector<wred_offset_ref> &on_card)
{
    key_set<std::pair<uint32_t, uint32_t>> listed;
    for (const wred_offset_ref &r : on_card)
        listed.insert({r.np, r.idx});
    qos_rc last = QOS_EA_OK;
    std::vector<class_info *> classes(QOS_MAX_CLASSES);
    for (if_qos *rec = qos_util_get_if_qos_list_head(); rec; rec = rec->next) {
        uint32_t count = 0;
        if (extract_class_info(&rec->class_list, &count, classes.data()) != QOS_EA_OK)
            continue;
        for (uint32_t i = 0; i < count; i++) {
            class_info *c = classes[i];
            if (!c->wred_offset_idx || listed.count({uint32_t(rec->chip), c->wred_offset_idx}))
                continue;
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SYNC_WRED_GONE, uint64_t(rec->chip),
                         uint64_t(c->wred_offset_idx), uint64_t(rec->ifh), uint64_t(rec->ul_ifh));
            qos_ea_debug(QOS_EA_DBG_CHKPT,
                         "%s - WRED offset %u on NP %u of 0x%x/0x%x not on the card, forgotten",
                         c->wred_offset_idx, uint32_t(rec->chip), rec->ifh, rec->ul_ifh);
            c->wred_offset_idx = 0;
            if (c->recid)
                if (qos_rc src = qos_ea_chkpt_save_if_class(c, rec))
                    last = src;
        }
    }
    return last;
}

// A record restored without its inheritance level (its header named no kind) whose interface
// is of a kind whose keys name the micro-IDB index: its keys cannot be built as its add built
// them. (Keys of a main interface's record do not depend on the level.)
bool level_unknown(const if_qos *rec)
{
    if (rec->inheritance_level || rec->port_shaper || rec->mapped_ift != TSR_PM_MAPPED_IFT_NONE)
        return false;
    ifh_info_t info{};
    if (ifh_info(rec->ifh, &info) != QOS_EA_OK)
        return true;
    switch (info.pm_type) {
    case TSR_PM_MAPPED_IFT_MAIN:
    case TSR_PM_MAPPED_IFT_BUNDLE:
    case TSR_PM_MAPPED_IFT_SAT_MAIN:
    case TSR_PM_MAPPED_IFT_SAT_MAIN_RED_ICL:
        return false;
    default:
        return true;
    }
}

// A hash entry's (chip, key) as two numbers that order as the hash service lists its entries:
// by chip, then by the key's bytes from the first (compared as numbers, not byte by byte: a
// card holds hundreds of thousands).
struct chip_key {
    uint32_t chip;
    uint64_t key;
    auto operator<=>(const chip_key &) const = default;
};

chip_key chip_key_of(uint32_t chip, const uint8_t *key)
{
    static_assert(QOS_EA_HASH_KEY_BYTES == sizeof(uint64_t));
    uint64_t v;
    std::memcpy(&v, key, sizeof v);
    if constexpr (std::endian::native == std::endian::little)
        v = __builtin_bswap64(v);
    return {chip, v};
}

// The (chip, key) of every hash entry the records of the store program, sorted (a card holds
// hundreds of thousands). False when the keys of a record that claims hash entries cannot be
// built: nothing can then be told stale.
bool held_hash_keys(std::vector<chip_key> *held)
{
    std::vector<qos_ea_hash_key> keys;
    for (if_qos *rec = qos_util_get_if_qos_list_head(); rec; rec = rec->next) {
        if (!(rec->pgm & IF_QOS_PGM_HASH))
            continue;
        event_serve_control();
        keys.clear();
        qos_rc rc =
            level_unknown(rec) ? QOS_EA_ERR_INVALID : qos_ea_results_held_hash_keys(rec, &keys);
        if (rc != QOS_EA_OK) {
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - keys of ifh 0x%x ul_ifh 0x%x dir %d not known, rc 0x%x: no hash "
                         "entry removed",
                         rec->ifh, rec->ul_ifh, int(rec->dir), rc);
            return false;
        }
        for (const qos_ea_hash_key &k : keys)
            held->push_back(chip_key_of(uint32_t(rec->chip), k.data()));
    }
    std::sort(held->begin(), held->end());
    return true;
}

} // namespace

qos_rc qos_ea_forget_unused_policy_map(const char *name)
{
    if (!name || !km_get_context(name) || km_get_policy_ref_count(name) != 0)
        return QOS_EA_OK;
    size_t len = strnlen(name, QOS_POLICY_NAME_SIZE);
    for (const if_qos *rec = qos_util_get_if_qos_list_head(); rec; rec = rec->next)
        if (strnlen(rec->policy_name, sizeof rec->policy_name) == len &&
            std::memcmp(rec->policy_name, name, len) == 0)
            return QOS_EA_OK;
    // Compiled for an attachment whose programming never reached the key manager (an add that
    // ended early, or died and was taken back): no last user will ever forget it, and its label
    // record would come back at every restart.
    qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SYNC_KM_STALE, uint64_t(len));
    qos_ea_debug(QOS_EA_DBG_CHKPT, "%s - key-manager context of %s held by no record, removing",
                 name);
    uint32_t iter = 0;
    while (const char *acl = km_get_next_acl_name(name, &iter))
        delete_child_name_from_name_link_db(acl_2_policy, acl, name);
    return qos_rc(km_policy_delete(name));
}

qos_rc qos_ea_sync_km_attachments()
{
    key_set<std::tuple<uint32_t, uint32_t, uint32_t, uint32_t>> claimed;
    for (const if_qos *rec = qos_util_get_if_qos_list_head(); rec; rec = rec->next)
        if (rec->pgm & IF_QOS_PGM_KM)
            claimed.insert({rec->ifh, rec->ul_ifh, uint32_t(rec->chip), rec->dir ? 1u : 0u});
    qos_rc last = QOS_EA_OK;
    for (const km_attachment_ref &a : km_attachments()) {
        if (claimed.count({a.ifh, a.ul_ifh, a.chip, a.egress}))
            continue;
        // Attached by an add that ended before its record said so: no removal will detach it.
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SYNC_KM_ATTACH_STALE, uint64_t(a.ifh),
                     uint64_t(a.ul_ifh));
        qos_ea_debug(QOS_EA_DBG_CHKPT,
                     "%s - key-manager attachment ifh 0x%x ul_ifh 0x%x chip %u dir %u held by no "
                     "record, removing",
                     a.ifh, a.ul_ifh, a.chip, a.egress);
        if (int rc = km_cm_remove_policy(a.ifh, a.ul_ifh, a.chip, a.egress,
                                         km_get_context(a.policy.c_str())))
            last = qos_rc(rc);
    }
    return last;
}

qos_rc qos_ea_sync_km_contexts()
{
    qos_rc last = QOS_EA_OK;
    for (const std::string &name : km_policy_names())
        if (qos_rc rc = qos_ea_forget_unused_policy_map(name.c_str()))
            last = rc;
    return last;
}

qos_rc qos_ea_sync_uidb_words()
{
    std::vector<uidb_batch_entry> words;
    qos_rc rc = read_listing(rvp_uidb_get_features, qos_ea_uidb_conn, &words);
    if (rc != QOS_EA_OK || words.empty())
        return rc;
    // (ifh, dir, np) whose words a record that switched the micro-IDB on uses: its interface's
    // words for the whole interface, and those of its network processor. An interface whose
    // members program it (bundle, PWHE, NP-virtual) has its per-NP words written by the members:
    // none of their own NP left, such words are stale. A member record writes under its
    // interface, never under the port it rides on (its `ul_ifh`): a port's own words belong to
    // the port's records alone, and a PWHE interface pinned to a port whose record went kept them.
    key_set<std::tuple<uint32_t, uint32_t, uint32_t>> claimed;
    for (const if_qos *rec = qos_util_get_if_qos_list_head(); rec; rec = rec->next) {
        if (!(rec->pgm & IF_QOS_PGM_UIDB) || !rec->ifh)
            continue;
        bool owner = rec->ul_ifh == 0 && (rec->bndl || rec->is_all_np_virtual_interface ||
                                          rec->mapped_ift == TSR_PM_MAPPED_IFT_PWHE ||
                                          rec->mapped_ift == TSR_PM_MAPPED_IFT_PWHE_SUB ||
                                          rec->mapped_ift == TSR_PM_MAPPED_IFT_PWHE_SUBSCRIBER);
        claimed.insert({rec->ifh, rec->dir, RVP_UIDB_NP_ALL});
        if (!owner)
            claimed.insert({rec->ifh, rec->dir, uint32_t(rec->chip)});
    }
    // A sub-interface without a policy of its own carries words that inherit its parent's; a
    // subscriber without one inherits its parent's, or its main interface's when the parent holds
    // none either (the interface query names no parent of a subscriber: its placement does).
    auto claimed_by = [&](uint32_t ifh, const uidb_batch_entry &w) {
        return ifh &&
               (claimed.count({ifh, w.dir, w.np}) || claimed.count({ifh, w.dir, RVP_UIDB_NP_ALL}));
    };
    auto kept = [&](const uidb_batch_entry &w) {
        if (claimed.count({w.ifh, w.dir, w.np}))
            return true;
        ifh_info_t info{};
        if (ifh_info(w.ifh, &info) == QOS_EA_OK && info.parent_ifh)
            return claimed_by(info.parent_ifh, w);
        tsr_pm_subscriber_info sub{};
        if (tsr_pmlib_ifh_get_subscriber_info(w.ifh, &sub) != 0)
            return false;
        return claimed_by(sub.parent_ifh, w) || claimed_by(sub.main_ifh, w);
    };
    std::vector<uidb_batch_entry> stale;
    for (const uidb_batch_entry &w : words) {
        event_serve_control();
        if (!kept(w)) {
            uidb_batch_entry e = w;
            e.value = 0; // the hardware's default: the word is gone
            stale.push_back(e);
        }
    }
    qos_ea_debug(QOS_EA_DBG_CHKPT, "%s - %d micro-IDB words, %d of interfaces no record holds",
                 int(words.size()), int(stale.size()));
    for (size_t first = 0; first < stale.size(); first += RVP_UIDB_BATCH_MAX_ENTRIES) {
        uint32_t n = uint32_t(std::min<size_t>(RVP_UIDB_BATCH_MAX_ENTRIES, stale.size() - first));
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SYNC_UIDB_STALE, uint64_t(stale[first].ifh),
                     uint64_t(n));
        auto *b = static_cast<uidb_feature_batch *>(std::calloc(1, uidb_feature_batch_bytes(n)));
        if (!b)
            return QOS_EA_ERR_NOMEM;
        b->count = n;
        b->entries_bytes = n * uint32_t(sizeof(uidb_batch_entry));
        std::memcpy(b->entries, &stale[first], n * sizeof(uidb_batch_entry));
        if (qos_rc drc = qos_ea_uidb_set_feature_batch(qos_ea_uidb_conn, b))
            rc = drc;
        std::free(b);
    }
    return rc;
}

qos_rc qos_ea_sync_hash_table()
{
    std::vector<prm_srh_qos_intf_ref> on_card;
    qos_rc rc = read_listing(rvp_prm_srh_qos_intf_list, prm_srh_hdl, &on_card);
    if (rc != QOS_EA_OK || on_card.empty())
        return rc;
    std::vector<chip_key> held;
    if (!held_hash_keys(&held))
        return QOS_EA_ERR_INVALID;
    // Both lists in the same order: one walk through them, which starts over should the
    // listing ever step back.
    std::vector<prm_srh_qos_intf_entry> stale;
    auto next_held = held.begin();
    chip_key last{};
    for (const prm_srh_qos_intf_ref &r : on_card) {
        chip_key k = chip_key_of(r.channel, r.key);
        if (k < last)
            next_held = held.begin();
        last = k;
        while (next_held != held.end() && *next_held < k)
            ++next_held;
        if (next_held != held.end() && *next_held == k)
            continue;
        // Written by an add that ended before its record said so, or left by a removal that
        // ended before it: no record will ever delete it.
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SYNC_HASH_STALE, uint64_t(r.channel),
                     uint64_t(stale.size()));
        prm_srh_qos_intf_entry e{};
        e.channel = r.channel;
        e.key_size = QOS_EA_HASH_KEY_BYTES;
        std::memcpy(e.key, r.key, QOS_EA_HASH_KEY_BYTES);
        e.result_size = QOS_EA_HASH_RESULT_BYTES;
        e.result_kind = QOS_EA_RESULT_KIND_HASH;
        stale.push_back(e);
    }
    qos_ea_debug(QOS_EA_DBG_CHKPT, "%s - %d hash entries, %d held by no record, removing",
                 int(on_card.size()), int(stale.size()));
    for (size_t first = 0; first < stale.size(); first += PRM_HASH_MAX_BATCH) {
        uint32_t n = uint32_t(std::min<size_t>(PRM_HASH_MAX_BATCH, stale.size() - first));
        if (qos_rc drc = rvp_prm_srh_qos_intf_del(prm_srh_hdl, &stale[first], n))
            rc = drc;
    }
    return rc;
}

qos_rc qos_ea_sync_wred_offsets()
{
    std::vector<wred_offset_ref> on_card;
    qos_rc rc = read_listing(rvp_prm_srh_wred_offset_list, prm_srh_hdl, &on_card);
    if (rc != QOS_EA_OK)
        return rc;
    qos_rc last = forget_wred_offsets_not_on_card(on_card);
    if (on_card.empty())
        return last;
    key_set<std::pair<uint32_t, uint32_t>> held = held_wred_offsets();
    for (const wred_offset_ref &r : on_card) {
        if (held.count({r.np, r.idx}))
            continue;
        // Reserved by an add that ended before its class was saved: no class will free it.
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SYNC_WRED_STALE, uint64_t(r.np), uint64_t(r.idx));
        qos_ea_debug(QOS_EA_DBG_CHKPT, "%s - WRED offset %u on NP %u held by no class, removing",
                     r.idx, r.np);
        if (qos_rc drc = qos_ea_wred_offset_free(r.np, r.idx))
            last = drc;
    }
    return last;
}

void qos_ea_sync_np_ports()
{
    for (if_qos *rec = qos_util_get_if_qos_list_head(); rec; rec = rec->next)
        if (!rec->np_port && !rec->is_all_np_virtual_interface)
            rec->np_port = uint16_t(tsr_np_front_port_to_np_port(rec->port));
}

namespace
{
// The step of the reconciliation that runs now; null when none runs.
const char *sync_step = nullptr;

// Enters step `what` of the reconciliation; "ping" and "ready" asked meanwhile are answered
// between two steps and inside the long ones.
void enter_step(const char *what)
{
    sync_step = what;
    event_serve_control();
}
} // namespace

const char *qos_ea_sync_step()
{
    return sync_step;
}

qos_rc qos_ea_sync_with_hw()
{
    enter_step("the key manager");
    qos_ea_sync_np_ports();
    if (int rc = km_sync_tcam_entries()) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SYNC_TCAM_FAILED, uint64_t(rc));
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Tcam sync failed rc %d %s\n", rc,
                     cerr_strerror(qos_rc(rc)));
    }
    if (qos_rc rc = qos_ea_sync_km_attachments())
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - key-manager attachment sync failed rc 0x%x %s", rc,
                     cerr_strerror(rc));
    if (qos_rc rc = qos_ea_sync_km_contexts())
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - key-manager context sync failed rc 0x%x %s", rc,
                     cerr_strerror(rc));
    enter_step("the traffic manager");
    (void)qos_ea_sync_with_tmhal();
    enter_step("the hash table");
    if (qos_rc rc = qos_ea_sync_hash_table())
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - hash table sync failed rc 0x%x %s", rc,
                     cerr_strerror(rc));
    enter_step("the micro-IDB words");
    if (qos_rc rc = qos_ea_sync_uidb_words())
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - micro-IDB sync failed rc 0x%x %s", rc,
                     cerr_strerror(rc));
    enter_step("the WRED offsets");
    if (qos_rc rc = qos_ea_sync_wred_offsets())
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - WRED offset sync failed rc 0x%x %s", rc,
                     cerr_strerror(rc));
    sync_step = nullptr;
    return QOS_EA_OK;
}

qos_rc qos_ea_sync_with_tmhal()
{
    auto *list = static_cast<tsr_hal_qos_ifh_list *>(tmhal_calloc(1, sizeof(tsr_hal_qos_ifh_list)));
    if (!list) {
        qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SYNC_NOMEM, uint64_t(sizeof(tsr_hal_qos_ifh_list)));
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - respones_p malloc fail");
        return QOS_EA_ERR_NOMEM;
    }
    qos_rc rc = QOS_EA_OK;
    for (uint32_t client : {TSR_HAL_CLIENT_QOS_EA, TSR_HAL_CLIENT_QOS_VIRTUAL_IF}) {
        rc = get_all_qos_ifh(client, list);
        if (rc != QOS_EA_OK) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SYNC_GET_FAILED, rc, uint64_t(client));
            if (client == TSR_HAL_CLIENT_QOS_EA)
                qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Error in getting all qos_ifh\n");
            else
                qos_ea_debug(QOS_EA_DBG_ERROR,
                             "%s - Error in getting all qos_ifh for CLIENT_QOS_VIRTUAL_IF\n");
            break; // a failed client-2 list skips client 13
        }
        if (list->status == 0) {
            qos_ea_trace(qos_ea_ltrace_w_ctx, TR_SYNC_NO_STATUS, uint64_t(client),
                         uint64_t(list->hal_rc));
            qos_ea_debug(QOS_EA_DBG_ERROR,
                         "%s - get_all_qos_ifh failed with status %d hal_rc 0x%x\n",
                         int(list->status), list->hal_rc);
            continue;
        }
        qos_ea_debug(QOS_EA_DBG_CHKPT, "%s - Res entries %d for %s", int(list->count),
                     client_name(client));
        rc = remove_stale(list, client);
    }
    std::free(list);
    return rc;
}

qos_rc qos_ea_hal_remove_qos_ifh(tsr_hal_qos_ifh_list *req, tsr_hal_qos_ifh_remove_reply *out)
{
    return qos_rc(tsr_hal_wrapper_remove_qos_ifh(req, out));
}

qos_rc qos_ea_sync_if_qos(if_qos *ifq)
{
    if (!ifq)
        return QOS_EA_ERR_INVALID;
    ifq->pgm |= IF_QOS_PGM_TM;
    qos_class_list classes; // a record without a tree of its own leaves it empty
    (void)qos_util_extract_class_info(ifq, &classes);
    qos_rc rc = qos_ea_program_traffic_mgr(QOS_EA_TM_REMOVE, ifq, nullptr, classes);
    if (rc != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - Qos Sync failed rc %d %s qos_ifh 0x%llx\n", rc,
                     cerr_strerror(rc), static_cast<unsigned long long>(ifq->qos_ifh));
    // Out of every index before the memory goes, so that no lookup finds a freed record.
    qos_util_remove_if_qos(ifq);
    std::free(ifq);
    return rc;
}

qos_rc qos_ea_sync_hash_entries(if_qos *ifq, const void *hash_rec)
{
    if (!ifq || !hash_rec) {
        qos_ea_debug(QOS_EA_DBG_CHKPT, "%s - FIXME no hash sync required\n");
        return QOS_EA_OK;
    }
    const auto *rec = static_cast<const uint8_t *>(hash_rec);
    uint16_t n;
    std::memcpy(&n, rec + QOS_EA_CHKPT_HASH_COUNT_OFFSET, sizeof n);
    if (n > QOS_EA_CHKPT_HASH_MAX_ENTRIES || n > num_result_slots || !hash_keys) {
        qos_ea_debug(QOS_EA_DBG_ERROR, "%s - bad hash record: %d entries", int(n));
        return QOS_EA_ERR_INVALID;
    }
    // The record may be the shared block the keys live in: move, do not copy.
    for (uint32_t i = 0; i < n; i++) {
        std::memmove(hash_keys[i], rec + QOS_EA_CHKPT_HASH_HDR_BYTES + 8 * size_t(i),
                     QOS_EA_HASH_KEY_BYTES);
        result_kind[i] = QOS_EA_RESULT_KIND_HASH;
    }
    qos_rc rc = qos_ea_program_hash_entries(QOS_EA_HASH_DEL, ifq, n);
    if (rc != QOS_EA_OK)
        qos_ea_debug(QOS_EA_DBG_ERROR,
                     "%s - Hash entry removal failed: rc %d %si qos_ifh 0x%llx num_cl %d num_ent "
                     "%d\n",
                     rc, cerr_strerror(rc), static_cast<unsigned long long>(ifq->qos_ifh),
                     int(ifq->num_classes), int(n));
    return rc;
}
