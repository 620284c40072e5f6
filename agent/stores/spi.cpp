#include "agent/stores/spi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/lifecycle/chkpt_save.h"
#include "agent/stores/if_qos_store.h"
#include "common/errors.h"
#include "common/if_qos.h"
#include "common/intf_kind.h"
#include "common/store_log.h"

hash_table *spi_name_hash;
hash_table *spi_id_hash;
bitlist *instance_id_bl;

namespace {

constexpr uint32_t name_key_max = sizeof(uint32_t) + SPI_NAME_MAX + 1;

// 8-byte binding key: id (low 24 bits, little-endian), ul_id, base_ul_id as a u32.
struct spi_id_key {
    uint8_t b[8];
};

spi_id_key id_key(uint32_t id, uint32_t ul_id, uint32_t base_ul_id)
{
    spi_id_key k;
    k.b[0] = static_cast<uint8_t>(id);
    k.b[1] = static_cast<uint8_t>(id >> 8);
    k.b[2] = static_cast<uint8_t>(id >> 16);
    k.b[3] = static_cast<uint8_t>(ul_id);
    std::memcpy(&k.b[4], &base_ul_id, sizeof(base_ul_id));
    return k;
}

// Name key: kind (u32), then the name with its terminating zero. Returns the key length.
uint16_t name_key(uint32_t spi_intf_type, const char *name, size_t len, uint8_t *key)
{
    std::memcpy(key, &spi_intf_type, sizeof(spi_intf_type));
    std::memcpy(key + sizeof(spi_intf_type), name, len);
    key[sizeof(spi_intf_type) + len] = '\0';
    return static_cast<uint16_t>(sizeof(spi_intf_type) + len + 1);
}

uint32_t spi_hash_fn(const void *key, uint16_t key_len)
{
    return hash_calculate(key, key_len) & (SPI_HASH_BUCKETS - 1);
}

bool valid_id(uint32_t id)
{
    return id >= 1 && id <= SPI_ID_MAX;
}

spi_instance *find_binding(uint32_t id, uint32_t ul_id, uint32_t base_ul_id)
{
    if (spi_id_hash == nullptr)
        return nullptr;
    spi_id_key k = id_key(id, ul_id, base_ul_id);
    void *data = nullptr;
    hash_search(spi_id_hash, k.b, sizeof(k.b), &data);
    return static_cast<spi_instance *>(data);
}

void unlink_binding(uint32_t id, uint32_t ul_id, uint32_t base_ul_id)
{
    spi_id_key k = id_key(id, ul_id, base_ul_id);
    void *gone = nullptr;
    hash_remove(spi_id_hash, k.b, sizeof(k.b), &gone);
}

// Returns the id filed under the name, or 0.
uint32_t find_name(const char *name, size_t len, uint32_t spi_intf_type)
{
    uint8_t key[name_key_max];
    uint16_t key_len = name_key(spi_intf_type, name, len, key);
    void *data = nullptr;
    hash_search(spi_name_hash, key, key_len, &data);
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data));
}

uint32_t insert_name(const char *name, size_t len, uint32_t spi_intf_type, uint32_t id)
{
    uint8_t key[name_key_max];
    uint16_t key_len = name_key(spi_intf_type, name, len, key);
    return hash_insert(spi_name_hash, key, key_len,
                       reinterpret_cast<void *>(static_cast<uintptr_t>(id)));
}

// Returns true when the name was filed and is now gone.
bool remove_name(const char *name, size_t len, uint32_t spi_intf_type)
{
    uint8_t key[name_key_max];
    uint16_t key_len = name_key(spi_intf_type, name, len, key);
    void *data = nullptr;
    hash_remove(spi_name_hash, key, key_len, &data);
    return data != nullptr;
}

