// Result codes of the platform's error-code space that the programs return and send.
// 0 is success; every fallible operation returns one of these 32-bit codes. The codes reach the
// interface manager in reply status arrays, so their values are a wire format.
// This is the one table of the codes of the agent and the platform services: one name per value.
// A new code is added here (never a second name for a value, nor a literal in the code).
#pragma once

#include <cstdint>

using qos_rc = uint32_t;

constexpr qos_rc QOS_EA_OK = 0;
constexpr qos_rc QOS_EA_ERR_INVALID = 0x4fe10400;  // invalid argument, missing object, not ready
constexpr qos_rc QOS_EA_ERR_NOMEM = 0x4fe10200;    // allocation failure
constexpr qos_rc QOS_EA_ERR_DEFERRED = 0x4fe14800; // a caps remove was deferred (success)
constexpr qos_rc QOS_EA_ERR_SUBSCRIBERS_PRESENT = 0x4fdf4e00;
constexpr qos_rc QOS_EA_ERR_SPI_OTHER_PARENT = 0x4fe16600;
constexpr qos_rc QOS_EA_ERR_BINDING_REFUSED = 0x4fe17c00;
constexpr qos_rc QOS_EA_ERR_PRM_DOWN_1 = 0x4b2fb200; // resource manager down
constexpr qos_rc QOS_EA_ERR_PRM_DOWN_2 = 0x4b2fb400; // resource manager down
constexpr qos_rc QOS_EA_ERR_UIDB_DOWN = 0x4fdf4400;  // micro-IDB server down
// A counter-read hook of the statistics library was called without its count or an array.
constexpr qos_rc QOS_EA_ERR_PRM_HOOK_ARG = 0xcf8d0000;

// Plain values used at the edges.
constexpr qos_rc QOS_RC_NOT_FOUND = 2;
constexpr qos_rc QOS_RC_AGAIN = 11;
constexpr qos_rc QOS_RC_NO_MEMORY = 12;
constexpr qos_rc QOS_RC_EXISTS = 17;
constexpr qos_rc QOS_RC_MISSING_ARG = 22;

// Refusals of an interface-manager message that is malformed (outside input).
constexpr qos_rc QOS_EA_ERR_MSG_TRUNCATED =
    0x4fe1f200; // a record or its data runs past the message
constexpr qos_rc QOS_EA_ERR_MSG_RECORD_LEN = 0x4fe1f400; // record_len shorter than one record
constexpr qos_rc QOS_EA_ERR_MSG_COUNT = 0x4fe1f600;      // a count of 0 or one that does not fit
constexpr qos_rc QOS_EA_ERR_MSG_INIT_DATA =
    0x4fe1f800;                                    // init data missing or shorter than its header
constexpr qos_rc QOS_EA_ERR_MSG_NAME = 0x4fe1fa00; // a name without its terminator

// Operational data: no interface record of the key, or its classes cannot be rebuilt.
constexpr qos_rc QOS_EA_ERR_OPER_NO_RECORD = 0x40828600;
// Operational data: this show path is known but the agent does not serve it yet.
constexpr qos_rc QOS_EA_ERR_OPER_NOT_SERVED = 0x4fe1fc00;

// Statistics or request item refused or cannot be served (or its reply arrays cannot be had).
constexpr qos_rc QOS_EA_ERR_STATS = 0x409a7200;
// Statistics: no member record, or a per-request buffer could not be built.
constexpr qos_rc QOS_EA_ERR_STATS_MEMBER = 0xc274a600;
// Statistics: the bundle has no members.
constexpr qos_rc QOS_EA_ERR_NO_BUNDLE_MEMBERS = 0x4fdf1a00;
// Statistics: the class's WRED configuration does not match.
constexpr qos_rc QOS_EA_ERR_WRED_MISMATCH = 0x4fdf1800;

