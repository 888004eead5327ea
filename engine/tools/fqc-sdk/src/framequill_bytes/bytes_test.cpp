#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "framequill_bytes/buffer_pool.hpp"
#include "framequill_bytes/byte_order.hpp"
#include "framequill_bytes/fourcc.hpp"
#include "framequill_bytes/utf8.hpp"

namespace {

TEST(ByteOrder, BothOrdersAtEveryWidth) {
    const std::array<std::uint8_t, 9> bytes{0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0xFF};
    EXPECT_EQ(fqc::load_le16(bytes.data()), 0x0201u);
    EXPECT_EQ(fqc::load_be16(bytes.data()), 0x0102u);
    EXPECT_EQ(fqc::load_le24(bytes, 6), 0xFF0807u);
    EXPECT_EQ(fqc::load_le32(bytes, 5), 0xFF080706u);
    EXPECT_EQ(fqc::load_be32(bytes, 5), 0x060708FFu);
    EXPECT_EQ(fqc::load_le64(bytes.data()), 0x0807060504030201u);
    EXPECT_EQ(fqc::load_be64(bytes, 1), 0x02030405060708FFu);

    std::vector<std::uint8_t> out;
    fqc::append_be16(out, 0xA1B2);
    fqc::append_be32(out, 0xC1C2C3C4);
    fqc::append_be64(out, 0x0102030405060708);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0xA1, 0xB2, 0xC1, 0xC2, 0xC3, 0xC4, 1, 2, 3, 4, 5, 6, 7, 8}));
    std::array<std::uint8_t, 8> stored{};
    fqc::store_le64(stored.data(), 0x8877665544332211);
    EXPECT_EQ(fqc::load_le64(stored), 0x8877665544332211u);
    fqc::store_be32(stored.data() + 4, 0xDEADBEEF);
    EXPECT_EQ(fqc::load_be32(stored, 4), 0xDEADBEEFu);

    static_assert(fqc::fourcc("Hap1") == 0x48617031u);
    EXPECT_EQ(fqc::fourcc_text(fqc::fourcc("nclc")), "nclc");
}

// The two repairs differ only in how many replacement characters a broken sequence gives.
TEST(Utf8, RepairsBySubpartOrByByte) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in, bySubpart, byByte;
    };
    const Case cases[] = {
        {"ok \xc3\xa9 \xf0\x9f\x8e\xac", "ok \xc3\xa9 \xf0\x9f\x8e\xac", "ok \xc3\xa9 \xf0\x9f\x8e\xac"},
        {"bad \xff end", "bad " + r + " end", "bad " + r + " end"},
        {"cut \xe2\x80", "cut " + r, "cut " + r + r},
        {"cut \xe2\x80x", "cut " + r + "x", "cut " + r + r + "x"},
        {"overlong \xc0\xaf", "overlong " + r + r, "overlong " + r + r},
        {"surrogate \xed\xa0\x80", "surrogate " + r + r + r, "surrogate " + r + r + r},
        {"beyond \xf4\x90\x80\x80", "beyond " + r + r + r + r, "beyond " + r + r + r + r},
        {"\xf0\x9f\x8e", r, r + r + r},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(fqc::utf8_lossy(c.in), c.bySubpart);
        EXPECT_EQ(fqc::utf8_lossy_bytewise(c.in), c.byByte);
        EXPECT_EQ(fqc::valid_utf8(c.in), c.in == c.bySubpart);
    }
}

// A cut never leaves part of a character behind, whatever the limit lands on.
TEST(Utf8, PrefixEndsOnACharacterBoundary) {
    const std::string cjk = "\xe6\x98\xa0";  // three bytes
    const std::string emoji = "\xf0\x9f\x8e\xac";
    struct Case {
        std::string text;
        std::size_t limit;
        std::string prefix;
    };
    const Case cases[] = {
        {"abc", 5, "abc"},
        {"abc", 2, "ab"},
        {"abc", 0, ""},
        {cjk + cjk, 6, cjk + cjk},
        {cjk + cjk, 5, cjk},
        {cjk + cjk, 4, cjk},
        {cjk + cjk, 3, cjk},
        {cjk + cjk, 2, ""},
        {"a" + emoji, 4, "a"},
        {"a" + emoji, 5, "a" + emoji},
        {"a\xc3\xa9", 2, "a"},
        // An ill-formed subpart is kept or dropped whole, like one character.
        {"a\xe6\x98" "b", 2, "a"},
        {"a\xe6\x98" "b", 3, "a\xe6\x98"},
        {"a\xff" "b", 2, "a\xff"},
        {"a\xff\xfe", 2, "a\xff"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " / " + std::to_string(c.limit));
        EXPECT_EQ(fqc::utf8_prefix(c.text, c.limit), c.prefix);
    }
}

TEST(BufferPool, LoansHeldTogetherNeverShareAndReturnedOnesAreKept) {
    fqc::BufferPool pool;
    const std::uint8_t* first_data = nullptr;
    {
        const auto first = pool.borrow();
        const auto second = pool.borrow();
        EXPECT_NE(&*first, &*second);
        first->assign(1000, 7);
        first_data = first->data();
    }
    // Both came back: the next two loans are those buffers, contents and capacity kept.
    const auto again = pool.borrow();
    const auto other = pool.borrow();
    EXPECT_TRUE(again->data() == first_data || other->data() == first_data);
    const auto third = pool.borrow();
    EXPECT_TRUE(third->empty()) << "a third loan at once is a new buffer";
}

}  // namespace