// Returns 0 with a new id marked used; 0x4fdf1000 when every id but 0 is used.
uint32_t allocate_id(uint32_t *id)
{
    int32_t found = bitlist_find_next(instance_id_bl);
    if (found < 0) {
        if (instance_id_bl->used >= instance_id_bl->num_bits - 1)
            return QOS_EA_ERR_SPI_LIST_FULL;
        bitlist_find_first(instance_id_bl); // lands on the never-used id 0
        found = bitlist_find_next(instance_id_bl);
        if (found < 0)
            return QOS_EA_ERR_SPI_LIST_FULL;
    }
    bitlist_alloc_bit(instance_id_bl, found);
    *id = static_cast<uint32_t>(found);
    return 0;
}

if_qos *&slot_of(spi_instance *si, uint32_t dir)
{
    return dir == 1 ? si->instance_if_qos_out : si->instance_if_qos_in;
}

void init_instance_if_qos(if_qos *inst, uint32_t id, const spi_info *info, uint16_t intf_type)
{
    inst->instance_count = 0;
    inst->instance_id = id;
    inst->ul_id = info->ul_id;
    inst->base_ul_id = info->base_ul_id;
    inst->instance_type = IF_QOS_INSTANCE_RECORD;
    inst->first_instance = 0;
    inst->intf_type = intf_type;
}

void delete_record(spi_instance *si, uint32_t id, uint8_t ul_id)
{
    if (si->recid == 0)
        return;
    // The binding goes either way; a stale record is only worth a print.
    uint32_t rc = qos_ea_chkpt_delete_spi(si->instance_name, id, ul_id, &si->recid);
    if (rc != 0)
        store_debug(store_cat::error, "%s - qos_ea_chkpt_delete_spi() failed %d", __func__, rc);
}

// Creates, checkpoints and files a new binding with its first instance record of `dir`.
uint32_t create_binding(const spi_info *info, const char *name, size_t len, uint32_t id,
                        uint32_t dir, uint32_t spi_intf_type, uint32_t replay, if_qos **inst)
{
    spi_instance *si = static_cast<spi_instance *>(std::calloc(1, sizeof(spi_instance)));
    if (si == nullptr)
        return QOS_EA_ERR_NOMEM;
    std::memcpy(si->instance_name, name, len);
    si->spi_intf_type = static_cast<uint8_t>(spi_intf_type);
    if (!replay) {
        uint32_t rc = qos_ea_chkpt_save_spi(si->instance_name, si->spi_intf_type, id,
                                            info->ul_id, info->base_ul_id, &si->recid);
        if (rc != 0) {
            store_debug(store_cat::error, "%s - qos_ea_chkpt_save_spi() fails, rc %d", __func__, rc);
            std::free(si);
            return rc;
        }
    }
    if_qos *q = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
    uint32_t rc = q == nullptr ? QOS_EA_ERR_NOMEM : 0;
    if (rc == 0) {
        spi_id_key k = id_key(id, info->ul_id, info->base_ul_id);
        rc = hash_insert(spi_id_hash, k.b, sizeof(k.b), si);
    }
    if (rc == 0 && info->ul_id == SPI_UL_ID_SELF) {
        rc = insert_name(name, len, spi_intf_type, id);
        if (rc != 0)
            unlink_binding(id, info->ul_id, info->base_ul_id);
    }
    if (rc != 0) {
        delete_record(si, id, info->ul_id);
        std::free(q);
        std::free(si);
        return rc;
    }
    slot_of(si, dir) = q;
    *inst = q;
    return 0;
}

// The name of a binding that the caller gave only by id: the owner binding's.
const char *owner_name(uint32_t id)
{
    spi_instance *owner = find_binding(id, SPI_UL_ID_SELF, SPI_UL_ID_SELF);
    return owner != nullptr ? owner->instance_name : "";
}

} // namespace

uint32_t spi_intf_type_of(const if_qos *inst)
{
    if ((inst->intf_flags & IF_QOS_INTF_BASE_GIVEN) && inst->mapped_ift != TSR_PM_MAPPED_IFT_BUNDLE &&
        inst->mapped_ift != TSR_PM_MAPPED_IFT_BUNDLE_SUB)
        return 0;
    return (inst->bndl != 0 || inst->pwhe_ifh != 0) ? 1 : 0;
}

