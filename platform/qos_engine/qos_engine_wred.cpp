// WRED contexts and colour maps of the engine: which context type holds a class's profiles and
// where each match value's colour goes.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/errors.h"
#include "platform/qos_engine/qos_engine.h"
#include "platform/qos_engine/qos_engine_card.h"

namespace
{

constexpr int err_einval = 22;
constexpr uint32_t max_colour = 3;

// The bytes of the caller's context this library touches.
struct wred_ctx_view {
    uint32_t type;
    uint8_t dscp_colors[64];
    uint8_t exp_colors[8];
};
static_assert(offsetof(wred_ctx_view, dscp_colors) == 4);
static_assert(offsetof(wred_ctx_view, exp_colors) == 68);
static_assert(sizeof(wred_ctx_view) <= QOS_WRED_CTX_BYTES);

// What a class's user profiles match on; a context type holds one of these sets.
enum kind_bits : uint32_t {
    KIND_PREC = 0x1,
    KIND_DSCP = 0x2,
    KIND_EXP = 0x4,
    KIND_COS = 0x8,
    KIND_DC = 0x10,
};

bool is_default_type(uint32_t profile_type)
{
    return profile_type == QOS_WRED_TYPE_DEFAULT_THRESH || profile_type == QOS_WRED_TYPE_DEFAULT;
}

// The kind bit of a user profile type; 0 for default profiles and types no engine builds.
uint32_t kind_of(uint32_t profile_type)
{
    switch (profile_type) {
    case QOS_WRED_TYPE_PREC:
        return KIND_PREC;
    case QOS_WRED_TYPE_DSCP:
        return KIND_DSCP;
    case QOS_WRED_TYPE_EXP:
        return KIND_EXP;
    case QOS_WRED_TYPE_COS:
        return KIND_COS;
    case QOS_WRED_TYPE_DISCARD_CLASS:
        return KIND_DC;
    default:
        return 0;
    }
}

// The context type that holds `kinds`, or -1 when none does. Without a full DSCP map the engine
// keeps DSCP by precedence.
int ctx_for_kinds(uint32_t kinds, bool full_dscp_map)
{
    if (!full_dscp_map && (kinds & KIND_DSCP))
        kinds = (kinds & ~KIND_DSCP) | KIND_PREC;
    switch (kinds) {
    case KIND_PREC:
        return QOS_WRED_CTX_PREC;
    case KIND_DSCP:
    case KIND_DSCP | KIND_EXP:
        return QOS_WRED_CTX_DSCP_EXP_TABLE;
    case KIND_PREC | KIND_EXP:
        return QOS_WRED_CTX_PREC_EXP;
    case KIND_EXP:
        return QOS_WRED_CTX_EXP;
    case KIND_COS:
        return QOS_WRED_CTX_COS;
    case KIND_DC:
        return QOS_WRED_CTX_DISCARD_CLASS;
    default:
        return -1;
    }
}

// The kinds a context type already holds; false for a word that is no context type.
bool kinds_of_ctx(uint32_t ctx_type, uint32_t *kinds)
{
    switch (ctx_type) {
    case QOS_WRED_CTX_PREC:
        *kinds = KIND_PREC;
        return true;
    case QOS_WRED_CTX_DSCP_EXP_TABLE:
        *kinds = KIND_DSCP;
        return true;
    case QOS_WRED_CTX_PREC_EXP:
        *kinds = KIND_PREC | KIND_EXP;
        return true;
    case QOS_WRED_CTX_COS:
        *kinds = KIND_COS;
        return true;
    case QOS_WRED_CTX_EXP:
        *kinds = KIND_EXP;
        return true;
    case QOS_WRED_CTX_DISCARD_CLASS:
        *kinds = KIND_DC;
        return true;
    case QOS_WRED_CTX_DEFAULT_THRESH:
    case QOS_WRED_CTX_DEFAULT:
    case QOS_WRED_CTX_NONE:
        *kinds = 0;
        return true;
    default:
        return false;
    }
}

} // namespace

uint32_t qos_ea_engine_verify_wred_fields(uint32_t type_mask, uint32_t num_pairs)
{
    qos_engine_card::engine_card c = qos_engine_card::read_engine_card();
    if (num_pairs > c.wred_max_curves)
        return QOS_EA_ERR_TOO_MANY_WRED;
    uint32_t kinds = 0;
    for (uint32_t t = 0; t < 32; t++) {
        if (!(type_mask & (1u << t)) || is_default_type(t))
            continue;
        uint32_t k = kind_of(t);
        if (!k)
            return QOS_EA_ERR_INVALID;
        kinds |= k;
    }
    if (kinds && ctx_for_kinds(kinds, c.wred_full_dscp_map) < 0)
        return QOS_EA_ERR_INVALID;
    return 0;
}

int qos_ea_engine_set_wred_class_ctx(void *ctx, uint32_t profile_type, uint32_t *fill_colors)
{
    if (!ctx || !fill_colors)
        return err_einval;
    wred_ctx_view *v = static_cast<wred_ctx_view *>(ctx);
    uint32_t held;
    if (!kinds_of_ctx(v->type, &held))
        return (int)QOS_EA_ERR_INVALID;
    if (is_default_type(profile_type)) {
        // The first default profile names a context that has no user profile yet.
        if (v->type == QOS_WRED_CTX_NONE)
            v->type = profile_type == QOS_WRED_TYPE_DEFAULT ? QOS_WRED_CTX_DEFAULT
                                                            : QOS_WRED_CTX_DEFAULT_THRESH;
        *fill_colors = 0;
        return 0;
    }
    uint32_t k = kind_of(profile_type);
    if (!k)
        return (int)QOS_EA_ERR_INVALID;
    int type = ctx_for_kinds(held | k, qos_engine_card::read_engine_card().wred_full_dscp_map);
    if (type < 0)
        return (int)QOS_EA_ERR_INVALID;
    v->type = uint32_t(type);
    *fill_colors = 1;
    return 0;
}

int qos_ea_engine_fill_wred_color(uint32_t profile_type, uint8_t first, uint8_t second,
                                  uint32_t colour, void *ctx)
{
    if (!ctx || colour > max_colour)
        return err_einval;
    if (is_default_type(profile_type))
        return 0;
    wred_ctx_view *v = static_cast<wred_ctx_view *>(ctx);
    uint8_t lo = first, hi = second < first ? first : second;
    uint8_t *map = v->dscp_colors;
    uint32_t limit = 7;
    int shift = 0;
    switch (profile_type) {
    case QOS_WRED_TYPE_DSCP:
        limit = 63;
        // Outside the full table the map is indexed by precedence.
        if (v->type != QOS_WRED_CTX_DSCP_EXP_TABLE)
            shift = 3;
        break;
    case QOS_WRED_TYPE_EXP:
        map = v->exp_colors;
        break;
    case QOS_WRED_TYPE_DISCARD_CLASS:
        limit = 1;
        break;
    case QOS_WRED_TYPE_PREC:
    case QOS_WRED_TYPE_COS:
        break;
    default:
        return err_einval;
    }
    if (hi > limit)
        return err_einval;
    for (uint32_t value = lo; value <= hi; value++)
        map[value >> shift] = uint8_t(colour);
    return 0;
}
