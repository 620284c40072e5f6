// Compiles a configured policy map into the walker's flat records, with its checksums.
#include <cstring>
#include <map>

#include <md5.h>

#include "platform/evm/heap_trim.h"
#include "platform/qos_client/plwkr_compiled.h"

namespace
{

// Bump allocation inside the policy's arena; zeroed, aligned to 8. Only what is handed out is
// written (and the rest of the last block goes back once the policy is compiled).
void *arena_alloc(compiled_policy *p, size_t bytes)
{
    // Rounds up to a multiple of 8, so 13 becomes (13 + 7) & ~7 = 16. As each size is a multiple
    // of 8, block_used stays one too and the next record starts aligned.
    bytes = (bytes + 7) & ~size_t(7);
    // An empty list still gets 8 bytes, so arrays of zero elements have a non-null address of
    // their own; readers must go by the count, not by a null pointer.
    if (bytes == 0)
        bytes = 8;
    // Whatever is left in the current block is abandoned when a request does not fit: with 16376
    // of 16384 bytes used, a 16-byte request opens a new block.
    if (p->blocks.empty() || p->block_used + bytes > p->block_size) {
        // A request above 16384 gets a block of exactly its size, which is then full, so the next
        // request opens another.
        size_t size = bytes > 16384 ? bytes : 16384;
        // The buffer is left uninitialised here, so its unused tail stays unwritten. Growing the
        // vector moves only the owning pointers, not the buffers, so records handed out earlier
        // keep their addresses.
        p->blocks.emplace_back(new uint8_t[size]);
        p->block_size = size;
        p->block_used = 0;
    }
    void *at = p->blocks.back().get() + p->block_used;
    p->block_used += bytes;
    // The compiler relies on this zeroing: fields it does not set, such as a class's child or a
    // match's data, read as 0 or null, and strings get their terminator from it.
    std::memset(at, 0, bytes);
    return at;
}

// No constructor or destructor runs for T; the blocks are released as raw bytes. T must therefore
// be a plain record that is valid when all zero, owns nothing and needs no more than 8-byte
// alignment.
template <typename T> T *arena_new(compiled_policy *p, size_t n = 1)
{
    return static_cast<T *>(arena_alloc(p, sizeof(T) * n));
}

// Copies the text so that the record does not depend on the configuration's lifetime. The extra
// byte is not written here: it is the terminator, already zeroed by the arena.
const char *arena_str(compiled_policy *p, const std::string &s)
{
    char *out = arena_new<char>(p, s.size() + 1);
    std::memcpy(out, s.data(), s.size());
    return out;
}

plwkr_var var(uint32_t v)
{
    return plwkr_var{v};
}

// Keeps the configured unit beside the value; nothing is converted at this stage.
plwkr_param par(const qc::param &p)
{
    return plwkr_param{var(p.value), p.unit};
}

// Walks the policy tree depth first: level() compiles a map's classes through pclass(), which
// calls level() again for a child policy. One instance serves one compiled policy, because the
// class ids and the class-map cache run on across all its levels.
class compiler
{
  public:
    compiler(const qc::config &cfg, compiled_policy *out) : cfg_(cfg), p_(out) {}

    // Called once per use of a policy map, so a map attached under two classes is compiled twice,
    // each copy with its own depth and class ids.
    const plwkr_level *level(const qc::policy_map &pm, uint32_t depth)
    {
        auto *lvl = arena_new<plwkr_level>(p_);
        lvl->tag = PLWKR_LEVEL_TAG;
        lvl->depth = depth;
        lvl->name = arena_str(p_, pm.name);
        lvl->attribute = pm.attribute ? 1 : 0;
        lvl->policy = p_;
        lvl->num_classes = uint32_t(pm.classes.size());
        auto **classes = arena_new<const plwkr_pclass *>(p_, pm.classes.size());
        lvl->classes = classes;
        // Ids are handed out consecutively while the subtree is compiled, so their difference
        // counts its classes. If the first of two top classes has a child policy of three, the ids
        // are 1, then 2 to 4, then 5: the top total is 6 - 1 = 5 and the child's is 5 - 2 = 3.
        uint32_t first_id = next_id_;
        uint32_t below = 0;
        for (size_t i = 0; i < pm.classes.size(); ++i) {
            // The level is still incomplete here, so pclass() may store its address but must not
            // read its totals. The child, in contrast, is finished when this returns, and its
            // max_hierarchy can be used below.
            plwkr_pclass *pc = pclass(pm.classes[i], lvl, depth);
            pc->index = uint32_t(i);
            classes[i] = pc;
            if (pc->child && pc->child->max_hierarchy > below)
                below = pc->child->max_hierarchy;
        }
        // Only the deepest child counts: with children of height 1 and 2, below is 2 and this
        // level gets 3; without children it gets 1.
        lvl->max_hierarchy = 1 + below;
        lvl->total_classes = next_id_ - first_id;
        return lvl;
    }

