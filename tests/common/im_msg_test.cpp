/*
 * Checks how interface-manager messages are laid out, decoded, walked and answered. Messages are
 * built by hand in a raw_msg, with records at the front and the headers and lists they point to
 * behind them; im_batch_begin accepts or refuses the batch, and im_batch_next then hands out
 * records until it gives a null one. The malformed cases spoil one valid batch in one way each and
 * expect a result code plus a single trace record. The reply tests create a reply, fill it and
 * release it with the same record count.
 */
#include "common/im_msg.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "platform/im/im_batch.h"
#include "platform/log/capture.h"
#include "platform/log/ltrace.h"
#include "platform/runtime/runtime.h"
#include "tests/support/runtime_fixture.h"

namespace
{

// A message buffer laid out by hand: records at the front, data after them.
struct raw_msg {
    // Zero-filled, so anything a test leaves unset reads as 0 or null. The alignment lets records,
    // which hold pointers and 64-bit numbers, be used in place through casts.
    alignas(8) uint8_t bytes[4096] = {};
    // Bytes in use by records and data together; tests pass it as the message length. Callers keep
    // it within the 4096 bytes.
    size_t len = 0;

    im_caps_record *rec_at(size_t off) { return reinterpret_cast<im_caps_record *>(bytes + off); }
    // Appends a record of record_len bytes with the given opcode and count.
    im_caps_record *add(uint32_t record_len, uint16_t opcode, uint32_t count)
    {
        im_caps_record *r = rec_at(len);
        r->record_len = record_len;
        r->opcode = opcode;
        r->bulk_count = count;
        // Advances by a whole record at least, so a record added with a too small record_len does
        // not overlap the next one.
        len += std::max<size_t>(record_len, sizeof(im_caps_record));
        return r;
    }
    uint8_t *data(size_t n)
    {
        // Rounds up to a multiple of 8, for example 13 to 16, while 16 stays; headers and
        // pointer-bearing structures placed here are then aligned. Records must all be added
        // before the first data, since the walk steps from record to record by length.
        len = (len + 7) & ~size_t(7);
        uint8_t *p = bytes + len;
        len += n;
        return p;
    }
};

// Reads a value at a byte offset by copying, so neither alignment nor the type of the underlying
// object matters. The result is in host order.
template <typename T> T at(const void *base, size_t off)
{
    T v;
    std::memcpy(&v, static_cast<const uint8_t *>(base) + off, sizeof(T));
    return v;
}

class ImMsgTest : public e2e::RuntimeDirTest
{
  protected:
    void SetUp() override
    {
        RuntimeDirTest::SetUp();
        // A failed ASSERT in the base SetUp only leaves that function, so it has to be looked for
        // here before going on.
        if (HasFatalFailure())
            return;
        // Drops lines of earlier tests, because the tests count the trace lines they find.
        plat::log_clear();
        ASSERT_EQ(ltrace_init2("test/im_msg", 0, 0, 64, 0, 0, &trace_), 0);
    }
    // The name must match the one given to ltrace_init2 above, or no lines are found.
    std::vector<std::string> traced() { return plat::log_lines("test/im_msg"); }
    ltrace_ctx *trace_ = nullptr;
};

// ---- Layouts -------------------------------------------------------------------------------

TEST_F(ImMsgTest, RecordFieldsLandAtTheirOffsets)
{
    // Fields are set by name and read back at fixed offsets, in host order. The three lists sit 32
    // bytes apart, at 128, 160 and 192, each starting with its count.
    raw_msg m;
    im_caps_record *r = m.add(sizeof(im_caps_record), IM_CMD_DPC, 1);
    r->ifh = 0x11223344;
    r->proto = 0x0102;
    r->caps = IM_CAPS_EGRESS;
    r->repl_type = 1;
    r->keep_failed_members = 7;
    r->init_data_type = 4;
    r->dpc_type = 6;
    r->dpc_params_len_bytes = 0x55;
    r->latest.count = 3;
    r->affected.count = 4;
    r->new_or_deleted.count = 5;
    EXPECT_EQ(at<uint16_t>(r, 4), IM_CMD_DPC);
    EXPECT_EQ(at<uint32_t>(r, 12), 1u);
    EXPECT_EQ(at<uint32_t>(r, 20), 0x11223344u);
    EXPECT_EQ(at<uint16_t>(r, 24), 0x0102);
    EXPECT_EQ(at<uint16_t>(r, 26), 166);
    EXPECT_EQ(at<uint32_t>(r, 120), 1u);
    EXPECT_EQ(at<uint32_t>(r, 128), 3u);
    EXPECT_EQ(at<uint32_t>(r, 160), 4u);
    EXPECT_EQ(at<uint32_t>(r, 192), 5u);
    EXPECT_EQ(at<uint32_t>(r, 280), 7u);
    EXPECT_EQ(at<uint32_t>(r, 304), 4u);
    EXPECT_EQ(at<uint32_t>(r, 308), 6u);
    EXPECT_EQ(at<uint64_t>(r, 312), 0x55u);
}

TEST_F(ImMsgTest, HeaderConvertsNumbersAndKeepsNames)
{
    // Golden bytes of a header as the interface manager sends it (big-endian numbers).
    uint8_t net[176] = {};
    // The offsets and byte order are spelled out here instead of using the header struct, so that
    // a mistake in the struct cannot cancel itself out.
    auto put32 = [&](size_t off, uint32_t v) {
        v = htonl(v);
        std::memcpy(net + off, &v, 4);
    };
    auto put16 = [&](size_t off, uint16_t v) {
        v = htons(v);
        std::memcpy(net + off, &v, 2);
    };
    put32(4, 0x2000);         // parent_ifhandle
    put16(8, 82);             // parent_intf_type
    put32(16, uint32_t(-20)); // user_overhead
    put32(20, 0x80000080);    // attach_flags
    put16(24, 25);            // intf_type
    put32(28, 1000000);       // qos_bw kbps
    std::memcpy(net + 32, "pmap-a", 7);
    std::memcpy(net + 96, "inst", 5);
    // Goes out as 0xfff8 and must come back as -8, not 65528, so the 16-bit field has to stay
    // signed.
    put16(162, uint16_t(int16_t(-8))); // l2_overhead
    put16(164, 3);                     // bng_flags
    put32(168, 0x80000005);            // igmp_bw_usage
    put32(172, 64);                    // min_shape_bw

    qos_ea_init_data_hdr h;
    ASSERT_EQ(qos_ea_init_data_hdr_to_host(net, sizeof(net), &h, trace_), QOS_EA_OK);
    EXPECT_EQ(h.parent_ifhandle, 0x2000u);
    EXPECT_EQ(h.parent_intf_type, 82);
    EXPECT_EQ(h.user_overhead_bytes, -20);
    EXPECT_EQ(h.attach_flags, 0x80000080u);
    EXPECT_EQ(h.intf_type, 25);
    EXPECT_EQ(h.qos_bw_kbps, 1000000u);
    EXPECT_STREQ(h.policy_name, "pmap-a");
    EXPECT_STREQ(h.instance_name, "inst");
    EXPECT_EQ(h.l2_overhead_bytes, -8);
    EXPECT_TRUE(h.bng_flags & IM_BNG_ATM_CELL_TAX);
    EXPECT_TRUE(h.bng_flags & IM_BNG_L2_OVHD_OFFSET);
    // Only the low 31 bits are compared; the top bit of 0x80000005 is set as well.
    EXPECT_EQ(h.igmp_bw_usage & 0x7fffffff, 5);
    EXPECT_EQ(h.min_shape_bw, 64u);

    // Back to network order gives the golden bytes again.
    qos_ea_init_data_hdr back = h;
    // Swaps in place, hence the copy. The comparison spans all 176 bytes, so bytes that belong to
    // no number set above must come through unchanged too.
    qos_ea_init_data_hdr_swap(&back);
    EXPECT_EQ(std::memcmp(&back, net, sizeof(net)), 0);
}

TEST_F(ImMsgTest, TheLongestAcceptedPolicyNameHasSixtyThreeCharacters)
{
    qos_ea_init_data_hdr raw{}, out{};
    // The struct is zeroed, so byte 63 is the terminator that makes this name acceptable.
    std::memset(raw.policy_name, 'a', 63);
    EXPECT_EQ(qos_ea_init_data_hdr_to_host(&raw, sizeof(raw), &out, trace_), QOS_EA_OK);
    EXPECT_EQ(std::strlen(out.policy_name), 63u);
    raw.policy_name[63] = 'a'; // the field holds no terminator any more
    EXPECT_EQ(qos_ea_init_data_hdr_to_host(&raw, sizeof(raw), &out, trace_), QOS_EA_ERR_MSG_NAME);
}

TEST_F(ImMsgTest, PolicyNameCopyIsBoundedAndTerminated)
{
    qos_ea_init_data_hdr h{};
    std::memset(h.policy_name, 'p', sizeof(h.policy_name)); // no terminator inside the field
    char name[65];
    // Filled with x so that the terminator at index 64 is known to be written by the copy and not
    // left over. The return value is the number of characters copied, 64 here and 7 for the 8-byte
    // buffer, not the length of the source.
    std::memset(name, 'x', sizeof(name));
    EXPECT_EQ(im_policy_name_copy(name, sizeof(name), &h), 64u);
    EXPECT_EQ(name[64], '\0');
    char small[8];
    EXPECT_EQ(im_policy_name_copy(small, sizeof(small), &h), 7u);
    EXPECT_STREQ(small, "ppppppp");
}

// ---- Iteration -----------------------------------------------------------------------------

TEST_F(ImMsgTest, VisitsEachRecordByItsOwnLength)
{
    raw_msg m;
    // The lengths differ so that stepping by sizeof(im_caps_record) would miss the second record,
    // which starts 40 bytes later than that.
    const uint32_t lens[] = {sizeof(im_caps_record) + 40, sizeof(im_caps_record),
                             sizeof(im_caps_record) + 8};
    size_t offs[3];
    for (int i = 0; i < 3; i++) {
        offs[i] = m.len;
        m.add(lens[i], IM_CMD_CAPS_REM, 3)->ifh = 0x100 + i;
    }
    im_batch_iter it;
    ASSERT_EQ(im_batch_begin(&it, m.bytes, m.len, IM_COUNT_U32, trace_), QOS_EA_OK);
    EXPECT_EQ(it.opcode, IM_CMD_CAPS_REM);
    const im_caps_record *r;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(im_batch_next(&it, &r), QOS_EA_OK);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(reinterpret_cast<const uint8_t *>(r), m.bytes + offs[i]);
        EXPECT_EQ(r->ifh, 0x100u + i);
    }
    // The end of the batch is no error: the code stays OK and the null record is what stops a
    // caller's loop.
    ASSERT_EQ(im_batch_next(&it, &r), QOS_EA_OK);
    EXPECT_EQ(r, nullptr);
    EXPECT_TRUE(traced().empty());
}

