// The agent's operational-data path table: 127 nodes below "/oper/qosea/&&/" and 27 handler
// entries. Node fields: name, kind, first child, next sibling, handler, key flag, has children.
#include "agent/statistics/qos_ea_edm.h"

namespace
{

// The links are indexes into this same array and -1 ends a chain. The top level is the sibling
// chain 0 to 14, and siblings sit side by side, so a next sibling is its row plus one. For
// summary/queue, row 7 leads to child 43, then down 47, 48 and on to row 60, whose handler is 12.
// A row inserted in the middle shifts those after it, so the links to them must be renumbered; the
// row numbers in the comments are not checked by the compiler. A row left out leaves a zeroed one
// at the end, with links to row 0 rather than -1.
const edm_node qos_ea_edm_nodes[QOS_EA_EDM_NUM_NODES] = {
    /*   0 */ {"interface", EDM_NODE_NAME, 15, 1, -1, 0, 1},
    /*   1 */ {"interfaces", EDM_NODE_NAME, 26, 2, -1, 0, 1},
    /*   2 */ {"bundleinterface", EDM_NODE_NAME, 29, 3, -1, 0, 1},
    /*   3 */ {"pwheinterface", EDM_NODE_NAME, 34, 4, -1, 0, 1},
    /*   4 */ {"spi", EDM_NODE_NAME, 39, 5, -1, 0, 1},
    /*   5 */ {"capability", EDM_NODE_NAME, -1, 6, 10, 0, 0},
    /*   6 */ {"flow-qos", EDM_NODE_NAME, 42, 7, -1, 0, 1},
    /*   7 */ {"summary", EDM_NODE_NAME, 43, 8, -1, 0, 1},
    /*   8 */ {"ea_interface", EDM_NODE_NAME, 94, 9, -1, 0, 1},
    /*   9 */ {"ea_spi", EDM_NODE_NAME, 105, 10, -1, 0, 1},
    /*  10 */ {"ha", EDM_NODE_NAME, 108, 11, -1, 0, 1},
    /*  11 */ {"inc", EDM_NODE_NAME, 115, 12, -1, 0, 1},
    /*  12 */ {"pwhe", EDM_NODE_NAME, 118, 13, -1, 0, 1},
    /*  13 */ {"agg_bundle_mode", EDM_NODE_NAME, -1, 14, 25, 0, 0},
    /*  14 */ {"dual_policy_mapping", EDM_NODE_NAME, -1, -1, 26, 0, 0},
    /*  15 */ {nullptr, EDM_NODE_INT_KEY, 16, -1, -1, 1, 1},
    /*  16 */ {"bundle_parent", EDM_NODE_NAME, 17, -1, -1, 0, 1},
    /*  17 */ {nullptr, EDM_NODE_INT_KEY, 18, -1, -1, 1, 1},
    /*  18 */ {"pwhe_ifh", EDM_NODE_NAME, 19, -1, -1, 0, 1},
    /*  19 */ {nullptr, EDM_NODE_INT_KEY, 20, -1, -1, 1, 1},
    /*  20 */ {"direction", EDM_NODE_NAME, 21, -1, -1, 0, 1},
    /*  21 */ {nullptr, EDM_NODE_INT_KEY, 22, -1, -1, 1, 1},
    /*  22 */ {"host_link", EDM_NODE_NAME, 23, -1, -1, 0, 1},
    /*  23 */ {nullptr, EDM_NODE_INT_KEY, 24, -1, -1, 1, 1},
    /*  24 */ {"np", EDM_NODE_NAME, 25, -1, -1, 0, 1},
    /*  25 */ {nullptr, EDM_NODE_STRING_KEY, -1, -1, 0, 1, 0},
    /*  26 */ {nullptr, EDM_NODE_INT_KEY, 27, -1, 1, 0, 1},
    /*  27 */ {nullptr, EDM_NODE_STRING_KEY, 28, -1, -1, 0, 1},
    /*  28 */ {"details", EDM_NODE_NAME, -1, -1, 2, 0, 0},
    /*  29 */ {nullptr, EDM_NODE_INT_KEY, 30, -1, 3, 0, 1},
    /*  30 */ {nullptr, EDM_NODE_STRING_KEY, 31, -1, -1, 0, 1},
    /*  31 */ {"memberinterface", EDM_NODE_NAME, 32, -1, -1, 0, 1},
    /*  32 */ {nullptr, EDM_NODE_INT_KEY, 33, -1, 4, 0, 1},
    /*  33 */ {"details", EDM_NODE_NAME, -1, -1, 5, 0, 0},
    /*  34 */ {nullptr, EDM_NODE_INT_KEY, 35, -1, 6, 0, 1},
    /*  35 */ {nullptr, EDM_NODE_STRING_KEY, 36, -1, -1, 0, 1},
    /*  36 */ {"pininterface", EDM_NODE_NAME, 37, -1, -1, 0, 1},
    /*  37 */ {nullptr, EDM_NODE_INT_KEY, 38, -1, 7, 0, 1},
    /*  38 */ {"details", EDM_NODE_NAME, -1, -1, 8, 0, 0},
    /*  39 */ {nullptr, EDM_NODE_STRING_KEY, 40, -1, -1, 1, 1},
    /*  40 */ {"direction", EDM_NODE_NAME, 41, -1, -1, 0, 1},
    /*  41 */ {nullptr, EDM_NODE_INT_KEY, -1, -1, 9, 1, 0},
    /*  42 */ {"summary", EDM_NODE_NAME, -1, -1, 11, 0, 0},
    /*  43 */ {"queue", EDM_NODE_NAME, 47, 44, -1, 0, 1},
    /*  44 */ {"police", EDM_NODE_NAME, 61, 45, -1, 0, 1},
    /*  45 */ {"policy", EDM_NODE_NAME, 75, 46, -1, 0, 1},
    /*  46 */ {"spi", EDM_NODE_NAME, 91, -1, -1, 0, 1},
    /*  47 */ {"interface", EDM_NODE_NAME, 48, -1, -1, 0, 1},
    /*  48 */ {nullptr, EDM_NODE_INT_KEY, 49, -1, -1, 1, 1},
    /*  49 */ {"bundle_parent", EDM_NODE_NAME, 50, -1, -1, 0, 1},
    /*  50 */ {nullptr, EDM_NODE_INT_KEY, 51, -1, -1, 1, 1},
    /*  51 */ {"pwhe_ifh", EDM_NODE_NAME, 52, -1, -1, 0, 1},
    /*  52 */ {nullptr, EDM_NODE_INT_KEY, 53, -1, -1, 1, 1},
    /*  53 */ {"direction", EDM_NODE_NAME, 54, -1, -1, 0, 1},
    /*  54 */ {nullptr, EDM_NODE_INT_KEY, 55, -1, -1, 1, 1},
    /*  55 */ {"display_type", EDM_NODE_NAME, 56, -1, -1, 0, 1},
    /*  56 */ {nullptr, EDM_NODE_INT_KEY, 57, -1, -1, 1, 1},
    /*  57 */ {"host_link", EDM_NODE_NAME, 58, -1, -1, 0, 1},
    /*  58 */ {nullptr, EDM_NODE_INT_KEY, 59, -1, -1, 1, 1},
    /*  59 */ {"np", EDM_NODE_NAME, 60, -1, -1, 0, 1},
    /*  60 */ {nullptr, EDM_NODE_STRING_KEY, -1, -1, 12, 1, 0},
    /*  61 */ {"interface", EDM_NODE_NAME, 62, -1, -1, 0, 1},
    /*  62 */ {nullptr, EDM_NODE_INT_KEY, 63, -1, -1, 1, 1},
    /*  63 */ {"bundle_parent", EDM_NODE_NAME, 64, -1, -1, 0, 1},
    /*  64 */ {nullptr, EDM_NODE_INT_KEY, 65, -1, -1, 1, 1},
    /*  65 */ {"pwhe_ifh", EDM_NODE_NAME, 66, -1, -1, 0, 1},
    /*  66 */ {nullptr, EDM_NODE_INT_KEY, 67, -1, -1, 1, 1},
    /*  67 */ {"direction", EDM_NODE_NAME, 68, -1, -1, 0, 1},
    /*  68 */ {nullptr, EDM_NODE_INT_KEY, 69, -1, -1, 1, 1},
    /*  69 */ {"display_type", EDM_NODE_NAME, 70, -1, -1, 0, 1},
    /*  70 */ {nullptr, EDM_NODE_INT_KEY, 71, -1, -1, 1, 1},
    /*  71 */ {"host_link", EDM_NODE_NAME, 72, -1, -1, 0, 1},
    /*  72 */ {nullptr, EDM_NODE_INT_KEY, 73, -1, -1, 1, 1},
    /*  73 */ {"np", EDM_NODE_NAME, 74, -1, -1, 0, 1},
    /*  74 */ {nullptr, EDM_NODE_STRING_KEY, -1, -1, 13, 1, 0},
    /*  75 */ {"interface", EDM_NODE_NAME, 76, -1, -1, 0, 1},
    /*  76 */ {nullptr, EDM_NODE_INT_KEY, 77, -1, -1, 1, 1},
    /*  77 */ {"bundle_parent", EDM_NODE_NAME, 78, -1, -1, 0, 1},
    /*  78 */ {nullptr, EDM_NODE_INT_KEY, 79, -1, -1, 1, 1},
    /*  79 */ {"pwhe_ifh", EDM_NODE_NAME, 80, -1, -1, 0, 1},
    /*  80 */ {nullptr, EDM_NODE_INT_KEY, 81, -1, -1, 1, 1},
    /*  81 */ {"direction", EDM_NODE_NAME, 82, -1, -1, 0, 1},
    /*  82 */ {nullptr, EDM_NODE_INT_KEY, 83, -1, -1, 1, 1},
    /*  83 */ {"display_type", EDM_NODE_NAME, 84, -1, -1, 0, 1},
    /*  84 */ {nullptr, EDM_NODE_INT_KEY, 85, -1, -1, 1, 1},
    /*  85 */ {"policy", EDM_NODE_NAME, 86, -1, -1, 0, 1},
    /*  86 */ {nullptr, EDM_NODE_STRING_KEY, 87, -1, -1, 1, 1},
    /*  87 */ {"host_link", EDM_NODE_NAME, 88, -1, -1, 0, 1},
    /*  88 */ {nullptr, EDM_NODE_INT_KEY, 89, -1, -1, 1, 1},
    /*  89 */ {"np", EDM_NODE_NAME, 90, -1, -1, 0, 1},
    /*  90 */ {nullptr, EDM_NODE_STRING_KEY, -1, -1, 14, 1, 0},
    /*  91 */ {nullptr, EDM_NODE_STRING_KEY, 92, -1, -1, 1, 1},
    /*  92 */ {"direction", EDM_NODE_NAME, 93, -1, -1, 0, 1},
    /*  93 */ {nullptr, EDM_NODE_INT_KEY, -1, -1, 15, 1, 0},
    /*  94 */ {nullptr, EDM_NODE_INT_KEY, 95, -1, -1, 1, 1},
    /*  95 */ {"bundle_parent", EDM_NODE_NAME, 96, -1, -1, 0, 1},
    /*  96 */ {nullptr, EDM_NODE_INT_KEY, 97, -1, -1, 1, 1},
    /*  97 */ {"pwhe_ifh", EDM_NODE_NAME, 98, -1, -1, 0, 1},
    /*  98 */ {nullptr, EDM_NODE_INT_KEY, 99, -1, -1, 1, 1},
    /*  99 */ {"direction", EDM_NODE_NAME, 100, -1, -1, 0, 1},
    /* 100 */ {nullptr, EDM_NODE_INT_KEY, 101, -1, -1, 1, 1},
    /* 101 */ {"host_link", EDM_NODE_NAME, 102, -1, -1, 0, 1},
    /* 102 */ {nullptr, EDM_NODE_INT_KEY, 103, -1, -1, 1, 1},
    /* 103 */ {"np", EDM_NODE_NAME, 104, -1, -1, 0, 1},
    /* 104 */ {nullptr, EDM_NODE_STRING_KEY, -1, -1, 16, 1, 0},
    /* 105 */ {nullptr, EDM_NODE_STRING_KEY, 106, -1, -1, 1, 1},
    /* 106 */ {"direction", EDM_NODE_NAME, 107, -1, -1, 0, 1},
    /* 107 */ {nullptr, EDM_NODE_INT_KEY, -1, -1, 17, 1, 0},
    /* 108 */ {"chkpt", EDM_NODE_NAME, 110, 109, -1, 0, 1},
    /* 109 */ {"state", EDM_NODE_NAME, -1, -1, 20, 0, 0},
    /* 110 */ {"tbl", EDM_NODE_NAME, 111, -1, -1, 0, 1},
    /* 111 */ {nullptr, EDM_NODE_INT_KEY, 112, -1, -1, 1, 1},
    /* 112 */ {"id", EDM_NODE_NAME, 114, 113, -1, 0, 1},
    /* 113 */ {"info", EDM_NODE_NAME, -1, -1, 19, 0, 0},
    /* 114 */ {nullptr, EDM_NODE_INT_KEY, -1, -1, 18, 1, 0},
    /* 115 */ {"sum", EDM_NODE_NAME, -1, 116, 21, 0, 0},
    /* 116 */ {"detail", EDM_NODE_NAME, 117, -1, -1, 0, 1},
    /* 117 */ {nullptr, EDM_NODE_INT_KEY, -1, -1, 22, 1, 0},
    /* 118 */ {"sub", EDM_NODE_NAME, 120, 119, -1, 0, 1},
    /* 119 */ {"default-queues", EDM_NODE_NAME, 121, -1, -1, 0, 1},
    /* 120 */ {"oper_mode", EDM_NODE_NAME, -1, -1, 23, 0, 0},
    /* 121 */ {"pwhe_ifh", EDM_NODE_NAME, 122, -1, -1, 0, 1},
    /* 122 */ {nullptr, EDM_NODE_INT_KEY, 123, -1, -1, 1, 1},
    /* 123 */ {"member_ifh", EDM_NODE_NAME, 124, -1, -1, 0, 1},
    /* 124 */ {nullptr, EDM_NODE_INT_KEY, 125, -1, -1, 1, 1},
    /* 125 */ {"dir", EDM_NODE_NAME, 126, -1, -1, 0, 1},
    /* 126 */ {nullptr, EDM_NODE_INT_KEY, -1, -1, 24, 1, 0},
};

// The agent fills only the get, list and datalist slots.
constexpr edm_handler_entry get_entry(edm_handler_fn fn)
{
    // The empty braces leave the slots that are not set below null, so an operation this entry
    // does not offer can be told apart from one it does.
    edm_handler_entry e{};
    // The get entries hang on named leaves such as "details" (row 28) and "state" (row 109), so
    // the key values they need stand earlier in the path, not at the node itself.
    e.ops[EDM_OP_GET] = fn;
    return e;
}
// The five list entries hang on integer key nodes that also have children (rows 26, 29, 32, 34 and
// 37). Such a node both answers a list request and leads on to a deeper path: row 26 lists through
// handler 1, while its descendant row 28 reaches handler 2 for one interface. The key nodes on
// these three branches, string ones included, carry key flag 0, whereas the key nodes elsewhere in
// the table carry 1.
constexpr edm_handler_entry list_entry(edm_handler_fn fn)
{
    edm_handler_entry e{};
    e.ops[EDM_OP_LIST] = fn;
    return e;
}
// A datalist handler answers with several named items in one reply. The summary handlers, for
// example, add the items of each interface and then "intf_count", and clear the items again when
// the request fails. The entries built here belong to leaf nodes, so the full path, with its keys,
// is known before the handler runs.
constexpr edm_handler_entry datalist_entry(edm_handler_fn fn)
{
    edm_handler_entry e{};
    e.ops[EDM_OP_DATALIST] = fn;
    return e;
}
// Both parameters have the same function type, so swapping the arguments compiles without
// complaint and puts each handler in the other's slot. Only entry 10, the "capability" leaf at row
// 5, needs both slots: one path that can be read as a single value or as a list of items.
constexpr edm_handler_entry get_and_datalist_entry(edm_handler_fn get, edm_handler_fn datalist)
{
    edm_handler_entry e{};
    e.ops[EDM_OP_GET] = get;
    e.ops[EDM_OP_DATALIST] = datalist;
    return e;
}

// The position in this array is the number that a node's handler field holds, so the order is part
// of the table: row 60 names 12, and entry 12 puts qos_ea_edm_get_summary_queue_info in the
// datalist slot. Moving or inserting an entry silently redirects the nodes that name the later
// ones, unless their handler fields change too. Each entry is named by exactly one node. The
// builder chosen decides which operation reaches the function; since the builders take one
// function type, the compiler cannot notice a wrong choice. An entry left out would leave the last
// one with null slots.
const edm_handler_entry qos_ea_edm_handlers[QOS_EA_EDM_NUM_HANDLERS] = {
    /*  0 */ datalist_entry(qos_ea_edm_get_show_qos_interface_info),
    /*  1 */ list_entry(qos_ea_edm_list_interface),
    /*  2 */ get_entry(qos_ea_edm_get_policy),
    /*  3 */ list_entry(qos_ea_edm_list_bundle_interface),
    /*  4 */ list_entry(qos_ea_edm_list_bundlemember_interface),
    /*  5 */ get_entry(qos_ea_edm_get_member_policy),
    /*  6 */ list_entry(qos_ea_edm_list_pwhe_interface),
    /*  7 */ list_entry(qos_ea_edm_list_pwhemember_interface),
    /*  8 */ get_entry(qos_ea_edm_get_pwhe_member_policy),
    /*  9 */ datalist_entry(qos_ea_edm_get_show_qos_spi_info),
    /* 10 */
    get_and_datalist_entry(qos_ea_edm_get_capability_info, qos_ea_edm_datalist_capability_info),
    /* 11 */ datalist_entry(qos_ea_edm_datalist_flow_qos_info),
    /* 12 */ datalist_entry(qos_ea_edm_get_summary_queue_info),
    /* 13 */ datalist_entry(qos_ea_edm_get_summary_police_info),
    /* 14 */ datalist_entry(qos_ea_edm_get_policy_info),
    /* 15 */ datalist_entry(qos_ea_edm_get_summary_spi_info),
    /* 16 */ datalist_entry(qos_ea_edm_get_show_qos_ea_interface_info),
    /* 17 */ datalist_entry(qos_ea_edm_get_show_qos_ea_spi_info),
    /* 18 */ datalist_entry(qos_ea_edm_get_ha_chkpt_rec),
    /* 19 */ datalist_entry(qos_ea_edm_get_ha_chkpt_info),
    /* 20 */ get_entry(qos_ea_edm_get_ha_state),
    /* 21 */ get_entry(qos_ea_edm_get_inc_sum_info),
    /* 22 */ datalist_entry(qos_ea_edm_get_inc_detail_info),
    /* 23 */ get_entry(qos_ea_edm_get_pwhe_coexist_cfg),
    /* 24 */ datalist_entry(qos_ea_edm_get_pwhe_default_queues),
    /* 25 */ get_entry(qos_ea_edm_get_agg_bundle_mode),
    /* 26 */ datalist_entry(qos_ea_edm_get_dual_policy_mapping),
};

} // namespace

// This object is what ties the two tables together for the outside, since both have internal
// linkage in the unnamed namespace. The handler count is passed along but no node count is, so a
// walk over the nodes is bounded only by its -1 links. A const object at namespace scope is itself
// internal unless an earlier declaration makes it extern, so it must stay outside the namespace
// above and keep matching such a declaration for other files to link to it.
const edm_bgen_data qos_ea_edm_bgen_data = {qos_ea_edm_nodes, qos_ea_edm_handlers,
                                            QOS_EA_EDM_NUM_HANDLERS, 0};
