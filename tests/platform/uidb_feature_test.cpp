// The micro-IDB feature store: words set and cleared, refusals that change nothing, server down
// and scripted failures, the bounded call log, persistence across a killed process, and the
// "uidb" and "uidb_script" control commands.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include <algorithm>
#include <tuple>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "platform/uidb/srv_notify.h"
#include "platform/uidb/uidb_feature.h"
#include "tests/support/runtime_fixture.h"

namespace
{

// The store does not look into the handle; any non-null one is a connection.
rvp_uidb_conn_t *const CONN = reinterpret_cast<rvp_uidb_conn_t *>(0x10);

using plat::uidb_call_kind;
using plat::uidb_word;

// One entry of a request as the tests write it: (ifh, dir, np, feature, value).
struct ent {
    // The tests' brace lists rely on this field order, which is also that of uidb_word. No range
    // is checked here, so the refusal tests can build entries the store must turn down.
    uint32_t ifh, dir, np, id, value;
};

// A request buffer of the single form for one interface.
struct single_req {
    std::vector<uint64_t> buf; // 8-byte units keep the buffer aligned
    // Points into the heap storage of buf, so buf must stay declared first: members are
    // initialised in declaration order and req reads buf.data(). A copied object would still point
    // at the storage of the one it was copied from.
    uidb_feature_req *req;
    // Rounds the byte size up to whole 8-byte units so that the last entry is not cut off: 28
    // bytes need (28 + 7) / 8 = 4 units, or 32 bytes. The entries' own ifh is not carried over,
    // since this form names its interface once, in the header.
    explicit single_req(uint32_t ifh, const std::vector<ent> &es)
        : buf((uidb_feature_req_bytes(es.size()) + 7) / 8),
          req(reinterpret_cast<uidb_feature_req *>(buf.data()))
    {
        req->ifh = ifh;
        req->count = uint16_t(es.size());
        req->entries_bytes = uint16_t(es.size() * sizeof(uidb_feature_entry));
        for (size_t i = 0; i < es.size(); i++)
            req->entries[i] = {es[i].dir, es[i].np, es[i].id, es[i].value, 0};
    }
};

// The batch form has no interface in its header: each entry carries its own ifh, so one call can
// write to many interfaces. The length is kept in 32 bits, which the largest batch needs.
struct batch_req {
    std::vector<uint64_t> buf;
    uidb_feature_batch *req;
    explicit batch_req(const std::vector<ent> &es)
        : buf((uidb_feature_batch_bytes(es.size()) + 7) / 8),
          req(reinterpret_cast<uidb_feature_batch *>(buf.data()))
    {
        req->count = uint32_t(es.size());
        req->entries_bytes = uint32_t(es.size() * sizeof(uidb_batch_entry));
        for (size_t i = 0; i < es.size(); i++)
            req->entries[i] = {es[i].ifh, 0, es[i].dir, es[i].np, es[i].id, es[i].value, 0};
    }
};

// The ten entries that make one interface inherit a policy, as the agent sends them.
std::vector<ent> inherit_set(uint32_t ifh, uint32_t dir, uint32_t np, uint32_t id)
{
    // The positions matter: format is entry 0, id entry 1 and inheritance entry 2, and the
    // scripted failure test picks an entry by index. Two values are 0, so a non-zero id leaves 8
    // stored words for each interface; an id of 0 would leave 7 and break the counts below.
    return {{ifh, dir, np, QOS_UIDB_FEATURE_FORMAT, 3},
            {ifh, dir, np, QOS_UIDB_FEATURE_ID, id},
            {ifh, dir, np, QOS_UIDB_FEATURE_INHERITANCE, 1},
            {ifh, dir, np, QOS_UIDB_FEATURE_AGG_POLICY, 0},
            {ifh, dir, np, QOS_UIDB_FEATURE_UIDB_INDEX, 0x21},
            {ifh, dir, np, QOS_UIDB_FEATURE_QOS_PRESENT_GRP, 2},
            {ifh, dir, np, QOS_UIDB_FEATURE_KEY_OPT, 1},
            {ifh, dir, np, QOS_UIDB_FEATURE_L2_KEY_OPT, 1},
            {ifh, dir, np, QOS_UIDB_FEATURE_L2_KEY_VLAN_ONLY, 0},
            {ifh, dir, np, QOS_UIDB_FEATURE_ENABLE, 1}};
}

class UidbFeatureTest : public e2e::RuntimeDirTest
{
  protected:
    // The base class sets up the runtime directory before anything is saved or stored. The script
    // and the call log are kept outside the fixture, so what an earlier test left is dropped: the
    // tests count calls, and expect sequence numbers, from 1.
    void SetUp() override
    {
        e2e::RuntimeDirTest::SetUp();
        // Two NPs make 0 and 1 the valid numbers, besides RVP_UIDB_NP_ALL; the refusal test counts
        // on 2 being one too many.
        plat::doc_save("card", {{"nps", 2}});
        plat::srv_set_up("uidb", true);
        plat::uidb_script_clear();
        plat::uidb_call_log_clear();
    }
    static uint32_t set(uint32_t ifh, const std::vector<ent> &es)
    {
        single_req r(ifh, es);
        return rvp_uidb_set_feature(CONN, r.req);
    }
    static uint32_t set_batch(const std::vector<ent> &es)
    {
        batch_req r(es);
        return rvp_uidb_set_feature_batch(CONN, r.req);
    }
};

TEST_F(UidbFeatureTest, SingleRequestStoresWordsAndZeroClearsThem)
{
    ASSERT_EQ(
        set(0x1000, {{0x1000, 1, 0, QOS_UIDB_FEATURE_ID, 0x1234},
                     {0x1000, 1, RVP_UIDB_NP_ALL, QOS_UIDB_FEATURE_ENABLE, 1},
                     {0x1000, 0, RVP_UIDB_NP_ALL, QOS_UIDB_FEATURE_QOS_PRESENT_GRP, 0xffffffff}}),
        0u);
    EXPECT_EQ(plat::uidb_word_get(0x1000, 1, 0, QOS_UIDB_FEATURE_ID), 0x1234u);
    // Each of the four key parts tells words apart.
    EXPECT_EQ(plat::uidb_word_get(0x1000, 0, 0, QOS_UIDB_FEATURE_ID), 0u);
    EXPECT_EQ(plat::uidb_word_get(0x1000, 1, 1, QOS_UIDB_FEATURE_ID), 0u);
    EXPECT_EQ(plat::uidb_word_get(0x1001, 1, 0, QOS_UIDB_FEATURE_ID), 0u);
    // A lookup answers 0 for a word that is not there, so it cannot tell absent from cleared; the
    // listing below is what shows that nothing extra was stored.
    EXPECT_EQ(plat::uidb_word_get(0x1000, 1, 0, QOS_UIDB_FEATURE_FORMAT), 0u);
    // Sorted by ifh, dir, np and feature, whatever the order of the request: the ingress word was
    // sent last and comes first, and RVP_UIDB_NP_ALL sorts after NP 0.
    std::vector<uidb_word> want = {
        {0x1000, 0, RVP_UIDB_NP_ALL, QOS_UIDB_FEATURE_QOS_PRESENT_GRP, 0xffffffff},
        {0x1000, 1, 0, QOS_UIDB_FEATURE_ID, 0x1234},
        {0x1000, 1, RVP_UIDB_NP_ALL, QOS_UIDB_FEATURE_ENABLE, 1}};
    EXPECT_EQ(plat::uidb_words_of(0x1000), want);

    // The last entry for a word wins; clearing every word leaves nothing stored.
    ASSERT_EQ(set(0x1000, {{0x1000, 1, 0, QOS_UIDB_FEATURE_ID, 7},
                           {0x1000, 1, 0, QOS_UIDB_FEATURE_ID, 0},
                           {0x1000, 1, RVP_UIDB_NP_ALL, QOS_UIDB_FEATURE_ENABLE, 0},
                           {0x1000, 0, RVP_UIDB_NP_ALL, QOS_UIDB_FEATURE_QOS_PRESENT_GRP, 0}}),
              0u);
    EXPECT_TRUE(plat::uidb_words().empty());
    EXPECT_TRUE(plat::uidb_words_of(0x1000).empty());
}

// Pairs an acceptable entry with a bad one in both request forms. The acceptable one comes first,
// so a store that wrote entries while still checking them would leave a format word behind and
// fail the empty check.
TEST_F(UidbFeatureTest, RefusedRequestsChangeNothing)
{
    struct refusal {
        const char *what;
        ent bad;
        uint32_t rc;
    };
    // The width rows use the first value that no longer fits: 0x10000 for 16 bits, 0x100 for 8
    // bits and 2 for a flag. A bad direction or NP is a bad request, an unknown number a bad
    // feature, and a value too large a bad size.
    const refusal cases[] = {
        {"direction 2", {0x1000, 2, 0, QOS_UIDB_FEATURE_ENABLE, 1}, RVP_UIDB_ERR_BAD_REQ},
        {"NP equal to the card's count",
         {0x1000, 0, 2, QOS_UIDB_FEATURE_ENABLE, 1},
         RVP_UIDB_ERR_BAD_REQ},
        {"NP 11", {0x1000, 0, 11, QOS_UIDB_FEATURE_ENABLE, 1}, RVP_UIDB_ERR_BAD_REQ},
        {"unknown feature", {0x1000, 0, 0, 166, 1}, RVP_UIDB_ERR_BAD_FEATURE},
        {"enable of 2", {0x1000, 0, 0, QOS_UIDB_FEATURE_ENABLE, 2}, RVP_UIDB_ERR_BAD_SIZE},
        {"id over 16 bits", {0x1000, 0, 0, QOS_UIDB_FEATURE_ID, 0x10000}, RVP_UIDB_ERR_BAD_SIZE},
        {"format over 8 bits",
         {0x1000, 0, 0, QOS_UIDB_FEATURE_FORMAT, 0x100},
         RVP_UIDB_ERR_BAD_SIZE},
        {"index over 16 bits",
         {0x1000, 0, 0, QOS_UIDB_FEATURE_UIDB_INDEX, 0x10000},
         RVP_UIDB_ERR_BAD_SIZE},
        {"subscriber parent of 2",
         {0x1000, 0, 0, QOS_UIDB_FEATURE_SUBSCRIBER_PARENT, 2},
         RVP_UIDB_ERR_BAD_SIZE},
    };
    const ent good = {0x1000, 0, 1, QOS_UIDB_FEATURE_FORMAT, 5};
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(set(0x1000, {good, c.bad}), c.rc);
        EXPECT_EQ(set_batch({good, c.bad}), c.rc);
        EXPECT_TRUE(plat::uidb_words().empty());
        // The index counts from 0, so the bad second entry is 1. The last logged call is the
        // batch; refused calls are logged too.
        EXPECT_EQ(plat::uidb_call_log().back().failed_entry, 1);
    }

