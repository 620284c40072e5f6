/*
 * Drives the TM model through its tsr_hal_wrapper calls with raw byte requests, then checks the
 * replies, the node tree that the tsr_hal_tm queries show, and what a reload of hal_tm.log brings
 * back. Static helpers in the fixture build the request buffers, and the response to a
 * configuration supplies the handles that later modify, read and deallocate requests carry.
 * Failures arrive in two ways, as a non-zero return value or as a return of 0 with status words
 * inside the response, so the tests look at the words as well as the return value. Later tests
 * fork, kill, reload, cut and compact to check that the log and the model in memory agree. Calls
 * within one test build on the nodes left by the calls before them, so their order matters.
 */
#include <gtest/gtest.h>

#include <endian.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "common/if_qos.h"
#include "platform/edm/edm.h"
#include "platform/evm/heap_trim.h"
#include "platform/hal/hal.h"
#include "platform/hal/hal_np_oper.h"
#include "platform/hal/hal_tm.h"
#include "platform/runtime/record_log.h"
#include "platform/runtime/runtime.h"
#include "platform/sysdb/sysdb.h"
#include "tests/support/runtime_fixture.h"

namespace
{

using bytes = std::vector<uint8_t>;

// One class of a test request.
struct cls {
    // Level as the request counts it. The handle that comes back shows it two higher, because the
    // root already takes level 2: a class of level 1 is answered as level 3.
    uint8_t level;
    uint16_t node_type;
    uint32_t prio = 16;
    // Zero means the class is not shaped: config_request then leaves the shape bit and all the
    // shape words at zero.
    uint32_t shape_pir_kbps = 0;
    // Zero means the class is not policed, and its result then carries the "no profile" and "no
    // stats id" values.
    uint32_t police_type = 0;
};

// A class that owns a queue carries both leaf flags, while SCHED is the absence of flags: such a
// class only groups the classes below it and gets no queue id.
constexpr uint16_t QUEUE = TSR_HAL_TM_NODE_LEAF | TSR_HAL_TM_NODE_QUEUE_LEAF;
constexpr uint16_t SCHED = 0;

// Reads a field at a byte offset of a reply. The copy makes any alignment acceptable, which
// matters because replies are plain byte vectors and their fields are addressed by raw offsets.
// Nothing checks the range, so the caller has to keep off + sizeof(T) within the buffer.
template <typename T> T at(const bytes &buf, size_t off)
{
    T v;
    std::memcpy(&v, buf.data() + off, sizeof(v));
    return v;
}

// Handles are opaque byte blocks, so equality means every byte agrees, not just the index or the
// level.
bool same(const node_handle &a, const node_handle &b)
{
    return std::memcmp(a.bytes, b.bytes, sizeof(a.bytes)) == 0;
}

// Fixture that gives each test a card document with four NPs and the builders for the request
// layouts. The builders are static and keep no state; what persists between calls lives in the
// model under test.
class HalTm : public e2e::RuntimeDirTest
{
  protected:
    void SetUp() override
    {
        e2e::RuntimeDirTest::SetUp();
        // With four NPs the tests may use chip 0 to 3. A card document without this entry counts
        // as having one NP, and a chip of 1 or more would then be refused.
        plat::doc_save("card", {{"nps", 4}});
    }
    // Builds a configuration request: a header, then one entry per class at the offset the layout
    // helper gives. n_override puts a class count into the header that differs from the number of
    // entries really present, which is how an oversized count is tested without building that many
    // entries. UINT32_MAX stands for "use the real count".
    static bytes config_request(uint64_t tm_key, const std::vector<cls> &classes, uint16_t chip = 0,
                                uint32_t dir = 1, uint32_t n_override = UINT32_MAX)
    {
        uint32_t n = uint32_t(classes.size());
        bytes req(tm_config_request_bytes(n), 0);
        tm_config_request_hdr h{};
        h.tm_key = tm_key;
        h.num_classes = n_override == UINT32_MAX ? n : n_override;
        h.chip = chip;
        h.hal_dir = dir;
        h.port_word = 0x10203;
        std::memcpy(req.data(), &h, sizeof(h));
        for (uint32_t i = 0; i < n; i++) {
            tm_config_entry e{};
            e.level = classes[i].level;
            e.node_type = classes[i].node_type;
            e.prio = classes[i].prio;
            if (classes[i].shape_pir_kbps) {
                e.config.present_bits = TSR_HAL_TM_PRESENT_SHAPE;
                // The committed rate is half the peak rate, so a class with a peak of 100000 kbps
                // gets 50000. The control command test looks for exactly this pair in its text, so
                // changing the ratio breaks it.
                e.config.shape_cir_kbps = classes[i].shape_pir_kbps / 2;
                e.config.shape_pir_kbps = classes[i].shape_pir_kbps;
                e.config.shape_pbs_bytes = 1500;
            }
            // Set outside the shape branch, so a class can be policed without being shaped, as the
            // second of the three standard classes is.
            e.config.police.police_type = classes[i].police_type;
            std::memcpy(req.data() + tm_config_entry_offset(i), &e, sizeof(e));
        }
        return req;
    }

    // Configures and returns the response; fails the test on a non-zero code.
    static bytes configure(uint64_t tm_key, const std::vector<cls> &classes, uint16_t chip = 0,
                           uint32_t dir = 1)
    {
        bytes req = config_request(tm_key, classes, chip, dir);
        // The 0xee fill makes bytes the call did not write stand out. A field expected to be 0 or
        // 1 cannot pass by accident on a freshly zeroed buffer.
        bytes resp(tm_config_response_bytes(uint32_t(classes.size())), 0xee);
        EXPECT_EQ(tsr_hal_wrapper_config_policy_in_tm(req.data(), resp.data()), 0u);
        return resp;
    }

    static tm_class_result result(const bytes &resp, uint32_t i)
    {
        return at<tm_class_result>(resp, tm_config_result_offset(i));
    }

    // Builds a modify request that rewrites the shape of each given handle. Entry i gets pir_kbps
    // + i, so a base of 5000 with three handles gives 5000, 5001 and 5002, and a configuration
    // applied to the wrong class shows up in its rate.
    static bytes modify_request(uint64_t tm_key, const std::vector<node_handle> &handles,
                                uint32_t pir_kbps)
    {
        uint32_t n = uint32_t(handles.size());
        bytes req(tm_modify_request_bytes(n), 0xff);
        tm_modify_request_hdr h;
        // The header is read out of the 0xff-filled buffer, changed and written back, so that
        // header fields not set here stay at 0xff instead of zero. A call that depended on one of
        // those fields being zero would then misbehave visibly.
        std::memcpy(&h, req.data(), sizeof(h));
        h.tm_key = tm_key;
        h.num_classes = n;
        h.zero = 0;
        std::memcpy(req.data(), &h, sizeof(h));
        for (uint32_t i = 0; i < n; i++) {
            tm_modify_entry e{};
            e.config.present_bits = TSR_HAL_TM_PRESENT_SHAPE;
            e.config.shape_pir_kbps = pir_kbps + i;
            e.handle = handles[i];
            std::memcpy(req.data() + tm_modify_entry_offset(i), &e, sizeof(e));
        }
        return req;
    }

    // Builds a deallocation request on the same 0xff background as modify_request. The handles
    // follow the header one by one at their layout offsets, and an empty list gives a request with
    // a count of 0.
    static bytes dealloc_request(uint64_t tm_key, const std::vector<node_handle> &handles)
    {
        uint32_t n = uint32_t(handles.size());
        bytes req(tm_dealloc_request_bytes(n), 0xff);
        tm_dealloc_request_hdr h;
        std::memcpy(&h, req.data(), sizeof(h));
        h.tm_key = tm_key;
        h.num_handles = n;
        std::memcpy(req.data(), &h, sizeof(h));
        for (uint32_t i = 0; i < n; i++)
            std::memcpy(req.data() + tm_dealloc_handle_offset(i), &handles[i], sizeof(node_handle));
        return req;
    }

    // Sends a deallocation and gives back only the return code. The tests judge the effect by
    // querying the model afterwards, so the response bytes are dropped.
    static uint32_t deallocate(uint64_t tm_key, const std::vector<node_handle> &handles)
    {
        bytes req = dealloc_request(tm_key, handles);
        bytes resp(tm_dealloc_response_bytes(uint32_t(handles.size())) + 4, 0xee);
        return tsr_hal_wrapper_deallocate_nodes(req.data(), resp.data());
    }

    // Reads the results of several handles in one call. The request is a count in the first four
    // bytes followed by the handles. The call returns 0 even when a handle is unknown; that shows
    // only in the first word of the response, which the caller has to compare with
    // TSR_HAL_TM_STATUS_OK before using the results.
    static bytes get_results(const std::vector<node_handle> &handles)
    {
        uint32_t n = uint32_t(handles.size());
        bytes req(tm_get_result_request_bytes(n));
        std::memcpy(req.data(), &n, 4);
        for (uint32_t i = 0; i < n; i++)
            std::memcpy(req.data() + tm_get_result_handle_offset(i), &handles[i],
                        sizeof(node_handle));
        bytes resp(tm_get_result_response_bytes(n), 0xee);
        EXPECT_EQ(tsr_hal_wrapper_get_result(req.data(), resp.data()), 0u);
        return resp;
    }

    // Collects the handles of the first n classes in request order, so index i here matches entry
    // i of the configuration. n must not exceed the number of classes the response was sized for.
    static std::vector<node_handle> class_handles(const bytes &resp, uint32_t n)
    {
        std::vector<node_handle> out;
        for (uint32_t i = 0; i < n; i++)
            out.push_back(result(resp, i).handle);
        return out;
    }