TEST_F(ImMsgTest, LowSixteenBitCountForRemoveBatches)
{
    raw_msg m;
    // The low 16 bits of 0x10001 are 1, which fits the single record. Read as 32 bits it is 65537,
    // far more records than the message can hold, so the same bytes are refused.
    m.add(sizeof(im_caps_record), IM_CMD_UL_REM, 0x10001);
    im_batch_iter it;
    ASSERT_EQ(im_batch_begin(&it, m.bytes, m.len, IM_COUNT_LOW16, trace_), QOS_EA_OK);
    EXPECT_EQ(it.count, 1u);
    EXPECT_EQ(im_batch_begin(&it, m.bytes, m.len, IM_COUNT_U32, trace_), QOS_EA_ERR_MSG_COUNT);
}

// One malformed message: how to spoil a good two-record caps-add batch, and what it answers.
struct malformed_case {
    const char *name;
    // Changes the batch in place. The pointers lead into the message buffer, so the walk sees the
    // change.
    void (*spoil)(raw_msg &m, im_caps_record *r0, im_caps_record *r1);
    qos_rc rc;
    uint32_t trace_point;
};

// Builds two records, each with a header and two member handles. The second record's handles are
// the last 8 bytes of the message, which the cases on running past its end rely on. The returned
// pointers hold only while m stays where it is.
void good_batch(raw_msg &m, im_caps_record **r0, im_caps_record **r1)
{
    *r0 = m.add(sizeof(im_caps_record), IM_CMD_CAPS_ADD, 2);
    *r1 = m.add(sizeof(im_caps_record), IM_CMD_CAPS_ADD, 2);
    for (im_caps_record *r : {*r0, *r1}) {
        uint8_t *hdr = m.data(sizeof(qos_ea_init_data_hdr));
        // Offset 32 is the policy name; the five bytes include its terminator.
        std::memcpy(hdr + 32, "pmap", 5);
        r->init_data = hdr;
        r->init_data_size_bytes = sizeof(qos_ea_init_data_hdr);
        auto *ifhs = reinterpret_cast<uint32_t *>(m.data(2 * sizeof(uint32_t)));
        ifhs[0] = 0x10;
        ifhs[1] = 0x11;
        r->latest.count = 2;
        r->latest.ifh_array = ifhs;
    }
}

