/*
 * Shares one set of QoS instance records among several users, identified by a name or an id. The
 * name hash maps a kind and name to an id, and the id hash maps an id plus location to a binding
 * that owns up to one counted record per direction. An add finds or creates these step by step and
 * raises the count; a remove lowers it and tears the binding down when both records are gone.
 * qos_ea_instance_manager_init must come first. After a restart, instance_manager_replay_spi
 * rebuilds a binding before instance_manager_restore_instance_if_qos can put a record into it.
 */
#include "agent/stores/spi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "agent/core/chkpt_save.h"
#include "agent/core/qos_ea_log.h"
#include "agent/stores/if_qos_store.h"
#include "common/errors.h"
#include "common/if_qos.h"
#include "common/intf_kind.h"
#include "platform/log/syslog.h"

// The values in this hash are the ids themselves, cast to pointers, so deleting an entry leaves
// nothing to free.
hash_table *spi_name_hash;
// The values in this hash are spi_instance pointers, and the hash entry is what keeps a binding
// reachable: whoever unlinks one must also free it.
hash_table *spi_id_hash;
// One bit per id. A bit is set when allocate_id hands the id out or when the replay restores an
// owner binding, and cleared through spi_id_free_id.
bitlist *instance_id_bl;

namespace
{

// The helpers log under the name of the public function they serve; `__func__` would print their
// own names.
constexpr const char *add_fn = "instance_manager_add_subint";
constexpr const char *remove_fn = "instance_manager_remove_subint";

const char *dir_text(uint32_t dir)
{
    return dir == 1 ? "out" : "in";
}

// Room for the kind, the longest allowed name and its terminating zero, which is exactly what
// name_key writes at most.
constexpr uint32_t name_key_max = sizeof(uint32_t) + SPI_NAME_MAX + 1;

// 8-byte binding key: id (low 24 bits, little-endian), ul_id, base_ul_id as a u32.
struct spi_id_key {
    // Plain bytes leave no padding in the key, so hashing and comparing all 8 bytes sees nothing
    // but values that id_key has set.
    uint8_t b[8];
};

// For example, id 0x012345 gives the bytes 45 23 01, followed by one byte of ul_id and the four
// bytes of base_ul_id in host order. Lookup, insert and remove must all build their key here, or
// they would miss each other's entries.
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
    // The kind is part of the key, so one name can be filed under kind 0 and kind 1 with two
    // different ids. The caller must have limited len to SPI_NAME_MAX, because the key buffers
    // hold no more. The name "gold" gives a key of 4 + 4 + 1 = 9 bytes.
    std::memcpy(key, &spi_intf_type, sizeof(spi_intf_type));
    std::memcpy(key + sizeof(spi_intf_type), name, len);
    key[sizeof(spi_intf_type) + len] = '\0';
    return static_cast<uint16_t>(sizeof(spi_intf_type) + len + 1);
}

// The mask keeps the result below SPI_HASH_BUCKETS and spreads keys over all buckets only if that
// constant is a power of two.
uint32_t spi_hash_fn(const void *key, uint16_t key_len)
{
    return hash_calculate(key, key_len) & (SPI_HASH_BUCKETS - 1);
}

// Id 0 is excluded because 0 means "no id" here: find_name returns it for a miss, and an add with
// an invalid id is resolved by name instead.
bool valid_id(uint32_t id)
{
    return id >= 1 && id <= SPI_ID_MAX;
}

// Returns null both for a missing binding and for a manager that is not initialised. The three
// values together form the key, so the owner and each member location of one id have separate
// bindings.
spi_instance *find_binding(uint32_t id, uint32_t ul_id, uint32_t base_ul_id)
{
    if (spi_id_hash == nullptr)
        return nullptr;
    spi_id_key k = id_key(id, ul_id, base_ul_id);
    void *data = nullptr;
    hash_search(spi_id_hash, k.b, sizeof(k.b), &data);
    return static_cast<spi_instance *>(data);
}

// Returns true when the binding was filed and is now gone.
bool unlink_binding(uint32_t id, uint32_t ul_id, uint32_t base_ul_id)
{
    // Only takes the entry out of the hash. The binding itself, its records and its checkpoint
    // record stay for the caller to release.
    spi_id_key k = id_key(id, ul_id, base_ul_id);
    void *gone = nullptr;
    hash_remove(spi_id_hash, k.b, sizeof(k.b), &gone);
    return gone != nullptr;
}

// Returns the id filed under the name, or 0.
uint32_t find_name(const char *name, size_t len, uint32_t spi_intf_type)
{
    uint8_t key[name_key_max];
    uint16_t key_len = name_key(spi_intf_type, name, len, key);
    // Stays null on a miss, which turns into id 0 below. That is unambiguous because no valid id
    // is 0.
    void *data = nullptr;
    hash_search(spi_name_hash, key, key_len, &data);
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(data));
}

// The id must not be 0: it would be stored as a null pointer, and both find_name and remove_name
// would then take the entry for missing.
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
    // The search goes on from the list's cursor, so a negative result means there is no free id
    // further on, not that the list is full. Ids freed behind the cursor are found by the second
    // search after the cursor is moved back.
    int32_t found = bitlist_find_next(instance_id_bl);
    if (found < 0) {
        // Id 0 is never handed out, so one bit stays clear for good and the list counts as full at
        // num_bits - 1. With 8 bits, 7 used ids would be the limit.
        if (instance_id_bl->used >= instance_id_bl->num_bits - 1) {
            store_error(TR_SPI_ADD_LIST_FULL, instance_id_bl->used, 0, "%s - The list is full\n",
                        add_fn);
            return QOS_EA_ERR_SPI_LIST_FULL;
        }
        store_debug(store_cat::spi, "%s - The list is not full. \n", add_fn);
        bitlist_find_first(instance_id_bl); // lands on the never-used id 0
        found = bitlist_find_next(instance_id_bl);
        if (found < 0) {
            store_error(TR_SPI_ADD_LIST_FULL, instance_id_bl->used, 1, "%s - The list is full\n",
                        add_fn);
            return QOS_EA_ERR_SPI_LIST_FULL;
        }
    }
    // The search does not reserve the id; this call marks it used. If the add fails later,
    // add_subint has to give it back.
    bitlist_alloc_bit(instance_id_bl, found);
    *id = static_cast<uint32_t>(found);
    return 0;
}