    // The standard policy of these tests: a shaped scheduler, a policed queue nested below it, and
    // a shaped default queue beside the scheduler. With the root it makes four nodes, which is
    // where the recurring factor of four in the node counts comes from. The order matters, since a
    // level-2 class hangs under the level-1 class that precedes it.
    static const std::vector<cls> &three_classes()
    {
        static const std::vector<cls> c = {
            {1, SCHED, 16, 100000},
            {2, QUEUE, 0, 0, 1}, // priority 1, policed
            {1, QUEUE | TSR_HAL_TM_NODE_CLASS_DEFAULT, 16, 2000},
        };
        return c;
    }
};

// ---- Configuration ------------------------------------------------------------------------

TEST_F(HalTm, ConfigurationAnswersDecodableHandlesAndIdsInRequestOrder)
{
    bytes resp = configure(0x1234, three_classes(), /*chip=*/2, /*dir=*/1);
    // Byte 12 of the response holds the number of classes configured, byte 16 the error code, and
    // the root's handle starts at byte 20. Other tests read the same three offsets.
    EXPECT_EQ(at<uint32_t>(resp, 12), 3u);
    EXPECT_EQ(at<uint32_t>(resp, 16), 0u);
    node_handle root = at<node_handle>(resp, 20);
    EXPECT_EQ(node_handle_np(&root), 2u);
    EXPECT_EQ(node_handle_tm(&root), 1u);
    EXPECT_EQ(node_handle_level(&root), 2u);

    // Seeding the set with the root's index makes a class that shares an index with the root fail
    // in the same way as two classes that share one.
    std::set<uint32_t> indexes = {node_handle_idx(&root)};
    const uint32_t want_level[] = {3, 4, 3};
    for (uint32_t i = 0; i < 3; i++) {
        tm_class_result r = result(resp, i);
        EXPECT_EQ(node_handle_np(&r.handle), 2u) << i;
        EXPECT_EQ(node_handle_tm(&r.handle), 1u) << i;
        EXPECT_EQ(node_handle_level(&r.handle), want_level[i]) << i;
        EXPECT_EQ(node_handle_offset(&r.handle), i);
        EXPECT_TRUE(indexes.insert(node_handle_idx(&r.handle)).second) << "index reused " << i;
        EXPECT_TRUE(same(r.root_handle, root)) << i;
        EXPECT_EQ(uint32_t(r.qid_words[0]), 2u);
        // The first four bytes of a handle are the statistics index from which the counter ids are
        // computed. On NP 2 an index of 1 gives the class id 0x40000000 + 0x01000000 + 4 =
        // 0x41000004, while its queue counters begin at 0x03000000 + 8 = 0x03000008.
        uint32_t stats_index;
        std::memcpy(&stats_index, r.handle.bytes, 4);
        // The class's own counters (four) lie apart from its queue's (eight).
        EXPECT_EQ(uint32_t(r.stats_id), 0x40000000u + 0x00800000u * 2 + 4 * stats_index) << i;
        uint32_t queue_first = 0x01000000u * 3 + 8 * stats_index;
        // Two ranges are apart when one ends at or before the start of the other. The class range
        // is 4 wide and the queue range 8 wide, hence the different additions.
        EXPECT_TRUE(r.stats_id + 4 <= queue_first || r.stats_id >= queue_first + 8) << i;
    }
    // Only queues have a queue id, only the policed class a profile and police counter.
    EXPECT_EQ(uint32_t(result(resp, 0).qid_words[1]), TSR_HAL_TM_NO_QID);
    EXPECT_NE(uint32_t(result(resp, 1).qid_words[1]), TSR_HAL_TM_NO_QID);
    EXPECT_NE(uint32_t(result(resp, 2).qid_words[1]), uint32_t(result(resp, 1).qid_words[1]));
    EXPECT_NE(uint32_t(result(resp, 1).police_profile_id), TSR_HAL_TM_NO_POLICE_PROFILE);
    // The first police counter of NP 2: each NP owns a block of 0x00100000 ids above 0x80000000,
    // so the value is 0x80200000.
    EXPECT_EQ(uint32_t(result(resp, 1).police_stats_id), 0x80000000u + 2 * 0x00100000u);
    EXPECT_EQ(uint32_t(result(resp, 0).police_profile_id), TSR_HAL_TM_NO_POLICE_PROFILE);
    EXPECT_EQ(uint32_t(result(resp, 2).police_stats_id), TSR_HAL_TM_NO_STATS_ID);

    // The tree: the level-2 class hangs under the level-1 class before it.
    std::vector<tsr_hal_tm_node> nodes = tsr_hal_tm_nodes(0x1234);
    // Nodes come back with the root first and the classes in request order, so node i + 1 is class
    // i. The size is asserted because the lines below index the vector directly.
    ASSERT_EQ(nodes.size(), 4u);
    EXPECT_EQ(nodes[0].kind, uint32_t(TSR_HAL_TM_KIND_ROOT));
    EXPECT_EQ(nodes[1].parent_serial, nodes[0].serial);
    EXPECT_EQ(nodes[2].parent_serial, nodes[1].serial);
    // The third class is back at level 1, so it belongs to the root again and not to the class
    // just before it.
    EXPECT_EQ(nodes[3].parent_serial, nodes[0].serial);
    EXPECT_EQ(uint32_t(nodes[1].config.shape_pir_kbps), 100000u);
    EXPECT_EQ(tsr_hal_tm_keys(), std::vector<uint64_t>{0x1234});
}

// A class's configuration comes back word for word: its record keeps the non-zero words
// wherever they lie (either word of a pair, a lone word in a run of zeros, the last words).
TEST_F(HalTm, AClassConfigurationComesBackWordForWord)
{
    bytes req = config_request(0x4321, {{1, QUEUE}});
    // The configuration is handled as an array of 32-bit words, so the vector covers the struct
    // exactly only while its size is a multiple of four.
    constexpr size_t N = sizeof(tm_class_config) / 4;
    std::vector<uint32_t> words(N, 0);
    // Each chosen word gets a value that names its own position, for example 0x1006 in word 6. A
    // word that comes back in the wrong place is therefore caught as surely as one that is lost.
    for (size_t w :
         {size_t(0), size_t(1), size_t(6), size_t(9), size_t(31), size_t(64), N - 3, N - 1})
        words[w] = uint32_t(0x1000 + w);
    std::memcpy(req.data() + tm_config_entry_offset(0) + offsetof(tm_config_entry, config),
                words.data(), sizeof(tm_class_config));
    bytes resp(tm_config_response_bytes(1), 0);
    ASSERT_EQ(tsr_hal_wrapper_config_policy_in_tm(req.data(), resp.data()), 0u);
    std::vector<tsr_hal_tm_node> nodes = tsr_hal_tm_nodes(0x4321);
    ASSERT_EQ(nodes.size(), 2u);
    std::vector<uint32_t> back(N);
    // Index 1 is the class; index 0 is the root, which the request does not describe.
    std::memcpy(back.data(), &nodes[1].config, sizeof(tm_class_config));
    EXPECT_EQ(back, words);
}

TEST_F(HalTm, RequestsBeyondTheLimitsAreRefusedBeforeTheResponseIsTouched)
{
    // Three bad headers: one class more than the limit, a direction other than 0 or 1, and an NP
    // number of 16. The first buffer ends right after its header, so the count has to be refused
    // before any entry is read.
    bytes big = config_request(1, {}, 0, 1, TSR_HAL_TM_MAX_CLASSES + 1);
    bytes bad_dir = config_request(1, {{1, QUEUE}}, 0, 2);
    bytes bad_np = config_request(1, {{1, QUEUE}}, 16, 1);
    bytes resp(tm_config_response_bytes(1), 0xee);
    for (const bytes *req : {&big, &bad_dir, &bad_np})
        EXPECT_EQ(tsr_hal_wrapper_config_policy_in_tm(req->data(), resp.data()),
                  TSR_HAL_ERR_BAD_REQUEST);
    EXPECT_EQ(tsr_hal_wrapper_config_policy_in_tm(nullptr, resp.data()), TSR_HAL_ERR_BAD_REQUEST);
    EXPECT_EQ(tsr_hal_wrapper_config_policy_in_tm(bad_dir.data(), nullptr),
              TSR_HAL_ERR_BAD_REQUEST);
    // After five refusals the buffer still holds nothing but the fill, so a caller never sees a
    // half-written reply next to an error code.
    EXPECT_EQ(resp, bytes(resp.size(), 0xee));

    uint32_t too_many = TSR_HAL_TM_MAX_CLASSES + 1;
    bytes head(tm_modify_request_bytes(0), 0);
    // The count sits at a different place in each request: byte 8 for a modification, byte 28 for
    // a deallocation, byte 0 for a result read. These requests have no room for entries, so the
    // count alone must lead to the refusal.
    std::memcpy(head.data() + 8, &too_many, 4);
    EXPECT_EQ(tsr_hal_wrapper_modify_config(head.data(), resp.data()), TSR_HAL_ERR_BAD_REQUEST);
    bytes dealloc(tm_dealloc_request_bytes(0), 0);
    std::memcpy(dealloc.data() + 28, &too_many, 4);
    EXPECT_EQ(tsr_hal_wrapper_deallocate_nodes(dealloc.data(), resp.data()),
              TSR_HAL_ERR_BAD_REQUEST);
    // The count itself is the whole request here, four bytes long, so nothing past the first word
    // may be read before the limit is checked.
    EXPECT_EQ(tsr_hal_wrapper_get_result(&too_many, resp.data()), TSR_HAL_ERR_BAD_REQUEST);
    uint32_t nps = TSR_HAL_TM_MAX_NP_BLOCKS + 1;
    bytes reply(sizeof(queue_stats_ids_reply), 0xee);
    EXPECT_EQ(tsr_hal_wrapper_engine_op(TSR_HAL_OP_QUEUE_STATS_IDS, &nps, reply.data()),
              TSR_HAL_ERR_BAD_REQUEST);
    EXPECT_EQ(resp, bytes(resp.size(), 0xee));
    // None of the refused calls may have created a root on the way.
    EXPECT_EQ(tsr_hal_tm_node_count(), 0u);
}

TEST_F(HalTm, NetworkProcessorsTheCardLacksAreRefused)
{
    // One card document with one NP number and the expected verdict. NP numbers start at 0, so a
    // card with four accepts 3 and refuses 4, and a card that gives no number accepts only 0.
    struct np_case {
        const char *name;
        plat::json card;
        uint16_t np;
        bool accepted;
    };
    const np_case cases[] = {
        {"the last of four", {{"nps", 4}}, 3, true},
        {"one past four", {{"nps", 4}}, 4, false},
        {"NP 7 of four", {{"nps", 4}}, 7, false},
        {"a card that does not say has one", plat::json::object(), 1, false},
        {"NP 0 of a card that does not say", plat::json::object(), 0, true},
    };
    // Each case uses two fresh keys, the first for the configuration and the second for the port
    // shaper. The first case takes 0x101 and 0x102. Without fresh keys an accepted case could make
    // a later one fail because its key already exists.
    uint64_t key = 0x100;
    for (const np_case &c : cases) {
        SCOPED_TRACE(c.name);
        // The card is replaced between calls in the same process, so the NP count has to follow
        // the document as it stands at the time of the call.
        plat::doc_save("card", c.card);
        const uint32_t want = c.accepted ? 0u : TSR_HAL_ERR_BAD_REQUEST;
        bytes req = config_request(++key, {{1, QUEUE}}, c.np);
        bytes resp(tm_config_response_bytes(1), 0xee);
        EXPECT_EQ(tsr_hal_wrapper_config_policy_in_tm(req.data(), resp.data()), want);

        // The port shaper takes its NP from its own request, so the limit is checked on this path
        // as well and must give the same verdict as the configuration.
        tm_port_shaper_request ps{};
        ps.chip = c.np;
        ps.qos_ifh = ++key;
        ps.hal_dir = 1;
        bytes ps_resp(TSR_HAL_TM_PORT_SHAPER_RESPONSE_BYTES, 0xee);
        EXPECT_EQ(tsr_hal_wrapper_engine_op(TSR_HAL_OP_PORT_SHAPER, &ps, ps_resp.data()), want);
        if (!c.accepted) {
            EXPECT_EQ(resp, bytes(resp.size(), 0xee)) << "the response is not touched";
            // By now key has been raised twice, so key - 1 is the one used for the configuration
            // and key the one used for the shaper.
            EXPECT_TRUE(tsr_hal_tm_nodes(key - 1).empty());
            EXPECT_TRUE(tsr_hal_tm_nodes(key).empty());
        }
    }
}

TEST_F(HalTm, TheLargestPolicyIsConfiguredWhole)
{
    // All classes are level-1 queues, so each becomes a direct child of the root and the policy
    // holds exactly one node more than it has classes.
    std::vector<cls> classes(TSR_HAL_TM_MAX_CLASSES, cls{1, QUEUE});
    bytes resp = configure(7, classes);
    EXPECT_EQ(at<uint32_t>(resp, 12), TSR_HAL_TM_MAX_CLASSES);
    EXPECT_EQ(tsr_hal_tm_node_count(), TSR_HAL_TM_MAX_CLASSES + 1);
    tm_class_result last = result(resp, TSR_HAL_TM_MAX_CLASSES - 1);
    EXPECT_EQ(node_handle_offset(&last.handle), 255u); // positions above 255 show as 255
    // The lookup must work although the position in the handle no longer tells late classes apart;
    // the rest of the handle has to identify the node.
    EXPECT_TRUE(tsr_hal_tm_find(last.handle, nullptr));
}

TEST_F(HalTm, ASecondConfigurationOfAKeyIsRefusedAndChangesNothing)
{
    // The key now owns a root and one class. The second request asks for two classes, so a
    // replacement or an addition would change the count from 2.
    configure(5, {{1, QUEUE}});
    bytes req = config_request(5, {{1, QUEUE}, {1, QUEUE}});
    bytes resp(tm_config_response_bytes(2), 0xee);
    EXPECT_EQ(tsr_hal_wrapper_config_policy_in_tm(req.data(), resp.data()), TSR_HAL_ERR_KEY_EXISTS);
    EXPECT_EQ(tsr_hal_tm_node_count(), 2u);
}

// ---- Modification, deallocation, results -------------------------------------------------------

TEST_F(HalTm, ModifyRewritesConfigurationsAndKeepsHandlesAndIds)
{
    bytes resp = configure(9, three_classes());
    std::vector<node_handle> handles = class_handles(resp, 3);
    bytes req = modify_request(9, handles, 5000);
    bytes out(tm_modify_response_bytes(3), 0xee);
    ASSERT_EQ(tsr_hal_wrapper_modify_config(req.data(), out.data()), 0u);
    // The first word of a modify response is non-zero on success. The return value says only that
    // the request was handled, so both are checked.
    EXPECT_NE(at<uint32_t>(out, 0), 0u);

    bytes after = get_results(handles);
    ASSERT_EQ(at<uint32_t>(after, 0), TSR_HAL_TM_STATUS_OK);
    for (uint32_t i = 0; i < 3; i++) {
        tsr_hal_tm_node n;
        ASSERT_TRUE(tsr_hal_tm_find(handles[i], &n));
        // The rates are 5000, 5001 and 5002 in handle order, including the second class, which had
        // no shape before the change.
        EXPECT_EQ(uint32_t(n.config.shape_pir_kbps), 5000 + i);
        tm_class_result was = result(resp, i);
        tm_class_result now = at<tm_class_result>(after, tm_get_result_result_offset(i));
        // The whole result is compared byte for byte, so handle, queue id, statistics ids and
        // police profile must all survive a change of configuration.
        EXPECT_EQ(std::memcmp(&was, &now, sizeof(was)), 0) << "result of class " << i;
    }
}

TEST_F(HalTm, ModifyOfAHandleNotInTheKeyFailsWithRollbackAndChangesNothing)
{
    // Two keys with one class each, so that a handle can be perfectly valid and still belong to
    // the wrong key.
    bytes a = configure(1, {{1, QUEUE}});
    bytes b = configure(2, {{1, QUEUE, 16, 700}});
    node_handle bogus = result(a, 0).handle;
    bogus.bytes[16] ^= 0x40; // a serial nobody was given
    // The root's handle is of the right key, yet a modification accepts class handles only.
    node_handle root = at<node_handle>(a, 20);
    for (const node_handle &h : {result(b, 0).handle, bogus, root}) {
        // The good handle comes first and the bad one second. If entries were applied as they are
        // met, the good class would already have 5000 kbps when the bad handle is found.
        bytes req = modify_request(1, {result(a, 0).handle, h}, 5000);
        bytes out(tm_modify_response_bytes(2), 0xee);
        ASSERT_EQ(tsr_hal_wrapper_modify_config(req.data(), out.data()), 0u);
        // A refused modification still returns 0. In the response, word 0 is zero for failure, the
        // word at byte 8 is non-zero because the state was rolled back, and byte 16 holds the
        // error code.
        EXPECT_EQ(at<uint32_t>(out, 0), 0u);
        EXPECT_NE(at<uint32_t>(out, 8), 0u);
        EXPECT_EQ(at<uint32_t>(out, 16), TSR_HAL_ERR_UNKNOWN_HANDLE);
    }
    tsr_hal_tm_node n;
    ASSERT_TRUE(tsr_hal_tm_find(result(a, 0).handle, &n));
    // The class was configured without a shape, so 0 is its original rate. It holds after all
    // three attempts.
    EXPECT_EQ(uint32_t(n.config.shape_pir_kbps), 0u);
}

TEST_F(HalTm, DeallocationFreesTheNodesAndTheRootOrNothing)
{
    // Key 1 has four nodes and key 2 has two, which gives the six that must remain after the
    // failed attempts.
    bytes a = configure(1, three_classes());
    bytes b = configure(2, {{1, QUEUE}});
    std::vector<node_handle> handles = class_handles(a, 3);

    // Unknown, of another key, or twice: an error and nothing freed.
    node_handle unknown = handles[0];
    unknown.bytes[17] ^= 0x01;
    for (const node_handle &h : {unknown, result(b, 0).handle, handles[1]})
        EXPECT_EQ(deallocate(1, {handles[0], handles[1], h}), TSR_HAL_ERR_UNKNOWN_HANDLE);
    EXPECT_EQ(tsr_hal_tm_node_count(), 6u);

    // Part of the classes: the root stays for the rest.
    EXPECT_EQ(deallocate(1, {handles[1]}), 0u);
    // The nested class is gone; the root, the scheduler and the default queue remain. Freeing the
    // last two classes then takes the root as well, and the key disappears from the list of keys.
    EXPECT_EQ(tsr_hal_tm_nodes(1).size(), 3u);
    EXPECT_FALSE(tsr_hal_tm_find(handles[1], nullptr));
    EXPECT_EQ(deallocate(1, {handles[0], handles[2]}), 0u);
    EXPECT_TRUE(tsr_hal_tm_nodes(1).empty());
    EXPECT_EQ(tsr_hal_tm_keys(), std::vector<uint64_t>{2});

    // Handles are not given again once freed.
    bytes c = configure(1, {{1, QUEUE}});
    for (const node_handle &h : handles)
        EXPECT_FALSE(same(result(c, 0).handle, h));
}

TEST_F(HalTm, ADeallocationWithoutHandlesIsAccepted)
{
    EXPECT_EQ(deallocate(0x77, {}), 0u); // nothing configured for the key (its NP was down)
    // A handle of all zero bytes counts as "no handle" and is skipped, unlike an unknown handle,
    // which makes the whole call fail.
    EXPECT_EQ(deallocate(0x77, {node_handle{}, node_handle{}}), 0u); // the agent's zero handles
    // A policy without classes still creates its root, so the model holds one node.
    configure(0x78, {});
    EXPECT_EQ(tsr_hal_tm_node_count(), 1u);
    EXPECT_EQ(deallocate(0x78, {}), 0u); // a policy without classes: its root goes
    EXPECT_EQ(tsr_hal_tm_node_count(), 0u);

    // Zero handles beside real ones: the real ones go.
    bytes a = configure(0x79, {{1, QUEUE}, {1, QUEUE}});
    EXPECT_EQ(deallocate(0x79, {node_handle{}, result(a, 1).handle}), 0u);
    // Three nodes existed, one class was freed, and the other class keeps the root alive.
    EXPECT_EQ(tsr_hal_tm_nodes(0x79).size(), 2u);
}

TEST_F(HalTm, BulkResultsAnswerStatusOneOnlyWhenEveryHandleIsKnown)
{
    bytes a = configure(3, three_classes());
    std::vector<node_handle> handles = class_handles(a, 3);
    // The bulk read has to give the same bytes as the original configuration response, so either
    // one can serve as the source of a class's ids.
    bytes good = get_results(handles);
    EXPECT_EQ(at<uint32_t>(good, 0), TSR_HAL_TM_STATUS_OK);
    for (uint32_t i = 0; i < 3; i++)
        EXPECT_EQ(std::memcmp(good.data() + tm_get_result_result_offset(i),
                              a.data() + tm_config_result_offset(i), sizeof(tm_class_result)),
                  0);
    // Two of the three handles stay valid, but the single status word covers the whole request, so
    // one freed handle is enough to turn it away from OK.
    ASSERT_EQ(deallocate(3, {handles[2]}), 0u);
    EXPECT_NE(at<uint32_t>(get_results(handles), 0), TSR_HAL_TM_STATUS_OK);
}

// The configuration read-back: each named node's words in request order, with the profile the
// request names, and zeros in the rest of its 49,700 bytes (the reply is not cleared by the
// caller); status 0 and nothing else when one node is unknown.
TEST_F(HalTm, BulkConfigurationsAnswerEveryNodeAndZeroTheRest)
{
    bytes a = configure(3, three_classes());
    std::vector<node_handle> handles = class_handles(a, 3);
    // Builds and sends one configuration read. After the count come the handles and then a list of
    // profiles whose offset depends on the count, so both have to be written with the same n. Only
    // entry 1 names a real profile, 7, and the others carry 0xFFFF.
    auto read = [](const std::vector<node_handle> &hs) {
        uint32_t n = uint32_t(hs.size());
        bytes req(tm_get_config_request_bytes(n), 0);
        std::memcpy(req.data(), &n, 4);
        for (uint32_t i = 0; i < n; i++) {
            std::memcpy(req.data() + tm_get_config_handle_offset(i), &hs[i], sizeof(node_handle));
            uint16_t profile = uint16_t(i == 1 ? 7 : 0xFFFF);
            std::memcpy(req.data() + tm_get_config_profile_offset(n, i), &profile, 2);
        }
        bytes resp(tm_get_config_response_bytes(n), 0xee);
        EXPECT_EQ(tsr_hal_wrapper_get_config(req.data(), resp.data()), 0u);
        return resp;
    };
    bytes good = read(handles);
    EXPECT_EQ(at<uint32_t>(good, 0), TSR_HAL_TM_STATUS_OK);
    for (uint32_t i = 0; i < 3; i++) {
        const uint8_t *e = good.data() + tm_get_config_entry_offset(i);
        tm_class_result r = result(a, i);
        uint32_t words[TM_NODE_RUNTIME_CONFIG_WORDS];
        std::memcpy(words, e, sizeof words);
        // The start of each entry is read as an array of words, so a field's byte offset divided
        // by four is its index in that array.
        EXPECT_EQ(words[offsetof(tm_node_runtime_config, position) / 4], i);
        EXPECT_EQ(words[offsetof(tm_node_runtime_config, queue_id) / 4], r.qid_words[1]);
        EXPECT_EQ(words[offsetof(tm_node_runtime_config, police_profile) / 4],
                  i == 1 ? 7u : 0xFFFFu);
        // Past the meaningful words every byte of the entry must be zero. Since the buffer was
        // filled with 0xee, these zeros can only have been written by the call.
        EXPECT_EQ(std::count(e + sizeof words, e + sizeof(tm_node_runtime_config), 0),
                  long(sizeof(tm_node_runtime_config) - sizeof words));
    }
    ASSERT_EQ(deallocate(3, {handles[2]}), 0u);
    bytes gone = read(handles);
    EXPECT_EQ(at<uint32_t>(gone, 0), 0u);
    // Counting starts at byte 8, after the status area. The two nodes that are still known must
    // not leave their data behind when the third one is missing.
    EXPECT_EQ(std::count(gone.begin() + 8, gone.end(), 0), long(gone.size() - 8));
    uint32_t too_many = TSR_HAL_TM_MAX_CLASSES + 1;
    EXPECT_EQ(tsr_hal_wrapper_get_config(&too_many, gone.data()), TSR_HAL_ERR_BAD_REQUEST);
}

// ---- Engine operations -------------------------------------------------------------------

TEST_F(HalTm, PortDefaultQueuesAreMadeOnceOnTheCardsNetworkProcessor)
{
    // The card document ties port 0x10002 to NP 3. The request does not set an NP, so the 3
    // expected in the handles below can come only from this entry.
    plat::doc_save("card", {{"interfaces", {{{"ifh", "0x10"}, {"np", 3}, {"port", "0x10002"}}}}});
    tm_port_default_queues_request req{0x10002, 1, 10000000};
    tm_port_default_queues_response first{}, again{}, ingress{};
    ASSERT_EQ(tsr_hal_wrapper_engine_op(TSR_HAL_OP_PORT_DEFAULT_QUEUES, &req, &first), 0u);
    ASSERT_EQ(tsr_hal_wrapper_engine_op(TSR_HAL_OP_PORT_DEFAULT_QUEUES, &req, &again), 0u);
    // Only the direction changes, which must lead to a second set of queues for the same port and
    // not to the first set again.
    req.dir = 0;
    ASSERT_EQ(tsr_hal_wrapper_engine_op(TSR_HAL_OP_PORT_DEFAULT_QUEUES, &req, &ingress), 0u);
    // Four nodes for each direction. The repeated egress request added none, otherwise there would
    // be more.
    EXPECT_EQ(tsr_hal_tm_node_count(), 8u);
    std::set<uint32_t> qids;
    for (uint32_t k = 0; k < TSR_HAL_TM_DEFAULT_QUEUES; k++) {
        EXPECT_TRUE(same(first.queue[k], again.queue[k])) << k;
        EXPECT_FALSE(same(first.queue[k], ingress.queue[k])) << k;
        EXPECT_EQ(node_handle_np(&first.queue[k]), 3u);
        EXPECT_EQ(node_handle_tm(&ingress.queue[k]), 0u);
        uint32_t pair[2] = {};
        // The queue id lookup fills two words, the NP and the queue id. The NP must agree with the
        // one in the handle, and the ids of the four egress queues must differ.
        ASSERT_EQ(prm_get_QID(&first.queue[k], pair), 0u);
        EXPECT_EQ(pair[0], 3u);
        EXPECT_TRUE(qids.insert(pair[1]).second);
    }
    req.dir = 2;
    EXPECT_EQ(tsr_hal_wrapper_engine_op(TSR_HAL_OP_PORT_DEFAULT_QUEUES, &req, &again),
              TSR_HAL_ERR_BAD_REQUEST);
}

TEST_F(HalTm, PortShaperIsMadeOnceUpdatedInPlaceAndFreedByHandle)
{
    tm_port_shaper_request req{};
    req.chip = 1;
    req.qos_ifh = 0x4000;
    req.hal_dir = 1;
    req.config.present_bits = TSR_HAL_TM_PRESENT_SHAPE;
    req.config.shape_pir_kbps = 1000;
    // Both buffers start with the same fill. The second is kept for the repeated request, so the
    // two answers can be compared.
    bytes first(TSR_HAL_TM_PORT_SHAPER_RESPONSE_BYTES, 0xee), again = first;
    ASSERT_EQ(tsr_hal_wrapper_engine_op(TSR_HAL_OP_PORT_SHAPER, &req, first.data()), 0u);
    // Byte 12 of this response is 1 when the shaper was set up. Its handle is at byte 72, and the
    // result block that starts with the same handle is at byte 124.
    EXPECT_EQ(at<uint32_t>(first, 12), 1u);
    node_handle l1 = at<node_handle>(first, 72);
    EXPECT_EQ(node_handle_level(&l1), 1u);
    EXPECT_EQ(node_handle_np(&l1), 1u);
    EXPECT_TRUE(same(at<node_handle>(first, 124), l1)); // the shaper's result follows
    req.config.shape_pir_kbps = 2000;
    // The same interface again with a new rate: the existing node is updated, so the handle a
    // client already holds remains valid.
    ASSERT_EQ(tsr_hal_wrapper_engine_op(TSR_HAL_OP_PORT_SHAPER, &req, again.data()), 0u);
    EXPECT_TRUE(same(at<node_handle>(again, 72), l1));
    tsr_hal_tm_node n;
    ASSERT_TRUE(tsr_hal_tm_find(l1, &n));
    EXPECT_EQ(uint32_t(n.config.shape_pir_kbps), 2000u);
    // The shaper is filed under its interface handle, which acts as the key just as the tm_key of
    // a policy does.
    EXPECT_EQ(tsr_hal_tm_keys(), std::vector<uint64_t>{0x4000});

    // Operation 5: a class handle or an unknown one is refused; the shaper's own is freed.
    bytes cls_resp = configure(0x4000, {{1, QUEUE}});
    // Builds the free request with plain byte offsets: key at 8, count at 28, handle at 88.
    // Everything else stays 0xff, as in dealloc_request.
    auto free_req = [](const node_handle &h) {
        bytes r(tm_dealloc_request_bytes(1), 0xff);
        uint64_t key = 0x4000;
        uint32_t one = 1;
        std::memcpy(r.data() + 8, &key, 8);
        std::memcpy(r.data() + 28, &one, 4);
        std::memcpy(r.data() + 88, &h, sizeof(h));
        return r;
    };
    uint32_t word = 0;
    // The class lives under the same key 0x4000 as the shaper, since a policy and a port shaper
    // can share a key. The key alone is therefore not enough, and the free has to look at what
    // kind of node the handle names.
    bytes r = free_req(result(cls_resp, 0).handle);
    EXPECT_EQ(tsr_hal_wrapper_engine_op(TSR_HAL_OP_PORT_SHAPER_FREE, r.data(), &word),
              TSR_HAL_ERR_UNKNOWN_HANDLE);
    r = free_req(l1);
    EXPECT_EQ(tsr_hal_wrapper_engine_op(TSR_HAL_OP_PORT_SHAPER_FREE, r.data(), &word), 0u);
    EXPECT_FALSE(tsr_hal_tm_find(l1, nullptr));
    EXPECT_EQ(tsr_hal_tm_nodes(0x4000).size(), 2u); // the policy stays
    // The same request a second time: the handle died with the node, so it is now unknown.
    EXPECT_EQ(tsr_hal_wrapper_engine_op(TSR_HAL_OP_PORT_SHAPER_FREE, r.data(), &word),
              TSR_HAL_ERR_UNKNOWN_HANDLE);
}

TEST_F(HalTm, QueueStatisticsIdsAnswerOneBlockPerNetworkProcessorAndTheCardsWords)
{
    uint32_t k = 3;
    queue_stats_ids_reply reply;
    // With this fill, the zero expected in the block after the last one asked for must have been
    // written by the call.
    std::memset(&reply, 0xee, sizeof(reply));
    ASSERT_EQ(tsr_hal_wrapper_engine_op(TSR_HAL_OP_QUEUE_STATS_IDS, &k, &reply), 0u);
    EXPECT_EQ(uint32_t(reply.num_blocks), 3u);
    // These three words are the defaults, since the fixture's card document has no "tm" section.
    // The queue base of NP 2 is 3 times 0x01000000, so each NP's range begins one step above its
    // number.
    EXPECT_EQ(uint32_t(reply.hal_mode_l4_3param_scheduler), 0u);
    EXPECT_EQ(uint32_t(reply.flow_qos_enabled), 1u);
    EXPECT_EQ(uint32_t(reply.max_police_count), 32768u);
    EXPECT_EQ(uint32_t(reply.block[2].queue_stats_base), 0x03000000u);
    EXPECT_EQ(uint32_t(reply.block[3].queue_stats_base), 0u);

    // The card can override the switches, the limits and the id ranges, and the values may be
    // plain numbers or hexadecimal strings.
    plat::doc_save("card", {{"nps", 4},
                            {"tm",
                             {{"l4_3param_scheduler", 1},
                              {"flow_qos_enabled", 0},
                              {"max_police_count", "0x100"},
                              {"queue_stats_first", 4096},
                              {"queue_stats_per_np", 8192},
                              {"class_stats_first", "0x10000000"},
                              {"class_stats_per_np", 4096}}}});
    // The number of blocks follows the request and not the card: 16 blocks are answered although
    // the card has four NPs.
    k = 16;
    ASSERT_EQ(tsr_hal_wrapper_engine_op(TSR_HAL_OP_QUEUE_STATS_IDS, &k, &reply), 0u);
    EXPECT_EQ(uint32_t(reply.hal_mode_l4_3param_scheduler), 1u);
    EXPECT_EQ(uint32_t(reply.flow_qos_enabled), 0u);
    EXPECT_EQ(uint32_t(reply.max_police_count), 256u);
    // The base is first + np * per_np with the card's values, here 4096 + 15 * 8192 = 126976.
    EXPECT_EQ(uint32_t(reply.block[15].queue_stats_base), 4096u + 15 * 8192);
    EXPECT_EQ(uint32_t(reply.block[15].np), 15u);

    // The statistics ids of a class follow the card's range.
    bytes resp = configure(1, {{1, QUEUE}}, 1);
    uint32_t stats_index;
    std::memcpy(&stats_index, result(resp, 0).handle.bytes, 4);
    // The same rule for class counters on NP 1: with a statistics index of 2, for example, the id
    // is 0x10000000 + 4096 + 8 = 0x10001008.
    EXPECT_EQ(uint32_t(result(resp, 0).stats_id), 0x10000000u + 4096 + 4 * stats_index);
}

TEST_F(HalTm, AggregateShaperIsAddedModifiedReadAndRemovedByItsHandleBlock)
{
    // Requests an aggregate shaper, which consists of one shaper node and three queues below the
    // same interface key. The response holds a result for each of them and a block with all four
    // handles, and that block is what later operations take.
    agg_shaper_cfg_request req{};
    req.qos_ifh = 0x1000f00000001;
    req.port = 0x10203;
    req.mode = 2;
    req.dir = 1;
    req.shape_valid = 1;
    req.shape_pir_kbps = 300000;
    req.bw_kbps = 1000000;
    agg_shaper_response added;
    std::memset(&added, 0xee, sizeof(added));
    ASSERT_EQ(tsr_hal_wrapper_engine_op(TSR_HAL_OP_AGG_SHAPER_ADD, &req, &added), 0u);
    EXPECT_EQ(tsr_hal_wrapper_engine_op(TSR_HAL_OP_AGG_SHAPER_ADD, &req, &added),
              TSR_HAL_ERR_KEY_EXISTS);
    // The response is read only after the second, refused add, which was given the same struct.
    // These checks therefore also rely on a refusal leaving the earlier answer in place.
    EXPECT_TRUE(same(added.pn.handle, added.hal_handle.shaper));
    const tm_class_result *queues[] = {&added.p1, &added.p2, &added.p3};
    std::set<uint32_t> qids = {uint32_t(added.pn.qid_words[1])};
    for (uint32_t k = 0; k < TSR_HAL_TM_AGG_QUEUES; k++) {
        EXPECT_TRUE(same(queues[k]->handle, added.hal_handle.queue[k])) << k;
        EXPECT_TRUE(qids.insert(uint32_t(queues[k]->qid_words[1])).second) << k;
    }
    // One shaper and three queues, and no separate root node.
    EXPECT_EQ(tsr_hal_tm_nodes(req.qos_ifh).size(), 4u);

    // Modify by handle block: same handles, new rate; another qos_ifh's block is refused.
    req.hal_handle = added.hal_handle;
    req.shape_pir_kbps = 500000;
    agg_shaper_response modified{};
    ASSERT_EQ(tsr_hal_wrapper_engine_op(TSR_HAL_OP_AGG_SHAPER_MODIFY, &req, &modified), 0u);
    EXPECT_EQ(std::memcmp(&modified.hal_handle, &added.hal_handle, sizeof(added.hal_handle)), 0);
    tsr_hal_tm_node shaper;
    ASSERT_TRUE(tsr_hal_tm_find(added.hal_handle.shaper, &shaper));
    EXPECT_EQ(uint32_t(shaper.config.shape_pir_kbps), 500000u);
    agg_shaper_cfg_request other = req;
    // The handles in the block are all valid, but they belong to another interface. The
    // modification checks them against qos_ifh and does not look them up alone.
    other.qos_ifh++;
    EXPECT_EQ(tsr_hal_wrapper_engine_op(TSR_HAL_OP_AGG_SHAPER_MODIFY, &other, &modified),
              TSR_HAL_ERR_UNKNOWN_HANDLE);

    // Operation 20 answers what the add answered.
    agg_shaper_response read_back{};
    tm_agg_shaper_handle_block block = added.hal_handle;
    ASSERT_EQ(tsr_hal_wrapper_engine_op(TSR_HAL_OP_AGG_SHAPER_RESULT, &block, &read_back), 0u);
    // Compares four results in one go starting at p1, which covers p1, p2, p3 and pn as long as
    // they lie next to each other in the struct.
    EXPECT_EQ(std::memcmp(&read_back.p1, &added.p1, 4 * sizeof(tm_class_result)), 0);

    agg_shaper_remove_request rm{};
    rm.qos_ifh = req.qos_ifh;
    rm.hal_handle = added.hal_handle;
    uint32_t word = 0xee;
    ASSERT_EQ(tsr_hal_wrapper_engine_op(TSR_HAL_OP_AGG_SHAPER_REMOVE, &rm, &word), 0u);
    EXPECT_EQ(tsr_hal_tm_node_count(), 0u);
    // After the removal the old block names nothing any more, so a second removal and a result
    // read both report an unknown handle.
    EXPECT_EQ(tsr_hal_wrapper_engine_op(TSR_HAL_OP_AGG_SHAPER_REMOVE, &rm, &word),
              TSR_HAL_ERR_UNKNOWN_HANDLE);
    EXPECT_EQ(tsr_hal_wrapper_engine_op(TSR_HAL_OP_AGG_SHAPER_RESULT, &block, &read_back),
              TSR_HAL_ERR_UNKNOWN_HANDLE);
}

// ---- Faults ------------------------------------------------------------------------------------

TEST_F(HalTm, CallFaultsFailTheNthCallWithTheirCodeAndChangeNothing)
{
    bytes req = config_request(1, {{1, QUEUE}});
    bytes resp(tm_config_response_bytes(1), 0xee);
    // The number 2 arms the fault for the second call from now on, so the first configuration goes
    // through and the second returns the given code.
    plat::fault_set("tsr_hal_wrapper_config_policy_in_tm", plat::fault_mode::once, 2, 0x1234500);
    ASSERT_EQ(tsr_hal_wrapper_config_policy_in_tm(req.data(), resp.data()), 0u);
    req = config_request(2, {{1, QUEUE}});
    bytes untouched(resp.size(), 0xee);
    EXPECT_EQ(tsr_hal_wrapper_config_policy_in_tm(req.data(), untouched.data()), 0x1234500u);
    EXPECT_EQ(untouched, bytes(resp.size(), 0xee));
    // Only the root and the class of key 1 exist; the call that failed added nothing for key 2.
    EXPECT_EQ(tsr_hal_tm_node_count(), 2u);

    node_handle h = result(resp, 0).handle;
    bytes mod = modify_request(1, {h}, 9);
    bytes del = dealloc_request(1, {h});
    bytes res_req(tm_get_result_request_bytes(1));
    uint32_t one = 1;
    std::memcpy(res_req.data(), &one, 4);
    std::memcpy(res_req.data() + 4, &h, sizeof(h));
    uint32_t pair[2];
    // Pairs a fault name with the call it has to strike, so that one loop can cover all the entry
    // points. The lambdas capture the request buffers by reference, and those outlive the loop.
    struct call {
        const char *fault;
        std::function<uint32_t()> run;
    };
    bytes out(tm_modify_response_bytes(1) + 8, 0);
    const call calls[] = {
        {"tsr_hal_wrapper_modify_config",
         [&] { return tsr_hal_wrapper_modify_config(mod.data(), out.data()); }},
        {"tsr_hal_wrapper_deallocate_nodes",
         [&] { return tsr_hal_wrapper_deallocate_nodes(del.data(), out.data()); }},
        {"tsr_hal_wrapper_get_result",
         [&] { return tsr_hal_wrapper_get_result(res_req.data(), out.data()); }},
        {"prm_get_QID", [&] { return prm_get_QID(&h, pair); }},
        {"tsr_hal_wrapper_open", [&] { return tsr_hal_wrapper_open(); }},
        {"tsr_hal_wrapper_engine_op",
         [&] { return tsr_hal_wrapper_engine_op(TSR_HAL_OP_QUEUE_STATS_IDS, &one, out.data()); }},
    };
    for (const call &c : calls) {
        // A fault with mode "once" is used up by the call it hits, so it is armed again before the
        // second run. The second time no code is given, and the call must still return something
        // other than 0.
        plat::fault_set(c.fault, plat::fault_mode::once, 1, 0x4242);
        EXPECT_EQ(c.run(), 0x4242u) << c.fault;
        plat::fault_set(c.fault, plat::fault_mode::once);
        EXPECT_NE(c.run(), 0u) << c.fault << " without a code";
    }
    tsr_hal_tm_node n;
    // The loop ran a modification to 9 kbps and a deallocation on this very handle. The node being
    // present with a rate of 0 shows that the faults struck before either had an effect.
    ASSERT_TRUE(tsr_hal_tm_find(h, &n));
    EXPECT_EQ(uint32_t(n.config.shape_pir_kbps), 0u);
    // No fault is left, so the open succeeds again.
    EXPECT_EQ(tsr_hal_wrapper_open(), 0u);
}

TEST_F(HalTm, AShortOrNpDownConfigurationKeepsNothing)
{
    bytes req = config_request(1, three_classes());
    bytes resp(tm_config_response_bytes(3), 0xee);
    // This fault cuts a configuration short: the call returns 0, but the response reports two of
    // three classes and the given code.
    plat::fault_set("tsr_hal_tm_config_short", plat::fault_mode::once, 1, 0x5a5a00);
    ASSERT_EQ(tsr_hal_wrapper_config_policy_in_tm(req.data(), resp.data()), 0u);
    EXPECT_EQ(at<uint32_t>(resp, 12), 2u);
    EXPECT_EQ(at<uint32_t>(resp, 16), 0x5a5a00u);

    plat::fault_set("tsr_hal_tm_np_down", plat::fault_mode::once);
    // The same request with the same key again. It is not refused as a duplicate, because the
    // short configuration left no root behind.
    ASSERT_EQ(tsr_hal_wrapper_config_policy_in_tm(req.data(), resp.data()), 0u);
    EXPECT_EQ(at<uint32_t>(resp, 12), 0u);
    EXPECT_EQ(at<uint32_t>(resp, 16), TSR_HAL_TM_STATUS_NP_DOWN);
    // Zero nodes after both failures: a policy is kept whole or not at all.
    EXPECT_EQ(tsr_hal_tm_node_count(), 0u);
    EXPECT_EQ(deallocate(1, {}), 0u); // the removal of what was never configured

    // Counters drawn by neither: the next configuration still works from a clean slate.
    bytes ok = configure(1, three_classes());
    EXPECT_EQ(at<uint32_t>(ok, 12), 3u);
}

TEST_F(HalTm, AFailedModifyRollsBackOrLeavesThePartItApplied)
{
    bytes resp = configure(4, three_classes());
    std::vector<node_handle> handles = class_handles(resp, 3);
    // Reads a class's current peak rate from the model itself, so the checks do not depend on what
    // the modify response claims.
    auto pir_of = [&](uint32_t i) {
        tsr_hal_tm_node n;
        EXPECT_TRUE(tsr_hal_tm_find(handles[i], &n));
        return uint32_t(n.config.shape_pir_kbps);
    };
    bytes req = modify_request(4, handles, 7000);
    bytes out(tm_modify_response_bytes(3), 0xee);

    // The first fault fails the modification and undoes it. The rates stay at 100000 and 2000, and
    // the word at byte 8 tells the client that the old state is back.
    plat::fault_set("tsr_hal_tm_modify_rollback", plat::fault_mode::once, 1, 0x777700);
    ASSERT_EQ(tsr_hal_wrapper_modify_config(req.data(), out.data()), 0u);
    EXPECT_EQ(at<uint32_t>(out, 0), 0u);
    EXPECT_NE(at<uint32_t>(out, 8), 0u);
    EXPECT_EQ(at<uint32_t>(out, 16), 0x777700u);
    EXPECT_EQ(pir_of(0), 100000u);
    EXPECT_EQ(pir_of(2), 2000u);

    // The second fault fails without undoing. The word at byte 8 is zero, so the client must
    // assume a mix of old and new rates: here 7000 and 7001 are new while the last class keeps
    // 2000. No code was given, so the general modify error is answered.
    plat::fault_set("tsr_hal_tm_modify_no_rollback", plat::fault_mode::once);
    ASSERT_EQ(tsr_hal_wrapper_modify_config(req.data(), out.data()), 0u);
    EXPECT_EQ(at<uint32_t>(out, 0), 0u);
    EXPECT_EQ(at<uint32_t>(out, 8), 0u);
    EXPECT_EQ(at<uint32_t>(out, 16), TSR_HAL_ERR_MODIFY);
    EXPECT_EQ(pir_of(0), 7000u);
    EXPECT_EQ(pir_of(1), 7001u);
    EXPECT_EQ(pir_of(2), 2000u); // the last class was not reached
}

TEST_F(HalTm, ResultStatusPortShaperAndStatsCountFaultsAnswerInTheResponse)
{
    bytes a = configure(1, {{1, QUEUE}});
    // These three faults do not touch the return value. They falsify a status word, a count or a
    // code in the response, which a client that looks only at the return value would miss.
    plat::fault_set("tsr_hal_tm_get_result_bad_status", plat::fault_mode::once);
    EXPECT_EQ(at<uint32_t>(get_results({result(a, 0).handle}), 0), 0u);

    tm_port_shaper_request req{};
    req.qos_ifh = 0x99;
    req.hal_dir = 1;
    bytes out(TSR_HAL_TM_PORT_SHAPER_RESPONSE_BYTES, 0xee);
    plat::fault_set("tsr_hal_tm_port_shaper_fail", plat::fault_mode::once, 1, 0x313100);
    ASSERT_EQ(tsr_hal_wrapper_engine_op(TSR_HAL_OP_PORT_SHAPER, &req, out.data()), 0u);
    // Anything but 1 at byte 12 means that no shaper was made, and the key must then have no nodes
    // either.
    EXPECT_NE(at<uint32_t>(out, 12), 1u);
    EXPECT_EQ(at<uint32_t>(out, 16), 0x313100u);
    EXPECT_EQ(tsr_hal_tm_nodes(0x99).size(), 0u);

    uint32_t k = 2;
    queue_stats_ids_reply reply{};
    // For this fault the last argument is not an error code but the number of blocks to announce,
    // 20 in place of 2.
    plat::fault_set("tsr_hal_tm_stats_ids_count", plat::fault_mode::once, 1, 20);
    ASSERT_EQ(tsr_hal_wrapper_engine_op(TSR_HAL_OP_QUEUE_STATS_IDS, &k, &reply), 0u);
    EXPECT_EQ(uint32_t(reply.num_blocks), 20u); // more than the buffer holds: the reader clamps
    EXPECT_EQ(uint32_t(reply.block[2].queue_stats_base), 0u);
}

// ---- Memory ------------------------------------------------------------------------------------

// Runs `fn` in a child process that ends without any cleanup; returns its wait status.
template <typename Fn> int in_child(Fn fn)
{
    // The child works on a copy of the parent's memory, so its changes to the model reach the
    // parent only through the log file. Because it leaves with _exit, no destructor gets to flush
    // anything. A failed expectation inside fn is recorded in the child only, so the parent has to
    // check the outcome for itself.
    pid_t pid = fork();
    if (pid == 0) {
        fn();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return status;
}

TEST_F(HalTm, ANewProcessFindsTheSameNodesHandlesAndIdsAndNeverReusesThem)
{
    std::string log_path = dir_ + "/hal_tm.log";
    bytes child_resp(tm_config_response_bytes(3));
    // The child's response holds the handles, which the parent cannot know otherwise, so they
    // travel through a pipe.
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    // in_child waits for the child to end before the parent reads, so the whole response has to
    // fit into the pipe's buffer. Three classes are small enough; a very large policy would block
    // the child's write and with it the parent's wait.
    int status = in_child([&] {
        bytes resp = configure(0xabc, three_classes(), 1, 0);
        tm_port_default_queues_request dq{5, 1, 1000};
        tm_port_default_queues_response dq_resp;
        tsr_hal_wrapper_engine_op(TSR_HAL_OP_PORT_DEFAULT_QUEUES, &dq, &dq_resp);
        (void)!write(pipefd[1], resp.data(), resp.size());
    });
    // The parent's own write end must be closed before the read. Otherwise a child that wrote
    // nothing would leave the read waiting forever instead of giving end of file.
    close(pipefd[1]);
    ASSERT_EQ(read(pipefd[0], child_resp.data(), child_resp.size()), ssize_t(child_resp.size()));
    close(pipefd[0]);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_TRUE(std::filesystem::exists(log_path));

    std::string err;
    // Drops what this process holds in memory and builds the model from the log the child left.
    ASSERT_TRUE(tsr_hal_tm_reload(&err)) << err;
    // Only the policy shows up as a key. The default queues count as nodes, four beside the
    // policy's four, but they are not listed under a key.
    EXPECT_EQ(tsr_hal_tm_keys(), std::vector<uint64_t>{0xabc});
    EXPECT_EQ(tsr_hal_tm_node_count(), 8u);
    bytes now = get_results(class_handles(child_resp, 3));
    ASSERT_EQ(at<uint32_t>(now, 0), TSR_HAL_TM_STATUS_OK);
    for (uint32_t i = 0; i < 3; i++)
        EXPECT_EQ(std::memcmp(now.data() + tm_get_result_result_offset(i),
                              child_resp.data() + tm_config_result_offset(i),
                              sizeof(tm_class_result)),
                  0)
            << i;
    std::vector<tsr_hal_tm_node> nodes = tsr_hal_tm_nodes(0xabc);
    ASSERT_EQ(nodes.size(), 4u);
    EXPECT_EQ(nodes[2].parent_serial, nodes[1].serial);
    EXPECT_TRUE(same(at<node_handle>(child_resp, 20), nodes[0].handle));

    // Counters came back too: nothing handed out before is handed out again.
    bytes fresh = configure(0xabd, three_classes(), 1, 0);
    // The child's nodes are still alive, so the same policy on the same NP and direction has to
    // get different indexes and ids throughout.
    for (uint32_t i = 0; i < 3; i++) {
        tm_class_result was = result(child_resp, i), is = result(fresh, i);
        EXPECT_NE(node_handle_idx(&was.handle), node_handle_idx(&is.handle));
        EXPECT_NE(uint32_t(was.stats_id), uint32_t(is.stats_id));
    }
    EXPECT_NE(uint32_t(result(fresh, 1).qid_words[1]),
              uint32_t(result(child_resp, 1).qid_words[1]));
    EXPECT_NE(uint32_t(result(fresh, 1).police_profile_id),
              uint32_t(result(child_resp, 1).police_profile_id));
}

TEST_F(HalTm, FreedStatisticsIdsAreTakenAgainAlsoByTheNextProcess)
{
    // Room for 16 police counters and 64 nodes per NP.
    plat::doc_save(
        "card", {{"nps", 4}, {"tm", {{"police_stats_per_np", 16}, {"queue_stats_per_np", 512}}}});
    const std::vector<cls> policed = {{1, QUEUE, 16, 0, 1}};
    // The two ids that are expected to be reused: the class counter and the police counter.
    auto ids = [](const bytes &resp) {
        tm_class_result r = result(resp, 0);
        return std::pair{uint32_t(r.stats_id), uint32_t(r.police_stats_id)};
    };
    // A policy configured and freed 40 times over takes the same ids each time.
    bytes first = configure(1, policed);
    ASSERT_EQ(deallocate(1, class_handles(first, 1)), 0u);
    // The NP has room for 16 police counters, so 40 rounds can pass only if each deallocation
    // really gives its counter back.
    for (int round = 0; round < 40; round++) {
        bytes again = configure(1, policed);
        ASSERT_EQ(at<uint32_t>(again, 12), 1u) << round;
        EXPECT_EQ(ids(again), ids(first)) << round;
        ASSERT_EQ(deallocate(1, class_handles(again, 1)), 0u);
    }

    // Live ids are never handed out twice; freed ones go lowest first, in this process and in
    // the next, and a full NP is full until something is freed.
    std::vector<bytes> held;
    // Keys 10 to 17 are held at the same time, so held[i] belongs to key 10 + i.
    for (uint64_t key = 10; key < 18; key++)
        held.push_back(configure(key, policed));
    std::set<std::pair<uint32_t, uint32_t>> seen;
    for (const bytes &r : held)
        EXPECT_TRUE(seen.insert(ids(r)).second);
    // Frees the ids of held[2] and then held[4]. The two configurations that follow must take them
    // in that order, the lower ones first, with a reload before each so that the free ids must be
    // recovered from the log.
    ASSERT_EQ(deallocate(12, class_handles(held[2], 1)), 0u);
    ASSERT_EQ(deallocate(14, class_handles(held[4], 1)), 0u);
    std::string err;
    ASSERT_TRUE(tsr_hal_tm_reload(&err)) << err;
    EXPECT_EQ(ids(configure(20, policed)), ids(held[2]));
    ASSERT_TRUE(tsr_hal_tm_reload(&err)) << err;
    EXPECT_EQ(ids(configure(21, policed)), ids(held[4]));
    // Of the eight held policies two were freed and two were added, which leaves eight. These
    // eight more bring the NP to 16 policed classes.
    for (uint64_t key = 22; key < 30; key++)
        configure(key, policed); // the 16th police counter of NP 0
    // Sixteen policies use 32 of the 64 node places, so it is the police counters and not the
    // nodes that have run out.
    bytes req = config_request(30, policed);
    bytes resp(tm_config_response_bytes(1));
    EXPECT_EQ(tsr_hal_wrapper_config_policy_in_tm(req.data(), resp.data()),
              TSR_HAL_ERR_NO_RESOURCES);
    // A single freed policy makes room again. Key 30 can be used now because its refused
    // configuration left nothing behind.
    ASSERT_EQ(deallocate(11, class_handles(held[1], 1)), 0u);
    EXPECT_EQ(ids(configure(30, policed)), ids(held[1]));
}

TEST_F(HalTm, AKillAtAnyMomentLeavesWholeTrees)
{
    // The child is killed right after the call for key 40 returns, with no chance to close the
    // log. Each finished call must therefore be in the file by the time it returns.
    int status = in_child([] {
        for (uint64_t key = 1;; key++) {
            bytes req = config_request(key, three_classes());
            bytes resp(tm_config_response_bytes(3));
            tsr_hal_wrapper_config_policy_in_tm(req.data(), resp.data());
            if (key == 40)
                raise(SIGKILL);
        }
    });
    ASSERT_TRUE(WIFSIGNALED(status));
    std::string err;
    ASSERT_TRUE(tsr_hal_tm_reload(&err)) << err;
    // All 40 keys are present with four nodes each, so no tree is partial.
    EXPECT_EQ(tsr_hal_tm_keys().size(), 40u);
    EXPECT_EQ(tsr_hal_tm_node_count(), 40u * 4);

    // A torn last write: the file cut inside the last batch loses that call only.
    std::string log_path = dir_ + "/hal_tm.log";
    configure(41, three_classes());
    ASSERT_TRUE(tsr_hal_tm_reload(&err)) << err; // closing cuts the file back to its data
    auto size = std::filesystem::file_size(log_path);
    // Cutting seven bytes damages the end of the last batch, which is the configuration of key 41.
    // The reload must drop this batch as a whole instead of keeping some of its nodes.
    std::filesystem::resize_file(log_path, size - 7);
    ASSERT_TRUE(tsr_hal_tm_reload(&err)) << err;
    EXPECT_EQ(tsr_hal_tm_keys().size(), 40u);
    EXPECT_TRUE(tsr_hal_tm_nodes(41).empty());
    for (uint64_t key : tsr_hal_tm_keys())
        EXPECT_EQ(tsr_hal_tm_nodes(key).size(), 4u) << key;
    // The key counts as never configured, so it is accepted again.
    bytes again = configure(41, three_classes());
    EXPECT_EQ(at<uint32_t>(again, 12), 3u);
}

// The counters as older builds wrote them (every NP's, whole) are read; the changes of the
// counters written after them mark the file, so that such a build refuses it rather than hand
// out again what was handed out, and bring the counters back in the next process.
TEST_F(HalTm, WholeCountersOfAnOlderLogAreReadAndTheirChangesMarkTheFile)
{
#pragma pack(push, 1)
    // The record layout has to match byte for byte, so the struct is packed: 1 + 8 + 3 * 64 + 32 =
    // 233 bytes. Without packing, the compiler would insert padding after the version byte.
    struct whole_counters {
        uint8_t version;
        uint64_t next_serial;
        uint32_t next_stats_index[16], next_qid[16], next_police_stats[16];
        uint16_t next_profile[16];
    };
#pragma pack(pop)
    static_assert(sizeof(whole_counters) == 233);
    whole_counters old{};
    old.version = 1;
    old.next_serial = 5000;
    // Each NP gets start values well above zero, so that counters which were ignored and began
    // from scratch would give smaller ids than the checks below allow.
    for (int np = 0; np < 16; np++) {
        old.next_stats_index[np] = 40;
        old.next_qid[np] = 300;
        old.next_profile[np] = 9;
    }
    std::string err;
    {
        // The log is opened in a scope of its own, so it is closed again before the model opens
        // the same file in the reload.
        plat::record_log log;
        ASSERT_TRUE(log.open("hal_tm", &err)) << err;
        ASSERT_TRUE(
            log.put("c", std::string_view(reinterpret_cast<const char *>(&old), sizeof old)));
    }
    // Reads the version word at byte 4 of the log file. It gives 0 when the file cannot be opened
    // or is too short, which matches neither expected version.
    auto file_version = [&] {
        uint32_t v = 0;
        std::FILE *f = std::fopen((dir_ + "/hal_tm.log").c_str(), "rb");
        if (f && std::fseek(f, 4, SEEK_SET) == 0 && std::fread(&v, sizeof v, 1, f) != 1)
            v = 0;
        if (f)
            std::fclose(f);
        return v;
    };
    // The serial lies 16 bytes into a class result and is eight bytes long.
    auto serial = [](const bytes &resp, uint32_t i) {
        return at<uint64_t>(resp, tm_config_result_offset(i) + 16);
    };
    ASSERT_TRUE(tsr_hal_tm_reload(&err)) << err;
    // Reading the old counters does not change the file's version; it goes to 2 only with the
    // first configuration, which writes counter changes.
    EXPECT_EQ(file_version(), 1u);
    bytes first = configure(1, three_classes());
    EXPECT_GE(serial(first, 0), 5000u);
    EXPECT_GE(uint32_t(result(first, 1).qid_words[1]), 300u);
    EXPECT_GE(uint32_t(result(first, 1).police_profile_id), 9u);
    EXPECT_EQ(file_version(), 2u);

    ASSERT_TRUE(tsr_hal_tm_reload(&err)) << err;
    bytes second = configure(2, three_classes());
    // Every serial of the first policy must be below the new one, so the counters continued from
    // the changes and did not fall back to the old record's 5000.
    for (uint32_t i = 0; i < 3; i++)
        EXPECT_GT(serial(second, 0), serial(first, i));
    EXPECT_GT(uint32_t(result(second, 1).qid_words[1]), uint32_t(result(first, 1).qid_words[1]));
    EXPECT_NE(uint32_t(result(second, 1).stats_id), uint32_t(result(first, 1).stats_id));
    EXPECT_NE(uint32_t(result(second, 1).police_profile_id),
              uint32_t(result(first, 1).police_profile_id));
}

// The log holds no values: the model's own records answer, and the log's compactions write what
// the model holds. Many rewrites of one tree make both compact; nothing else may move, in this
// process or the next, counters included.
TEST_F(HalTm, RewritesCompactTheLogFromTheModelAndKeepEveryNodeAndCounter)
{
    std::vector<bytes> held;
    for (uint64_t key = 1; key <= 12; key++)
        held.push_back(configure(key, three_classes()));
    // Only key 1 is rewritten; the others are there to show that a compaction carries untouched
    // nodes along.
    std::vector<node_handle> rewritten = class_handles(held[0], 3);
    const uint32_t rounds = 4000; // about 2 MB of rewritten records
    for (uint32_t round = 1; round <= rounds; round++) {
        // The rates change in each round, and class i gets round * 10 + i. After 4000 rounds the
        // third class stands at 40002, which is the value checked further down.
        bytes req = modify_request(1, rewritten, round * 10);
        bytes out(tm_modify_response_bytes(3), 0xee);
        ASSERT_EQ(tsr_hal_wrapper_modify_config(req.data(), out.data()), 0u) << round;
    }
    // Half of the keys are freed, so the records of dead nodes must not return after a compaction.
    // held starts at key 1, hence the index key - 1.
    for (uint64_t key = 7; key <= 12; key++)
        ASSERT_EQ(deallocate(key, class_handles(held[key - 1], 3)), 0u);
    // The limit is 3 * 524288 = 1572864 bytes, less than the amount written, so the file can stay
    // below it only if it was compacted.
    EXPECT_LT(std::filesystem::file_size(dir_ + "/hal_tm.log"), 3u << 19); // 2 MB written

    // The same checks run on the live model and again after a reload. An ASSERT inside the lambda
    // leaves only the lambda, so the test goes on to the next step.
    auto check = [&](const char *when) {
        EXPECT_EQ(tsr_hal_tm_node_count(), 6u * 4) << when;
        for (uint64_t key = 1; key <= 6; key++) {
            bytes now = get_results(class_handles(held[key - 1], 3));
            ASSERT_EQ(at<uint32_t>(now, 0), TSR_HAL_TM_STATUS_OK) << when << key;
            for (uint32_t i = 0; i < 3; i++)
                EXPECT_EQ(std::memcmp(now.data() + tm_get_result_result_offset(i),
                                      held[key - 1].data() + tm_config_result_offset(i),
                                      sizeof(tm_class_result)),
                          0)
                    << when << " key " << key << " class " << i;
        }
        tsr_hal_tm_node n;
        ASSERT_TRUE(tsr_hal_tm_find(rewritten[2], &n)) << when;
        EXPECT_EQ(uint32_t(n.config.shape_pir_kbps), rounds * 10 + 2) << when;
        // The first class of key 2 was never modified and must still have its original rate.
        ASSERT_TRUE(tsr_hal_tm_find(class_handles(held[1], 3)[0], &n)) << when;
        EXPECT_EQ(uint32_t(n.config.shape_pir_kbps), 100000u) << when;
    };
    check("in this process");
    std::string err;
    ASSERT_TRUE(tsr_hal_tm_reload(&err)) << err;
    check("after a reload");
    // The counters came through the compactions: a new node takes a serial never given.
    bytes fresh = configure(13, three_classes());
    // The highest serial is taken over all twelve keys, freed ones included, because a serial must
    // not be given again even after its node is gone.
    uint64_t highest = 0;
    for (const bytes &r : held)
        for (uint32_t i = 0; i < 3; i++)
            highest = std::max(highest, at<uint64_t>(r, tm_config_result_offset(i) + 16));
    EXPECT_GT(at<uint64_t>(fresh, tm_config_result_offset(0) + 16), highest);
}

TEST_F(HalTm, RemovingAKeyTakesItsWholeTreeAndOnlyIt)
{
    configure(1, three_classes());
    configure(2, {{1, QUEUE}});
    tm_port_shaper_request req{};
    req.qos_ifh = 1;
    req.hal_dir = 1;
    bytes out(TSR_HAL_TM_PORT_SHAPER_RESPONSE_BYTES);
    ASSERT_EQ(tsr_hal_wrapper_engine_op(TSR_HAL_OP_PORT_SHAPER, &req, out.data()), 0u);
    // Four nodes of the policy and the port shaper, which shares the key.
    EXPECT_EQ(tsr_hal_tm_nodes(1).size(), 5u);

    EXPECT_EQ(tsr_hal_tm_remove_key(1), 0u);
    // Removing a key that holds nothing is not an error, so a caller need not check first.
    EXPECT_EQ(tsr_hal_tm_remove_key(0x5555), 0u);
    EXPECT_EQ(tsr_hal_tm_keys(), std::vector<uint64_t>{2});
    EXPECT_EQ(tsr_hal_tm_node_count(), 2u);
    std::string err;
    ASSERT_TRUE(tsr_hal_tm_reload(&err)) << err;
    EXPECT_EQ(tsr_hal_tm_keys(), std::vector<uint64_t>{2});
    // The key may be configured afresh, with its L1 shaper.
    configure(1, {{1, QUEUE}});
    ASSERT_EQ(tsr_hal_wrapper_engine_op(TSR_HAL_OP_PORT_SHAPER, &req, out.data()), 0u);
    // Root, class and a new shaper. Had the old shaper survived the removal, the request would
    // have updated it instead of making one.
    EXPECT_EQ(tsr_hal_tm_nodes(1).size(), 3u);
}

// Once idle the model gives back its buffers and the room of its peak, and packs its records
// whatever the dead ones weigh: every node it keeps reads back the same, and the next
// configuration takes no id or profile a kept node holds.
TEST_F(HalTm, TheIdleReleaseKeepsEveryNodeAndTheModelGoesOn)
{
    // Sixty policies are spread over four NPs, and only those whose key is a multiple of 6 are
    // kept. This leaves ten keys, and of these 12, 24, 36, 48 and 60 are on NP 0.
    constexpr uint64_t KEYS = 60;
    for (uint64_t k = 1; k <= KEYS; k++)
        configure(k, three_classes(), uint16_t(k % 4));
    for (uint64_t k = 1; k <= KEYS; k++) { // dead records far below what makes a commit pack
        if (k % 6 != 0) {
            ASSERT_EQ(tsr_hal_tm_remove_key(k), 0u) << k;
        }
    }
    // Everything about a node that must not change, with handle and result as raw bytes so that
    // the defaulted comparison covers each byte of them.
    struct seen {
        uint64_t serial, parent;
        uint32_t pir;
        bytes handle, result;
        bool operator==(const seen &) const = default;
    };
    auto snapshot = [] {
        std::vector<seen> out;
        for (uint64_t k : tsr_hal_tm_keys())
            for (const tsr_hal_tm_node &n : tsr_hal_tm_nodes(k)) {
                auto raw = [](const auto &v) {
                    auto *p = reinterpret_cast<const uint8_t *>(&v);
                    return bytes(p, p + sizeof(v));
                };
                out.push_back({n.serial, n.parent_serial, n.config.shape_pir_kbps, raw(n.handle),
                               raw(n.result)});
            }
        return out;
    };
    std::vector<seen> before = snapshot();
    // Ten keys with four nodes each give 40. The size is asserted so that the comparisons below
    // cannot succeed on empty lists.
    ASSERT_EQ(before.size(), 4 * KEYS / 6);

    // Requests the idle trim and then lets it run at once. Whether memory was really returned is
    // not checked; what counts is that the snapshot afterwards is the same.
    plat::heap_trim_when_idle();
    (void)plat::heap_trim_if_due();
    EXPECT_EQ(snapshot(), before);

    // Profiles are collected for NP 0 only, because the new policies are configured there and have
    // to avoid the ones in use on that NP.
    std::set<uint32_t> kept_profiles; // policed classes on NP 0
    for (uint64_t k : tsr_hal_tm_keys())
        for (const tsr_hal_tm_node &n : tsr_hal_tm_nodes(k))
            if (n.np == 0 && n.result.police_profile_id != TSR_HAL_TM_NO_POLICE_PROFILE)
                kept_profiles.insert(n.result.police_profile_id);
    // With an empty set the loop below would pass without testing anything.
    ASSERT_FALSE(kept_profiles.empty());
    for (uint64_t k = KEYS + 1; k <= KEYS + 8; k++) {
        bytes fresh = configure(k, three_classes(), 0);
        EXPECT_EQ(kept_profiles.count(uint32_t(result(fresh, 1).police_profile_id)), 0u) << k;
    }
    std::string err;
    ASSERT_TRUE(tsr_hal_tm_reload(&err)) << err;
    // The reload must bring back the packed records as well. New keys begin at 61 and so follow
    // the kept ones, which lets the comparison cut the list to its former length.
    std::vector<seen> reloaded = snapshot();
    reloaded.resize(before.size()); // the keys configured since come after
    EXPECT_EQ(reloaded, before);
}

// ---- Handle lists of the QoS clients ----------------------------------------------------------

TEST_F(HalTm, HandleListsFileEachKeyUnderItsClientAndRemovalTakesWholeTreesInOneGo)
{
    // Three keys, of which two are filed under the first client and one under the virtual
    // interface client. The value of the key decides, as no request names a client when the nodes
    // are made.
    const uint64_t own = 0x100000000011, own_shaped = 0x100000000012, virt = 0x680000000021;
    configure(own, three_classes());
    configure(virt, {{1, QUEUE}});
    tm_port_shaper_request shaper{};
    shaper.qos_ifh = own_shaped; // a port-shaper-only interface: an L1 shaper and no root
    bytes out(TSR_HAL_TM_PORT_SHAPER_RESPONSE_BYTES);
    ASSERT_EQ(tsr_hal_wrapper_engine_op(TSR_HAL_OP_PORT_SHAPER, &shaper, out.data()), 0u);

    auto list = std::make_unique<tsr_hal_qos_ifh_list>();
    // Fetches one client's list. The struct is overwritten with 0xee before each call so that
    // handles from an earlier answer cannot pass for new ones, and only the first count entries
    // are copied out.
    auto ask = [&](uint32_t client, uint32_t max) {
        std::memset(list.get(), 0xee, sizeof *list);
        tsr_hal_qos_ifh_list_request req{client, max};
        EXPECT_EQ(tsr_hal_wrapper_get_all_qos_ifh(&req, list.get()), 0u);
        EXPECT_EQ(list->status, 1u);
        return std::vector<uint64_t>(list->qos_ifh, list->qos_ifh + list->count);
    };
    EXPECT_EQ(ask(TSR_HAL_CLIENT_QOS_EA, TSR_HAL_MAX_QOS_IFH),
              (std::vector<uint64_t>{own, own_shaped}));
    EXPECT_EQ(ask(TSR_HAL_CLIENT_QOS_VIRTUAL_IF, TSR_HAL_MAX_QOS_IFH), std::vector<uint64_t>{virt});
    EXPECT_EQ(ask(TSR_HAL_CLIENT_QOS_EA, 1), std::vector<uint64_t>{own}) << "no more than asked";
    // A client number that is neither of the two above is refused with an error rather than
    // answered with an empty list.
    tsr_hal_qos_ifh_list_request other{3, TSR_HAL_MAX_QOS_IFH};
    EXPECT_EQ(tsr_hal_wrapper_get_all_qos_ifh(&other, list.get()), TSR_HAL_ERR_BAD_REQUEST);

    // A handle that holds nothing and a repeated one are skipped.
    list->count = 4;
    list->qos_ifh[0] = own;
    list->qos_ifh[1] = 0x5555;
    list->qos_ifh[2] = own_shaped;
    list->qos_ifh[3] = own;
    tsr_hal_qos_ifh_remove_reply reply{};
    // The fault makes the first removal fail with the general fault error. All three keys must
    // still be there, and the same list is then sent again unchanged.
    plat::fault_set("tsr_hal_wrapper_remove_qos_ifh", plat::fault_mode::once);
    EXPECT_EQ(tsr_hal_wrapper_remove_qos_ifh(list.get(), &reply), TSR_HAL_ERR_FAULT);
    EXPECT_EQ(tsr_hal_tm_keys().size(), 3u) << "a failed removal takes nothing";
    ASSERT_EQ(tsr_hal_wrapper_remove_qos_ifh(list.get(), &reply), 0u);
    EXPECT_EQ(reply.status, 1u);
    // Four entries were listed, but the empty and the repeated one do not count, so two keys were
    // removed.
    EXPECT_EQ(reply.num_removed, 2u);
    std::string err;
    ASSERT_TRUE(tsr_hal_tm_reload(&err)) << err;
    EXPECT_EQ(tsr_hal_tm_keys(), std::vector<uint64_t>{virt});
    EXPECT_EQ(tsr_hal_tm_node_count(), 2u);
    // A count above the size of the array is refused before the entries are walked, since that
    // many entries do not exist.
    list->count = TSR_HAL_MAX_QOS_IFH + 1;
    EXPECT_EQ(tsr_hal_wrapper_remove_qos_ifh(list.get(), &reply), TSR_HAL_ERR_BAD_REQUEST);
}

// More handles than a list holds: the list is full and not one handle beyond it is written.
TEST_F(HalTm, AClientWithMoreHandlesThanAListHoldsAnswersAFullList)
{
    tm_port_shaper_request shaper{};
    bytes out(TSR_HAL_TM_PORT_SHAPER_RESPONSE_BYTES);
    // Port shapers are the cheapest way to many keys, one node each. Two more than the list can
    // hold are made.
    for (uint64_t k = 1; k <= TSR_HAL_MAX_QOS_IFH + 2; k++) {
        shaper.qos_ifh = k;
        ASSERT_EQ(tsr_hal_wrapper_engine_op(TSR_HAL_OP_PORT_SHAPER, &shaper, out.data()), 0u);
    }
    // The list followed by a guard that must stay as it was.
    std::vector<uint8_t> buf(sizeof(tsr_hal_qos_ifh_list) + 64, 0xee);
    // The caller sets no useful limit, so the size of the list itself has to bound the answer.
    tsr_hal_qos_ifh_list_request req{TSR_HAL_CLIENT_QOS_EA, 0xFFFFFFFF};
    ASSERT_EQ(tsr_hal_wrapper_get_all_qos_ifh(&req, buf.data()), 0u);
    tsr_hal_qos_ifh_list head;
    // Only the part before the handle array is copied, which is enough to read the count.
    std::memcpy(&head, buf.data(), offsetof(tsr_hal_qos_ifh_list, qos_ifh));
    EXPECT_EQ(head.count, TSR_HAL_MAX_QOS_IFH);
    EXPECT_EQ(std::vector<uint8_t>(buf.end() - 64, buf.end()), std::vector<uint8_t>(64, 0xee));
}

// ---- Looking at it -------------------------------------------------------------------------

TEST_F(HalTm, TheControlCommandShowsAnIndentedTreeAndJson)
{
    // Two keys with different directions and NPs, so that the filtered text and the full JSON can
    // each be told apart.
    configure(0x2a, three_classes(), 1, 1);
    configure(0x2b, {{1, QUEUE}}, 0, 0);
    plat::json ans = plat::ctl_dispatch({{"cmd", "hal_tm"}, {"tm_key", "0x2a"}});
    ASSERT_TRUE(ans["ok"].get<bool>()) << ans.dump();
    std::string text = ans["text"];
    EXPECT_NE(text.find("tm_key 0x2a egress"), std::string::npos) << text;
    EXPECT_EQ(text.find("tm_key 0x2b"), std::string::npos) << text;
    // The indentation shows the depth: two blanks for the root, four for a level-1 class and six
    // for the nested one. The leading newline in the pattern makes the number of blanks exact.
    EXPECT_NE(text.find("\n  root np 1 tm 1 level 2"), std::string::npos) << text;
    EXPECT_NE(text.find("\n    class 0 np 1 tm 1 level 3"), std::string::npos) << text;
    EXPECT_NE(text.find("\n      class 1 np 1 tm 1 level 4"), std::string::npos) << text;
    EXPECT_NE(text.find("cir 50000 kbps pir 100000 kbps cbs 0 bytes pbs 1500 bytes"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("prio 1"), std::string::npos) << text;
    EXPECT_NE(text.find("class-default"), std::string::npos) << text;

    // Without a tm_key the command answers with every key, in ascending order here.
    ans = plat::ctl_dispatch({{"cmd", "hal_tm"}, {"json", true}});
    ASSERT_TRUE(ans["ok"].get<bool>()) << ans.dump();
    const plat::json &keys = ans["model"]["tm_keys"];
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys[0]["tm_key"], "0x2a");
    EXPECT_EQ(keys[1]["dir"], "ingress");
    const plat::json &nodes = keys[0]["nodes"];
    ASSERT_EQ(nodes.size(), 4u);
    // The root has depth 0, so the nested class, which is node 2, has depth 2.
    EXPECT_EQ(nodes[2]["depth"], 2);
    EXPECT_EQ(nodes[1]["pir_kbps"], 100000);
    EXPECT_EQ(nodes[2]["police_profile_id"],
              uint32_t(tsr_hal_tm_nodes(0x2a)[2].result.police_profile_id));

    // A key that is not a number makes the command fail rather than show everything.
    EXPECT_FALSE(plat::ctl_dispatch({{"cmd", "hal_tm"}, {"tm_key", "x"}})["ok"].get<bool>());
}

TEST_F(HalTm, PolicersShowInTheirOwnUnitsInTextAndJson)
{
    // A policer in kbps, one in packets per second with a second policer in kbps, no policer.
    bytes req = config_request(0x30, {{1, QUEUE}, {1, QUEUE}, {1, QUEUE}});
    // The argument order is rates first and then bursts, unlike the field order of the struct, so
    // the fields are named one by one. The type of 1 marks the policer as present.
    auto police = [](uint32_t pps, uint32_t cir, uint32_t pir, uint32_t cbs, uint32_t pbs) {
        return tm_police_config{.color_aware = 0,
                                .reserved_1 = {},
                                .pps = pps,
                                .reserved_8 = {},
                                .police_type = 1,
                                .cir_kbps = cir,
                                .cbs_bytes = cbs,
                                .pir_kbps = pir,
                                .pbs_bytes = pbs};
    };
    // The request is a byte buffer, so an entry is copied out, changed and copied back at the same
    // offset.
    tm_config_entry e = at<tm_config_entry>(req, tm_config_entry_offset(0));
    e.config.police = police(0, 8000, 0, 10000, 0);
    std::memcpy(req.data() + tm_config_entry_offset(0), &e, sizeof(e));
    e = at<tm_config_entry>(req, tm_config_entry_offset(1));
    e.config.police = police(1, 5000, 6000, 500, 600);
    e.config.police.color_aware = 1;
    // The second policer counts only with this flag set. It has its own unit switch, which is why
    // the same class can mix packets per second and kbps.
    e.config.second_police_present = 1;
    e.config.police2 = police(0, 9000, 0, 1500, 0);
    std::memcpy(req.data() + tm_config_entry_offset(1), &e, sizeof(e));
    bytes resp(tm_config_response_bytes(3));
    ASSERT_EQ(tsr_hal_wrapper_config_policy_in_tm(req.data(), resp.data()), 0u);

    std::string text = tsr_hal_tm_show_text(0x30);
    EXPECT_NE(text.find("class 0 np 0 tm 1 level 3 index 2 police cir 8000 kbps pir 0 kbps cbs "
                        "10000 bytes pbs 0 bytes"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" police color-aware cir 5000 pps pir 6000 pps cbs 500 packets pbs 600 "
                        "packets police2 cir 9000 kbps pir 0 kbps cbs 1500 bytes pbs 0 bytes"),
              std::string::npos)
        << text;
    // The rate of 5000 belongs to the policer in packets per second and must not appear with the
    // other unit anywhere.
    EXPECT_EQ(text.find("5000 kbps"), std::string::npos) << text;

    // The JSON nodes start with the root as well, so class i is node i + 1.
    const plat::json nodes = tsr_hal_tm_show_json(0x30)["tm_keys"][0]["nodes"];
    ASSERT_EQ(nodes.size(), 4u);
    const plat::json kbps = {
        {"type", 1}, {"color_aware", false},  {"rate_unit", "kbps"}, {"cir", 8000},
        {"pir", 0},  {"burst_unit", "bytes"}, {"cbs", 10000},        {"pbs", 0}};
    const plat::json pps = {{"type", 1},   {"color_aware", true}, {"rate_unit", "pps"},
                            {"cir", 5000}, {"pir", 6000},         {"burst_unit", "packets"},
                            {"cbs", 500},  {"pbs", 600}};
    EXPECT_EQ(nodes[1]["police"], kbps);
    EXPECT_TRUE(nodes[1]["police2"].is_null());
    EXPECT_EQ(nodes[2]["police"], pps);
    EXPECT_EQ(nodes[2]["police2"]["cir"], 9000);
    EXPECT_EQ(nodes[2]["police2"]["rate_unit"], "kbps");
    // A class without a policer gives null and not an object full of zeros, so a reader can tell
    // the two apart.
    EXPECT_TRUE(nodes[3]["police"].is_null());
}

// The network-processor driver's tree answers the detail of a node named by its queue handle's
// fields (hexadecimal, chunk 0) on this node only; a handle of no node, another node's id or a
// malformed number answers nothing.
TEST_F(HalTm, TheDriversTreeAnswersANodeByItsQueueHandle)
{
    // The node id 0x11 appears in the path as node/11, since the numbers in these paths are
    // hexadecimal without a prefix.
    plat::doc_save("card", {{"nps", 4}, {"node", {{"node_id", 0x11}}}});
    tsr_np_oper_register();
    bytes resp = configure(0x1234, three_classes(), /*chip=*/2, /*dir=*/1);
    tm_class_result r = result(resp, 2); // class-default: level 3, offset 2, shaped 2000 kbps
    // This buffer hides the at template for the rest of the test, so a reply field cannot be read
    // with it below this line.
    char at[160];
    std::snprintf(at, sizeof at, "detail-queue/np/%x/tm/%x/chunk/0/level/%x/%x/offset/%x",
                  node_handle_np(&r.handle), node_handle_tm(&r.handle),
                  node_handle_level(&r.handle), node_handle_idx(&r.handle),
                  node_handle_offset(&r.handle));
    edm_reply reply;
    ASSERT_EQ(edm_read(EDM_OP_DATALIST, std::string(TSR_NP_OPER_ROOT) + "node/11/" + at, &reply),
              0);
    std::map<std::string, uint32_t> items;
    for (const edm_item &it : reply.items) {
        // Each item carries a 32-bit number in network byte order, so its length is checked before
        // the copy and the value is converted before it is compared.
        ASSERT_EQ(it.bytes.size(), 4u) << it.name;
        uint32_t v;
        std::memcpy(&v, it.bytes.data(), 4);
        items[it.name] = be32toh(v);
    }
    EXPECT_EQ(items["kind"], uint32_t(TSR_HAL_TM_KIND_CLASS));
    EXPECT_EQ(items["level"], 3u);
    EXPECT_EQ(items["pir_kbps"], 2000u);
    EXPECT_EQ(items["queue_id"], uint32_t(r.qid_words[1]));
    EXPECT_EQ(items["stats_id"], uint32_t(r.stats_id));

    std::string other = at;
    // Paths that must fail, each with its code. The chunk case reuses the tail of the good path:
    // "/level/" has seven characters and "3/" two more, so skipping nine leaves the index and the
    // offset. This holds only while the level has a single digit. An index that no node has is
    // "not found", while "xyz" is not a hexadecimal number at all and gives 22.
    const std::pair<std::string, int> refused[] = {
        {"node/12/" + other, int(SYSDB_ERR_NOT_FOUND)}, // another node's driver
        {"node/11/" + std::string("detail-queue/np/2/tm/1/chunk/1/level/3/") +
             other.substr(other.rfind("/level/") + 9),
         int(SYSDB_ERR_NOT_FOUND)}, // a chunk the model does not have
        {"node/11/detail-queue/np/2/tm/1/chunk/0/level/3/fffff/offset/2", int(SYSDB_ERR_NOT_FOUND)},
        {"node/11/detail-queue/np/2/tm/1/chunk/0/level/3/xyz/offset/2", 22},
    };
    for (const auto &[path, rc] : refused) {
        edm_reply none;
        EXPECT_EQ(edm_read(EDM_OP_DATALIST, std::string(TSR_NP_OPER_ROOT) + path, &none), rc)
            << path;
        EXPECT_TRUE(none.items.empty()) << path;
    }
}

} // namespace