  private:
    plwkr_pclass *pclass(const qc::policy_class &qc_class, const plwkr_level *lvl, uint32_t depth)
    {
        auto *pc = arena_new<plwkr_pclass>(p_);
        // The id must be taken before the actions are compiled, since a service policy among them
        // advances the counter for the child's classes.
        pc->class_id = next_id_++;
        pc->implicit_default = qc_class.implicit ? 1 : 0;
        pc->level = lvl;
        pc->cmap = cmap(qc_class.cmap);
        pc->num_actions = uint32_t(qc_class.actions.size());
        auto *acts = arena_new<plwkr_paction>(p_, qc_class.actions.size());
        pc->actions = acts;
        for (size_t i = 0; i < qc_class.actions.size(); ++i) {
            const qc::action &a = qc_class.actions[i];
            acts[i].kind = a.kind;
            acts[i].flags = a.flags;
            // at() throws std::out_of_range if the child map is not configured, and nothing here
            // bounds the recursion, so the configuration must have no missing child and no map
            // that reaches itself.
            if (a.kind == PLWKR_ACTION_SERVICE_POLICY) {
                // The child's classes follow this class in pre-order.
                pc->child = level(cfg_.pmaps.at(a.name), depth + 1);
                acts[i].data = pc->child;
            } else {
                acts[i].data = action_data(a);
            }
        }
        return pc;
    }

    // Returns one shared record per name, so classes and police colours that use the same class
    // map point at the same address within this policy.
    const plwkr_cmap *cmap(const std::string &name)
    {
        auto seen = cmaps_.find(name);
        if (seen != cmaps_.end())
            return seen->second;
        auto *cm = arena_new<plwkr_cmap>(p_);
        cm->name = arena_str(p_, name);
        auto it = cfg_.cmaps.find(name);
        // Any name without a configured class map takes this branch; its mode stays 0 and its
        // single match carries no data.
        if (it == cfg_.cmaps.end()) { // class-default: its implicit "any"
            cm->is_default = 1;
            cm->num_matches = 1;
            auto *m = arena_new<plwkr_cmatch>(p_);
            m->kind = PLWKR_MATCH_ANY;
            cm->matches = m;
        } else {
            cm->mode = it->second.mode;
            cm->num_matches = uint32_t(it->second.matches.size());
            auto *ms = arena_new<plwkr_cmatch>(p_, it->second.matches.size());
            for (size_t i = 0; i < it->second.matches.size(); ++i)
                ms[i] = cmatch(it->second.matches[i]);
            cm->matches = ms;
        }
        // Cached only once complete, which is enough because compiling a match never looks up
        // another class map.
        cmaps_[name] = cm;
        return cm;
    }

    // The type behind `data` is not stored: a reader must derive it from the match kind. The order
    // of the tests matters, as a non-empty name wins over everything else, then come the kinds
    // with fixed data, then whichever list is filled. If none applies, data stays null.
    plwkr_cmatch cmatch(const qc::match &m)
    {
        plwkr_cmatch out{m.kind, m.flags, nullptr};
        if (!m.name.empty()) {
            out.data = arena_str(p_, m.name);
        } else if (m.kind == PLWKR_MATCH_SRC_MAC || m.kind == PLWKR_MATCH_DST_MAC) {
            auto *mac = arena_new<uint8_t>(p_, 6);
            std::memcpy(mac, m.mac, 6);
            out.data = mac;
        } else if (m.kind == PLWKR_MATCH_DEI) {
            auto *bit = arena_new<uint32_t>(p_);
            *bit = m.bit;
            out.data = bit;
        } else if (m.kind == PLWKR_MATCH_FLOW_KEY) {
            auto *fk = arena_new<plwkr_match_flow_key>(p_);
            fk->mask_mode = m.flow_mask_mode;
            fk->num_keys = m.flow_num_keys;
            fk->max_count = m.flow_max_count;
            fk->idle_timeout = m.flow_idle_timeout;
            out.data = fk;
        } else if (!m.ethertypes.empty()) {
            auto *e = arena_new<plwkr_match_ethertype>(p_);
            auto *entries = arena_new<plwkr_ethertype_entry>(p_, m.ethertypes.size());
            for (size_t i = 0; i < m.ethertypes.size(); ++i)
                entries[i].value = m.ethertypes[i];
            e->count = uint32_t(m.ethertypes.size());
            e->entries = entries;
            out.data = e;
        } else if (!m.values.empty()) {
            auto *v = arena_new<plwkr_match_u8_values>(p_);
            auto *vals = arena_new<uint8_t>(p_, m.values.size());
            // Copies one byte per element, which is the whole list only as long as the elements
            // are one byte wide.
            std::memcpy(vals, m.values.data(), m.values.size());
            v->count = uint32_t(m.values.size());
            v->values = vals;
            out.data = v;
        } else if (!m.ranges.empty()) {
            out.data = ranges(m);
        }
        return out;
    }