// Returns a reference to the pointer inside the binding, so that callers can fill or clear the
// slot through it. Any dir other than 1 selects the in slot, which is why the public paths refuse
// dir above 1 first.
if_qos *&slot_of(spi_instance *si, uint32_t dir)
{
    return dir == 1 ? si->instance_if_qos_out : si->instance_if_qos_in;
}

void init_instance_if_qos(if_qos *inst, uint32_t id, const spi_info *info, uint16_t intf_type)
{
    // Starts at 0 because add_subint counts the first user itself right after this call. The
    // fields not set here keep the zeroes from calloc.
    inst->instance_count = 0;
    inst->instance_id = id;
    inst->ul_id = info->ul_id;
    inst->base_ul_id = info->base_ul_id;
    inst->instance_type = IF_QOS_INSTANCE_RECORD;
    inst->first_instance = 0;
    inst->intf_type = intf_type;
}

void delete_record(const char *fn, spi_instance *si, uint32_t id, uint8_t ul_id)
{
    // A record id of 0 means that nothing was saved for this binding, so there is nothing to
    // delete.
    if (si->recid == 0)
        return;
    // The binding goes either way; a stale record is only worth a print.
    uint32_t rc = qos_ea_chkpt_delete_spi(si->instance_name, id, ul_id, &si->recid);
    if (rc != 0)
        store_error(TR_SPI_DELETE_RECORD, id, rc, "%s - qos_ea_chkpt_delete_spi() failed %d", fn,
                    rc);
}

// Creates, checkpoints and files a new binding with its first instance record of `dir`.
uint32_t create_binding(const spi_info *info, const char *name, size_t len, uint32_t id,
                        uint32_t dir, uint32_t spi_intf_type, uint32_t replay, if_qos **inst)
{
    // The zeroed memory also supplies the terminating zero after the name, since the memcpy below
    // copies the characters alone.
    spi_instance *si = static_cast<spi_instance *>(std::calloc(1, sizeof(spi_instance)));
    if (si == nullptr) {
        store_error(TR_SPI_ADD_BINDING_NOMEM, id, 0, "%s - out of memory\n", add_fn);
        return QOS_EA_ERR_NOMEM;
    }
    std::memcpy(si->instance_name, name, len);
    si->spi_intf_type = static_cast<uint8_t>(spi_intf_type);
    // On a replay nothing is saved here. Otherwise the save comes before the hash inserts, so that
    // a binding is not filed when its checkpoint record could not be written.
    if (!replay) {
        uint32_t rc = qos_ea_chkpt_save_spi(si->instance_name, si->spi_intf_type, id, info->ul_id,
                                            info->base_ul_id, &si->recid);
        if (rc != 0) {
            store_error(TR_SPI_ADD_SAVE, id, rc, "%s - qos_ea_chkpt_save_spi() fails, rc %d",
                        add_fn, rc);
            // A first save can fail after it made the record: it must not outlive the binding.
            delete_record(add_fn, si, id, info->ul_id);
            std::free(si);
            return rc;
        }
    }
    // From here on failures gather in rc instead of returning, so that the single block below can
    // undo the checkpoint record and free both allocations. Each later step runs only while rc is
    // still 0.
    if_qos *q = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
    uint32_t rc = 0;
    if (q == nullptr) {
        store_error(TR_SPI_ADD_IF_QOS_NOMEM, id, dir, "%s - out of memory\n", add_fn);
        rc = QOS_EA_ERR_NOMEM;
    }
    if (rc == 0) {
        store_debug(store_cat::spi,
                    "%s - Insert id_hash %p id 0x%x ul_id %d base_ul_id %d if_qos %p", add_fn,
                    static_cast<void *>(si), id, info->ul_id, info->base_ul_id,
                    static_cast<void *>(q));
        spi_id_key k = id_key(id, info->ul_id, info->base_ul_id);
        rc = hash_insert(spi_id_hash, k.b, sizeof(k.b), si);
        if (rc != 0)
            store_error(TR_SPI_ADD_ID_HASH, id, rc, "%s - hash_insert() in id hash failed %d",
                        add_fn, rc);
    }
    // The name is filed for the owner binding only. Member bindings of the same id carry a copy of
    // the name, and filing it again for them would use the same key.
    if (rc == 0 && info->ul_id == SPI_UL_ID_SELF) {
        store_debug(store_cat::spi, "%s - Insert name_hash %p id 0x%x ul_id %d base_ul_id %d",
                    add_fn, static_cast<void *>(si), id, info->ul_id, info->base_ul_id);
        rc = insert_name(name, len, spi_intf_type, id);
        if (rc != 0) {
            store_error(TR_SPI_ADD_NAME_HASH, id, rc, "%s - hash_insert() in name hash failed %d",
                        add_fn, rc);
            // The id-hash entry made just above has to go, because the binding it points to is
            // freed below.
            unlink_binding(id, info->ul_id, info->base_ul_id);
        }
    }
    // Undoes what this function made, but not the id: whether the id is new is known to
    // add_subint, which releases it.
    if (rc != 0) {
        delete_record(add_fn, si, id, info->ul_id);
        std::free(q);
        std::free(si);
        return rc;
    }
    // Filled after the last step that can fail, so ownership of the record passes to the binding
    // on success alone.
    slot_of(si, dir) = q;
    *inst = q;
    return 0;
}

