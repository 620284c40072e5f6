// The policy client library: downloads of a batch with their per-target references, release,
// verification through the four checks in their order, and the refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/im_init_data.h"
#include "common/im_msg.h"
#include "platform/qos_client/qos_client.h"
#include "tests/platform/policy_fixture.h"

namespace
{

using policy_test::PolicyTest;

// One record's init data: a big-endian header naming `policy`, and a few bytes after it.
std::vector<uint8_t> init_data(const char *policy, uint32_t qos_bw_kbps = 1000)
{
    // The eight bytes after the header stay zero; the pair test relies on such a record counting
    // as one policy.
    std::vector<uint8_t> buf(sizeof(qos_ea_init_data_hdr) + 8, 0);
    auto *h = reinterpret_cast<qos_ea_init_data_hdr *>(buf.data());
    // Copying one byte less than the field into a zeroed buffer keeps the name terminated; a
    // longer name is cut.
    std::strncpy(h->policy_name, policy, sizeof(h->policy_name) - 1);
    h->qos_bw_kbps = htonl(qos_bw_kbps);
    h->intf_type = htons(25);
    return buf;
}

// Both fields matter to the reference counts: the same `ifh` with `caps` 0 and with `caps` 1 is
// counted as two targets.
qos_target target(uint32_t ifh, uint32_t caps)
{
    qos_target t{};
    t.ifh = ifh;
    t.caps = caps;
    return t;
}

// The caller owns the name strings, the array holding them and the handles, for refused records as
// well. `status` is the caller's own array, and `second` is left to the one test that gets it
// filled.
void free_result(init_data_result *r)
{
    for (uint32_t i = 0; i < r->num_names; ++i)
        std::free(r->names[i]);
    std::free(r->names);
    std::free(r->handles);
}

TEST_F(PolicyTest, DownloadOfABatch)
{
    std::vector<uint8_t> a = init_data("edge-parent", 5000), b = init_data("no-such"),
                         c = init_data("top"), d = init_data("edge-parent");
    uint8_t *init[5] = {a.data(), b.data(), c.data(), nullptr, d.data()};
    // The stated size decides, not the buffer behind it: `d` is a whole record naming a configured
    // policy, yet announcing it as 100 bytes gets it refused.
    uint64_t size[5] = {a.size(), b.size(), c.size(), 0, 100};
    qos_target targets[5] = {target(0x1000, 1), target(0x1040, 0), target(0x1080, 1),
                             target(0x10c0, 0), target(0x1100, 0)};
    // The array is read as well as written: a nonzero status on entry makes the download pass over
    // that record.
    uint32_t status[5] = {0, 0, 0x4fe10400, 0, 0}; // the third was refused before the download
    init_data_result res{};
    res.status = status;
    // The call answers 0 although four of the five records end with an error; a record's own
    // failure shows only in its status.
    ASSERT_EQ(qos_client_process_init_data(init, size, targets, 5, 0, &res), 0);
    ASSERT_EQ(res.num_names, 5u);
    EXPECT_EQ(res.second, nullptr);

    EXPECT_EQ(status[0], 0u);
    // A handle is the policy's address carried as an integer, hence the cast before comparing.
    EXPECT_EQ(reinterpret_cast<const void *>(res.handles[0]), handle("edge-parent"));
    EXPECT_STREQ(res.names[0], "edge-parent");
    auto *hdr = reinterpret_cast<const qos_ea_init_data_hdr *>(a.data());
    EXPECT_EQ(hdr->qos_bw_kbps, 5000u); // host order now
    EXPECT_EQ(hdr->intf_type, 25);

    EXPECT_EQ(status[1], QOS_CLIENT_ERR_NO_POLICY);
    EXPECT_EQ(res.handles[1], 0u);
    EXPECT_STREQ(res.names[1], "no-such");

    EXPECT_EQ(status[2], 0x4fe10400u); // left alone, header too
    EXPECT_EQ(res.handles[2], 0u);
    // The conversion to host order is done in place, so the skipped record's 25 must still be in
    // network order; converting it here would make a later conversion swap it back.
    EXPECT_EQ(reinterpret_cast<const qos_ea_init_data_hdr *>(c.data())->intf_type, htons(25));

    EXPECT_EQ(status[3], QOS_CLIENT_ERR_INIT_DATA);
    EXPECT_EQ(status[4], QOS_CLIENT_ERR_INIT_DATA); // shorter than a header
    EXPECT_STREQ(res.names[4], "");

    EXPECT_EQ(qos_client_policy_ref_count("edge-parent", &targets[0]), 1u);
    // The policy exists and record 0 holds it, but the short record was refused and so took no
    // reference for its own target.
    EXPECT_EQ(qos_client_policy_ref_count("edge-parent", &targets[4]), 0u);
    free_result(&res);
}

// Init data naming a second policy after its header (a pair): both are downloaded for the
// record's target; a second policy that cannot be had (not configured, or a name without its
// terminator) refuses the record, which then holds neither policy.
TEST_F(PolicyTest, DownloadOfAPair)
{
    // Growing the buffer pads the name field with zeros, which terminate a shorter name. A name of
    // IM_SECOND_POLICY_NAME_BYTES characters fills the field and leaves no terminator, which is
    // how the third record below is made.
    auto with_second = [](const char *first, const std::string &second) {
        std::vector<uint8_t> buf = init_data(first);
        buf.resize(sizeof(qos_ea_init_data_hdr) + IM_SECOND_POLICY_NAME_BYTES, 0);
        std::memcpy(buf.data() + sizeof(qos_ea_init_data_hdr), second.data(),
                    std::min(second.size(), IM_SECOND_POLICY_NAME_BYTES));
        return buf;
    };
    std::vector<uint8_t> a = with_second("edge-parent", "top"),
                         b = with_second("edge-parent", "no-such"),
                         c = with_second("edge-parent",
                                         std::string(IM_SECOND_POLICY_NAME_BYTES, 'x')),
                         d = init_data("top");
    uint8_t *init[4] = {a.data(), b.data(), c.data(), d.data()};
    uint64_t size[4] = {a.size(), b.size(), c.size(), d.size()};
    qos_target targets[4] = {target(0x1000, 1), target(0x1040, 1), target(0x1080, 1),
                             target(0x10c0, 1)};
    uint32_t status[4] = {};
    init_data_result res{};
    res.status = status;
    ASSERT_EQ(qos_client_process_init_data(init, size, targets, 4, 0, &res), 0);
    // One record with a second policy is enough for the array to be present, and it is then
    // indexed by record like `handles`; the batch test, without any pair, gets null.
    ASSERT_NE(res.second, nullptr);

    EXPECT_EQ(status[0], 0u);
    EXPECT_EQ(reinterpret_cast<const void *>(res.handles[0]), handle("edge-parent"));
    ASSERT_EQ(res.second[0].count, 1u);
    EXPECT_STREQ(res.second[0].entries[0].name, "top");
    EXPECT_EQ(reinterpret_cast<const void *>(res.second[0].entries[0].handle), handle("top"));
    EXPECT_EQ(qos_client_policy_ref_count("top", &targets[0]), 1u);

    EXPECT_EQ(status[1], QOS_CLIENT_ERR_NO_POLICY);
    EXPECT_NE(status[2], 0u);
    // The first policy of these records is the one record 0 was granted, so a zero count here
    // means that a failing second policy also leaves no reference on the first.
    for (int i : {1, 2}) {
        EXPECT_EQ(res.handles[i], 0u);
        EXPECT_EQ(res.second[i].count, 0u);
        EXPECT_EQ(qos_client_policy_ref_count("edge-parent", &targets[i]), 0u);
    }
    EXPECT_EQ(status[3], 0u); // a record with nothing after its header carries one policy
    EXPECT_EQ(res.second[3].count, 0u);

    // The second policies are owned by the caller too and are freed from the inside out: name,
    // entry list, then the array over the records. The other three records have a count of 0, so
    // just record 0 has entries to free.
    std::free(res.second[0].entries[0].name);
    std::free(res.second[0].entries);
    std::free(res.second);
    free_result(&res);
}

TEST_F(PolicyTest, ReferencesPerTargetAndRelease)
{
    qos_target in = target(0x1000, 0), out = target(0x1000, 1);
    const void *h1 = nullptr, *h2 = nullptr, *h3 = nullptr;
    ASSERT_EQ(qos_client_get_policy("edge-parent", &in, 0, nullptr, &h1), 0);
    ASSERT_EQ(qos_client_get_policy("edge-parent", &in, 0, nullptr, &h2), 0);
    ASSERT_EQ(qos_client_get_policy("edge-parent", &out, 0, nullptr, &h3), 0);
    // Downloads of an unchanged policy share one handle across targets and repeats; what grows is
    // the count of the target, here 2 for `in` and 1 for `out`.
    EXPECT_EQ(h1, h2);
    EXPECT_EQ(qos_client_policy_ref_count("edge-parent", &in), 2u);
    EXPECT_EQ(qos_client_policy_ref_count("edge-parent", &out), 1u);

    // A changed policy: the held version stays readable, new downloads get the new one.
    plat::json cfg = policy_test::example_config();
    // Changing one action is enough to make a new version under the same name, which is why `h4`
    // below must differ from `h1`.
    cfg["policy_maps"]["edge-parent"]["classes"][0]["actions"][0] = "shape average 1 gbps";
    set_config(cfg);
    const void *h4 = nullptr;
    ASSERT_EQ(qos_client_get_policy("edge-parent", &out, 0, nullptr, &h4), 0);
    EXPECT_NE(h4, h1);
    EXPECT_EQ(plwkr_pmap_get_total_num_classes2(h1, 0), 5u);
    EXPECT_STREQ(plwkr_pmap_get_name(h1), "edge-parent");

    char err[256] = {};
    EXPECT_EQ(qos_client_free_policy("edge-parent", &in, err), 0);
    EXPECT_EQ(qos_client_free_policy("edge-parent", &in, err), 0);
    // Two downloads allow two releases. The third finds nothing held for `in` and answers 2 with
    // the policy's name in the text, although `out` still holds the policy.
    EXPECT_EQ(qos_client_free_policy("edge-parent", &in, err), 2);
    EXPECT_NE(std::string(err).find("edge-parent"), std::string::npos);
    // A count by name adds up the versions: `out` has one reference on the old policy from `h3`
    // and one on the new from `h4`.
    EXPECT_EQ(qos_client_policy_ref_count("edge-parent", &out), 2u);
    EXPECT_EQ(qos_client_free_policy(nullptr, &in, err), 22);

    EXPECT_EQ(qos_client_get_policy("no-such", &in, 0, err, &h1), int(QOS_CLIENT_ERR_NO_POLICY));
    EXPECT_NE(std::string(err).find("no-such"), std::string::npos);
}

// Two versions of one name held for one target: a release by handle gives back that version's
// reference, and only that one, whichever was downloaded first.
TEST_F(PolicyTest, ReleaseByHandleTakesThatVersionOnly)
{
    qos_target t = target(0x1000, 1), other = target(0x1040, 1);
    const void *v1 = nullptr, *v2 = nullptr, *v1_other = nullptr;
    ASSERT_EQ(qos_client_get_policy("edge-parent", &t, 0, nullptr, &v1), 0);
    ASSERT_EQ(qos_client_get_policy("edge-parent", &other, 0, nullptr, &v1_other), 0);
    plat::json cfg = policy_test::example_config();
    cfg["policy_maps"]["edge-parent"]["classes"][0]["actions"][0] = "shape average 1 gbps";
    set_config(cfg);
    ASSERT_EQ(qos_client_get_policy("edge-parent", &t, 0, nullptr, &v2), 0);
    // The rest of the test means something only if the change produced a second version, so equal
    // handles end it here.
    ASSERT_NE(v1, v2);

    char err[256] = {};
    // The newer one given back first (a change given up), then the older one.
    EXPECT_EQ(qos_client_free_policy_hd("edge-parent", v2, &t, err), 0);
    EXPECT_EQ(qos_client_policy_ref_count_hd("edge-parent", v1, &t), 1u);
    EXPECT_EQ(qos_client_policy_ref_count_hd("edge-parent", v2, &t), 0u);
    EXPECT_EQ(qos_client_free_policy_hd("edge-parent", v2, &t, err), 2) << "not held any more";
    EXPECT_NE(std::string(err).find("edge-parent"), std::string::npos);
    // Counting by name now finds one reference for `t`, the one on `v1`, because the one on `v2`
    // has been given back.
    EXPECT_EQ(qos_client_policy_ref_count("edge-parent", &t), 1u);
    // Another target's reference on the same version is its own.
    EXPECT_EQ(qos_client_free_policy_hd("edge-parent", v1, &t, err), 0);
    EXPECT_EQ(qos_client_policy_ref_count_hd("edge-parent", v1_other, &other), 1u);
    // The version is still held, but for `other`; a release for `t` must not take that reference.
    EXPECT_EQ(qos_client_free_policy_hd("edge-parent", v1, &t, err), 2);
    EXPECT_EQ(qos_client_free_policy_hd("edge-parent", nullptr, &other, err), 22);
}

// Records the checks' calls; refuses the call numbered `refuse_at` (from 0) with `answer`.
struct checks {
    std::vector<std::string> calls;
    // Call numbers start at 0, so -1 matches none of them and every check is accepted.
    int refuse_at = -1;
    uint32_t answer = QOS_CLIENT_CHECK_REFUSE;
    // The tests pass a direction of 0 or 1, so a 9 left here would show that `check_action` did
    // not run.
    uint32_t dir = 9;