uint32_t qos_ea_instance_manager_init(void)
{
    uint32_t rc = hash_new(SPI_HASH_BUCKETS, spi_hash_fn, hash_byte_compare, hash_byte_copy, nullptr,
                           &spi_name_hash);
    if (rc != 0)
        return rc;
    rc = hash_new(SPI_HASH_BUCKETS, spi_hash_fn, hash_byte_compare, hash_byte_copy, nullptr, &spi_id_hash);
    if (rc != 0)
        return rc;
    instance_id_bl = bitlist_alloc(SPI_NUM_IDS, 0);
    return instance_id_bl != nullptr ? 0 : QOS_EA_ERR_NOMEM;
}

namespace {

void free_binding(void *data, uint16_t, const void *, void *)
{
    spi_instance *si = static_cast<spi_instance *>(data);
    std::free(si->instance_if_qos_in);
    std::free(si->instance_if_qos_out);
    std::free(si);
}

} // namespace

void qos_ea_instance_manager_destroy(void)
{
    if (spi_id_hash != nullptr) {
        hash_iterate_cb(spi_id_hash, [](void *d, uint16_t l, const void *k, void *u) -> int {
            free_binding(d, l, k, u);
            return 1;
        }, nullptr);
        hash_delete(spi_id_hash, 0);
    }
    if (spi_name_hash != nullptr)
        hash_delete(spi_name_hash, 0);
    bitlist_destroy(instance_id_bl);
    spi_id_hash = spi_name_hash = nullptr;
    instance_id_bl = nullptr;
}

uint32_t instance_manager_add_subint(spi_info *info, uint32_t dir, uint32_t spi_intf_type,
                                     uint16_t intf_type, uint32_t replay, if_qos **inst,
                                     if_qos **other, uint32_t *created)
{
    if (info == nullptr || inst == nullptr || created == nullptr || dir > 1 ||
        spi_id_hash == nullptr || (info->iname == nullptr && !valid_id(info->instance_id)))
        return QOS_EA_ERR_INVALID;
    *inst = nullptr;
    *created = 0;

    uint32_t id = info->instance_id;
    bool new_id = false;
    bool id_given = valid_id(id);
    const char *name = info->iname;
    if (!valid_id(id)) {
        size_t len = strnlen(name, SPI_NAME_MAX + 1);
        if (len > SPI_NAME_MAX || len == 0)
            return QOS_EA_ERR_INVALID;
        id = find_name(name, len, spi_intf_type);
        if (id != 0)
            info->instance_id = id;
        if (id == 0) {
            uint32_t rc = allocate_id(&id);
            if (rc != 0)
                return rc;
            new_id = true;
            info->instance_id = id;
        }
    }

    uint32_t rc = 0;
    spi_instance *si = nullptr;
    if (!new_id) {
        si = find_binding(id, info->ul_id, info->base_ul_id);
        if (si == nullptr && info->ul_id >= SPI_UL_ID_SELF)
            return QOS_EA_ERR_INVALID;
    } else if (info->ul_id < SPI_UL_ID_SELF) {
        rc = QOS_EA_ERR_INVALID; // a member binding needs its owner's id
    }

    if (rc == 0 && si != nullptr) {
        if_qos *&slot = slot_of(si, dir);
        if (slot == nullptr) {
            slot = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
            if (slot == nullptr)
                rc = QOS_EA_ERR_NOMEM;
            else
                *created = 1;
        }
        *inst = slot;
    } else if (rc == 0) {
        const char *bname = (!id_given || (name != nullptr && name[0] != '\0')) ? name
                                                                             : owner_name(id);
        size_t len = strnlen(bname, SPI_NAME_MAX);
        rc = create_binding(info, bname, len, id, dir, spi_intf_type, replay, inst);
        if (rc == 0) {
            *created = 1;
            si = find_binding(id, info->ul_id, info->base_ul_id);
        }
    }
    if (rc != 0) {
        if (new_id) {
            spi_id_free_id(id);
            info->instance_id = 0;
        }
        *inst = nullptr;
        *created = 0;
        return rc;
    }

    if (*created)
        init_instance_if_qos(*inst, id, info, intf_type);
    else if (dir == 1)
        (*inst)->intf_type = intf_type;
    if (!replay || *created)
        (*inst)->instance_count++;
    if (other != nullptr)
        *other = slot_of(si, dir ^ 1);
    return 0;
}