    // Malformed headers and a missing connection.
    single_req r(0x1000, {good});
    // One 20-byte entry is announced as 21 bytes: a length that disagrees with the count is
    // refused. It is put back to 20 so that the missing connection is the one thing wrong in the
    // next call.
    r.req->entries_bytes = 21;
    EXPECT_EQ(rvp_uidb_set_feature(CONN, r.req), RVP_UIDB_ERR_BAD_REQ);
    r.req->entries_bytes = 20;
    EXPECT_EQ(rvp_uidb_set_feature(nullptr, r.req), RVP_UIDB_ERR_NOT_CONNECTED);
    EXPECT_EQ(rvp_uidb_set_feature(CONN, nullptr), RVP_UIDB_ERR_BAD_REQ);
    batch_req b({good});
    // 20 is the entry size of the single form; a batch entry has another size, so the same length
    // is wrong here.
    b.req->entries_bytes = 20;
    EXPECT_EQ(rvp_uidb_set_feature_batch(CONN, b.req), RVP_UIDB_ERR_BAD_REQ);
    EXPECT_EQ(rvp_uidb_set_feature_batch(CONN, nullptr), RVP_UIDB_ERR_BAD_REQ);
    // The batch still has its wrong length, yet the answer is the missing connection: that check
    // comes before the header is judged.
    EXPECT_EQ(rvp_uidb_set_feature_batch(nullptr, b.req), RVP_UIDB_ERR_NOT_CONNECTED);
    EXPECT_TRUE(plat::uidb_words().empty());

