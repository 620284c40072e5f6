#include "agent/stores/pwhe_agg_shaper.h"

#include <cstdlib>
#include <cstring>

#include "agent/lifecycle/chkpt_save.h"
#include "agent/lifecycle/chkpt_tables.h"
#include "common/store_log.h"
#include "platform/hal/hal.h"
#include "platform/log/syslog.h"

namespace
{

constexpr uint32_t DB_BUCKETS = 512;
constexpr uint16_t KEY_BYTES = 8;

constexpr uint32_t TR_HASH = 0x900290;
constexpr uint32_t TR_HAL = 0x900291;
constexpr uint32_t TR_REPLAY = 0x900292;

// Every hardware failure leaves a trace record naming the operation.
void trace_hal_failure(const char *op, uint32_t pwhe_ifh, uint32_t mbr_ifh, qos_rc rc)
{
    store_err_strace(TR_HAL, op, "tsr_hal_wrapper_engine_op", rc);
    store_debug(store_cat::error,
                "%s - tsr_hal_wrapper_engine_op() for %s pwhe_ifh:0x%x ul_ifh:0x%x rc:%s",
                "pwhe_agg_shaper", op, pwhe_ifh, mbr_ifh, cerr_strerror(rc));
}

} // namespace

uint32_t qos_ea_pwhe_agg_shaper_db_hash(const void *key, uint16_t key_len)
{
    return hash_calculate_masked<DB_BUCKETS>(key, key_len);
}

int pwhe_agg_shaper_db_compare_key(const void *a, const void *b, uint16_t key_len)
{
    return std::memcmp(a, b, key_len);
}

qos_rc qos_ea_pwhe_agg_shaper_hash_add(uint64_t qos_ifh, const pwhe_db_t *db,
                                       const pin_down_mbr *mbr, uint16_t ul_id)
{
    if (qos_pwhe_agg_shaper_db == nullptr || db == nullptr || mbr == nullptr)
        return QOS_EA_ERR_INVALID;
    auto *rec =
        static_cast<pwhe_agg_shaper_db_entry *>(calloc(1, sizeof(pwhe_agg_shaper_db_entry)));
    if (rec == nullptr) {
        store_error(TR_HASH, qos_ifh, 0, "%s - ERROR allocating agg_shaper_result size: %u",
                    __func__, uint32_t(sizeof(pwhe_agg_shaper_db_entry)));
        return 12;
    }
    *rec = {qos_ifh, db->pwhe_ifh, mbr->pindown_mbr_ifh, db->dir, ul_id};
    qos_rc rc = hash_insert(qos_pwhe_agg_shaper_db, &rec->qos_ifh, KEY_BYTES, rec);
    if (rc != QOS_EA_OK)
        free(rec);
    return rc;
}

qos_rc qos_ea_pwhe_agg_shaper_hash_remove(uint64_t qos_ifh)
{
    if (qos_pwhe_agg_shaper_db == nullptr)
        return QOS_EA_ERR_INVALID;
    void *data = nullptr;
    qos_rc rc = hash_remove(qos_pwhe_agg_shaper_db, &qos_ifh, KEY_BYTES, &data);
    if (rc == QOS_EA_OK && data == nullptr)
        store_debug(store_cat::error, "%s - ERROR: hash_remove qos_ifh 0x%llx not found", __func__,
                    static_cast<unsigned long long>(qos_ifh));
    free(data);
    return rc;
}

qos_rc qos_ea_pwhe_agg_shaper_db_search(uint64_t qos_ifh, pwhe_db_t **db, pin_down_mbr **mbr,
                                        uint16_t *ul_id)
{
    if (qos_pwhe_agg_shaper_db == nullptr || db == nullptr || mbr == nullptr || ul_id == nullptr)
        return QOS_EA_ERR_INVALID;
    *db = nullptr;
    *mbr = nullptr;
    *ul_id = 0;
    void *data = nullptr;
    hash_search(qos_pwhe_agg_shaper_db, &qos_ifh, KEY_BYTES, &data);
    auto *rec = static_cast<const pwhe_agg_shaper_db_entry *>(data);
    if (rec == nullptr) {
        store_debug(store_cat::pwhe, "%s - ERROR: qos_ifh: 0x%llx not found", __func__,
                    static_cast<unsigned long long>(qos_ifh));
        return 2;
    }
    *ul_id = rec->ul_id;
    pwhe_db_t *entry = nullptr;
    qos_rc rc = qos_ea_pwhe_db_search(rec->pwhe_ifh, rec->dir, &entry);
    if (rc != QOS_EA_OK)
        return rc;
    if (entry == nullptr) {
        store_debug(store_cat::error,
                    "%s - ERROR qos_pwhe_db_search ifh: 0x%x dir: %u search returned NULL",
                    __func__, rec->pwhe_ifh, rec->dir);
        return 2;
    }
    *db = entry;
    pin_down_mbr *m = rec->ul_id < PWHE_MAX_PINDOWN ? entry->pin_down_mbrs[rec->ul_id] : nullptr;
    if (m == nullptr || m->pindown_mbr_ifh != rec->mbr_ifh) {
        store_debug(store_cat::error,
                    "%s - ERROR pindown_mbr: %p for pwh_ifh: 0x%x dir: %u ul_id: %u mbr_ifh: 0x%x "
                    "not found",
                    __func__, static_cast<void *>(m), rec->pwhe_ifh, rec->dir, rec->ul_id,
                    rec->mbr_ifh);
        return 2;
    }
    *mbr = m;
    return QOS_EA_OK;
}