    // The kind alone selects between two record layouts, so the code that reads the ranges must
    // split the kinds in the same way.
    const void *ranges(const qc::match &m)
    {
        bool wide = m.kind == PLWKR_MATCH_PROTOCOL || m.kind == PLWKR_MATCH_VLAN ||
                    m.kind == PLWKR_MATCH_VLAN_INNER || m.kind == PLWKR_MATCH_QOS_GROUP ||
                    m.kind == PLWKR_MATCH_IP_PACKET_LENGTH || m.kind == PLWKR_MATCH_FR_DLCI ||
                    m.kind == 14;
        if (wide) {
            auto *r = arena_new<plwkr_match_u16_ranges>(p_);
            auto *rs = arena_new<plwkr_u16_range>(p_, m.ranges.size());
            for (size_t i = 0; i < m.ranges.size(); ++i)
                rs[i] = {m.ranges[i].first, m.ranges[i].second};
            r->count = uint32_t(m.ranges.size());
            r->ranges = rs;
            return r;
        }
        // All other kinds are narrowed to 8 bits, keeping only the low byte: a bound of 300 would
        // become 44. A kind whose bounds can exceed 255 must be in the wide list above.
        auto *r = arena_new<plwkr_match_u8_ranges>(p_);
        auto *rs = arena_new<plwkr_u8_range>(p_, m.ranges.size());
        for (size_t i = 0; i < m.ranges.size(); ++i)
            rs[i] = {uint8_t(m.ranges[i].first), uint8_t(m.ranges[i].second)};
        r->count = uint32_t(m.ranges.size());
        r->ranges = rs;
        return r;
    }

    const plwkr_police_action_entry *police_list(const std::vector<qc::police_entry> &l)
    {
        auto *out = arena_new<plwkr_police_action_entry>(p_, l.size());
        for (size_t i = 0; i < l.size(); ++i)
            out[i] = {var(l[i].action), var(l[i].set_type), var(l[i].value), var(l[i].extra)};
        return out;
    }

    const void *police_data(const qc::police &q)
    {
        auto *d = arena_new<plwkr_police_data>(p_);
        d->cir = par(q.cir);
        d->bc = par(q.bc);
        d->pir = par(q.pir);
        d->be = par(q.be);
        d->flags = var(q.flags);
        d->conform_count = var(uint32_t(q.conform.size()));
        d->conform = police_list(q.conform);
        d->exceed_count = var(uint32_t(q.exceed.size()));
        d->exceed = police_list(q.exceed);
        d->violate_count = var(uint32_t(q.violate.size()));
        d->violate = police_list(q.violate);
        // Without a colour class both pointers stay null. With one, the class map comes from the
        // shared cache while the name is copied again.
        if (!q.conform_color.empty())
            d->conform_color = {cmap(q.conform_color), arena_str(p_, q.conform_color)};
        if (!q.exceed_color.empty())
            d->exceed_color = {cmap(q.exceed_color), arena_str(p_, q.exceed_color)};
        d->sbuck_name = arena_str(p_, q.sbuck_name);
        d->sbuck_type = q.sbuck_type;
        return d;
    }

    const void *wred_data(const qc::action &a)
    {
        auto *d = arena_new<plwkr_wred_data>(p_);
        auto *profiles = arena_new<plwkr_wred_profile>(p_, a.wred.size());
        for (size_t i = 0; i < a.wred.size(); ++i) {
            const qc::wred_profile &w = a.wred[i];
            // Each profile has its own value array, reached through the profile, so the result is
            // three levels deep: header, profiles, value ranges.
            auto *vals = arena_new<plwkr_wred_value_range>(p_, w.values.size());
            for (size_t k = 0; k < w.values.size(); ++k)
                vals[k] = {var(w.values[k].first), var(w.values[k].second)};
            profiles[i].type = var(w.type);
            profiles[i].num_values = var(uint32_t(w.values.size()));
            profiles[i].values = vals;
            profiles[i].min_threshold = par(w.min_threshold);
            profiles[i].max_threshold = par(w.max_threshold);
        }
        d->count = var(uint32_t(a.wred.size()));
        d->ecn = var(a.ecn);
        d->profiles = profiles;
        return d;
    }

