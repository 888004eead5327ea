#include "framequill_worker/output_folder.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <fstream>

#include "framequill_bytes/utf8.hpp"

namespace {

namespace fs = std::filesystem;

std::string repeated(const std::string& piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// Whatever the output's name, the partial file's name and its companion's fit the folder,
// keep their unique tail whole and start with as much of the output's name as there is room
// for, cut between characters.
TEST(TemporaryName, FitsWithItsCompanionWhateverTheName) {
    const std::string cjk = "\xe6\x98\xa0";  // three bytes
    const std::string tail = ".4242.part.mov";
    const std::size_t companion = 12;
    struct Case {
        std::string name;
        std::string expected;  // empty: checked by its properties only
    };
    const Case cases[] = {
        {"Clip.mov", ".Clip.mov.4242.part.mov"},
        // The longest name left whole: 1 + 228 + 14 + 12 = 255.
        {repeated("a", 228), "." + repeated("a", 228) + tail},
        {repeated("a", 229), "." + repeated("a", 228) + tail},
        {repeated(cjk, 76) + ".mov", ""},
        {repeated(cjk, 83) + "ab.mov", ""},
        {repeated("\xff", 300), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = fqc::worker::temporary_name(c.name, tail, companion);
        if (!c.expected.empty()) {
            EXPECT_EQ(name, c.expected);
        }
        EXPECT_LE(name.size() + companion, fqc::worker::name_max);
        EXPECT_TRUE(name.ends_with(tail));
        const std::string kept = name.substr(1, name.size() - 1 - tail.size());
        EXPECT_TRUE(c.name.starts_with(kept));
        EXPECT_EQ(fqc::utf8_prefix(c.name, kept.size()), kept);
        EXPECT_GE(kept.size(), std::min(c.name.size(), fqc::worker::name_max - 1 - tail.size() - companion - 3));
    }
}

// Only "no such file" leaves a name free; a name the system cannot even look up is neither
// free nor taken.
TEST(NameTaken, OnlyNoSuchFileIsFree) {
    char pattern[] = "/tmp/fq-names-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    std::ofstream(dir / "file.mov") << "x";
    fs::create_symlink(dir / "nowhere", dir / "dangling.mov");

    struct Case {
        fs::path path;
        std::expected<bool, int> taken;
    };
    const Case cases[] = {
        {dir / "free.mov", false},
        {dir / "file.mov", true},
        {dir / "dangling.mov", true},
        {dir, true},
        {dir / std::string(300, 'x'), std::unexpected(ENAMETOOLONG)},
        {dir / "file.mov" / "inside.mov", std::unexpected(ENOTDIR)},
        {dir / "missing" / "x.mov", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(fqc::worker::name_taken(AT_FDCWD, c.path), c.taken);
    }

    auto folder = fqc::worker::OutputFolder::open(dir);
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->taken("file.mov"), true);
    EXPECT_EQ(folder->taken("free.mov"), false);
    EXPECT_EQ(folder->taken(std::string(256, 'y')), std::unexpected(ENAMETOOLONG));
    fs::remove_all(dir);
}

}  // namespace