// ---- Codes of the agent and the platform services --------------------------------------
// One name per value, in the order of the values; the values are a wire format.
constexpr qos_rc CHKPT_ERR_NOTFOUND = 0x41800200;    // no record with that id
constexpr qos_rc CHKPT_ERR_IO = 0x41800a00;          // the table file could not be written or read
constexpr qos_rc CHKPT_ERR_BADARG = 0x41801600;      // missing pointer, unknown handle, bad size
constexpr qos_rc CHKPT_ERR_FULL = 0x41801c00;        // the table holds its registered maximum
constexpr qos_rc CHKPT_ERR_NOINIT = 0x41802600;      // chkpt_init() has not run
constexpr qos_rc CHKPT_ERR_INJECTED = 0x41804600;    // a test made this call fail
constexpr qos_rc IM_ATTR_NO_VALUE = 0x41ca9200;      // the item carries no valid bandwidth
constexpr qos_rc PRM_WRED_ERR_FULL = 0x4b2fb600;     // no free index on the NP
constexpr qos_rc PRM_SRH_ERR_NOT_FOUND = 0x4b2fb800; // no entry under the key
constexpr qos_rc PRM_SRH_ERR_BAD_REQ = 0x4b2fba00;   // malformed request
constexpr qos_rc PRM_SRH_ERR_STORE = 0x4b2fbc00;     // the change could not be written
constexpr qos_rc TSR_HAL_ERR_BAD_REQUEST = 0x4c1a0200;    // a buffer missing or too short
constexpr qos_rc TSR_HAL_ERR_FAULT = 0x4c1a0400;          // injected failure
constexpr qos_rc TSR_HAL_ERR_UNKNOWN_HANDLE = 0x4c1a0600; // a handle the model did not give
constexpr qos_rc TSR_HAL_ERR_KEY_EXISTS = 0x4c1a0800;     // the tm_key is programmed already
constexpr qos_rc TSR_HAL_ERR_NO_RESOURCES = 0x4c1a0a00;   // default status of a short config
constexpr qos_rc TSR_HAL_ERR_MODIFY = 0x4c1a0c00;         // default code of a failed modify
constexpr qos_rc TSR_HAL_ERR_STORE = 0x4c1a0e00;          // the model's log could not be written
constexpr qos_rc TSR_HAL_ERR_NOT_OPEN = 0x4c1a1000;       // default code of a failed open
constexpr qos_rc ERR_ICL_PORT_SHAPER = 0x4fad0200; // only a port-shaper policy on an L2-fabric ICL
constexpr qos_rc ERR_CONFORM_AND_COLOR_AWARE = 0x4fad0400; // conform and color aware
constexpr qos_rc ERR_COLOR_MATCHES = 0x4fad0600;           // color matches
constexpr qos_rc ERR_COLOR_KINDS_DIFFER = 0x4fad0800;      // color kinds differ
constexpr qos_rc ERR_COLOR_KIND = 0x4fad0a00;              // color kind
constexpr qos_rc ERR_SHARED_COLOR_AWARE = 0x4fad0c00;      // shared color aware
// Set actions left over while the parent's policer is colour aware.
constexpr qos_rc QOS_EA_ERR_MARK_COLOR_AWARE = 0x4fad0e00;
// coupled child and parent policers not supported
constexpr qos_rc QOS_EA_ERR_COUPLED_CHILD_PARENT = 0x4fad1000;
constexpr qos_rc ERR_PRIO_ENGINE = 0x4fad1200;                // prio engine
constexpr qos_rc ERR_WRED_8PQ = 0x4fad1400;                   // wred 8pq
constexpr qos_rc ERR_PRIO_8PQ = 0x4fad1600;                   // prio 8pq
constexpr qos_rc ERR_PRIO3_UNDER_SHARED_PARENT = 0x4fad1800;  // prio3 under shared parent
constexpr qos_rc ERR_PRIO3_UNDER_MIN_BW = 0x4fad1a00;         // prio3 under min bw
constexpr qos_rc QOS_EA_ERR_MATCH_COUNT = 0x4fad1c00;         // too many values of a match
constexpr qos_rc ERR_QUEUING_MATCH = 0x4fad1e00;              // queuing match
constexpr qos_rc ERR_CLASSIFY_TC_MATCH = 0x4fad2000;          // classify tc match
constexpr qos_rc ERR_QUEUING_MARK = 0x4fad2200;               // queuing mark
constexpr qos_rc ERR_QUEUING_NON_QUEUING_ACTION = 0x4fad2400; // queuing non queuing action
constexpr qos_rc ERR_CLASSIFY_QUEUING_ACTION = 0x4fad2600;    // classify queuing action
constexpr qos_rc QOS_EA_ERR_POLICY_TYPE_CHANGE = 0x4fad2800;  // modification changes policy type
constexpr qos_rc ERR_MULTI_INTF = 0x4fad2a00;                 // multi intf
constexpr qos_rc ERR_MULTI_INGRESS = 0x4fad2c00;              // multi ingress
constexpr qos_rc ERR_MULTI_SPI = 0x4fad2e00;                  // multi spi
constexpr qos_rc ERR_MULTI_SFRAG = 0x4fad3000;                // multi sfrag
constexpr qos_rc ERR_MULTI_ACCT = 0x4fad3200;                 // multi acct
constexpr qos_rc ERR_MULTI_SUB_PARENT = 0x4fad3400;           // multi sub parent
constexpr qos_rc ERR_MULTI_SET_AND_MATCH = 0x4fad3600;        // multi set and match
constexpr qos_rc ERR_MULTI_SEQ1_TAKEN = 0x4fad3800;           // multi seq1 taken
constexpr qos_rc ERR_MULTI_COMBINATION = 0x4fad3a00;          // multi combination
// The colours of one mark slot mark different hardware types.
constexpr qos_rc QOS_EA_ERR_MARK_TYPE_MISMATCH = 0x4fad3c00;
constexpr qos_rc ERR_PIR_GAP = 0x4fad4000;              // pir gap
constexpr qos_rc ERR_SAT_ROOT_MATCH = 0x4fd28000;       // sat root match
constexpr qos_rc ERR_VLAN = 0x4fd28200;                 // vlan
constexpr qos_rc ERR_SUB_PARENT_ROOT_PRIO = 0x4fd28400; // sub parent root prio
// ingress queuing not supported on satellite interfaces
constexpr qos_rc QOS_EA_ERR_SAT_INGRESS_QUEUE = 0x4fd28600;
constexpr qos_rc ERR_WRED_ECN = 0x4fd28c00;                // wred ecn
constexpr qos_rc ERR_USER_OVERHEAD = 0x4fd28e00;           // user overhead
constexpr qos_rc ERR_BVI_QUEUING = 0x4fd29000;             // bvi queuing
constexpr qos_rc ERR_BVI_L2_MARK = 0x4fd29200;             // bvi l2 mark
constexpr qos_rc ERR_BVI_L2_MATCH = 0x4fd29400;            // layer-2 match not supported on a BVI
constexpr qos_rc ERR_BVI_ROOT_POLICE_PERCENT = 0x4fd29600; // bvi root police percent
constexpr qos_rc ERR_OUT_MAC = 0x4fd29a00;                 // out mac
constexpr qos_rc QOS_EA_ERR_SFRAG_INTF = 0x4fd29c00;       // not a main or sub-interface
// service fragment defined on a sub-interface
constexpr qos_rc QOS_EA_ERR_SFRAG_SUBIF_DEFINES = 0x4fd29e00;
constexpr qos_rc QOS_EA_ERR_SFRAG_MAIN_REFERS = 0x4fd2a000;  // sfrag main refers
constexpr qos_rc QOS_EA_ERR_SFRAG_NOT_REFERRED = 0x4fd2a400; // main defines, sub refers to none
constexpr qos_rc QOS_EA_ERR_SFRAG_NOT_DEFINED = 0x4fd2a600;  // service fragment not defined
// a referred service-fragment policy changed beyond its rates
constexpr qos_rc QOS_EA_ERR_NOT_RATE_ONLY = 0x4fd2ac00;
// service fragment parent not found
constexpr qos_rc QOS_EA_ERR_SFRAG_PARENT_NOT_FOUND = 0x4fd2a800;
constexpr qos_rc QOS_EA_ERR_SFRAG_NO_MATCH = 0x4fd2aa00;      // service fragment does not match
constexpr qos_rc QOS_EA_ERR_SFRAG_ENGINE = 0x4fd2ae00;        // the card takes no fragments
constexpr qos_rc QOS_EA_ERR_SFRAG_NO_KEYWORD = 0x4fd2b000;    // defines without the keyword
constexpr qos_rc QOS_EA_ERR_PS_SFRAG_PARENT = 0x4fd2b200;     // keyword without defining
constexpr qos_rc QOS_EA_ERR_SFRAG_DEPTH = 0x4fd2b400;         // more than two levels
constexpr qos_rc ERR_PWHE_EXP = 0x4fd2ba00;                   // pwhe exp
constexpr qos_rc ERR_PWHE_L2_MARK = 0x4fd2bc00;               // pwhe l2 mark
constexpr qos_rc ERR_PWHE_L2_MATCH = 0x4fd2be00;              // pwhe l2 match
constexpr qos_rc ERR_SHARED_POLICER = 0x4fd2c200;             // shared policer
constexpr qos_rc ERR_SHARED_BUCKET_UNDER_EHIP = 0x4fd2c400;   // shared bucket under ehip
constexpr qos_rc ERR_FLOW_L2 = 0x4fd2c600;                    // flow l2
constexpr qos_rc ERR_FLOW_ENGINE = 0x4fd2c800;                // flow engine
constexpr qos_rc ERR_CAC_INTF = 0x4fd2ca00;                   // cac intf
constexpr qos_rc ERR_CAC_GRANDPARENT = 0x4fd2cc00;            // cac grandparent
constexpr qos_rc ERR_CAC_LEAF = 0x4fd2ce00;                   // cac leaf
constexpr qos_rc ERR_UBRL_PERCENT = 0x4fd2d000;               // ubrl percent
constexpr qos_rc ERR_UBRL_ACTIONS = 0x4fd2d200;               // ubrl actions
constexpr qos_rc ERR_CAC_CLASSES = 0x4fd2d400;                // cac classes
constexpr qos_rc ERR_POLICE_WITH_CAC = 0x4fd2d600;            // police with cac
constexpr qos_rc ERR_CAC_RATE = 0x4fd2d800;                   // cac rate
constexpr qos_rc ERR_CAC_FLOW_RATE = 0x4fd2da00;              // cac flow rate
constexpr qos_rc QOS_EA_ERR_UBRL_MAX_COUNT = 0x4fd2dc00;      // flow key: a maximum count
constexpr qos_rc QOS_EA_ERR_UBRL_KEYS = 0x4fd2de00;           // flow key: not exactly one key
constexpr qos_rc QOS_EA_ERR_UBRL_MASK_MODE = 0x4fd2e000;      // flow key mask mode not supported
constexpr qos_rc QOS_EA_ERR_CAC_NO_PARENT = 0x4fd2e200;       // CAC admit/unadmit without a parent
constexpr qos_rc ERR_CAC_NOT_MULTIPLE = 0x4fd2e400;           // cac not multiple
constexpr qos_rc ERR_EXP_WITH_FLOW_KEY = 0x4fd2e600;          // exp with flow key
constexpr qos_rc ERR_CAC_OTHER_MATCH = 0x4fd2e800;            // cac other match
constexpr qos_rc QOS_EA_ERR_UBRL_TIMEOUT = 0x4fd2ea00;        // flow key: idle timeout out of range
constexpr qos_rc ERR_CAC_FLOW_COUNT = 0x4fd2ec00;             // cac flow count
constexpr qos_rc ERR_CAC_ABOVE_PARENT = 0x4fd2ee00;           // cac above parent
constexpr qos_rc QOS_EA_ERR_UBRL_NO_TIMEOUT = 0x4fd2f200;     // flow key: idle timeout "none"
constexpr qos_rc QOS_EA_ERR_PWHE_QUEUING_SUBS = 0x4fd2f400;   // queuing beside the aggregate shaper
constexpr qos_rc QOS_EA_ERR_PWHE_NOT_AGG_SHAPER = 0x4fd2f600; // pwhe not agg shaper
constexpr qos_rc QOS_EA_ERR_PWHE_SUB_LEVELS = 0x4fd2f800;     // too many queuing levels
constexpr qos_rc ERR_FLOW_CLUSTER = 0x4fd2fa00;               // flow cluster
constexpr qos_rc ERR_FLOW_DISABLED = 0x4fd2fc00;              // flow disabled
constexpr qos_rc ERR_SAT_THREE_LEVELS = 0x4fd2fe00;           // sat three levels
constexpr qos_rc TSR_PM_ERR_NOT_FOUND = 0x4fdf0200;        // the handle is not a known subscriber
constexpr qos_rc QOS_EA_ERR_PRP_3PARAM = 0x4fdf0400;       // injected failure
constexpr qos_rc ERR_SHARED_PRIO_QUEUE = 0x4fdf0600;       // shared prio queue
constexpr qos_rc QOS_EA_ERR_IFLX_TOP_CLASSES = 0x4fdf0800; // several top classes, multi-level
// ingress queuing not supported on this interface
constexpr qos_rc QOS_EA_ERR_IFLX_INGRESS_QUEUE = 0x4fdf0a00;
// shared policy instance used in the other direction
constexpr qos_rc QOS_EA_ERR_SPI_OTHER_DIR = 0x4fdf0e00;
constexpr qos_rc QOS_EA_ERR_SPI_LIST_FULL = 0x4fdf1000; // shared policy instance list full
constexpr qos_rc ERR_PARENT_NO_QUEUE = 0x4fdf1200;      // parent no queue
constexpr qos_rc ERR_ENCAP_SEQ = 0x4fdf1400;            // encap seq
constexpr qos_rc ERR_OUT_EXP_IMP = 0x4fdf1600;          // out exp imp
// layer-4 bandwidth and bandwidth remaining ratio together
constexpr qos_rc QOS_EA_ERR_L4_BW_AND_BRR = 0x4fdf1c00;
constexpr qos_rc ERR_OUT_TUNNEL = 0x4fdf1e00;                // out tunnel
constexpr qos_rc ERR_QUEUE_RELATED_NO_QUEUE = 0x4fdf2000;    // queue related no queue
constexpr qos_rc ERR_PRIO_UNDER_QUEUED_PARENT = 0x4fdf2200;  // prio under queued parent
constexpr qos_rc ERR_COLLAPSE = 0x4fdf2400;                  // collapse
constexpr qos_rc ERR_IN_DEI = 0x4fdf2600;                    // in dei
constexpr qos_rc QOS_EA_ERR_ACL_RESOURCE = 0x4fdf2800;       // access-list entry not usable
constexpr qos_rc QOS_EA_ERR_MATCH_KIND = 0x4fdf2a00;         // match kind refused
constexpr qos_rc QOS_EA_ERR_KM_COMPILE = 0x4fdf2c00;         // key manager compile failed
constexpr qos_rc ERR_UNEXPECTED_ACTION = 0x4fdf2e00;         // unexpected action
constexpr qos_rc ERR_TOO_MANY_CLASSES = 0x4fdf3000;          // too many classes
constexpr qos_rc ERR_COLOR_AWARE_ENGINE = 0x4fdf3200;        // color aware engine
constexpr qos_rc ERR_CONFORM_AWARE_CARD = 0x4fdf3400;        // conform aware card
constexpr qos_rc QOS_EA_ERR_WRED_THRESHOLD = 0x4fdf3600;     // a curve's minimum above its maximum
constexpr qos_rc ERR_PPS_WITH_CHILD = 0x4fdf3800;            // pps with child
constexpr qos_rc ERR_PPS_BURST = 0x4fdf3a00;                 // pps burst
constexpr qos_rc ERR_OUT_VPLS = 0x4fdf4600;                  // out vpls
constexpr qos_rc QOS_EA_ERR_MATCH_ETHERTYPE = 0x4fdf4800;    // ethertype other than one ARP value
constexpr qos_rc ERR_CARD_INGRESS_QUEUING = 0x4fdf4a00;      // card ingress queuing
constexpr qos_rc ERR_SUBSCRIBER_PARENT_INGRESS = 0x4fdf4c00; // subscriber parent ingress
constexpr qos_rc ERR_SUB_LEVELS = 0x4fdf5000;                // sub levels
// policy refused at a subscriber's root
constexpr qos_rc QOS_VERIFY_ERR_SUBSCRIBER_ROOT = 0x4fdf5200;
constexpr qos_rc ERR_PERCENT_NO_PARENT_RATE = 0x4fdf5400; // percent no parent rate
// A subscriber's S-VLAN parent could not be looked up.
constexpr qos_rc QOS_EA_ERR_SVLAN_PARENT = 0x4fdf5600;
// shared policy instance on a subscriber parent
constexpr qos_rc QOS_EA_ERR_SPI_ON_SUBSCRIBER_PARENT = 0x4fdf5a00;
// a subscriber-parent policy changed beyond its rates
constexpr qos_rc QOS_EA_ERR_SVLAN_RATE_ONLY = 0x4fdf5e00;
constexpr qos_rc QOS_EA_ERR_NOT_PORT_SHAPER = 0x4fdf6000; // main interface lacks a port shaper
constexpr qos_rc ERR_MATCH_ALL_VPLS = 0x4fdf6400;         // match all vpls
constexpr qos_rc ERR_SUB_PARENT_ROOT_QUEUE = 0x4fdf6600;  // sub parent root queue
constexpr qos_rc ERR_SUB_PARENT_ROOT_MATCH = 0x4fdf6800;  // sub parent root match
constexpr qos_rc ERR_SUB_PARENT_LEVELS = 0x4fdf6a00;      // sub parent levels
constexpr qos_rc ERR_SUB_PARENT_ROOT_UNITS = 0x4fdf6c00;  // sub parent root units
constexpr qos_rc ERR_SUB_IN_QUEUING = 0x4fdf6e00;         // sub in queuing
constexpr qos_rc ERR_SUB_PPS = 0x4fdf7000;                // sub pps
constexpr qos_rc ERR_CONFORM_AWARE_NOT_1R2C = 0x4fdf7200; // conform aware not 1r2c
constexpr qos_rc ERR_CONFORM_AWARE_NO_DROP = 0x4fdf7400;  // conform aware no drop
constexpr qos_rc ERR_CHILD_CIR_SUM = 0x4fdf7600;          // child cir sum
constexpr qos_rc ERR_EHIP_NO_CHILD = 0x4fdf7800;          // ehip no child
constexpr qos_rc ERR_PPS_UNDER_EHIP = 0x4fdf7a00;         // pps under ehip
constexpr qos_rc ERR_PRIO_INGRESS = 0x4fdf7c00;           // prio ingress
constexpr qos_rc QOS_EA_ERR_NO_PARENT_QUEUE =
    0x4fe10a00; // a queuing policy under a parent class without a queue