    // As with matches, the action's kind tells the reader which record the untyped pointer leads
    // to. Service policies do not come here; pclass() points their data at the child level.
    const void *action_data(const qc::action &a)
    {
        switch (a.kind) {
        case PLWKR_ACTION_SET: {
            auto *d = arena_new<plwkr_set_data>(p_);
            auto *e = arena_new<plwkr_set_entry>(p_, a.sets.size());
            for (size_t i = 0; i < a.sets.size(); ++i)
                e[i] = {var(a.sets[i].type), var(a.sets[i].value), var(a.sets[i].extra)};
            d->count = var(uint32_t(a.sets.size()));
            d->entries = e;
            return d;
        }
        case PLWKR_ACTION_WRED:
            return wred_data(a);
        case PLWKR_ACTION_PRIORITY: {
            auto *d = arena_new<plwkr_priority_data>(p_);
            d->level = var(a.level);
            return d;
        }
        // Both kinds share one layout, so only the action's kind tells them apart.
        case PLWKR_ACTION_BANDWIDTH:
        case PLWKR_ACTION_BW_REMAINING: {
            auto *d = arena_new<plwkr_bandwidth_data>(p_);
            d->rate = par(a.rate);
            return d;
        }
        case PLWKR_ACTION_SHAPE: {
            auto *d = arena_new<plwkr_shape_data>(p_);
            d->rate = par(a.rate);
            d->burst = par(a.burst);
            return d;
        }
        // The limit is taken from the action's general rate field and stored as a list of exactly
        // one entry.
        case PLWKR_ACTION_QUEUE_LIMIT: {
            auto *d = arena_new<plwkr_qlimit_data>(p_);
            auto *e = arena_new<plwkr_qlimit_entry>(p_);
            e->limit = par(a.rate);
            d->count = var(1);
            d->entries = e;
            return d;
        }
        // The data here is the string itself, not a record holding it.
        case PLWKR_ACTION_SERVICE_FRAGMENT:
            return arena_str(p_, a.name);
        case PLWKR_ACTION_POLICE:
            return police_data(a.pol);
        case PLWKR_ACTION_CAC: {
            auto *d = arena_new<plwkr_cac_data>(p_);
            d->idle_timeout = a.idle_timeout;
            d->flow_rate = par(a.flow_rate);
            d->rate = par(a.rate);
            return d;
        }
        // Kinds without a case get null data, so readers must check the kind before following the
        // pointer.
        default:
            return nullptr;
        }
    }

    // Held by reference and read throughout, so the configuration must outlive the compiler,
    // though not the compiled policy, whose strings and values are copies.
    const qc::config &cfg_;
    compiled_policy *p_;
    uint32_t next_id_ = 1;
    // Only an index for the duration of the compilation; the records it points at belong to the
    // arena and outlast it.
    std::map<std::string, const plwkr_cmap *> cmaps_;
};

} // namespace

void plwkr_md5(const std::string &text, uint8_t *out)
{
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, reinterpret_cast<const uint8_t *>(text.data()), text.size());
    MD5Final(out, &ctx);
}

std::shared_ptr<compiled_policy> plwkr_compile(const qc::config &cfg, const std::string &name,
                                               uint32_t version)
{
    auto it = cfg.pmaps.find(name);
    if (it == cfg.pmaps.end())
        return nullptr;
    // Each level stores this object's address as its policy, so the object must stay where it is;
    // callers share it by pointer.
    auto p = std::make_shared<compiled_policy>();
    p->name = name;
    p->version = version;
    // This rendering is kept as well as hashed, while the second one, made with the flag set, is
    // dropped once its checksum is taken.
    p->text = qc::render_policy(cfg, name, false);
    plwkr_md5(p->text, p->chk_sum);
    plwkr_md5(qc::render_policy(cfg, name, true), p->rateless_chk_sum);
    compiler c(cfg, p.get());
    p->top = c.level(it->second, 0);
    // Nothing is added to a compiled policy: the whole pages of its last block past what it took
    // go back, so a policy of a few hundred bytes keeps one page of its 16 kB, not four.
    if (!p->blocks.empty())
        plat::heap_give_back_pages(p->blocks.back().get() + p->block_used,
                                   p->block_size - p->block_used);
    return p;
}
