// The resolution's records: the pool of record buffers the resolutions lease, and the record
// exchanges and reads the class walk does on them.
// Memory: a buffer is allocated when every pooled one is leased and kept for the life of the
// process. Thread-safety: main thread only.
#include "agent/policy/qos_ea_resolver.h"

#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "agent/core/qos_ea_log.h"

namespace
{

// The buffers no resolution holds. Never destroyed, so that a resolution that dies during exit
// still has somewhere to give its buffer back.
std::vector<per_class_rate *> &free_buffers()
{
    static auto *buffers = new std::vector<per_class_rate *>();
    return *buffers;
}

// A new buffer comes zeroed from calloc: the pages are the kernel's zero pages until a
// resolution writes them, so a first resolve touches only the records it clears. Null when
// memory is short.
per_class_rate *lease_buffer()
{
    std::vector<per_class_rate *> &pool = free_buffers();
    if (pool.empty())
        return static_cast<per_class_rate *>(
            std::calloc(QOS_PER_CLASS_RATES, sizeof(per_class_rate)));
    per_class_rate *b = pool.back();
    pool.pop_back();
    return b;
}

constexpr uint32_t TR_SWAP_WALK_IDX = 0x900140; // (walk_idx1, walk_idx2)

// Offsets inside one resolver rate record.
constexpr size_t RATE_MAX_VALUE = 68;
constexpr size_t RATE_MAX_UNIT = 72;
constexpr size_t RATE_BW_VALUE = 96;
constexpr size_t RATE_BW_UNIT = 100;
constexpr size_t RATE_PIR_VALUE = 172;
constexpr size_t RATE_PIR_UNIT = 176;
constexpr size_t RATE_FALLBACK_VALUE = 200;

uint32_t rate_word(const uint8_t *rec, size_t off)
{
    uint32_t v;
    std::memcpy(&v, rec + off, sizeof v);
    return v;
}

bool rate_unit_valid(uint32_t unit)
{
    return unit >= 1 && unit <= 22;
}

} // namespace

qos_ea_resolution::qos_ea_resolution(per_class_rate *records, bool readable) : records_(records)
{
    readable_ = records != nullptr && readable;
}

qos_ea_resolution::~qos_ea_resolution()
{
    give_back();
}

qos_ea_resolution::qos_ea_resolution(qos_ea_resolution &&other) noexcept
    : info(other.info), records_(std::exchange(other.records_, nullptr)),
      leased_(std::exchange(other.leased_, false)), readable_(std::exchange(other.readable_, false))
{
}

qos_ea_resolution &qos_ea_resolution::operator=(qos_ea_resolution &&other) noexcept
{
    if (this != &other) {
        give_back();
        info = other.info;
        records_ = std::exchange(other.records_, nullptr);
        leased_ = std::exchange(other.leased_, false);
        readable_ = std::exchange(other.readable_, false);
    }
    return *this;
}

void qos_ea_resolution::give_back()
{
    if (leased_)
        free_buffers().push_back(records_);
    records_ = nullptr;
    leased_ = false;
    readable_ = false;
}

per_class_rate *qos_ea_resolution::records_for_write()
{
    if (records_ == nullptr) {
        records_ = lease_buffer();
        leased_ = records_ != nullptr;
    }
    readable_ = false;
    return records_;
}

uint32_t qos_ea_resolution::top_rate_value() const
{
    const per_class_rate *top = record(1);
    return top ? qos_ea_get_resolved_rate_value(reinterpret_cast<const uint8_t *>(top)) : 0;
}

qos_rc qos_ea_swap_walk_idx_associations(qos_ea_resolution *res, uint16_t walk_idx1,
                                         uint16_t walk_idx2)
{
    if (walk_idx1 > QOS_MAX_WALK_IDX || walk_idx2 > QOS_MAX_WALK_IDX) {
        store_error(TR_SWAP_WALK_IDX, walk_idx1, walk_idx2,
                    "%s - Invalid walk index: walk_idx1 %d walk_idx2 %d", __func__, walk_idx1,
                    walk_idx2);
        return QOS_EA_ERR_INVALID;
    }
    uint8_t *rates = res ? res->raw_rates() : nullptr;
    if (!rates) {
        store_debug(store_cat::caps, "%s - no resolved rates", __func__);
        return QOS_EA_OK;
    }
    uint8_t *a = rates + size_t(walk_idx1) * QOS_RESOLVED_RATE_RECORD_SIZE;
    uint8_t *b = rates + size_t(walk_idx2) * QOS_RESOLVED_RATE_RECORD_SIZE;
    uint8_t saved[QOS_RESOLVED_RATE_RECORD_SIZE];
    std::memcpy(saved, a, sizeof saved);
    std::memmove(a, b, sizeof saved);
    std::memcpy(b, saved, sizeof saved);
    return QOS_EA_OK;
}

uint32_t qos_ea_get_resolved_rate_value(const uint8_t *rec)
{
    uint32_t pir = rate_word(rec, RATE_PIR_VALUE);
    if (rate_unit_valid(rate_word(rec, RATE_PIR_UNIT)) && pir != 0xFFFFFFFF) {
        if (!rate_unit_valid(rate_word(rec, RATE_MAX_UNIT)))
            return pir;
        uint32_t max = rate_word(rec, RATE_MAX_VALUE);
        return max < pir ? max : pir;
    }
    if (rate_unit_valid(rate_word(rec, RATE_BW_UNIT)))
        return rate_word(rec, RATE_BW_VALUE);
    return rate_word(rec, RATE_FALLBACK_VALUE);
}