    // The largest value of each width and the whole-interface NP are accepted.
    EXPECT_EQ(set(0x1000, {{0x1000, 1, RVP_UIDB_NP_ALL, QOS_UIDB_FEATURE_ID, 0xffff},
                           {0x1000, 1, 1, QOS_UIDB_FEATURE_FORMAT, 0xff},
                           {0x1000, 1, 1, QOS_UIDB_FEATURE_UIDB_INDEX, 0xffff}}),
              0u);
}

TEST_F(UidbFeatureTest, BatchOfTheLargestSizeIsOneWriteAndOneMoreEntryIsRefused)
{
    std::vector<ent> es;
    for (uint32_t i = 0; i < RVP_UIDB_BATCH_MAX_IFS; i++)
        for (const ent &e : inherit_set(0x20000 + i, 1, 0, i + 1))
            es.push_back(e);
    ASSERT_EQ(es.size(), RVP_UIDB_BATCH_MAX_ENTRIES);
    ASSERT_EQ(set_batch(es), 0u);
    // Eight of the ten words are non-zero (aggregate policy and VLAN-only are 0, not stored).
    EXPECT_EQ(plat::uidb_words().size(), RVP_UIDB_BATCH_MAX_IFS * 8);
    EXPECT_EQ(plat::uidb_word_get(0x20000 + 1364, 1, 0, QOS_UIDB_FEATURE_ID), 1365u);

    // The added entry is valid in itself and names a fresh interface, so its absence afterwards
    // shows that the size was refused before anything was stored.
    es.push_back({0x30000, 1, 0, QOS_UIDB_FEATURE_ENABLE, 1});
    EXPECT_EQ(set_batch(es), RVP_UIDB_ERR_BAD_REQ);
    EXPECT_EQ(plat::uidb_word_get(0x30000, 1, 0, QOS_UIDB_FEATURE_ENABLE), 0u);
}