bool qos_ea_pwhe_pindown_has_agg_shaper(const pin_down_mbr *mbr)
{
    return mbr != nullptr && mbr->agg_shaper_info != nullptr;
}

qos_rc qos_ea_remove_dummy_pwhe_agg_shaper(pin_down_mbr *mbr, pwhe_db_t *db)
{
    if (mbr == nullptr || mbr->agg_shaper_info == nullptr || !mbr->agg_shaper_info->is_dummy)
        return QOS_EA_OK;
    pwhe_agg_shaper_info *info = mbr->agg_shaper_info;
    uint32_t pwhe_ifh = db ? db->pwhe_ifh : 0;
    agg_shaper_remove_request req{};
    req.qos_ifh = info->qos_ifh;
    req.port = info->port;
    std::memcpy(&req.hal_handle, info->hal_handle, sizeof(req.hal_handle));
    uint32_t resp = 0;
    qos_rc rc = tsr_hal_wrapper_engine_op(TSR_HAL_OP_AGG_SHAPER_REMOVE, &req, &resp);
    if (rc != QOS_EA_OK) {
        trace_hal_failure("agg_shaper_remove", pwhe_ifh, mbr->pindown_mbr_ifh, rc);
        return rc;
    }
    rc = qos_ea_pwhe_agg_shaper_hash_remove(info->qos_ifh);
    if (rc != QOS_EA_OK)
        store_error(TR_HASH, info->qos_ifh, rc,
                    "%s - qos_ea_pwhe_agg_shaper_hash_remove qos_ifh: 0x%llx  failed: %x (%s)",
                    __func__, static_cast<unsigned long long>(info->qos_ifh), rc,
                    cerr_strerror(rc));
    (void)qos_ea_chkpt_delete_pwhe_agg_shaper(&info->recid);
    free(info);
    mbr->agg_shaper_info = nullptr;
    return QOS_EA_OK;
}

qos_rc qos_ea_replay_pwhe_agg_shaper(uint64_t recid, uint64_t qos_ifh, uint32_t pwhe_ifh,
                                     uint32_t member_ifh, uint32_t dir, uint16_t ul_id,
                                     uint32_t is_dummy, uint32_t port, uint32_t shape_rate,
                                     uint32_t xs_ratio_valid, const uint8_t *hal_handle)
{
    pwhe_db_t *db = nullptr;
    qos_rc rc = qos_ea_pwhe_db_search(pwhe_ifh, dir, &db);
    if (rc != QOS_EA_OK) {
        store_error(TR_REPLAY, pwhe_ifh, rc,
                    "%s - ERROR qos_pwhe_db_search ifh: 0x%x dir: %u search fail (%x) %s", __func__,
                    pwhe_ifh, dir, rc, cerr_strerror(rc));
        return rc;
    }
    if (db == nullptr) {
        store_debug(store_cat::error,
                    "%s - ERROR qos_pwhe_db_search ifh: 0x%x dir: %u search returned NULL",
                    __func__, pwhe_ifh, dir);
        return QOS_EA_OK;
    }
    pin_down_mbr *m = ul_id < PWHE_MAX_PINDOWN ? db->pin_down_mbrs[ul_id] : nullptr;
    if (m == nullptr || m->pindown_mbr_ifh != member_ifh) {
        store_debug(store_cat::error,
                    "%s - ERROR pindown_mbr: %p for pwh_ifh: 0x%x dir: %u ul_id: %u mbr_ifh: 0x%x "
                    "not found rval %x(%s)",
                    __func__, static_cast<void *>(m), pwhe_ifh, dir, ul_id, member_ifh, 0u,
                    cerr_strerror(0));
        return QOS_EA_OK;
    }
    auto *info = static_cast<pwhe_agg_shaper_info *>(calloc(1, sizeof(pwhe_agg_shaper_info)));
    if (info == nullptr) {
        store_debug(store_cat::error,
                    "%s - ERROR malloc failed pindown_mbr: %p for pwh_ifh: 0x%x dir: %u ul_id: %u "
                    "mbr_ifh: 0x%x not found rval %x(%s)",
                    __func__, static_cast<void *>(m), pwhe_ifh, dir, ul_id, member_ifh, 12u,
                    cerr_strerror(12));
        return QOS_EA_OK;
    }
    info->recid = recid;
    info->is_dummy = is_dummy;
    info->qos_ifh = qos_ifh;
    info->port = port;
    info->shape_rate = shape_rate;
    info->xs_ratio_valid = xs_ratio_valid;
    if (hal_handle != nullptr)
        std::memcpy(info->hal_handle, hal_handle, sizeof(info->hal_handle));
    m->agg_shaper_info = info;
    rc = qos_ea_pwhe_agg_shaper_hash_add(qos_ifh, db, m, ul_id);
    if (rc != QOS_EA_OK) {
        store_error(TR_REPLAY, pwhe_ifh, rc,
                    "%s - ERROR hash_add failed pindown_mbr: %p for pwh_ifh: 0x%x dir: %u ul_id: "
                    "%u mbr_ifh: 0x%x rc: %x (%s)",
                    __func__, static_cast<void *>(m), pwhe_ifh, dir, ul_id, member_ifh, rc,
                    cerr_strerror(rc));
        return rc;
    }
    return QOS_EA_OK;
}
