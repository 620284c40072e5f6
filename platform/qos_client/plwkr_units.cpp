// The walker's generic unit conversion: every quantity becomes an exact fraction of its kind's
// base unit, and only the final division to the target unit truncates.
#include "platform/qos_client/plwkr_units.h"

namespace
{

using u128 = unsigned __int128;

enum class unit_kind { none, rate, size, time, relative, ratio };

struct unit_def {
    unit_kind kind;
    uint64_t base; // base units per unit: bps, bytes, us, parts per million, or 1 for ratio
};

constexpr uint64_t BITS_PER_BYTE = 8;
constexpr uint64_t US_PER_SEC = 1000000;
constexpr uint64_t RELATIVE_WHOLE = 1000000; // the base of relative units is parts per million

unit_def unit_of(uint32_t unit)
{
    switch (unit) {
    case QOS_RATE_UNIT_BYTES:
        return {unit_kind::size, 1};
    case QOS_RATE_UNIT_KBYTES:
        return {unit_kind::size, 1000};
    case QOS_RATE_UNIT_MBYTES:
        return {unit_kind::size, 1000000};
    case QOS_RATE_UNIT_GBYTES:
        return {unit_kind::size, 1000000000};
    case QOS_RATE_UNIT_BPS:
        return {unit_kind::rate, 1};
    case QOS_RATE_UNIT_KBPS:
        return {unit_kind::rate, 1000};
    case QOS_RATE_UNIT_MBPS:
        return {unit_kind::rate, 1000000};
    case QOS_RATE_UNIT_GBPS:
        return {unit_kind::rate, 1000000000};
    case QOS_RATE_UNIT_CELLSPS:
        return {unit_kind::rate, QOS_BYTES_PER_CELL * BITS_PER_BYTE};
    case QOS_RATE_UNIT_PPS:
        return {unit_kind::rate, QOS_BYTES_PER_PACKET * BITS_PER_BYTE};
    case QOS_RATE_UNIT_US:
        return {unit_kind::time, 1};
    case QOS_RATE_UNIT_MS:
        return {unit_kind::time, 1000};
    case QOS_RATE_UNIT_SEC:
        return {unit_kind::time, US_PER_SEC};
    case QOS_RATE_UNIT_PACKETS:
        return {unit_kind::size, QOS_BYTES_PER_PACKET};
    case QOS_RATE_UNIT_CELLS:
        return {unit_kind::size, QOS_BYTES_PER_CELL};
    case QOS_RATE_UNIT_PERCENT:
        return {unit_kind::relative, RELATIVE_WHOLE / 100};
    case QOS_RATE_UNIT_PERMILLE:
        return {unit_kind::relative, RELATIVE_WHOLE / 1000};
    case QOS_RATE_UNIT_PERMILLION:
        return {unit_kind::relative, 1};
    case QOS_RATE_UNIT_RATIO:
        return {unit_kind::ratio, 1};
    default:
        return {unit_kind::none, 0};
    }
}

bool is_absolute(unit_kind k)
{
    return k == unit_kind::rate || k == unit_kind::size;
}

// An exact quantity: num / den base units of some kind.
struct quantity {
    u128 num;
    u128 den;
};

// Takes `p` to the base unit of kind `want`; false when it cannot be.
bool to_base(const rate_param *p, unit_kind want, const rate_param *reference, quantity *q)
{
    unit_def from = unit_of(p->unit);
    if (from.kind == unit_kind::none)
        return false;
    if (from.kind == want) {
        *q = {u128(p->value) * from.base, 1};
        return true;
    }
    if (reference == nullptr)
        return false;
    unit_def ref = unit_of(reference->unit);
    u128 ref_base = u128(reference->value) * ref.base;
    if (from.kind == unit_kind::relative && is_absolute(want) && ref.kind == want) {
        *q = {u128(p->value) * from.base * ref_base, RELATIVE_WHOLE};
        return true;
    }
    if (from.kind == unit_kind::time && want == unit_kind::size && ref.kind == unit_kind::rate) {
        *q = {u128(p->value) * from.base * ref_base, BITS_PER_BYTE * US_PER_SEC};
        return true;
    }
    return false;
}

} // namespace

int plwkr_get_param_in_new_unit2(const rate_param *param, rate_param *out,
                                 const rate_param *reference)
{
    if (param == nullptr || out == nullptr)
        return PLWKR_UNIT_ERR_INVALID;
    unit_def target = unit_of(out->unit);
    if (target.kind == unit_kind::none)
        return PLWKR_UNIT_ERR_INVALID;
    // The same unit is the value itself: the resolver asks so for most of its references, and
    // the exact fraction's 128-bit division cost more than all the rest.
    if (param->unit == out->unit) {
        out->value = param->value;
        return 0;
    }
    quantity q;
    if (!to_base(param, target.kind, reference, &q))
        return PLWKR_UNIT_ERR_INVALID;
    u128 value = q.num / (q.den * target.base);
    if (value > UINT32_MAX)
        return PLWKR_UNIT_ERR_RANGE;
    out->value = uint32_t(value);
    return 0;
}

int plwkr_params_compare(const rate_param *a, const rate_param *b, const rate_param *reference,
                         int *result)
{
    if (a == nullptr || b == nullptr || result == nullptr)
        return PLWKR_UNIT_ERR_INVALID;
    unit_kind ka = unit_of(a->unit).kind, kb = unit_of(b->unit).kind;
    // Compare in the first absolute kind present; a time beside a size is taken as a size.
    unit_kind want = is_absolute(ka) ? ka : is_absolute(kb) ? kb : ka;
    quantity qa, qb;
    if (!to_base(a, want, reference, &qa) || !to_base(b, want, reference, &qb))
        return PLWKR_UNIT_ERR_INVALID;
    // Whole parts first, then the remainders, so that no cross product can overflow.
    u128 wa = qa.num / qa.den, wb = qb.num / qb.den;
    if (wa != wb) {
        *result = wa < wb ? -1 : 1;
        return 0;
    }
    u128 ra = (qa.num % qa.den) * qb.den, rb = (qb.num % qb.den) * qa.den;
    *result = ra < rb ? -1 : ra > rb ? 1 : 0;
    return 0;
}