// The name of a binding that the caller gave only by id: the owner binding's.
const char *owner_name(uint32_t id)
{
    // The result points into the owner's binding, so it has to be copied before that binding can
    // be freed; create_binding does so. Without an owner the name is empty, not null.
    spi_instance *owner = find_binding(id, SPI_UL_ID_SELF, SPI_UL_ID_SELF);
    return owner != nullptr ? owner->instance_name : "";
}

} // namespace

// Returns 1 for a record on a bundle or a PWHE interface, else 0. When the flag says that the base
// was given and its mapped type is neither of the two bundle types, the answer is 0 even if bndl
// is set. The result can change as these fields change, so a binding keeps the kind it was filed
// with in spi_intf_type.
uint32_t spi_intf_type_of(const if_qos *inst)
{
    if ((inst->intf_flags & IF_QOS_INTF_BASE_GIVEN) &&
        inst->mapped_ift != TSR_PM_MAPPED_IFT_BUNDLE &&
        inst->mapped_ift != TSR_PM_MAPPED_IFT_BUNDLE_SUB)
        return 0;
    return (inst->bndl != 0 || inst->pwhe_ifh != 0) ? 1 : 0;
}

namespace
{

uint32_t init_spi_id_allocator()
{
    instance_id_bl = bitlist_alloc(SPI_NUM_IDS, 0);
    if (instance_id_bl == nullptr) {
        store_error(TR_SPI_INIT_ALLOCATOR, SPI_NUM_IDS, 0, "%s - out of memory\n", __func__);
        return QOS_EA_ERR_NOMEM;
    }
    return 0;
}

} // namespace

// Has to succeed before any add. The name hash is made before the id hash, so a non-null
// spi_id_hash, which is what add_subint tests, implies that the name hash exists as well.
uint32_t qos_ea_instance_manager_init(void)
{
    uint32_t rc = hash_new(SPI_HASH_BUCKETS, spi_hash_fn, hash_byte_compare, hash_byte_copy,
                           nullptr, &spi_name_hash);
    if (rc != 0) {
        store_error(TR_SPI_INIT_NAME_HASH, rc, 0, "%s - hash new fail %d", __func__, rc);
        return rc;
    }
    rc = hash_new(SPI_HASH_BUCKETS, spi_hash_fn, hash_byte_compare, hash_byte_copy, nullptr,
                  &spi_id_hash);
    if (rc != 0) {
        store_error(TR_SPI_INIT_ID_HASH, rc, 0, "%s - hash_new fail %d", __func__, rc);
        return rc;
    }
    return init_spi_id_allocator();
}

namespace
{

// Frees both direction records with the binding, whatever their user counts are. Pointers to these
// records that users still hold are invalid afterwards.
void free_binding(void *data, uint16_t, const void *, void *)
{
    spi_instance *si = static_cast<spi_instance *>(data);
    std::free(si->instance_if_qos_in);
    std::free(si->instance_if_qos_out);
    std::free(si);
}

} // namespace

// Bindings are freed during a walk of the id hash, before the hash itself is deleted, while they
// can still be reached. The checkpoint records are left alone, so a restart can still replay them.
// Setting the globals to null makes later lookups by id answer "not found".
void qos_ea_instance_manager_destroy(void)
{
    if (spi_id_hash != nullptr) {
        hash_iterate_cb(
            spi_id_hash,
            [](void *d, uint16_t l, const void *k, void *u) -> int {
                free_binding(d, l, k, u);
                return 1;
            },
            nullptr);
        hash_delete(spi_id_hash, 0);
    }
    if (spi_name_hash != nullptr)
        hash_delete(spi_name_hash, 0);
    bitlist_destroy(instance_id_bl);
    spi_id_hash = spi_name_hash = nullptr;
    instance_id_bl = nullptr;
}

