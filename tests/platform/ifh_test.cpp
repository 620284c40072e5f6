#include "platform/ifh/ifh.h"
#include "platform/ifh/ifh_port.h"
#include "platform/np/np_port.h"
#include "tests/support/runtime_fixture.h"

#include <fstream>
#include <gtest/gtest.h>
#include <tuple>
#include <utility>

namespace
{

using IfhQueries = e2e::RuntimeDirTest;

// Each query answers from the card's entry as the card holds it: numbers written as strings,
// flags written as numbers, fields that are missing, the first entry of a handle, and the
// micro-IDB's network processors from "uidb_nps" or "np".
TEST_F(IfhQueries, AnswerFromTheCardsEntry)
{
    plat::doc_save("card", {{"interfaces",
                             {{{"ifh", "0x10"},
                               {"pm_type", 2},
                               {"im_type", "0x3c"},
                               {"np", 1},
                               {"port", 0x020304},
                               {"parent_ifh", 0x8},
                               {"mim", true},
                               {"virtual", 1},
                               {"l2", true},
                               {"satellite", true},
                               {"sat_vport", 7},
                               {"icl_ifh", "0x44"},
                               {"icl_redundant", true},
                               {"icl_lag_id", 9},
                               {"is_icl", 1},
                               {"lag_id", 0},
                               {"channel_id", 5},
                               {"virtual_port", 6},
                               {"uidb_index_in", 0x11},
                               {"uidb_index_out", 0x12},
                               {"uidb_nps", {0, 2}}},
                              {{"ifh", 0x20}, {"pm_type", 3}, {"np", 3}, {"bundle_ifh", 0x30}},
                              {{"ifh", 0x10}, {"pm_type", 4}}, // a second entry is not read
                              {{"ifh", 0x40}, {"pm_type", 8}, {"uidb_index_in", 1}, {"np", 20}},
                              {{"ifh", 0x50}, {"on_bundle", true}, {"uidb_index_in", 2}}}}});

    // pm_type, im_type, np, port, parent_ifh, bundle_ifh, is_mim
    auto info_of = [](uint32_t ifh) {
        ifh_info_t i{};
        uint32_t rc = ifh_info(ifh, &i);
        return std::tuple(rc, i.pm_type, i.im_type, i.np, i.port, i.parent_ifh, i.bundle_ifh,
                          i.is_mim);
    };
    EXPECT_EQ(info_of(0x10), std::tuple(0u, 2u, 0x3cu, 1u, 0x020304u, 0x8u, 0u, 1u));
    EXPECT_EQ(info_of(0x20), std::tuple(0u, 3u, 0u, 3u, 0u, 0u, 0x30u, 0u));
    EXPECT_EQ(std::get<0>(info_of(0x99)), 2u);

    uint32_t u = 0;
    bool flag = false;
    EXPECT_EQ(ifh_2_iftype(0x10, &u), 0u);
    EXPECT_EQ(u, 0x3cu);
    EXPECT_EQ(imc_ifhandle_is_virtual(0x10, &flag), 0u);
    EXPECT_TRUE(flag);
    EXPECT_EQ(imc_ifhandle_is_virtual(0x20, &flag), 0u);
    EXPECT_FALSE(flag);
    EXPECT_TRUE(platform_ifhandle_is_l2(0x10));
    EXPECT_FALSE(platform_ifhandle_is_l2(0x20));
    // A bundle by its kind, its bundle or its flag.
    for (auto [ifh, is_bundle] :
         {std::pair{0x10u, false}, {0x20u, true}, {0x40u, true}, {0x50u, true}, {0x99u, false}})
        EXPECT_EQ(platform_ifhandle_is_bundle(ifh), is_bundle) << std::hex << ifh;

    // is_sat, sat_vport, icl_redundant, icl_ifh, icl_lag_id, is_icl
    auto sat_of = [](uint32_t ifh) {
        ifh_sat_port_info p{};
        uint32_t rc = ifh_2_port_info(ifh, &p);
        return std::tuple(rc, p.is_sat, p.sat_vport, p.icl_redundant, p.icl_ifh, p.icl_lag_id,
                          p.is_icl);
    };
    EXPECT_EQ(sat_of(0x10), std::tuple(0u, 1u, 7u, 1u, 0x44u, 9u, 1u));
    EXPECT_EQ(sat_of(0x20), std::tuple(0u, 0u, 0u, 0u, 0u, 0u, 0u));
    EXPECT_EQ(std::get<0>(sat_of(0x99)), IFH_ERR_NOT_FOUND);

    // A LAG id of 0 is there; a missing one is not.
    u = 1;
    EXPECT_EQ(ifh_2_lag_id(0x10, &u), 0u);
    EXPECT_EQ(u, 0u);
    EXPECT_EQ(ifh_2_lag_id(0x20, &u), uint32_t(QOS_EA_ERR_IFLX_TOP_CLASSES));
    EXPECT_EQ(ifh_2_channel_id(0x10, &u), 0u);
    EXPECT_EQ(u, 5u);
    EXPECT_EQ(ifh_2_virtual_port_id(0x10, &u), 0u);
    EXPECT_EQ(u, 6u);
    EXPECT_EQ(ifh_2_channel_id(0x99, &u), IFH_ERR_NOT_FOUND);

    uint16_t index = 0;
    EXPECT_EQ(ifh_2_ingress_uidb_index(0x10, &index), 0u);
    EXPECT_EQ(index, 0x11);
    EXPECT_EQ(ifh_2_egress_uidb_index(0x10, &index), 0u);
    EXPECT_EQ(index, 0x12);
    EXPECT_EQ(ifh_2_egress_uidb_index(0x40, &index), uint32_t(QOS_EA_ERR_IFLX_TOP_CLASSES));

    uint32_t subslot = 0, subinst = 0, port = 0;
    EXPECT_EQ(ifh_2_local_ifsubinst_subslot_ifsubinst_port(0x10, &subslot, &subinst, &port), 0u);
    EXPECT_EQ(subslot, 2u);
    EXPECT_EQ(subinst, 3u);
    EXPECT_EQ(port, 4u);
    EXPECT_EQ(ifh_2_local_ifsubinst_subslot_ifsubinst_port(0x20, &subslot, &subinst, &port),
              uint32_t(QOS_EA_ERR_IFLX_TOP_CLASSES));
}

// The per-NP form writes the index at every NP the interface lives on ("uidb_nps", else "np")
// and refuses an NP its array cannot hold or beyond the sixteen a map has.
TEST_F(IfhQueries, UidbIndexPerNpCoversTheInterfacesNps)
{
    plat::doc_save("card", {{"interfaces",
                             {{{"ifh", 1}, {"np", 5}, {"uidb_index_in", 7}, {"uidb_nps", {0, 2}}},
                              {{"ifh", 2}, {"np", 3}, {"uidb_index_in", 8}},
                              {{"ifh", 3}, {"np", 20}, {"uidb_index_in", 9}},
                              {{"ifh", 4}, {"uidb_index_in", 4}, {"uidb_nps", plat::json::array()}},
                              {{"ifh", 5}, {"np", 1}}}}});
    struct row {
        uint32_t ifh;
        uint32_t size_bytes;
        uint32_t rc;
        uint16_t map;
        uint16_t index = 0;
    };
    for (row r :
         {row{1, 32, 0, 0x5, 7}, row{1, 4, 22, 0}, row{1, 6, 0, 0x5, 7}, row{2, 32, 0, 0x8, 8},
          row{2, 6, 22, 0}, row{3, 64, 22, 0}, row{4, 0, 0, 0},
          row{5, 32, uint32_t(QOS_EA_ERR_IFLX_TOP_CLASSES), 0}, row{9, 32, IFH_ERR_NOT_FOUND, 0}}) {
        uint16_t np_index[32] = {}, aux = 1, map = 0xffff;
        uint32_t rc = ifh_2_ingress_uidb_index_v2(r.ifh, np_index, r.size_bytes, &aux, &map);
        EXPECT_EQ(rc, r.rc) << "ifh " << r.ifh << " size " << r.size_bytes;
        if (rc != 0)
            continue;
        EXPECT_EQ(map, r.map) << "ifh " << r.ifh;
        EXPECT_EQ(aux, 0);
        for (uint32_t n = 0; n < 16; n++)
            EXPECT_EQ(np_index[n], (r.map >> n) & 1 ? r.index : 0)
                << "ifh " << r.ifh << " np " << n;
    }
}

// The answers follow the card: a save of card.json or a reload of its file is seen at the next
// query, whatever other documents did in between.
TEST_F(IfhQueries, FollowTheCardWhenItChanges)
{
    auto im_type = [](uint32_t ifh) {
        uint32_t t = 0;
        return ifh_2_iftype(ifh, &t) == 0 ? t : ~0u;
    };
    plat::doc_save("card", {{"interfaces", {{{"ifh", 1}, {"im_type", 10}}}}});
    EXPECT_EQ(im_type(1), 10u);
    plat::doc_save("config", {{"x", 1}});
    EXPECT_EQ(im_type(1), 10u);
    plat::doc_save("card", {{"interfaces", {{{"ifh", 1}, {"im_type", 11}}, {{"ifh", 2}}}}});
    EXPECT_EQ(im_type(1), 11u);
    EXPECT_EQ(im_type(2), 0u);
    std::ofstream(dir_ + "/card.json") << R"({"interfaces": [{"ifh": 2, "im_type": 12}]})";
    plat::doc_reload("card");
    EXPECT_EQ(im_type(1), ~0u);
    EXPECT_EQ(im_type(2), 12u);
}

// The port ids of interfaces on every network processor: the first entry of a handle, 0 when
// it has none, 2 for a handle the card lacks; a new card is read at the next query.
TEST_F(IfhQueries, PortIdsAnswerTheFirstEntryOfAHandle)
{
    auto port_id = [](uint32_t ifh) {
        uint16_t id = 0xffff;
        uint32_t rc = ifh_2_gre_port_id(ifh, &id);
        return std::pair(rc, id);
    };
    plat::doc_save("card", {{"interfaces",
                             {{{"ifh", 0x30}, {"port_id", 7}},
                              {{"ifh", 0x10}, {"port_id", 3}},
                              {{"ifh", 0x20}},
                              {{"ifh", 0x10}, {"port_id", 9}}}}});
    EXPECT_EQ(port_id(0x10), std::pair(0u, uint16_t(3)));
    EXPECT_EQ(port_id(0x20), std::pair(0u, uint16_t(0)));
    EXPECT_EQ(port_id(0x30), std::pair(0u, uint16_t(7)));
    EXPECT_EQ(port_id(0x40).first, 2u);
    uint16_t id = 0;
    EXPECT_EQ(ifh_2_bvi_port_id(0x30, &id), 0u);
    EXPECT_EQ(id, 7u);
    plat::doc_save("card", {{"interfaces", {{{"ifh", 0x40}, {"port_id", 4}}}}});
    EXPECT_EQ(port_id(0x40), std::pair(0u, uint16_t(4)));
    EXPECT_EQ(port_id(0x10).first, 2u);
}

} // namespace