uint32_t instance_manager_remove_subint(uint32_t id, uint32_t ul_id, uint32_t base_ul_id,
                                        uint32_t dir, uint32_t *last)
{
    if (last == nullptr || !valid_id(id) || dir > 1)
        return QOS_EA_ERR_INVALID;
    *last = 0;
    spi_instance *si = find_binding(id, ul_id, base_ul_id);
    if (si == nullptr)
        return QOS_EA_ERR_INVALID;
    if_qos *&slot = slot_of(si, dir);
    if (slot == nullptr || slot->instance_count == 0)
        return QOS_EA_ERR_INVALID;
    if (--slot->instance_count != 0)
        return 0;

    std::free(slot);
    slot = nullptr;
    *last = 1;
    if (si->instance_if_qos_in != nullptr || si->instance_if_qos_out != nullptr)
        return 0;

    // The binding goes: record, id hash, then for the owner its name (under the kind it was
    // filed with, which a recomputed kind could miss) and its id.
    delete_record(si, id, static_cast<uint8_t>(ul_id));
    unlink_binding(id, ul_id, base_ul_id);
    uint32_t rc = 0;
    if (ul_id == SPI_UL_ID_SELF) {
        size_t len = strnlen(si->instance_name, SPI_NAME_MAX + 1);
        if (!remove_name(si->instance_name, len, si->spi_intf_type))
            rc = QOS_EA_ERR_INVALID;
        spi_id_free_id(id);
    }
    std::free(si);
    return rc;
}

uint32_t instance_manager_get_instance_if_qos(uint32_t id, uint32_t ul_id, uint32_t base_ul_id,
                                              uint32_t dir, if_qos **out)
{
    if (out == nullptr)
        return QOS_EA_ERR_INVALID;
    *out = nullptr;
    if (!valid_id(id))
        return QOS_EA_ERR_INVALID;
    spi_instance *si = find_binding(id, ul_id, base_ul_id);
    if (si == nullptr)
        return QOS_EA_ERR_SPI_ID_NOT_FOUND;
    *out = dir == 1 ? si->instance_if_qos_out : si->instance_if_qos_in;
    return *out != nullptr ? 0 : QOS_EA_ERR_SPI_NO_IF_QOS;
}

uint32_t instance_manager_get_instance_if_qos_by_name(const char *name, uint32_t spi_intf_type,
                                                      uint32_t dir, if_qos **out)
{
    if (name == nullptr || out == nullptr)
        return QOS_EA_ERR_INVALID;
    *out = nullptr;
    size_t len = strnlen(name, SPI_NAME_MAX + 1);
    if (len == 0 || len > SPI_NAME_MAX || spi_name_hash == nullptr)
        return QOS_EA_ERR_INVALID;
    uint32_t id = find_name(name, len, spi_intf_type);
    if (id == 0)
        return QOS_EA_ERR_SPI_NOT_FOUND;
    spi_instance *si = find_binding(id, SPI_UL_ID_SELF, SPI_UL_ID_SELF);
    if (si == nullptr)
        return QOS_EA_ERR_INVALID;
    if_qos *mine = dir == 1 ? si->instance_if_qos_out : si->instance_if_qos_in;
    if_qos *theirs = dir == 1 ? si->instance_if_qos_in : si->instance_if_qos_out;
    if (mine != nullptr) {
        *out = mine;
        return 0;
    }
    if (theirs != nullptr) {
        *out = theirs;
        return QOS_EA_ERR_SPI_OTHER_DIR;
    }
    return QOS_EA_ERR_SPI_NO_IF_QOS;
}

uint32_t instance_manager_get_spi_name_by_id(const char **name, uint32_t id)
{
    if (name == nullptr || !valid_id(id))
        return QOS_EA_ERR_INVALID;
    spi_instance *si = find_binding(id, SPI_UL_ID_SELF, SPI_UL_ID_SELF);
    if (si == nullptr)
        return QOS_EA_ERR_SPI_NOT_FOUND;
    *name = si->instance_name;
    return 0;
}