// Faults in the second record show that the walk checks each record and not just the first. A
// count of 0x40000000 handles of 4 bytes is 2 to the power 32 bytes, which is 0 in 32 bits, so it
// must be refused as a count before any such product is used. A count of 200 needs 800 bytes where
// 8 are left, and is refused as truncated instead.
const malformed_case malformed_cases[] = {
    {"count zero", [](raw_msg &, im_caps_record *r0, im_caps_record *) { r0->bulk_count = 0; },
     QOS_EA_ERR_MSG_COUNT, TR_IM_BATCH_COUNT},
    {"count beyond message",
     [](raw_msg &, im_caps_record *r0, im_caps_record *) { r0->bulk_count = 0xffffffff; },
     QOS_EA_ERR_MSG_COUNT, TR_IM_BATCH_COUNT},
    {"record_len zero", [](raw_msg &, im_caps_record *r0, im_caps_record *) { r0->record_len = 0; },
     QOS_EA_ERR_MSG_RECORD_LEN, TR_IM_RECORD_LEN},
    {"record_len below a record",
     [](raw_msg &, im_caps_record *r0, im_caps_record *) { r0->record_len = 100; },
     QOS_EA_ERR_MSG_RECORD_LEN, TR_IM_RECORD_LEN},
    {"record runs past the message",
     [](raw_msg &m, im_caps_record *, im_caps_record *r1) { r1->record_len = uint32_t(m.len); },
     QOS_EA_ERR_MSG_TRUNCATED, TR_IM_RECORD_PAST_END},
    {"first record_len skips past the end",
     [](raw_msg &m, im_caps_record *r0, im_caps_record *) { r0->record_len = uint32_t(m.len - 8); },
     QOS_EA_ERR_MSG_TRUNCATED, TR_IM_RECORD_PAST_END},
    {"init data shorter than its header",
     [](raw_msg &, im_caps_record *, im_caps_record *r1) { r1->init_data_size_bytes = 175; },
     QOS_EA_ERR_MSG_INIT_DATA, TR_IM_INIT_DATA_SHORT},
    {"init data missing",
     [](raw_msg &, im_caps_record *, im_caps_record *r1) { r1->init_data = nullptr; },
     QOS_EA_ERR_MSG_INIT_DATA, TR_IM_INIT_DATA_SHORT},
    {"init data runs past the message",
     [](raw_msg &, im_caps_record *, im_caps_record *r1) { r1->init_data_size_bytes = 1u << 20; },
     QOS_EA_ERR_MSG_TRUNCATED, TR_IM_DATA_PAST_END},
    {"init data outside the message",
     [](raw_msg &m, im_caps_record *, im_caps_record *r1) {
         // The address just past the buffer, thus also past the message length; it has to be
         // refused by range without being read.
         r1->init_data = m.bytes + sizeof(m.bytes);
     },
     QOS_EA_ERR_MSG_TRUNCATED, TR_IM_DATA_PAST_END},
    {"policy name unterminated",
     [](raw_msg &, im_caps_record *, im_caps_record *r1) {
         // Fills the name field exactly, up to the instance name at 96, so only the policy name is
         // at fault.
         std::memset(r1->init_data + 32, 'a', 64);
     },
     QOS_EA_ERR_MSG_NAME, TR_IM_NAME_UNTERMINATED},
    {"instance name unterminated",
     [](raw_msg &, im_caps_record *, im_caps_record *r1) {
         std::memset(r1->init_data + 96, 'b', 33);
     },
     QOS_EA_ERR_MSG_NAME, TR_IM_NAME_UNTERMINATED},
    {"member count does not fit",
     [](raw_msg &, im_caps_record *, im_caps_record *r1) { r1->latest.count = 0x40000000; },
     QOS_EA_ERR_MSG_COUNT, TR_IM_LIST_COUNT},
    {"member handles run past the message",
     [](raw_msg &, im_caps_record *, im_caps_record *r1) { r1->latest.count = 200; },
     QOS_EA_ERR_MSG_TRUNCATED, TR_IM_DATA_PAST_END},
    {"member handles missing",
     [](raw_msg &, im_caps_record *, im_caps_record *r1) { r1->latest.ifh_array = nullptr; },
     QOS_EA_ERR_MSG_TRUNCATED, TR_IM_DATA_PAST_END},
};

