// Interface names from the line card's description: one 64-byte name and one result per handle,
// a name cut at 63 characters, an unknown handle answered 2 with an empty name.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/im/imc.h"
#include "platform/runtime/runtime.h"
#include "tests/support/runtime_fixture.h"

namespace
{

class ImcNames : public e2e::RuntimeDirTest
{
};

TEST_F(ImcNames, NamesOfTheCardOneByOne)
{
    std::string long_name(80, 'x');
    plat::doc_save("card", {{"interfaces",
                             {{{"ifh", "0x1080"}, {"name", "HundredGigE0/0/0/2"}},
                              {{"ifh", "0x10c0"}, {"name", long_name}}}}});
    uint32_t ifhs[3] = {0x1080, 0x7777, 0x10c0};
    char names[3][64];
    memset(names, 'z', sizeof names);
    uint32_t results[3] = {9, 9, 9};
    ASSERT_EQ(imc_interface_name(nullptr, 3, ifhs, 0, &names[0][0], results), 0);
    EXPECT_STREQ(names[0], "HundredGigE0/0/0/2");
    EXPECT_STREQ(names[1], "");
    EXPECT_EQ(std::string(names[2]), long_name.substr(0, 63));
    EXPECT_EQ(results[0], 0u);
    EXPECT_EQ(results[1], 2u);
    EXPECT_EQ(results[2], 0u);
    EXPECT_EQ(imc_interface_name(nullptr, 1, ifhs, 0, nullptr, results), 22);
}

} // namespace