const char *instance_manager_id_hash_search(uint32_t id, uint32_t ul_id, uint32_t base_ul_id)
{
    spi_instance *si = find_binding(id, ul_id, base_ul_id);
    return si != nullptr ? si->instance_name : nullptr;
}

uint32_t qos_ea_spi_get_subif_ifh(uint32_t dir, uint32_t id)
{
    for (if_qos *q = qos_util_get_if_qos_list_head(); q != nullptr; q = q->next) {
        if (!(q->instance_type & IF_QOS_INSTANCE_USER) || q->dir != dir || q->instance_id != id)
            continue;
        bool plain = q->is_all_np_virtual_interface == 0 && q->bndl == 0 && q->pwhe_ifh == 0;
        if (plain || q->ul_ifh != 0)
            return q->ifh;
    }
    return 0;
}

uint32_t instance_manager_replay_spi(const qos_ea_chkpt_spi_rec *rec, uint64_t recid)
{
    if (spi_name_hash == nullptr || spi_id_hash == nullptr || rec == nullptr)
        return QOS_EA_ERR_INVALID;
    size_t len = strnlen(rec->instance_name, sizeof(rec->instance_name));
    if (len > SPI_NAME_MAX)
        return QOS_EA_ERR_INVALID;
    uint32_t id = rec->instance_id & 0xFFFFFF;
    if (!valid_id(id) || find_binding(id, rec->ul_id, rec->base_ul_id) != nullptr)
        return QOS_EA_ERR_INVALID;
    if (rec->ul_id == SPI_UL_ID_SELF)
        bitlist_alloc_bit_and_seek(instance_id_bl, static_cast<int32_t>(id));

    spi_instance *si = static_cast<spi_instance *>(std::calloc(1, sizeof(spi_instance)));
    if (si == nullptr)
        return QOS_EA_ERR_NOMEM;
    std::memcpy(si->instance_name, rec->instance_name, len);
    si->recid = recid;
    si->spi_intf_type = rec->spi_intf_type;
    spi_id_key k = id_key(id, rec->ul_id, rec->base_ul_id);
    uint32_t rc = hash_insert(spi_id_hash, k.b, sizeof(k.b), si);
    if (rc == 0 && rec->ul_id == SPI_UL_ID_SELF) {
        rc = insert_name(si->instance_name, len, si->spi_intf_type, id);
        if (rc != 0)
            unlink_binding(id, rec->ul_id, rec->base_ul_id);
    }
    if (rc != 0)
        std::free(si);
    return rc;
}

uint32_t instance_manager_restore_instance_if_qos(if_qos *inst)
{
    if (inst == nullptr || !valid_id(inst->instance_id) || inst->dir > 1)
        return QOS_EA_ERR_INVALID;
    spi_instance *si = find_binding(inst->instance_id, inst->ul_id, inst->base_ul_id);
    if (si == nullptr)
        return QOS_EA_ERR_INVALID;
    size_t len = strnlen(si->instance_name, SPI_NAME_MAX + 1);
    if (len == 0 || len > SPI_NAME_MAX)
        return QOS_EA_ERR_INVALID;
    if (inst->ul_id == SPI_UL_ID_SELF &&
        find_name(si->instance_name, len, si->spi_intf_type) != inst->instance_id)
        return QOS_EA_ERR_INVALID;
    if_qos *&slot = slot_of(si, inst->dir);
    if (slot != nullptr)
        return QOS_EA_ERR_INVALID;
    slot = inst;
    return 0;
}

void spi_id_free_id(uint32_t id)
{
    if (instance_id_bl != nullptr)
        bitlist_free_bit(instance_id_bl, static_cast<int32_t>(id));
}

const char *qos_ea_instance_type_str(uint32_t instance_type)
{
    switch (instance_type) {
    case 0:
        return "NOT SHARED INSTANCE";
    case 1:
        return "SHARED INSTANCE";
    case 2:
        return "INSTANCE IF_QOS";
    default:
        return "UNKNOWN";
    }
}