namespace
{

// The id of a user add given by name: the one filed under the name, or a new one (*new_id).
uint32_t id_of_name(spi_info *info, uint32_t spi_intf_type, uint32_t *id, bool *new_id)
{
    // The limit is one above the maximum, so a name of exactly SPI_NAME_MAX characters passes,
    // while a longer one is detected without reading the rest of it. The name is not null here,
    // because add_subint refuses a null name that comes without a valid id.
    size_t len = strnlen(info->iname, SPI_NAME_MAX + 1);
    if (len > SPI_NAME_MAX) {
        store_error(TR_SPI_ADD_NAME_TOO_BIG, len, 0, "%s - instance name too big %d", add_fn,
                    static_cast<int>(len));
        return QOS_EA_ERR_INVALID;
    }
    if (len == 0) {
        store_error(TR_SPI_ADD_BAD_INPUT, 0, 0, "%s - bad input parameter", add_fn);
        return QOS_EA_ERR_INVALID;
    }
    *id = find_name(info->iname, len, spi_intf_type);
    // A hit means that the name is shared already: the id is reused and `*new_id` stays false,
    // which also keeps a failing add from releasing an id that others use.
    if (*id != 0) {
        store_debug(store_cat::spi, "%s - instance name/id in use", add_fn);
    } else {
        store_debug(store_cat::spi, "%s - make new instance id", add_fn);
        uint32_t rc = allocate_id(id);
        if (rc != 0)
            return rc;
        *new_id = true;
    }
    // Handed back through the caller's structure, so that later adds and the remove can use the id
    // directly.
    info->instance_id = *id;
    return 0;
}

// The binding of an id that exists already; null when it must be created. Fails for an
// owner binding (ul_id 128 and above) that is not filed.
uint32_t existing_binding(const spi_info *info, uint32_t id, spi_instance **si)
{
    *si = find_binding(id, info->ul_id, info->base_ul_id);
    // A member may come to a location where the id is not in use yet. It then gets success with a
    // null `*si`, and add_subint creates the binding.
    if (info->ul_id < SPI_UL_ID_SELF) {
        store_debug(store_cat::spi,
                    "%s - re-use existing instance name/id 0x%x ul_id %d base_ul_id %d", add_fn, id,
                    info->ul_id, info->base_ul_id);
        if (*si == nullptr)
            store_debug(store_cat::spi, "%s - instance_if_qos does not exist, create one", add_fn);
        return 0;
    }
    // An owner binding is created together with its new id, so for an id that exists already a
    // missing owner binding is an error and not a reason to create one.
    if (*si != nullptr)
        return 0;
    if (info->ul_id == SPI_UL_ID_SELF)
        store_error(TR_SPI_ADD_OWNER_MISSING, id, info->ul_id,
                    "%s - hash search returned NULL user data %p for id 0x%x ul_id %d", add_fn,
                    static_cast<void *>(nullptr), id, info->ul_id);
    else
        store_error(TR_SPI_ADD_UD_NULL, id, info->ul_id, "%s - ud is NULL, unexpected", add_fn);
    return QOS_EA_ERR_INVALID;
}

// The direction's instance record of an existing binding, made when missing.
uint32_t instance_of_binding(spi_instance *si, uint32_t id, uint32_t dir, if_qos **inst,
                             uint32_t *created)
{
    // A reference, so the assignment below stores the new record in the binding itself.
    if_qos *&slot = slot_of(si, dir);
    if (slot != nullptr) {
        store_debug(store_cat::spi, "%s - use existing instance_if_qos %p", add_fn,
                    static_cast<void *>(slot));
    } else {
        store_debug(store_cat::spi, "%s - new instance_if_qos", add_fn);
        slot = static_cast<if_qos *>(std::calloc(1, sizeof(if_qos)));
        if (slot == nullptr) {
            store_error(TR_SPI_ADD_IF_QOS_NOMEM, id, dir, "%s - out of memory\n", add_fn);
            return QOS_EA_ERR_NOMEM;
        }
        *created = 1;
    }
    *inst = slot;
    return 0;
}

// Resolves the id, finds or creates the binding, then the record of the direction, and counts the
// user. For example, a first owner add of "gold" with dir 0 gets a new id, a binding and a record
// with count 1, and `*created` is 1. A second identical add finds all three, raises the count to 2
// and leaves `*created` at 0. `*inst` is null after a failure past the input checks.
uint32_t add_subint(spi_info *info, uint32_t dir, uint32_t spi_intf_type, uint16_t intf_type,
                    uint32_t replay, if_qos **inst, if_qos **other, uint32_t *created)
{
    // Either a name or a valid id is enough. When both are given, the id decides and the name is
    // not looked up.
    if (info == nullptr || inst == nullptr || created == nullptr ||
        (info->iname == nullptr && !valid_id(info->instance_id))) {
        store_error(TR_SPI_ADD_NULL, 0, 0, "%s - NULL input parameter", add_fn);
        return QOS_EA_ERR_INVALID;
    }
    if (dir > 1 || spi_id_hash == nullptr) {
        store_error(TR_SPI_ADD_BAD_INPUT, dir, 0, "%s - bad input parameter", add_fn);
        return QOS_EA_ERR_INVALID;
    }
    *inst = nullptr;
    *created = 0;

    uint32_t id = info->instance_id;
    bool new_id = false;
    bool id_given = valid_id(id);
    const char *name = info->iname;
    if (!id_given) {
        uint32_t rc = id_of_name(info, spi_intf_type, &id, &new_id);
        if (rc != 0)
            return rc;
    }

    uint32_t rc = 0;
    spi_instance *si = nullptr;
    // An id that was just allocated cannot have a binding yet, so the lookup is skipped for it and
    // si stays null.
    if (!new_id) {
        rc = existing_binding(info, id, &si);
        if (rc != 0)
            return rc;
    } else if (info->ul_id < SPI_UL_ID_SELF) {
        store_error(TR_SPI_ADD_CORRUPTED, id, info->ul_id,
                    "%s - something wrong, spi_info is corrupted\n", add_fn);
        rc = QOS_EA_ERR_INVALID; // a member binding needs its owner's id
    }

    // si separates the two cases: an existing binding may lack just this direction's record, while
    // a null si means that the whole binding has to be made.
    if (rc == 0 && si != nullptr) {
        rc = instance_of_binding(si, id, dir, inst, created);
    } else if (rc == 0) {
        // A name that came along with an id is used if it is not empty; else the owner's name is
        // taken. A null name gets this far only with a given id, so bname is not null.
        const char *bname =
            (!id_given || (name != nullptr && name[0] != '\0')) ? name : owner_name(id);
        size_t len = strnlen(bname, SPI_NAME_MAX);
        rc = create_binding(info, bname, len, id, dir, spi_intf_type, replay, inst);
        if (rc == 0) {
            *created = 1;
            // create_binding hands back the record but not the binding, which is needed below to
            // reach the slot of the other direction.
            si = find_binding(id, info->ul_id, info->base_ul_id);
        }
    }
    if (rc != 0) {
        // Only an id allocated in this call is released. The copy in `info` is cleared with it, so
        // that the caller does not go on using an id that may be handed to another name.
        if (new_id) {
            spi_id_free_id(id);
            info->instance_id = 0;
        }
        *inst = nullptr;
        *created = 0;
        return rc;
    }

    // An existing record keeps its fields and its users. Only in the out direction does it take
    // over the interface type of the latest add; an in record keeps the type it was created with.
    if (*created)
        init_instance_if_qos(*inst, id, info, intf_type);
    else if (dir == 1)
        (*inst)->intf_type = intf_type;
    // A record already in place during a replay is not counted again and keeps the count it has. A
    // record made in this call goes from 0 to 1 on a replay too.
    if (!replay || *created)
        (*inst)->instance_count++;
    // `dir ^ 1` turns 0 into 1 and 1 into 0. The result is null while the opposite direction has
    // no record.
    if (other != nullptr)
        *other = slot_of(si, dir ^ 1);
    return 0;
}

// Takes the binding out once neither direction has an instance record: its checkpoint record, its
// id-hash entry and, for the owner, its name and id.
uint32_t remove_binding(spi_instance *si, uint32_t id, uint32_t ul_id, uint32_t base_ul_id)
{
    store_debug(store_cat::spi, "%s - remove instance name/id from instance manager", remove_fn);
    // Comes first because it needs the name and the record id from the binding, which is freed at
    // the end. Errors in the later steps are noted in rc but do not stop the removal, so the
    // binding is gone even when a failure is returned.
    delete_record(remove_fn, si, id, static_cast<uint8_t>(ul_id));
    uint32_t rc = 0;
    if (!unlink_binding(id, ul_id, base_ul_id)) {
        store_error(TR_SPI_REMOVE_ID_NOT_FOUND, id, ul_id, "%s - id not found in hash_remove()",
                    remove_fn);
        rc = QOS_EA_ERR_INVALID;
    }
    // Name and id belong to the owner binding. Removing a member binding leaves both in use.
    if (ul_id == SPI_UL_ID_SELF) {
        // The name goes under the kind it was filed with, which a recomputed kind could miss.
        size_t len = strnlen(si->instance_name, SPI_NAME_MAX + 1);
        store_debug(store_cat::spi, "%s - removing name from name hash :%s %d", remove_fn,
                    si->instance_name, si->spi_intf_type);
        if (len > SPI_NAME_MAX) {
            store_error(TR_SPI_REMOVE_NAME_TOO_BIG, id, len, "%s - instance name too big %d",
                        remove_fn, static_cast<int>(len));
            rc = QOS_EA_ERR_INVALID;
        } else if (!remove_name(si->instance_name, len, si->spi_intf_type)) {
            store_error(TR_SPI_REMOVE_NAME_NOT_FOUND, id, si->spi_intf_type,
                        "%s - name not found in hash_remove()", remove_fn);
            rc = QOS_EA_ERR_INVALID;
        }
        // Runs even if the name could not be removed, so the id returns to the allocator together
        // with its owner binding.
        spi_id_free_id(id);
    }
    std::free(si);
    return rc;
}

// Counts one user out. With a count of 2 it becomes 1 and `*last` stays 0; the next call brings it
// to 0, frees the record and sets `*last` to 1. `*last` speaks of this direction's record alone:
// the binding stays as long as the other direction still has one.
uint32_t remove_subint(uint32_t id, uint32_t ul_id, uint32_t base_ul_id, uint32_t dir,
                       uint32_t *last)
{
    if (last == nullptr) {
        store_error(TR_SPI_REMOVE_NULL, id, 0, "%s - NULL input parameter", remove_fn);
        return QOS_EA_ERR_INVALID;
    }
    if (!valid_id(id)) {
        store_error(TR_SPI_REMOVE_BAD_ID, id, 0, "%s - invalid instance id", remove_fn);
        return QOS_EA_ERR_INVALID;
    }
    if (dir > 1) {
        store_error(TR_SPI_REMOVE_BAD_DIR, id, dir, "%s - bad input parameter", remove_fn);
        return QOS_EA_ERR_INVALID;
    }
    *last = 0;
    spi_instance *si = find_binding(id, ul_id, base_ul_id);
    if (si == nullptr) {
        store_error(
            TR_SPI_REMOVE_NO_BINDING, id, ul_id,
            "%s - hash search returned NULL user data %p for  id 0x%x ul_id %d base_ul_id %d",
            remove_fn, static_cast<void *>(si), id, ul_id, base_ul_id);
        return QOS_EA_ERR_INVALID;
    }
    if_qos *&slot = slot_of(si, dir);
    if (slot == nullptr) {
        if (dir == 1)
            store_error(TR_SPI_REMOVE_NO_IF_QOS, id, dir,
                        "%s - instance_if_qos_out is NULL id 0x%x ul_id %d base_ul_id %d",
                        remove_fn, id, ul_id, base_ul_id);
        else
            store_error(TR_SPI_REMOVE_NO_IF_QOS, id, dir,
                        "%s - instance_if_qos_in is NULL id %x ulid %d base_ul_id %d", remove_fn,
                        id, ul_id, base_ul_id);
        return QOS_EA_ERR_INVALID;
    }
    // Tested before the decrement, which would otherwise wrap or go below zero and keep the record
    // from being freed.
    if (slot->instance_count == 0) {
        store_error(TR_SPI_REMOVE_BAD_COUNT, id, dir, "%s - bad instance_if_qos instance count",
                    remove_fn);
        return QOS_EA_ERR_INVALID;
    }
    if (--slot->instance_count != 0) {
        store_debug(store_cat::spi, "%s - not last instance (count %d)", remove_fn,
                    slot->instance_count);
        return 0;
    }

    store_debug(store_cat::spi, "%s - last instance, free instance_if_qos", remove_fn);
    // Has to stand before the free, because the kind is computed from the record's own fields.
    store_debug(store_cat::spi, "%s - intf type during delete:%d dir %d", remove_fn,
                spi_intf_type_of(slot), dir);
    std::free(slot);
    // slot refers to the pointer inside the binding, so this clears it there. The test below and a
    // later add rely on that null.
    slot = nullptr;
    *last = 1;
    if (si->instance_if_qos_in != nullptr || si->instance_if_qos_out != nullptr)
        return 0;
    // `*last` is already 1 here, so a failure from this call does not mean that the record still
    // exists.
    return remove_binding(si, id, ul_id, base_ul_id);
}

} // namespace

