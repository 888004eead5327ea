#include "Framequill_Converter/model/unicode_text.hpp"

#include <gtest/gtest.h>

#include "Framequill_Converter/model/error_tail.hpp"
#include "Framequill_Converter/model/file_url.hpp"

namespace converter {
namespace {

const std::string fffd = "\xEF\xBF\xBD";

TEST(UnicodeText, LossyDecodingReplacesEachMaximalSubpart) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x8E\xAC", "\xF0\x9F\x8E\xAC"},
        {"\xFF", fffd},
        {"a\x80z", "a" + fffd + "z"},
        {"\xC0\xAF", fffd + fffd},                  // overlong lead bytes are never valid
        {"\xE2\x82", fffd},                          // truncated at the end: one subpart
        {"\xE2\x82z", fffd + "z"},
        {"\xED\xA0\x80", fffd + fffd + fffd},        // surrogates
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // above U+10FFFF
        {"\xF0\x9F\x8E", fffd},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(decodeUtf8Lossy(c.in), c.out);
    }
}

TEST(UnicodeText, TrimRemovesUnicodeWhiteSpaceAtBothEndsOnly) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"", ""},
        {" \t\r\n", ""},
        {"\n  error: bad input\n", "error: bad input"},
        {"a \n b", "a \n b"},
        {"\xC2\xA0x\xE2\x80\xA8", "x"},   // no-break space, line separator
        {"\xE3\x80\x80x\xC2\x85", "x"},   // ideographic space, next line
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero width space is not white space
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(trimWhitespace(c.in), c.out);
    }
}

TEST(UnicodeText, SuffixLosesSeparatorsControlAndFormatCharacters) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"a/b:c", "abc"},
        {"_v2", "_v2"},
        {"\\x", "x"},
        {"\t\n\x01\x7F", ""},
        {"\xC2\x85x\xC2\x9F", "x"},                  // C1 controls
        {"a\xE2\x80\x8B\xE2\x80\x8Fz", "az"},        // zero width space, right-to-left mark
        {"\xEF\xBB\xBF_bom", "_bom"},
        {"\xC2\xAD-soft", "-soft"},
        {"\xF3\xA0\x80\x81tag", "tag"},              // language tag
        {"caf\xC3\xA9 \xC2\xB7 1", "caf\xC3\xA9 \xC2\xB7 1"},
        {" spaced ", " spaced "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(cleanSuffix(c.in), c.out);
    }
}

TEST(ErrorTail, KeepsTheLast8192BytesAcrossChunks) {
    std::string all;
    for (int i = 0; i < 20000; ++i) all += static_cast<char>('a' + i % 26);
    for (std::size_t chunk : {std::size_t{1}, std::size_t{100}, std::size_t{4096}, std::size_t{8192},
                              std::size_t{9000}, std::size_t{20000}}) {
        SCOPED_TRACE(chunk);
        ErrorTail tail;
        for (std::size_t at = 0; at < all.size(); at += chunk) tail.append(std::string_view(all).substr(at, chunk));
        EXPECT_EQ(tail.bytes(), all.substr(all.size() - 8192));
        EXPECT_EQ(tail.text(), all.substr(all.size() - 8192));
    }
    ErrorTail shortTail;
    shortTail.append("  warning\n");
    shortTail.append("failed\n\n");
    EXPECT_EQ(shortTail.text(), "warning\nfailed");
}

TEST(ErrorTail, ACharacterCutAtTheStartBecomesAReplacement) {
    ErrorTail tail;
    tail.append(std::string(8190, 'x'));
    tail.append("\xE2\x82\xAC!");  // the euro sign's first byte falls out
    EXPECT_EQ(tail.bytes().size(), 8192u);
    const std::string text = tail.text();
    EXPECT_TRUE(text.starts_with("x"));
    EXPECT_TRUE(text.ends_with("\xE2\x82\xAC!"));

    ErrorTail cut;
    cut.append("\xE2\x82\xAC" + std::string(8191, 'y'));
    EXPECT_EQ(cut.text(), fffd + std::string(8191, 'y'));
}

TEST(FileUrl, OnlyLocalFileUrlsGiveAPath) {
    struct Case {
        std::string url;
        std::optional<std::string> path;
    };
    const Case cases[] = {
        {"file:///m/Clip.mov", "/m/Clip.mov"},
        {"FILE:///m/a.mov", "/m/a.mov"},
        {"file://localhost/m/a.mov", "/m/a.mov"},
        {"file:/m/a.mov", "/m/a.mov"},
        {"file:///m/My%20Clip%E2%80%A6.mov", "/m/My Clip\xE2\x80\xA6.mov"},
        {"file:///m/a.mov?x=1#f", "/m/a.mov"},
        {"file:///m/100%.mov", "/m/100%.mov"},
        {"file:///m/%00.mov", std::nullopt},
        {"file://server/share/a.mov", std::nullopt},
        {"https://example.com/a.mov", std::nullopt},
        {"/m/a.mov", std::nullopt},
        {"file:relative.mov", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const auto path = filePathFromUrl(c.url);
        ASSERT_EQ(path.has_value(), c.path.has_value());
        if (path) {
            EXPECT_EQ(path->string(), *c.path);
        }
    }
    for (const char* path : {"/m/Clip.mov", "/m/My Clip #1?.mov", "/m/caf\xC3\xA9%.mov"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(filePathFromUrl(fileUrl(path)), std::filesystem::path(path));
    }
}

}  // namespace
}  // namespace converter