TEST_F(UidbFeatureTest, ServerDownAndInjectedCallFailuresAnswerTheirCodes)
{
    const std::vector<ent> one = {{0x1000, 0, 0, QOS_UIDB_FEATURE_ENABLE, 1}};
    plat::srv_set_up("uidb", false);
    EXPECT_EQ(set(0x1000, one), QOS_EA_ERR_UIDB_DOWN);
    EXPECT_EQ(set_batch(one), QOS_EA_ERR_UIDB_DOWN);
    EXPECT_TRUE(plat::uidb_words().empty());
    plat::srv_set_up("uidb", true);

    // The third single call answers the resource manager's down code, once.
    plat::fault_set("rvp_uidb_set_feature", plat::fault_mode::once, 3, QOS_EA_ERR_PRM_DOWN_1);
    // The single calls below are numbers 1, 2 and 3 for the fault; the one refused above, before
    // the fault was armed, is not counted.
    EXPECT_EQ(set(0x1000, one), 0u);
    EXPECT_EQ(set_batch(one), 0u); // batches count apart
    EXPECT_EQ(set(0x1000, one), 0u);
    EXPECT_EQ(set(0x1001, {{0x1001, 0, 0, QOS_UIDB_FEATURE_ENABLE, 1}}), QOS_EA_ERR_PRM_DOWN_1);
    EXPECT_EQ(plat::uidb_word_get(0x1001, 0, 0, QOS_UIDB_FEATURE_ENABLE), 0u);
    EXPECT_EQ(set(0x1001, {{0x1001, 0, 0, QOS_UIDB_FEATURE_ENABLE, 1}}), 0u);

    // Without a code the fault answers as a server that is down.
    plat::fault_set("rvp_uidb_set_feature_batch", plat::fault_mode::once);
    EXPECT_EQ(set_batch(one), QOS_EA_ERR_UIDB_DOWN);
}

// The listing gives back every stored word as a batch entry, in the order of the words, and
// counts all of them when asked for fewer; it is refused as the set calls are.
TEST_F(UidbFeatureTest, ListingGivesBackTheStoredWordsAsBatchEntries)
{
    ASSERT_EQ(set_batch({{0x2000, 1, RVP_UIDB_NP_ALL, QOS_UIDB_FEATURE_ENABLE, 1},
                         {0x1000, 0, 1, QOS_UIDB_FEATURE_ID, 9},
                         {0x1000, 0, 0, QOS_UIDB_FEATURE_FORMAT, 0}}), // not stored
              0u);
    uidb_batch_entry out[3] = {};
    uint32_t count = 0;
    ASSERT_EQ(rvp_uidb_get_features(CONN, out, 3, &count), 0u);
    ASSERT_EQ(count, 2u);
    std::vector<uidb_word> got;
    for (uint32_t i = 0; i < count; i++)
        got.push_back({out[i].ifh, out[i].dir, out[i].np, out[i].feature_id, out[i].value});
    EXPECT_EQ(got, plat::uidb_words());
    // A null array is accepted with a capacity of 0, which is the way to ask for the size first.
    // With a capacity of 1 the same null is refused below.
    EXPECT_EQ(rvp_uidb_get_features(CONN, nullptr, 0, &count), 0u);
    EXPECT_EQ(count, 2u);
    // A count alone follows erased words and a reload of the log as the listing does.
    ASSERT_EQ(set_batch({{0x2000, 1, RVP_UIDB_NP_ALL, QOS_UIDB_FEATURE_ENABLE, 0}}), 0u);
    // Drops the words held in memory and reads the log again, so the count of 1 must come from
    // what was written.
    plat::uidb_reload();
    EXPECT_EQ(rvp_uidb_get_features(CONN, nullptr, 0, &count), 0u);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(rvp_uidb_get_features(CONN, out, 3, &count), 0u);
    EXPECT_EQ(count, 1u);

    EXPECT_EQ(rvp_uidb_get_features(nullptr, out, 3, &count), RVP_UIDB_ERR_NOT_CONNECTED);
    EXPECT_EQ(rvp_uidb_get_features(CONN, nullptr, 1, &count), RVP_UIDB_ERR_BAD_REQ);
    EXPECT_EQ(rvp_uidb_get_features(CONN, out, 3, nullptr), RVP_UIDB_ERR_BAD_REQ);
    plat::srv_set_up("uidb", false);
    EXPECT_EQ(rvp_uidb_get_features(CONN, out, 3, &count), QOS_EA_ERR_UIDB_DOWN);
    plat::srv_set_up("uidb", true);
    plat::fault_set("rvp_uidb_get_features", plat::fault_mode::once, 1, 0x1234);
    EXPECT_EQ(rvp_uidb_get_features(CONN, out, 3, &count), 0x1234u);
}