// Wraps add_subint so that each of its many exits is traced in one place. `info` may be null at
// this point, hence the guarded reads in the entry trace; add_subint then refuses it.
uint32_t instance_manager_add_subint(spi_info *info, uint32_t dir, uint32_t spi_intf_type,
                                     uint16_t intf_type, uint32_t replay, if_qos **inst,
                                     if_qos **other, uint32_t *created)
{
    store_debug(store_cat::trace, "%s - entry: dir %s ul_id %d base_ul_id %d", __func__,
                dir_text(dir), info != nullptr ? info->ul_id : 0,
                info != nullptr ? info->base_ul_id : 0);
    uint32_t rc = add_subint(info, dir, spi_intf_type, intf_type, replay, inst, other, created);
    store_debug(store_cat::trace, "%s - returns 0x%x (%s)", __func__, rc, cerr_strerror(rc));
    return rc;
}

uint32_t instance_manager_remove_subint(uint32_t id, uint32_t ul_id, uint32_t base_ul_id,
                                        uint32_t dir, uint32_t *last)
{
    store_debug(store_cat::trace, "%s - entry: id 0x%x ul_id %d base_ul_id %d dir %s", __func__, id,
                ul_id, base_ul_id, dir_text(dir));
    uint32_t rc = remove_subint(id, ul_id, base_ul_id, dir, last);
    store_debug(store_cat::trace, "%s - returns 0x%x (%s)", __func__, rc, cerr_strerror(rc));
    return rc;
}