class ImMalformedTest : public ImMsgTest, public ::testing::WithParamInterface<malformed_case>
{
};

// Walks a batch as a handler would: every record, its header and its latest list.
qos_rc walk(const raw_msg &m, ltrace_ctx *trace)
{
    im_batch_iter it;
    qos_rc rc = im_batch_begin(&it, m.bytes, m.len, IM_COUNT_U32, trace);
    const im_caps_record *r = nullptr;
    // Each step's code lands in rc, so the first failure ends the loop and is returned. A good
    // batch ends it with OK and a null record.
    while (rc == QOS_EA_OK && (rc = im_batch_next(&it, &r)) == QOS_EA_OK && r) {
        qos_ea_init_data_hdr h;
        rc = im_batch_record_hdr(&it, r, &h);
        // The list is checked only after the header passed, so one fault yields one code and one
        // trace record.
        if (rc == QOS_EA_OK)
            rc = im_batch_check_ul_list(&it, &r->latest);
    }
    return rc;
}

TEST_P(ImMalformedTest, IsRefusedWithItsCodeAndATraceRecord)
{
    raw_msg m;
    im_caps_record *r0, *r1;
    good_batch(m, &r0, &r1);
    // Proves the batch is good before it is spoiled, so the refusal below can only come from the
    // change. The single trace line expected later also shows that this first walk traced nothing.
    ASSERT_EQ(walk(m, trace_), QOS_EA_OK);
    GetParam().spoil(m, r0, r1);
    EXPECT_EQ(walk(m, trace_), GetParam().rc);
    auto lines = traced();
    ASSERT_EQ(lines.size(), 1u);
    char id[32];
    std::snprintf(id, sizeof(id), "id 0x%08x", GetParam().trace_point);
    EXPECT_NE(lines[0].find(id), std::string::npos) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(Batches, ImMalformedTest, ::testing::ValuesIn(malformed_cases),
                         [](const auto &info) {
                             // Test names may hold only letters, digits and underscores, so "count
                             // zero" becomes count_zero. The names must also stay distinct after
                             // this replacement.
                             std::string n = info.param.name;
                             for (char &c : n)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return n;
                         });

TEST_F(ImMsgTest, MessageShorterThanOneRecordIsRefused)
{
    raw_msg m;
    m.add(sizeof(im_caps_record), IM_CMD_CAPS_ADD, 1);
    im_batch_iter it;
    EXPECT_EQ(im_batch_begin(&it, m.bytes, sizeof(im_caps_record) - 1, IM_COUNT_U32, trace_),
              QOS_EA_ERR_MSG_TRUNCATED);
    EXPECT_EQ(im_batch_begin(&it, nullptr, 0, IM_COUNT_U32, nullptr), QOS_EA_ERR_MSG_TRUNCATED);
    const im_caps_record *r;
    // After a refused begin the iterator yields no records, so a loop that goes on regardless
    // visits nothing.
    EXPECT_EQ(im_batch_next(&it, &r), QOS_EA_OK);
    EXPECT_EQ(r, nullptr);
}

TEST_F(ImMsgTest, SatelliteBaseCountsOutsideOneToTenAreRefused)
{
    // 0 and 11 lie just outside the accepted range and 10 is its upper end.
    for (uint32_t count : {0u, 11u, 10u}) {
        raw_msg m;
        im_caps_record *r = m.add(sizeof(im_caps_record), IM_CMD_UL_ADD, 1);
        auto *ifhs = reinterpret_cast<uint32_t *>(m.data(8));
        auto *base = reinterpret_cast<im_sat_base_info *>(m.data(sizeof(im_sat_base_info)));
        // Holds exactly ten handles and ends the message. A count of 11 would therefore also run
        // past the end, yet it must be answered as a bad count.
        auto *bases = reinterpret_cast<uint32_t *>(m.data(10 * sizeof(uint32_t)));
        ifhs[0] = 0x30;
        base->base_count = count;
        base->base_ifh_array = bases;
        r->affected = {1, {}, ifhs, nullptr, base};
        im_batch_iter it;
        const im_caps_record *rec;
        ASSERT_EQ(im_batch_begin(&it, m.bytes, m.len, IM_COUNT_LOW16, trace_), QOS_EA_OK);
        ASSERT_EQ(im_batch_next(&it, &rec), QOS_EA_OK);
        EXPECT_EQ(im_batch_check_ul_list(&it, &rec->affected),
                  count == 10 ? QOS_EA_OK : QOS_EA_ERR_MSG_COUNT)
            << count;
        // The member's handle can be read whether or not the list was accepted.
        EXPECT_EQ(im_ul_list_ifh(&rec->affected, 0), 0x30u);
    }
}

// ---- Replies -------------------------------------------------------------------------------

TEST_F(ImMsgTest, CapsRemoveReplyCarriesHandlesAndCodesOnly)
{
    im_notif_reply reply;
    // The flags choose which arrays the reply gets; those not asked for stay null, as checked
    // below.
    ASSERT_EQ(im_reply_create(&reply, IM_CMD_CAPS_REM, 77, 2, IM_REPLY_HANDLES | IM_REPLY_STATUS),
              QOS_EA_OK);
    im_reply_set_record(&reply, 0, 0x100, QOS_EA_OK);
    im_reply_set_record(&reply, 1, 0x101, QOS_EA_ERR_INVALID);
    im_reply_set_source(&reply, 9, IM_CAPS_EGRESS);
    EXPECT_EQ(at<uint16_t>(&reply, 0), IM_CMD_CAPS_REM);
    EXPECT_EQ(at<uint32_t>(&reply, 4), 77u);
    EXPECT_EQ(at<uint16_t>(&reply, 16), 9);
    EXPECT_EQ(at<uint16_t>(&reply, 18), IM_CAPS_EGRESS);
    EXPECT_EQ(reply.ifh_array[1], 0x101u);
    EXPECT_EQ(reply.status_array[1], QOS_EA_ERR_INVALID);
    EXPECT_EQ(reply.mbr_status_array, nullptr);
    EXPECT_EQ(reply.dpc_reply, nullptr);
    im_reply_release(&reply, 2);
    // Release also clears the pointers, so the reply does not keep addresses of freed memory.
    EXPECT_EQ(reply.ifh_array, nullptr);
}

TEST_F(ImMsgTest, CapsAddReplyKeepsMemberCodesAndDpcReplyKeepsPayloads)
{
    im_notif_reply reply;
    ASSERT_EQ(im_reply_create(&reply, IM_CMD_CAPS_ADD, 1, 2,
                              IM_REPLY_HANDLES | IM_REPLY_STATUS | IM_REPLY_MEMBERS),
              QOS_EA_OK);
    const uint32_t codes[] = {0, QOS_EA_ERR_NOMEM};
    // Only record 1 gets member codes; record 0 keeps a null entry, which release has to cope
    // with.
    ASSERT_EQ(im_reply_set_members(&reply, 1, codes, 2), QOS_EA_OK);
    EXPECT_EQ(reply.mbr_status_array[0], nullptr);
    EXPECT_EQ(reply.mbr_status_array[1][1], QOS_EA_ERR_NOMEM);
    im_reply_release(&reply, 2);

    ASSERT_EQ(im_reply_create(&reply, IM_CMD_DPC, 1, 1,
                              IM_REPLY_HANDLES | IM_REPLY_STATUS | IM_REPLY_DPC),
              QOS_EA_OK);
    ASSERT_NE(reply.dpc_reply, nullptr);
    EXPECT_EQ(at<uint32_t>(reply.dpc_reply, 0), IM_DPC_REPLY_FLAGS);
    reply.dpc_reply->payload_array[0] = calloc(1, 32); // released with the reply
    reply.dpc_reply->payload_len_array[0] = 32;
    im_reply_release(&reply, 1);
}

TEST_F(ImMsgTest, SingleReplyNamesTheKindAnswered)
{
    im_notif_reply reply;
    ASSERT_EQ(im_reply_single(&reply, IM_CMD_INIT_DATA_UPD, 5, IM_CAPS_INGRESS,
                              IM_DPC_POLICY_CHANGE, 0x42, 0),
              QOS_EA_OK);
    EXPECT_EQ(reply.cmd, IM_CMD_INIT_DATA_UPD);
    EXPECT_EQ(reply.proto, 0);
    EXPECT_EQ(reply.caps, IM_CAPS_INGRESS);
    // The kind answered is stored at byte 40 of the reply, and the handle becomes the only record,
    // hence the release with a count of 1.
    EXPECT_EQ(at<uint32_t>(&reply, 40), IM_DPC_POLICY_CHANGE);
    EXPECT_EQ(reply.ifh_array[0], 0x42u);
    im_reply_release(&reply, 1);
}

} // namespace