constexpr qos_rc ERR_PRIO_NO_RATE = 0x4fe11200;            // prio no rate
constexpr qos_rc ERR_3LEVEL_CLASSES = 0x4fe11600;          // 3level classes
constexpr qos_rc ERR_GRANDPARENT_BW = 0x4fe11800;          // grandparent bw
constexpr qos_rc ERR_MATCH_NOT = 0x4fe11a00;               // match not
constexpr qos_rc ERR_PRIO_QUEUE_ABOVE_QUEUES = 0x4fe11c00; // prio queue above queues
constexpr qos_rc ERR_MARK_TYPES = 0x4fe11e00;              // mark types
constexpr qos_rc ERR_IN_DISCARD_CLASS = 0x4fe12000;        // in discard class
constexpr qos_rc ERR_OUT_QOS_GROUP = 0x4fe12600;           // out qos group
constexpr qos_rc ERR_IN_COS = 0x4fe12a00;                  // in cos
constexpr qos_rc ERR_IN_VPLS = 0x4fe12c00;                 // in vpls
constexpr qos_rc ERR_CHILD_CLASSES = 0x4fe12e00;           // child classes
constexpr qos_rc ERR_PARENT_CLASSES = 0x4fe13000;          // parent classes
constexpr qos_rc QOS_EA_ERR_IFLX_DEPTH = 0x4fe13600;       // IFLX policy deeper than 2 levels
constexpr qos_rc ERR_POLICE_ACTIONS = 0x4fe13800;          // police actions
constexpr qos_rc ERR_BE_BELOW_BC = 0x4fe13a00;             // be below bc
constexpr qos_rc ERR_DSCP_AND_PREC = 0x4fe13c00;           // dscp and prec
// A class deeper than the levels the verifier keeps facts for (the resolver's end checks refuse
// such a policy with the same code).
constexpr qos_rc QOS_VERIFY_ERR_DEPTH = 0x4fe13e00;
constexpr qos_rc QOS_EA_ERR_CMAP_MODE = 0x4fe14000;           // class-map mode not 0 or 1
constexpr qos_rc ERR_BW_REM_CONFLICT = 0x4fe14200;            // bw rem conflict
constexpr qos_rc ERR_BW_REM_UNITS = 0x4fe14400;               // bw rem units
constexpr qos_rc QOS_EA_ERR_TOO_MANY_WRED = 0x4fe14c00;       // a fifth distinct curve
constexpr qos_rc QOS_EA_ERR_SPI_PARENT_CONFLICT = 0x4fe15800; // name used under another main
// shared policy instance policy mismatch
constexpr qos_rc QOS_EA_ERR_SPI_POLICY_MISMATCH = 0x4fe15a00;
constexpr qos_rc QOS_EA_ERR_SPI_PORT_MISMATCH = 0x4fe15c00; // shared policy instance port mismatch
constexpr qos_rc QOS_EA_ERR_INSTANCE_ON_PORT = 0x4fe15e00;  // shared instance on a port/BVI
constexpr qos_rc QOS_EA_ERR_SPI_ID_NOT_FOUND = 0x4fe16000;  // shared policy instance id not found
constexpr qos_rc QOS_EA_ERR_SPI_NOT_FOUND = 0x4fe16200;     // shared policy instance not found
// shared policy instance has no interface record
constexpr qos_rc QOS_EA_ERR_SPI_NO_IF_QOS = 0x4fe16400;
constexpr qos_rc ERR_QLIMIT_NOT_LEAF = 0x4fe16e00;  // qlimit not leaf
constexpr qos_rc ERR_CHILD_QUEUES = 0x4fe17200;     // child queues
constexpr qos_rc ERR_WFQ_ABOVE_SHAPER = 0x4fe17e00; // wfq above shaper
// (A shared-instance name on a bundle main interface: QOS_EA_ERR_INSTANCE_ON_PORT, 0x4FE15E00.) One
// sequence of a dual policy on a bundle with a satellite access member.
constexpr qos_rc QOS_EA_ERR_MULTI_POLICY_UNSUPPORTED = 0x4fe18200;
constexpr qos_rc ERR_CIR_ABOVE_PARENT = 0x4fe91c00;    // cir above parent
constexpr qos_rc ERR_PIR_ABOVE_PARENT = 0x4fe91e00;    // pir above parent
constexpr qos_rc ERR_PIR_BELOW_CIR = 0x4fe92000;       // pir below cir
constexpr qos_rc ERR_CIR = 0x4fe92200;                 // cir
constexpr qos_rc ERR_MIN_BW_ABOVE_PARENT = 0x4fe92600; // min bw above parent
constexpr qos_rc ERR_SHAPE_ABOVE_PARENT = 0x4fe92c00;  // shape above parent
constexpr qos_rc ERR_RATE_CONVERT = 0x4fe92e00;        // rate convert
constexpr qos_rc QOS_CLIENT_ERR_FAULT = 0x4ff00600;    // the policy client's injected failure
// Failure of a record whose policy is not configured.
constexpr qos_rc QOS_CLIENT_ERR_NO_POLICY = 0x4ff00800;
// Failure of a record whose init data is missing or shorter than its 176-byte header.
constexpr qos_rc QOS_CLIENT_ERR_INIT_DATA = 0x4ff00a00;
// Failure of a download while the configured policies could not be read.
constexpr qos_rc QOS_CLIENT_ERR_CONFIG = 0x4ff00c00;
constexpr qos_rc KM_ERR_FAULT = 0x4ff10600; // an injected failure without a chosen code
constexpr qos_rc ES_ACL_ERR_FAULT =
    0x4ff20600; // the Ethernet-services access-list library's injected failure
constexpr qos_rc ACL_ERR_FAULT = 0x4ff20800; // the access-list library's injected failure
constexpr qos_rc ACL_ERR_RET_DATA =
    0x4ff20a00; // an injected failure answered in a request's ret_data
constexpr qos_rc QOSRM_ERR_FAULT = 0x4ff30600; // the QoS resource manager's injected failure