uint32_t instance_manager_get_instance_if_qos(uint32_t id, uint32_t ul_id, uint32_t base_ul_id,
                                              uint32_t dir, if_qos **out)
{
    // Cleared before the checks, so the caller sees null after each failure, bad input included.
    if (out != nullptr)
        *out = nullptr;
    if (out == nullptr || !valid_id(id)) {
        store_error(TR_SPI_GET_BAD_INPUT, id, ul_id, "%s - bad input parameter", __func__);
        return QOS_EA_ERR_INVALID;
    }
    uint32_t rc = 0;
    spi_instance *si = find_binding(id, ul_id, base_ul_id);
    if (si == nullptr) {
        // A miss, not a fault: callers ask to learn whether the binding exists.
        store_debug(store_cat::spi, "%s - hash search returned NULL user data %p", __func__,
                    static_cast<void *>(si));
        rc = QOS_EA_ERR_SPI_ID_NOT_FOUND;
    } else {
        *out = dir == 1 ? si->instance_if_qos_out : si->instance_if_qos_in;
        // Two different misses: this code says that the binding exists without a record in the
        // direction asked for, while the one above says that there is no binding. The lookup does
        // not raise the user count, so the pointer holds only as long as some user keeps the
        // record.
        rc = *out != nullptr ? 0 : QOS_EA_ERR_SPI_NO_IF_QOS;
    }
    store_debug(store_cat::trace, "%s - returns 0x%x (%s)", __func__, rc, cerr_strerror(rc));
    return rc;
}

uint32_t instance_manager_get_instance_if_qos_by_name(const char *name, uint32_t spi_intf_type,
                                                      uint32_t dir, if_qos **out)
{
    if (name == nullptr || out == nullptr) {
        store_error(TR_SPI_BY_NAME_NULL, dir, 0, "%s - NULL input parameter", __func__);
        return QOS_EA_ERR_INVALID;
    }
    *out = nullptr;
    size_t len = strnlen(name, SPI_NAME_MAX + 1);
    if (len == 0 || spi_name_hash == nullptr) {
        store_error(TR_SPI_BY_NAME_BAD_INPUT, dir, 0, "%s - bad input parameter", __func__);
        return QOS_EA_ERR_INVALID;
    }
    if (len > SPI_NAME_MAX) {
        store_error(TR_SPI_BY_NAME_TOO_BIG, len, 0, "%s - instance name too big %d", __func__,
                    static_cast<int>(len));
        return QOS_EA_ERR_INVALID;
    }
    uint32_t id = find_name(name, len, spi_intf_type);
    if (id == 0) {
        store_debug(store_cat::spi, "%s - instance id not found %p", __func__,
                    static_cast<void *>(nullptr));
        return QOS_EA_ERR_SPI_NOT_FOUND;
    }
    // The name hash yields just an id, and the record is then taken from the owner binding.
    // Records of member locations are not found by name.
    spi_instance *si = find_binding(id, SPI_UL_ID_SELF, SPI_UL_ID_SELF);
    if (si == nullptr) {
        store_error(TR_SPI_BY_NAME_NO_BINDING, id, 0, "%s - hash search returned NULL user data %p",
                    __func__, static_cast<void *>(si));
        return QOS_EA_ERR_INVALID;
    }
    if_qos *mine = dir == 1 ? si->instance_if_qos_out : si->instance_if_qos_in;
    if_qos *theirs = dir == 1 ? si->instance_if_qos_in : si->instance_if_qos_out;
    if (mine != nullptr) {
        *out = mine;
        return 0;
    }
    // Here `*out` is set although the return code is not 0. Callers must tell
    // QOS_EA_ERR_SPI_OTHER_DIR from the other failures, which leave `*out` null.
    if (theirs != nullptr) {
        store_debug(store_cat::spi, "%s - found instance_if_qos but in other dir %p", __func__,
                    static_cast<void *>(theirs));
        *out = theirs;
        return QOS_EA_ERR_SPI_OTHER_DIR;
    }
    store_debug(store_cat::spi,
                dir == 1 ? "%s - instance_if_qos_in is  also NULL"
                         : "%s - instance_if_qos_out is  also NULL",
                __func__);
    return QOS_EA_ERR_SPI_NO_IF_QOS;
}

