#include "framequill_mov/atoms.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "framequill_mov/mov_testing.hpp"

namespace fqc::mov {
namespace {

using testing::TempDir;

Bytes as_bytes_copy(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) append(out, p);
    return out;
}

TEST(Atoms, SplitsABoxListAndKeepsPayloadViews) {
    const Bytes range = cat({atom("abcd", words({7})), atom("free", {}), atom("abcd", Bytes{1, 2, 3})});
    auto boxes = atoms(range);
    ASSERT_TRUE(boxes);
    ASSERT_EQ(boxes->size(), 3u);
    EXPECT_EQ((*boxes)[0].type, "abcd");
    EXPECT_EQ(get32((*boxes)[0].payload, 0), 7u);
    EXPECT_TRUE((*boxes)[1].payload.empty());
    EXPECT_EQ((*boxes)[2].payload.size(), 3u);
    EXPECT_TRUE(atoms({})->empty());
}

TEST(Atoms, RefusesMalformedBoxLists) {
    struct Case {
        const char* name;
        Bytes range;
        const char* message;
    };
    const Case cases[] = {
        {"three bytes left", Bytes{0, 0, 0}, "Truncated MOV field"},
        {"trailing bytes after an atom", cat({atom("free", {}), Bytes{0, 0}}), "Truncated MOV field"},
        {"size below the header", cat({words({7}), Bytes{'f', 'r', 'e', 'e'}}), "Invalid MOV atom bounds"},
        {"size past the range", cat({words({9}), Bytes{'f', 'r', 'e', 'e'}}), "Invalid MOV atom bounds"},
        {"four bytes of size only", words({8}), "Invalid MOV atom bounds"},
        {"64-bit sizes are not read here", cat({words({1}), Bytes{'f', 'r', 'e', 'e'}, Bytes(8, 0)}),
         "Invalid MOV atom bounds"},
    };
    for (const Case& c : cases) {
        auto boxes = atoms(c.range);
        ASSERT_FALSE(boxes) << c.name;
        EXPECT_EQ(boxes.error().message, c.message) << c.name;
    }
}

TEST(Atoms, ChildFindsExactlyOne) {
    const Bytes range = cat({atom("aaaa", words({1})), atom("bbbb", words({2})), atom("bbbb", words({3}))});
    auto a = child(range, "aaaa");
    ASSERT_TRUE(a);
    EXPECT_EQ(get32(*a, 0), 1u);
    EXPECT_EQ(child(range, "bbbb").error().message, "Duplicate MOV atom");
    EXPECT_EQ(child(range, "cccc").error().message, "Missing MOV atom");
    EXPECT_EQ(child(Bytes{0, 0}, "aaaa").error().message, "Truncated MOV field");
}

TEST(Atoms, BoxExtentReadsEachSizeForm) {
    struct Case {
        const char* name;
        Bytes head;
        std::uint64_t left;
        std::optional<BoxExtent> extent;
        BoxExtentFault fault;
    };
    const auto sized = [](std::uint32_t size) { return cat({words({size}), as_bytes_copy("abcd")}); };
    const auto wide = [](std::uint64_t size) {
        Bytes head = cat({words({1}), as_bytes_copy("abcd")});
        put64(head, size);
        return head;
    };
    const Case cases[] = {
        {"32-bit size", sized(12), 20, BoxExtent{8, 12}, {}},
        {"header only", sized(8), 8, BoxExtent{8, 8}, {}},
        {"to the end of the range", sized(0), 40, BoxExtent{8, 40}, {}},
        {"64-bit size", wide(24), 30, BoxExtent{16, 24}, {}},
        {"64-bit size with no room for it", sized(1), 12, std::nullopt, BoxExtentFault::short_size},
        {"size below its header", sized(7), 20, std::nullopt, BoxExtentFault::bounds},
        {"64-bit size below its header", wide(15), 30, std::nullopt, BoxExtentFault::bounds},
        {"past the range", sized(21), 20, std::nullopt, BoxExtentFault::bounds},
        {"64-bit size past the range", wide(std::uint64_t{1} << 40), 30, std::nullopt, BoxExtentFault::bounds},
    };
    for (const Case& c : cases) {
        const auto got = box_extent(c.head, c.left);
        if (c.extent) {
            ASSERT_TRUE(got) << c.name;
            EXPECT_EQ(got->header_size, c.extent->header_size) << c.name;
            EXPECT_EQ(got->size, c.extent->size) << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error(), c.fault) << c.name;
        }
    }
}