TEST_F(UidbFeatureTest, ScriptedEntryFailureKeepsTheEntriesBeforeIt)
{
    std::vector<ent> es = inherit_set(0x1000, 1, 0, 9);
    for (const ent &e : inherit_set(0x1001, 1, 0, 9))
        es.push_back(e);
    // Entry 12 of the second batch: the first interface and two words of the second stay.
    plat::uidb_script_entry_fail(uidb_call_kind::batch, 2, 12, QOS_EA_ERR_PRM_DOWN_2);
    ASSERT_EQ(set_batch(inherit_set(0x2000, 0, 1, 1)), 0u);
    EXPECT_EQ(set_batch(es), QOS_EA_ERR_PRM_DOWN_2);
    // Entry 12 is 10 + 2, the inheritance word of the second interface. Entries 0 to 9 store eight
    // words for 0x1000, and entries 10 and 11 store format and id for 0x1001. The failing entry
    // and those after it are not applied.
    EXPECT_EQ(plat::uidb_words_of(0x1000).size(), 8u);
    EXPECT_EQ(plat::uidb_word_get(0x1001, 1, 0, QOS_UIDB_FEATURE_FORMAT), 3u);
    EXPECT_EQ(plat::uidb_word_get(0x1001, 1, 0, QOS_UIDB_FEATURE_ID), 9u);
    EXPECT_EQ(plat::uidb_word_get(0x1001, 1, 0, QOS_UIDB_FEATURE_INHERITANCE), 0u);
    EXPECT_EQ(plat::uidb_call_log().back().failed_entry, 12);
    EXPECT_EQ(plat::uidb_call_log().back().rc, QOS_EA_ERR_PRM_DOWN_2);
    // A script fires once.
    EXPECT_EQ(set_batch(es), 0u);
    EXPECT_EQ(plat::uidb_words_of(0x1001).size(), 8u);

    // Single requests have their own count; entry 0 failing applies nothing.
    plat::uidb_script_entry_fail(uidb_call_kind::single, 1, 0, 9);
    EXPECT_EQ(set(0x3000, {{0x3000, 0, 0, QOS_UIDB_FEATURE_ENABLE, 1}}), 9u);
    EXPECT_TRUE(plat::uidb_words_of(0x3000).empty());
}