uint32_t instance_manager_get_spi_name_by_id(const char **name, uint32_t id)
{
    if (name == nullptr || !valid_id(id)) {
        store_error(TR_SPI_GET_SPI_NAME_BAD_INPUT, id, 0, "%s - bad input parameter", __func__);
        return QOS_EA_ERR_INVALID;
    }
    // Only the owner binding is consulted. The name handed out points into it and is valid until
    // that binding is removed; on a failure `*name` is left as it was.
    spi_instance *si = find_binding(id, SPI_UL_ID_SELF, SPI_UL_ID_SELF);
    if (si == nullptr)
        return QOS_EA_ERR_SPI_NOT_FOUND;
    *name = si->instance_name;
    return 0;
}

// Returns the name stored in exactly this binding, owner or member, or null when it does not
// exist. The pointer belongs to the binding and must not be freed.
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
        // A plain interface is accepted as it is; one that is virtual on all NPs, on a bundle or
        // on PWHE counts only once its ul_ifh is set. So a user with bndl set and ul_ifh 0 is
        // passed over and the walk goes on. The first match wins, and 0 means none.
        bool plain = q->is_all_np_virtual_interface == 0 && q->bndl == 0 && q->pwhe_ifh == 0;
        if (plain || q->ul_ifh != 0) {
            store_debug(store_cat::misc, "%s - spi_subif_ifqos ifh 0x%x ul_ifh 0x%x", __func__,
                        q->ifh, q->ul_ifh);
            return q->ifh;
        }
    }
    return 0;
}

namespace
{

// Tests for a user flag on `q` alone, then compares the id, the direction and both location
// values. A record for the other direction of the same instance does not match.
bool same_binding(const if_qos *q, const if_qos *user)
{
    return (q->instance_type & IF_QOS_INSTANCE_USER) && q->instance_id == user->instance_id &&
           q->dir == user->dir && q->ul_id == user->ul_id && q->base_ul_id == user->base_ul_id;
}

} // namespace

// Finds the lowest non-zero rate among the users of one binding, with `user_kbps` standing in for
// the rate stored in `user`. With others at 5000 and 3000 and user_kbps 4000 the result is 3000;
// with user_kbps 2000 it is 2000. Zero rates are skipped, and the result is 0 when no user has a
// rate.
uint32_t qos_ea_spi_users_ancp_kbps(const if_qos *user, uint32_t user_kbps)
{
    uint32_t lowest = 0;
    for (const if_qos *q = qos_util_get_if_qos_list_head(); q != nullptr; q = q->next) {
        uint32_t kbps = q == user ? user_kbps : q->ancp_bw_configured;
        if (!same_binding(q, user) || kbps == 0)
            continue;
        if (lowest == 0 || kbps < lowest)
            lowest = kbps;
    }
    return lowest;
}

// Calls `fn` for the users that share the binding, leaving out `user` itself. Since the next
// record is noted before the call, `fn` may remove the record it is given but must leave the
// following one in place.
void qos_ea_spi_each_other_user(const if_qos *user, void (*fn)(if_qos *, void *), void *ctx)
{
    for (if_qos *q = qos_util_get_if_qos_list_head(); q != nullptr;) {
        if_qos *next = q->next; // `fn` may take `q` out of the store
        if (q != user && same_binding(q, user))
            fn(q, ctx);
        q = next;
    }
}