TEST(Atoms, BuildersWriteBigEndianFields) {
    EXPECT_EQ(atom("ftyp", Bytes{9}), (Bytes{0, 0, 0, 9, 'f', 't', 'y', 'p', 9}));
    EXPECT_EQ(words({0x01020304, 5}), (Bytes{1, 2, 3, 4, 0, 0, 0, 5}));
    const Bytes header = time_header(0x0102030405060708ull);
    ASSERT_EQ(header.size(), 32u);
    EXPECT_EQ(get32(header, 0), 0x01000000u);
    EXPECT_EQ(get64(header, 4), 0u);
    EXPECT_EQ(get64(header, 12), 0u);
    EXPECT_EQ(get32(header, 20), 1000u);
    EXPECT_EQ(get64(header, 24), 0x0102030405060708ull);
}

Result<TopLevel> boxes_of(const TempDir& dir, const Bytes& bytes) {
    static int counter = 0;
    const auto path = dir / ("f" + std::to_string(counter++));
    testing::write_file(path, bytes);
    auto file = File::open_read(path);
    if (!file) return std::unexpected(file.error());
    return read_boxes(*file);
}

TEST(ReadBoxes, FindsMoovAndEveryMdatRange) {
    TempDir dir;
    Bytes wide_mdat = cat({words({1}), as_bytes_copy("mdat"), Bytes{0, 0, 0, 0, 0, 0, 0, 20}, Bytes{1, 2, 3, 4}});
    const Bytes file = cat({atom("ftyp", words({0})), wide_mdat, atom("mdat", Bytes{9}), atom("moov", words({42})),
                            atom("free", {})});
    auto top = boxes_of(dir, file);
    ASSERT_TRUE(top) << top.error().message;
    EXPECT_EQ(top->moov, words({42}));
    ASSERT_EQ(top->mdat.size(), 2u);
    EXPECT_EQ(top->mdat[0].start, 12u + 16u);
    EXPECT_EQ(top->mdat[0].end, 12u + 20u);
    EXPECT_EQ(top->mdat[1].start, 32u + 8u);
    EXPECT_EQ(top->mdat[1].end, 32u + 9u);
}

TEST(ReadBoxes, SizeZeroRunsToTheEndOfTheFile) {
    TempDir dir;
    const Bytes file = cat({atom("moov", words({1})), words({0}), as_bytes_copy("mdat"), Bytes(5, 7)});
    auto top = boxes_of(dir, file);
    ASSERT_TRUE(top) << top.error().message;
    ASSERT_EQ(top->mdat.size(), 1u);
    EXPECT_EQ(top->mdat[0].start, 20u);
    EXPECT_EQ(top->mdat[0].end, file.size());
}

TEST(ReadBoxes, RefusesBadFiles) {
    TempDir dir;
    struct Case {
        const char* name;
        Bytes file;
        const char* message;
    };
    const Case cases[] = {
        {"empty file", {}, "Not an FQC MOV (no moov)"},
        {"no moov", atom("mdat", Bytes{1}), "Not an FQC MOV (no moov)"},
        {"two moov atoms", cat({atom("moov", {}), atom("moov", {})}), "Invalid MOV metadata size"},
        {"size past the end", cat({words({100}), as_bytes_copy("moov")}), "Invalid MOV file bounds"},
        {"size below the header", cat({words({4}), as_bytes_copy("moov")}), "Invalid MOV file bounds"},
        {"64-bit size below its header", cat({words({1}), as_bytes_copy("mdat"), Bytes{0, 0, 0, 0, 0, 0, 0, 8}}),
         "Invalid MOV file bounds"},
        {"64-bit header cut short", cat({atom("moov", {}), words({1}), as_bytes_copy("mdat")}),
         "Invalid MOV file bounds"},
        {"trailing bytes", cat({atom("moov", {}), Bytes{0, 0, 0}}), "Invalid MOV file bounds"},
    };
    for (const Case& c : cases) {
        auto top = boxes_of(dir, c.file);
        ASSERT_FALSE(top) << c.name;
        EXPECT_EQ(top.error().message, c.message) << c.name;
    }
}

TEST(ReadBoxes, RefusesAMoovAbove256MiBBeforeReadingIt) {
    TempDir dir;
    const auto path = dir / "big.mov";
    const std::uint64_t payload = max_moov_payload + 1;
    Bytes head = cat({words({1}), as_bytes_copy("moov")});
    put64(head, payload + 16);
    testing::write_file(path, head);
    std::filesystem::resize_file(path, payload + 16);  // sparse: no disk space used
    auto file = File::open_read(path);
    ASSERT_TRUE(file);
    auto top = read_boxes(*file);
    ASSERT_FALSE(top);
    EXPECT_EQ(top.error().message, "Invalid MOV metadata size");
}

}  // namespace
}  // namespace fqc::mov