TEST_F(UidbFeatureTest, CallLogKeepsArgumentsAndAnswersWithinItsBounds)
{
    ASSERT_EQ(set(0x1000, {{0x1000, 1, 0, QOS_UIDB_FEATURE_ID, 5}}), 0u);
    ASSERT_EQ(set(0x1000, {{0x1000, 1, 0, 999, 5}}), RVP_UIDB_ERR_BAD_FEATURE);
    std::vector<plat::uidb_call> log = plat::uidb_call_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].seq, 1u);
    EXPECT_EQ(log[0].kind, uidb_call_kind::single);
    EXPECT_EQ(log[0].ifh, 0x1000u);
    EXPECT_EQ(log[0].count, 1u);
    EXPECT_EQ(log[0].entries_bytes, 20u);
    // The logged entry has the full key: its ifh is filled in from the request header. A
    // failed_entry of -1, below, means that no entry failed.
    EXPECT_EQ(log[0].entry, (std::vector<uidb_word>{{0x1000, 1, 0, QOS_UIDB_FEATURE_ID, 5}}));
    EXPECT_EQ(log[0].rc, 0u);
    EXPECT_EQ(log[0].failed_entry, -1);
    EXPECT_EQ(log[1].rc, RVP_UIDB_ERR_BAD_FEATURE);
    EXPECT_EQ(log[1].failed_entry, 0);

    // By calls: the oldest go.
    for (size_t i = 0; i < plat::UIDB_LOG_MAX_CALLS; i++)
        set(0x1000, {{0x1000, 1, 0, QOS_UIDB_FEATURE_ID, 6}});
    // Two calls came before the loop, so the limit plus 2 were made and the first two were pushed
    // out, which puts number 3 at the front. The total goes on counting calls that are no longer
    // kept.
    log = plat::uidb_call_log();
    EXPECT_EQ(log.size(), plat::UIDB_LOG_MAX_CALLS);
    EXPECT_EQ(log.front().seq, 3u);
    EXPECT_EQ(plat::uidb_call_total(), plat::UIDB_LOG_MAX_CALLS + 2);

    // By bytes: ten full batches do not fit; the latest is kept whole.
    std::vector<ent> es(RVP_UIDB_BATCH_MAX_ENTRIES, ent{0x1000, 1, 0, QOS_UIDB_FEATURE_ENABLE, 1});
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(set_batch(es), 0u);
    log = plat::uidb_call_log();
    EXPECT_LE(log.size() * RVP_UIDB_BATCH_MAX_ENTRIES * sizeof(uidb_word),
              plat::UIDB_LOG_MAX_BYTES);
    EXPECT_GE(log.size(), 2u);
    for (size_t i = 0; i < log.size(); i++) {
        // The kept calls must be the newest, without gaps: with 100 calls made and 3 kept, the
        // numbers are 98, 99 and 100.
        EXPECT_EQ(log[i].seq, plat::uidb_call_total() - log.size() + 1 + i);
        EXPECT_EQ(log[i].entry.size(), RVP_UIDB_BATCH_MAX_ENTRIES);
    }
}

TEST_F(UidbFeatureTest, WordsSurviveAKilledProgram)
{
    ASSERT_EQ(set(0x2000, {{0x2000, 0, 0, QOS_UIDB_FEATURE_ENABLE, 1}}),
              0u); // opens the store here
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child reports by exit code, since a failed assertion here would not reach the
        // parent. _exit also skips the exit handlers and buffered output copied from the parent.
        batch_req r(inherit_set(0x1000, 1, 0, 0x77));
        if (rvp_uidb_set_feature_batch(CONN, r.req) != 0)
            _exit(1);
        single_req s(0x1000, {{0x1000, 1, 0, QOS_UIDB_FEATURE_INHERITANCE, 0}});
        if (rvp_uidb_set_feature(CONN, s.req) != 0)
            _exit(1);
        // SIGKILL cannot be handled, so no destructor or flush runs: what survives must have left
        // the process by the time each set call returned. The exit after it is reached if the
        // signal could not be raised.
        raise(SIGKILL);
        _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child failed: " << status;
    plat::uidb_reload();
    EXPECT_EQ(plat::uidb_word_get(0x2000, 0, 0, QOS_UIDB_FEATURE_ENABLE), 1u);
    EXPECT_EQ(plat::uidb_word_get(0x1000, 1, 0, QOS_UIDB_FEATURE_ID), 0x77u);
    EXPECT_EQ(plat::uidb_word_get(0x1000, 1, 0, QOS_UIDB_FEATURE_INHERITANCE), 0u);
    EXPECT_EQ(plat::uidb_words_of(0x1000).size(), 7u);

    // A store pointed at another runtime directory and back reads the file again.
    std::string dir = dir_;
    plat::set_runtime_dir(dir + "/other");
    EXPECT_TRUE(plat::uidb_words().empty());
    plat::set_runtime_dir(dir);
    EXPECT_EQ(plat::uidb_words_of(0x1000).size(), 7u);
    plat::uidb_words_clear();
    // Going away and back forces a fresh read, which shows that the clearing reached the file and
    // was not just done in memory.
    plat::set_runtime_dir(dir + "/other");
    plat::set_runtime_dir(dir);
    EXPECT_TRUE(plat::uidb_words().empty());
}