// Rebuilds one binding from its checkpoint record, with both direction slots empty. They are
// filled afterwards by instance_manager_restore_instance_if_qos or by an add. Nothing is saved
// here, as the record exists already.
uint32_t instance_manager_replay_spi(const qos_ea_chkpt_spi_rec *rec, uint64_t recid)
{
    if (spi_name_hash == nullptr || spi_id_hash == nullptr) {
        store_error(TR_SPI_REPLAY_NOT_INIT, recid, 0,
                    "%s - instance manager not init, can't restore ckeckpoint", __func__);
        return QOS_EA_ERR_INVALID;
    }
    if (rec == nullptr) {
        store_error(TR_SPI_REPLAY_NULL, recid, 0, "%s - NULL spi_chkpt", __func__);
        return QOS_EA_ERR_INVALID;
    }
    size_t len = strnlen(rec->instance_name, sizeof(rec->instance_name));
    if (len > SPI_NAME_MAX) {
        store_error(TR_SPI_REPLAY_NAME_TOO_BIG, recid, len, "%s - instance name too big %d",
                    __func__, static_cast<int>(len));
        return QOS_EA_ERR_INVALID;
    }
    // The id takes up the low 24 bits, the same width that id_key puts into the key.
    uint32_t id = rec->instance_id & 0xFFFFFF;
    if (!valid_id(id)) {
        store_error(TR_SPI_REPLAY_BAD_ID, recid, id, "%s - invalid instance id", __func__);
        return QOS_EA_ERR_INVALID;
    }
    if (find_binding(id, rec->ul_id, rec->base_ul_id) != nullptr) {
        store_error(TR_SPI_REPLAY_DUPLICATE, recid, id,
                    "%s - binding restored already: id 0x%x ul_id %d base_ul_id %d", __func__, id,
                    rec->ul_id, rec->base_ul_id);
        return QOS_EA_ERR_INVALID;
    }
    // Marks the id as used so that allocate_id does not give it to a new name. Only the owner does
    // this: members share its id, and the id is freed with the owner.
    if (rec->ul_id == SPI_UL_ID_SELF) {
        bitlist_alloc_bit_and_seek(instance_id_bl, static_cast<int32_t>(id));
        store_debug(store_cat::spi,
                    "%s - HA restore bitlist, filled %d, last bit %d, last_elem %d, key_id  %d",
                    __func__, instance_id_bl->used, instance_id_bl->cursor_bit,
                    instance_id_bl->cursor_word, id);
    }

    spi_instance *si = static_cast<spi_instance *>(std::calloc(1, sizeof(spi_instance)));
    if (si == nullptr) {
        store_error(TR_SPI_REPLAY_NOMEM, recid, id, "%s - out of memory\n", __func__);
        return QOS_EA_ERR_NOMEM;
    }
    std::memcpy(si->instance_name, rec->instance_name, len);
    // Kept so that the later removal can delete this checkpoint record; with 0 here delete_record
    // would do nothing.
    si->recid = recid;
    si->spi_intf_type = rec->spi_intf_type;
    spi_id_key k = id_key(id, rec->ul_id, rec->base_ul_id);
    uint32_t rc = hash_insert(spi_id_hash, k.b, sizeof(k.b), si);
    if (rc != 0)
        store_error(TR_SPI_REPLAY_ID_HASH, id, rc, "%s - hash_insert() in id hash failed %d",
                    __func__, rc);
    if (rc == 0 && rec->ul_id == SPI_UL_ID_SELF) {
        rc = insert_name(si->instance_name, len, si->spi_intf_type, id);
        if (rc != 0) {
            store_error(TR_SPI_REPLAY_NAME_HASH, id, rc,
                        "%s - hash_insert() in name hash failed %d", __func__, rc);
            // Same undo as in create_binding: the entry must not outlast the binding that is freed
            // below.
            unlink_binding(id, rec->ul_id, rec->base_ul_id);
        }
    }
    if (rc != 0) {
        std::free(si);
        return rc;
    }
    store_debug(store_cat::chkpt,
                "%s - restored binding: name %s <--> id 0x%x ul_id %d base_ul_id %d", __func__,
                si->instance_name, id, rec->ul_id, rec->base_ul_id);
    return 0;
}

// Puts a restored record into the empty slot of its binding, which instance_manager_replay_spi
// must have filed before. On success the binding owns `inst` and later releases it with free, so
// it has to come from calloc or malloc; on a failure it stays with the caller. The user count is
// taken as it stands in the record.
uint32_t instance_manager_restore_instance_if_qos(if_qos *inst)
{
    if (inst == nullptr || !valid_id(inst->instance_id) || inst->dir > 1) {
        store_error(TR_SPI_RESTORE_BAD_ID, inst != nullptr ? inst->instance_id : 0, 0,
                    "%s - invalid instance id", __func__);
        return QOS_EA_ERR_INVALID;
    }
    uint32_t id = inst->instance_id;
    spi_instance *si = find_binding(id, inst->ul_id, inst->base_ul_id);
    if (si == nullptr) {
        store_error(TR_SPI_RESTORE_NO_BINDING, id, inst->ul_id,
                    "%s - hash search returned NULL user data %p", __func__,
                    static_cast<void *>(si));
        return QOS_EA_ERR_INVALID;
    }
    size_t len = strnlen(si->instance_name, SPI_NAME_MAX + 1);
    if (len == 0 || len > SPI_NAME_MAX) {
        store_error(TR_SPI_RESTORE_BAD_NAME, id, len, "%s - instance name too big %d", __func__,
                    static_cast<int>(len));
        return QOS_EA_ERR_INVALID;
    }
    // Cross-checks the two hashes for an owner: its name must lead back to the same id. Members
    // are not checked, because their name is filed by the owner.
    if (inst->ul_id == SPI_UL_ID_SELF) {
        uint32_t filed = find_name(si->instance_name, len, si->spi_intf_type);
        if (filed != id) {
            store_error(TR_SPI_RESTORE_INCONSISTENT, id, filed,
                        "%s - hash database inconistent, expect 0x%x, found %p", __func__, id,
                        reinterpret_cast<void *>(static_cast<uintptr_t>(filed)));
            return QOS_EA_ERR_INVALID;
        }
    }
    if_qos *&slot = slot_of(si, inst->dir);
    // An occupied slot is refused, since overwriting it would lose the record that is already
    // there along with its count.
    if (slot != nullptr) {
        store_error(TR_SPI_RESTORE_SLOT_TAKEN, id, inst->dir,
                    inst->dir == 1 ? "%s - instance_if_qos_out found, but not expected"
                                   : "%s - instance_if_qos_in found, but not expected",
                    __func__);
        return QOS_EA_ERR_INVALID;
    }
    slot = inst;
    store_debug(store_cat::spi,
                inst->dir == 1 ? "%s - restored instance_if_qos_out"
                               : "%s - restored instance_if_qos_in",
                __func__);
    store_debug(store_cat::chkpt,
                "%s - restored instance_if_qos: id 0x%x ul_id %d, base_ul_id %ddir %s, addr %p",
                __func__, id, inst->ul_id, inst->base_ul_id, dir_text(inst->dir),
                static_cast<void *>(inst));
    return 0;
}

// Clears the id's bit, which lets allocate_id hand the id out again, so its bindings should be
// gone by then. Does nothing while there is no allocator.
void spi_id_free_id(uint32_t id)
{
    if (instance_id_bl != nullptr)
        bitlist_free_bit(instance_id_bl, static_cast<int32_t>(id));
}

// Returns string literals and gives a text for unknown values too, so the result is never null and
// needs no free.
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
