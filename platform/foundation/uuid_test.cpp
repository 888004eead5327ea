#include "platform/foundation/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace foundation {
namespace {

TEST(Uuid, TextIsUpperCaseInGroups) {
    const struct {
        std::array<std::uint8_t, 16> bytes;
        const char* text;
    } cases[] = {
        {{}, "00000000-0000-0000-0000-000000000000"},
        {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10},
         "01234567-89AB-CDEF-FEDC-BA9876543210"},
    };
    for (const auto& c : cases) EXPECT_EQ(Uuid{c.bytes}.text(), c.text);
}

TEST(Uuid, RandomOnesAreVersionFourAndDistinct) {
    std::set<Uuid> seen;
    for (int i = 0; i < 64; ++i) {
        const Uuid id = Uuid::random();
        EXPECT_EQ(id.bytes[6] >> 4, 4);
        EXPECT_EQ(id.bytes[8] >> 6, 2);
        EXPECT_EQ(id.text()[14], '4');
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace foundation