TEST_F(UidbFeatureTest, WordsInMemoryAgreeWithTheLogAfterEveryKindOfCall)
{
    // Words set, rewritten, repeated within a call (the last wins), cleared, and cut short by a
    // scripted failure: what the store answers afterwards is what a process reading the log
    // finds.
    ASSERT_EQ(set(0x3000, {{0x3000, 1, 0, QOS_UIDB_FEATURE_ID, 5},
                           {0x3000, 0, 1, QOS_UIDB_FEATURE_ID, 6},
                           {0x3000, 1, 0, QOS_UIDB_FEATURE_FORMAT, 2}}),
              0u);
    // The format word goes 3, 0, 4 within one call, so it must end as 4 although it was cleared on
    // the way. For 0x3000 the egress id changes from 5 to 9 and the ingress id is removed.
    ASSERT_EQ(set_batch({{0x1000, 1, 0, QOS_UIDB_FEATURE_FORMAT, 3},
                         {0x1000, 1, 0, QOS_UIDB_FEATURE_FORMAT, 0},
                         {0x1000, 1, 0, QOS_UIDB_FEATURE_FORMAT, 4},
                         {0x3000, 1, 0, QOS_UIDB_FEATURE_ID, 9},
                         {0x3000, 0, 1, QOS_UIDB_FEATURE_ID, 0}}),
              0u);
    // Arms the next single call, not the one made above: its entry 1 fails, so the enable word
    // stays and the format word is not stored.
    plat::uidb_script_entry_fail(uidb_call_kind::single, 1, 1, QOS_EA_ERR_PRM_DOWN_2);
    ASSERT_EQ(set(0x2000, {{0x2000, 0, 0, QOS_UIDB_FEATURE_ENABLE, 1},
                           {0x2000, 0, 0, QOS_UIDB_FEATURE_FORMAT, 8}}),
              QOS_EA_ERR_PRM_DOWN_2);

    std::vector<uidb_word> want = {{0x1000, 1, 0, QOS_UIDB_FEATURE_FORMAT, 4},
                                   {0x2000, 0, 0, QOS_UIDB_FEATURE_ENABLE, 1},
                                   {0x3000, 1, 0, QOS_UIDB_FEATURE_ID, 9},
                                   {0x3000, 1, 0, QOS_UIDB_FEATURE_FORMAT, 2}};
    EXPECT_EQ(plat::uidb_words(), want);
    plat::uidb_reload();
    EXPECT_EQ(plat::uidb_words(), want);
}

TEST_F(UidbFeatureTest, ThousandsOfInterfacesSetAndMostlyClearedKeepTheRest)
{
    // Enough words to grow the store many times, then most of them cleared one interface at a
    // time (the store shrinks on the way): the survivors keep their values, in memory and in the
    // log.
    constexpr uint32_t IFS = 3000, KEEP_EVERY = 97;
    for (uint32_t first = 0; first < IFS; first += RVP_UIDB_BATCH_MAX_IFS) {
        std::vector<ent> es;
        for (uint32_t i = first; i < std::min(IFS, first + RVP_UIDB_BATCH_MAX_IFS); i++)
            for (const ent &e : inherit_set(0x40000 + i, i % 2, 0, i + 1))
                es.push_back(e);
        ASSERT_EQ(set_batch(es), 0u);
    }
    std::vector<uidb_word> want;
    for (uint32_t i = 0; i < IFS; i++) {
        std::vector<ent> es = inherit_set(0x40000 + i, i % 2, 0, i + 1);
        // Keeps interfaces 0, 97, 194 and so on up to 2910: 31 of 3000, with 8 words each, so 248
        // words in the end. 97 is odd, so the survivors fall on even and odd interfaces and cover
        // both directions.
        if (i % KEEP_EVERY == 0) {
            for (const ent &e : es)
                if (e.value != 0)
                    want.push_back({e.ifh, e.dir, e.np, e.id, e.value});
            continue;
        }
        // Two of the ten words were not stored to begin with: clearing a missing word is accepted.
        for (ent &e : es)
            e.value = 0;
        ASSERT_EQ(set(0x40000 + i, es), 0u);
    }
    // The list was built in the order of inherit_set, while uidb_words answers by key, so it is
    // sorted the same way before comparing.
    std::sort(want.begin(), want.end(), [](const uidb_word &a, const uidb_word &b) {
        return std::tie(a.ifh, a.dir, a.np, a.feature_id) <
               std::tie(b.ifh, b.dir, b.np, b.feature_id);
    });
    EXPECT_EQ(plat::uidb_words(), want);
    EXPECT_EQ(plat::uidb_word_get(0x40000 + 2 * KEEP_EVERY, 0, 0, QOS_UIDB_FEATURE_ID),
              2 * KEEP_EVERY + 1);
    EXPECT_EQ(plat::uidb_word_get(0x40000 + 1, 1, 0, QOS_UIDB_FEATURE_ID), 0u);
    plat::uidb_reload();
    EXPECT_EQ(plat::uidb_words(), want);
}

