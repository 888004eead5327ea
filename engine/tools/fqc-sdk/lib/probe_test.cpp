#include "lib/probe.hpp"

#include <gtest/gtest.h>

#include "testing/fixtures.hpp"

#include <cstring>
#include <fstream>

#include "framequill_mov/atoms.hpp"
#include "framequill_mov/reader.hpp"
#include "framequill_mov/writer.hpp"

namespace fqc {
namespace {

using testing::TempDir;

void write_movie(const std::filesystem::path& path, const Metadata& meta, std::uint32_t frames) {
    auto writer = mov::Writer::create(path, meta);
    ASSERT_TRUE(writer) << writer.error().message;
    for (std::uint32_t i = 0; i < frames; ++i) {
        Words packet(4 * meta.blocks(), i * 2654435761u);
        ASSERT_TRUE(writer->push_packet(packet));
    }
    ASSERT_TRUE(std::move(*writer).finish());
}

Metadata meta_of(Profile profile, std::uint32_t fps_num, std::uint32_t fps_den) {
    Metadata meta;
    meta.width = 16;
    meta.height = 8;
    meta.fps_num = fps_num;
    meta.fps_den = fps_den;
    meta.transfer = 3;
    meta.primaries = 1;
    meta.profile = profile;
    return meta;
}

TEST(Probe, DescribesAnFqcMovieWithSortedKeys) {
    TempDir dir;
    write_movie(dir.path() / "a.mov", meta_of(Profile::astc8x8, 30000, 1001), 300);
    auto probed = probe(dir.path() / "a.mov");
    ASSERT_TRUE(probed) << probed.error().message;
    EXPECT_EQ(probed->dump(),
              R"({"alpha":0,"duration":10.01,"fps":29.97002997002997,"fqc":true,"frames":300,"height":8,)"
              R"("profile":"FQC Normal","transfer":3,"width":16})");
}

TEST(Probe, NamesEachProfileAndCarriesAlphaAndTransfer) {
    TempDir dir;
    Metadata meta = meta_of(Profile::astc6x6, 25, 1);
    meta.alpha_depth = 8;
    meta.transfer = 2;
    write_movie(dir.path() / "b.mov", meta, 50);
    auto probed = probe(dir.path() / "b.mov");
    ASSERT_TRUE(probed) << probed.error().message;
    EXPECT_EQ((*probed)["profile"], "FQC High Quality");
    EXPECT_EQ((*probed)["alpha"], 8);
    EXPECT_EQ((*probed)["transfer"], 2);
    EXPECT_EQ((*probed)["fps"], 25.0);
    EXPECT_EQ((*probed)["duration"], 2.0);
    EXPECT_EQ((*probed)["fqc"], true);
}

TEST(Probe, ReportsTheReadersRefusalOfAnFqcMovie) {
    TempDir dir;
    const auto path = dir.path() / "legacy.mov";
    write_movie(path, meta_of(Profile::astc8x8, 30, 1), 2);
    // Rename the sample entry to the retired FQ10 code in place; the sizes stay the same.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), {});
    const auto at = bytes.rfind("FQ08");
    ASSERT_NE(at, std::string::npos);
    file.seekp(static_cast<std::streamoff>(at));
    file.write("FQ10", 4);
    file.close();
    ASSERT_TRUE(mov::is_fqc(path));
    auto probed = probe(path);
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error().message, mov::legacy_codec_error);
}

TEST(Probe, HandsOtherFilesToTheStreamProbe) {
    TempDir dir;
    const auto path = dir.path() / "notes.txt";
    std::ofstream(path) << "not a movie";
    auto probed = probe(path);
    ASSERT_FALSE(probed);
    EXPECT_EQ(probed.error().message, probe_streams(path).error().message);
}

TEST(Probe, DescribesOtherMoviesByTheirStreams) {
    TempDir dir;
    const auto path = dir.path() / "clip.mov";
    fqc::testing::ClipSpec spec;
    spec.audio.push_back({});
    fqc::testing::write_clip(path, spec);
    auto probed = probe(path);
    ASSERT_TRUE(probed) << probed.error().message;
    ASSERT_TRUE((*probed)["streams"].is_array());
    EXPECT_EQ((*probed)["streams"][0]["codec_type"], "video");
    EXPECT_EQ((*probed)["streams"][0]["width"], spec.video->width);
    EXPECT_EQ((*probed)["streams"][1]["codec_type"], "audio");
    EXPECT_FALSE(probed->contains("fqc"));
}

}  // namespace
}  // namespace fqc