    uint32_t note(const std::string &c, uint32_t *code)
    {
        calls.push_back(c);
        // The call is recorded before the decision, so its number is the new size less one and the
        // refused call is the last in the list. `code` is written on this path only.
        if (int(calls.size()) - 1 != refuse_at)
            return QOS_CLIENT_CHECK_ACCEPT;
        *code = 0x4fdf2a00;
        return answer;
    }
};

// `ctx` is the recorder handed to the verify call. A null `data` adds a suffix that the expected
// list does not contain, so comparing the lists also proves that the actions came with their data.
uint32_t check_action(void *, const qos_client_bw_info *bw, uint32_t level, uint32_t kind, uint32_t,
                      const void *data, uint32_t *code, void *ctx)
{
    auto *c = static_cast<checks *>(ctx);
    c->dir = bw->dir;
    return c->note("action " + std::to_string(level) + " " + std::to_string(kind) +
                       (data ? "" : " no-data"),
                   code);
}
uint32_t check_mark(void *, const qos_client_bw_info *, uint32_t level, const uint32_t *type,
                    uint32_t *code, void *ctx)
{
    return static_cast<checks *>(ctx)->note(
        "mark " + std::to_string(level) + " " + std::to_string(*type), code);
}
// Nonzero `flags` show up as " not", as in "match 1 39 not" of the business class.
uint32_t check_match(void *, const qos_client_bw_info *, uint32_t level, uint32_t kind,
                     uint32_t flags, uint32_t, uint32_t *code, void *ctx)
{
    return static_cast<checks *>(ctx)->note("match " + std::to_string(level) + " " +
                                                std::to_string(kind) + (flags ? " not" : ""),
                                            code);
}
// Records the index of the action list and the first two words of one action, so a list with
// several actions gives several lines with the same index.
uint32_t check_police(void *, const qos_client_bw_info *, uint32_t level, uint32_t list,
                      const uint32_t *action, uint32_t *code, void *ctx)
{
    return static_cast<checks *>(ctx)->note(
        "police " + std::to_string(level) + " list " + std::to_string(list) + " " +
            std::to_string(action[0]) + " " + std::to_string(action[1]),
        code);
}

// The entries go by position, so their order must follow the structure's. The fifth is null, and
// the verifications below complete without it.
const qos_client_verify_cbs all_checks = {check_action, check_mark, check_match, check_police,
                                          nullptr};

// The order is part of what is tested: the parent's class comes before the child's, and within a
// class the matches come first, then the actions, then the police lists. In business, action 8
// therefore comes before the lists that belong to action 44. The refusal test counts positions in
// this list from 0 to 22, so a change here moves its numbers.
const std::vector<std::string> example_checks = {
    // parent class-default
    "match 0 98", "action 0 45", "action 0 46",
    // voice
    "match 1 15", "match 1 27", "action 1 6", "action 1 44", "police 1 list 0 1 0",
    "police 1 list 1 2 0",
    // video
    "match 1 15", "match 1 47", "action 1 9", "action 1 23",
    // business
    "match 1 16", "match 1 39 not", "action 1 44", "action 1 8", "police 1 list 0 1 0",
    "police 1 list 1 3 1", "police 1 list 2 2 0",
    // class-default
    "match 1 98", "action 1 8", "action 1 4"};

TEST_F(PolicyTest, VerifyAsksTheChecksInOrder)
{
    checks c;
    // The last value is the direction that `check_action` copies out, compared with `c.dir` below.
    qos_client_bw_info bw{100000, 4, 0, 1};
    // The text is filled beforehand to show that a successful verification empties it.
    char err[256] = "stale";
    qos_target t = target(0x1000, 1);
    ASSERT_EQ(qos_client_verify_policy(handle("edge-parent"), &t, &bw, err, &all_checks, 0x2, &c),
              0);
    EXPECT_EQ(c.calls, example_checks);
    EXPECT_EQ(c.dir, 1u);
    EXPECT_STREQ(err, "");

    // Marks per set entry come after the class's actions.
    checks m;
    ASSERT_EQ(qos_client_verify_policy(handle("leaf"), &t, &bw, err, &all_checks, 0, &m), 0);
    EXPECT_EQ(m.calls,
              (std::vector<std::string>{"match 0 41", "action 0 2", "mark 0 5", "match 0 98"}));
}

TEST_F(PolicyTest, VerifyStopsAtTheFirstRefusal)
{
    // Each number is a position in `example_checks`: 0 is the parent's match, 6 is "action 1 44"
    // of voice, 18 is "police 1 list 1 3 1" of business and 22 is the last call.
    // QOS_CLIENT_CHECK_REFUSE makes the verification return the code the check wrote; another
    // nonzero answer, as the 22 in the last row, is returned itself and the written code is
    // dropped.
    struct row {
        int refuse_at;
        uint32_t answer;
        int rc;
        const char *text; // part of the error text
    } rows[] = {
        {0, QOS_CLIENT_CHECK_REFUSE, 0x4fdf2a00, "Class: class-default: match any (match 98)"},
        {6, QOS_CLIENT_CHECK_REFUSE, 0x4fdf2a00,
         "Policy: edge-child Class: voice: police (action 44) refused"},
        {18, QOS_CLIENT_CHECK_REFUSE, 0x4fdf2a00,
         "Class: business: police action set (police action 3) refused"},
        {22, 22, 22, "Class: class-default: random-detect (action 4) refused"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.refuse_at);
        checks c;
        c.refuse_at = r.refuse_at;
        c.answer = r.answer;
        qos_client_bw_info bw{100000, 4, 0, 0};
        char err[256] = {};
        qos_target t = target(0x1000, 0);
        EXPECT_EQ(qos_client_verify_policy(handle("edge-parent"), &t, &bw, err, &all_checks, 0, &c),
                  r.rc);
        // The walk ends with the refused call: refusing number 6 leaves seven calls recorded, not
        // 23.
        EXPECT_EQ(c.calls.size(), size_t(r.refuse_at + 1));
        EXPECT_NE(std::string(err).find(r.text), std::string::npos) << err;
    }
    checks c;
    char err[256];
    qos_client_bw_info bw{};
    // A null policy and a null table of checks are both refused with 22. `err` is not initialised
    // here, so nothing but the return code may be looked at.
    EXPECT_EQ(qos_client_verify_policy(nullptr, nullptr, &bw, err, &all_checks, 0, &c), 22);
    EXPECT_EQ(qos_client_verify_policy(handle("top"), nullptr, &bw, err, nullptr, 0, &c), 22);
}

TEST_F(PolicyTest, InjectedFaultsAndStatisticsIds)
{
    // The fault fails the call as a whole, through its return value, and leaves `handles` null, so
    // there is nothing to free afterwards.
    plat::fault_set("qos_client_process_init_data", plat::fault_mode::once);
    std::vector<uint8_t> a = init_data("top");
    uint8_t *init[1] = {a.data()};
    uint64_t size[1] = {a.size()};
    qos_target t = target(1, 0);
    uint32_t status[1] = {};
    init_data_result res{};
    res.status = status;
    EXPECT_NE(qos_client_process_init_data(init, size, &t, 1, 0, &res), 0);
    EXPECT_EQ(res.handles, nullptr);
    EXPECT_EQ(qos_client_process_init_data(init, size, &t, 1, 0, nullptr), 22);
    plat::fault_set("qos_client_get_policy", plat::fault_mode::once);
    const void *h = nullptr;
    EXPECT_NE(qos_client_get_policy("top", &t, 0, nullptr, &h), 0);
    // A download that failed must not leave a reference behind, or a later release would succeed
    // for a policy the caller never got.
    EXPECT_EQ(qos_client_policy_ref_count("top", &t), 0u);

    serv_acct_stats_id_list list{};
    // Starting from 9 shows that the call writes the count itself and does not just leave a zeroed
    // list alone.
    list.num_removed = 9;
    EXPECT_EQ(plclnt_get_statsid_status(handle("top"), nullptr, &t, &list, 4), 0);
    EXPECT_EQ(list.num_removed, 0);
    EXPECT_EQ(plclnt_get_statsid_status(handle("top"), nullptr, &t, nullptr, 4), 22);
}

} // namespace