TEST_F(UidbFeatureTest, ControlCommandsShowWordsAndScriptFailures)
{
    ASSERT_EQ(set(0x1000, {{0x1000, 1, 0, QOS_UIDB_FEATURE_ID, 0x1a},
                           {0x1000, 1, RVP_UIDB_NP_ALL, QOS_UIDB_FEATURE_ENABLE, 1},
                           {0x1000, 1, RVP_UIDB_NP_ALL, QOS_UIDB_FEATURE_UIDB_INDEX, 0x21}}),
              0u);
    ASSERT_EQ(set(0x2000, {{0x2000, 0, 1, QOS_UIDB_FEATURE_FORMAT, 4}}), 0u);

    // The text groups words by interface and direction, then by NP, with the whole interface after
    // the numbered NPs. Id and index are shown in hex, the enable flag and format in decimal.
    plat::json text = plat::ctl_dispatch({{"v", 1}, {"cmd", "uidb"}});
    ASSERT_TRUE(text.value("ok", false)) << text.dump();
    EXPECT_EQ(text["text"], "micro-IDB: 4 feature words, 2 calls\n"
                            "ifh 0x1000 egress\n"
                            "  np 0: ID=0x1a\n"
                            "  np all: ENABLE=1 UIDB_INDEX=0x21\n"
                            "ifh 0x2000 ingress\n"
                            "  np 1: FORMAT=4\n");

    // The ifh filter applies to the interfaces and to the word count, which drops from 4 to 3, but
    // not to the log: its single latest call is the one for 0x2000.
    plat::json js = plat::ctl_dispatch(
        {{"v", 1}, {"cmd", "uidb"}, {"json", true}, {"ifh", "0x1000"}, {"log", 1}});
    ASSERT_TRUE(js.value("ok", false)) << js.dump();
    ASSERT_EQ(js["interfaces"].size(), 2u);
    EXPECT_EQ(js["interfaces"][1],
              plat::json({{"ifh", "0x1000"},
                          {"dir", "out"},
                          {"np", "all"},
                          {"features", {{"ENABLE", 1}, {"UIDB_INDEX", 0x21}}}}));
    EXPECT_EQ(js["words"], 3);
    ASSERT_EQ(js["log"].size(), 1u);
    EXPECT_EQ(js["log"][0]["ifh"], "0x2000");
    // Logged entries are bare numbers, the key and then the value: 8192 is 0x2000, and 168 is the
    // format feature.
    EXPECT_EQ(js["log"][0]["entries"], plat::json::parse("[[8192, 0, 1, 168, 4]]"));

    // The default passed to value() is the opposite of what is expected, so an answer without an
    // ok field fails the check too.
    plat::json bad = plat::ctl_dispatch({{"v", 1}, {"cmd", "uidb_script"}, {"kind", "x"}});
    EXPECT_FALSE(bad.value("ok", true));
    // A code of 0 is refused, as a failure answering 0 would look like success.
    bad = plat::ctl_dispatch({{"v", 1}, {"cmd", "uidb_script"}, {"kind", "single"}, {"code", 0}});
    EXPECT_FALSE(bad.value("ok", true));
    // A code may be a hex string or, as above, a number. Entry 0 of the second single call fails,
    // so the first one below is accepted.
    plat::json ok = plat::ctl_dispatch({{"v", 1},
                                        {"cmd", "uidb_script"},
                                        {"kind", "single"},
                                        {"nth", 2},
                                        {"entry", 0},
                                        {"code", "0x4b2fb200"}});
    ASSERT_TRUE(ok.value("ok", false)) << ok.dump();
    EXPECT_EQ(set(0x3000, {{0x3000, 0, 0, QOS_UIDB_FEATURE_ENABLE, 1}}), 0u);
    EXPECT_EQ(set(0x3000, {{0x3000, 0, 0, QOS_UIDB_FEATURE_ENABLE, 1}}), QOS_EA_ERR_PRM_DOWN_1);
    plat::ctl_dispatch({{"v", 1}, {"cmd", "uidb_script"}, {"kind", "single"}, {"code", 5}});
    plat::ctl_dispatch({{"v", 1}, {"cmd", "uidb_script"}, {"clear", true}});
    EXPECT_EQ(set(0x3000, {{0x3000, 0, 0, QOS_UIDB_FEATURE_ENABLE, 1}}), 0u);
}

} // namespace
