// ffmpeg and ffprobe as independent readers of the movies we write, and as the maker of
// real audio companions.
#include <gtest/gtest.h>

#include <astcenc.h>

#include <nlohmann/json.hpp>

#include "framequill_mov/mov_testing.hpp"
#include "testing/fixtures.hpp"
#include "framequill_mov/reader.hpp"
#include "testing/quality.hpp"
#include "framequill_mov/writer.hpp"

namespace fqc::mov {
namespace {

using namespace testing;


nlohmann::json ffprobe(const std::filesystem::path& path) {
    const auto [status, out] =
        run("ffprobe -v error -show_streams -show_format -of json " + fqc::testing::shell_quoted(path) + " 2>/dev/null");
    EXPECT_EQ(status, 0) << "ffprobe could not open " << path;
    return status == 0 ? nlohmann::json::parse(out) : nlohmann::json::object();
}

std::string audio_md5(const std::filesystem::path& path, int track) {
    const auto [status, out] = run("ffmpeg -nostdin -v error -i " + fqc::testing::shell_quoted(path) + " -map 0:a:" + std::to_string(track) +
                                   " -c:a pcm_s16le -f md5 - 2>/dev/null");
    EXPECT_EQ(status, 0) << "ffmpeg could not decode audio track " << track << " of " << path;
    return out;
}

std::vector<nlohmann::json> streams_of_type(const nlohmann::json& probe, const std::string& type) {
    std::vector<nlohmann::json> found;
    for (const auto& s : probe.value("streams", nlohmann::json::array()))
        if (s.value("codec_type", "") == type) found.push_back(s);
    return found;
}

TEST(Interop, FfprobeSeesEveryProfileWithItsCodeRateAndColour) {
    struct Case {
        Profile profile;
        const char* code;
        std::uint32_t transfer, primaries;
        const char* trc;
        const char* prim;
    };
    const Case cases[] = {
        {Profile::astc8x8, "FQ08", 3, 1, "bt709", "bt709"},
        {Profile::astc6x6, "FQ06", 2, 2, "iec61966-2-1", "smpte432"},
        {Profile::hdr4x4, "FQH4", 4, 3, "smpte2084", "bt2020"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        Metadata meta = make_meta(c.profile, 40, 24, 30000, 1001);
        meta.transfer = c.transfer;
        meta.primaries = c.primaries;
        if (!profile_available(meta)) {
            ADD_FAILURE() << c.code << " packets cannot be validated in this build";
            continue;
        }
        std::vector<Words> packets;
        for (std::uint32_t i = 0; i < 7; ++i) packets.push_back(synthetic_packet(meta, i, i % 2 == 0));
        write_movie(dir / "a.mov", meta, packets);
        const auto probe = ffprobe(dir / "a.mov");
        const auto video = streams_of_type(probe, "video");
        ASSERT_EQ(video.size(), 1u) << c.code;
        EXPECT_TRUE(streams_of_type(probe, "audio").empty());
        const auto& v = video[0];
        EXPECT_EQ(v.value("codec_tag_string", ""), c.code);
        EXPECT_EQ(v.value("width", 0), 40);
        EXPECT_EQ(v.value("height", 0), 24);
        EXPECT_EQ(v.value("nb_frames", ""), "7");
        EXPECT_EQ(v.value("avg_frame_rate", ""), "30000/1001");
        EXPECT_EQ(v.value("r_frame_rate", ""), "30000/1001");
        EXPECT_EQ(v.value("color_range", ""), "pc");
        EXPECT_EQ(v.value("color_transfer", ""), c.trc);
        EXPECT_EQ(v.value("color_primaries", ""), c.prim);
    }
}

TEST(Interop, FfprobeSeesCustomCodecMovies) {
    TempDir dir;
    const Metadata meta = make_meta(Profile::astc8x8, 32, 16, 25, 1);
    auto writer = Writer::create_custom(dir / "hap.mov", meta, "Hap1", "Hap");
    ASSERT_TRUE(writer);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(writer->push_sample(Bytes(100 + i, static_cast<std::uint8_t>(i))));
    ASSERT_TRUE(std::move(*writer).finish());
    const auto video = streams_of_type(ffprobe(dir / "hap.mov"), "video");
    ASSERT_EQ(video.size(), 1u);
    EXPECT_EQ(video[0].value("codec_tag_string", ""), "Hap1");
    EXPECT_EQ(video[0].value("codec_name", ""), "hap");
    EXPECT_EQ(video[0].value("nb_frames", ""), "4");
    EXPECT_EQ(video[0].value("avg_frame_rate", ""), "25/1");
}

TEST(Interop, CompanionsMadeByFfmpegArePlayableInsideTheMovie) {
    struct Case {
        const char* name;
        const char* inputs;
        const char* codec;
        int tracks;
    };
    const Case cases[] = {
        {"pcm", "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -map 0", "pcm_s16le", 1},
        {"aac", "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -map 0", "aac", 1},
        {"two aac tracks",
         "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 "
         "-f lavfi -i sine=frequency=660:sample_rate=44100:duration=0.5 -map 0 -map 1",
         "aac", 2},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const auto companion = dir / "audio.mov";
        const auto [status, out] = run(std::string("ffmpeg -nostdin -v error ") + c.inputs + " -c:a " + c.codec +
                                       " -f mov " + fqc::testing::shell_quoted(companion) + " 2>&1");
        ASSERT_EQ(status, 0) << c.name << ": " << out;

        const Metadata meta = make_meta(Profile::astc8x8, 16, 8, 30, 1);
        std::vector<Words> packets;
        for (std::uint32_t i = 0; i < 10; ++i) packets.push_back(synthetic_packet(meta, i));
        write_movie(dir / "out.mov", meta, packets, companion);

        auto reader = Reader::open(dir / "out.mov");
        ASSERT_TRUE(reader) << c.name << ": " << reader.error().message;
        for (std::uint32_t i = 0; i < 10; ++i) EXPECT_EQ(*reader->packet(i), packets[i]) << c.name;
        ASSERT_TRUE(reader->extract_audio(dir / "back.mov"));
        EXPECT_EQ(read_file(dir / "back.mov"), read_file(companion)) << c.name;

        const auto probe = ffprobe(dir / "out.mov");
        const auto video = streams_of_type(probe, "video");
        const auto audio = streams_of_type(probe, "audio");
        ASSERT_EQ(video.size(), 1u) << c.name;
        EXPECT_EQ(video[0].value("nb_frames", ""), "10");
        ASSERT_EQ(audio.size(), static_cast<std::size_t>(c.tracks)) << c.name;
        const auto original = streams_of_type(ffprobe(companion), "audio");
        ASSERT_EQ(original.size(), audio.size());
        for (int t = 0; t < c.tracks; ++t) {
            EXPECT_EQ(audio[t].value("codec_name", ""), original[t].value("codec_name", "")) << c.name;
            EXPECT_EQ(audio[t].value("sample_rate", ""), original[t].value("sample_rate", "")) << c.name;
            EXPECT_EQ(audio[t].value("nb_frames", ""), original[t].value("nb_frames", "")) << c.name;
            EXPECT_EQ(audio_md5(dir / "out.mov", t), audio_md5(companion, t)) << c.name << " track " << t;
        }
        // The one-second companion outlasts 333 ms of video.
        EXPECT_NEAR(std::stod(probe["format"].value("duration", "0")), 1.0, 0.05) << c.name;
    }
}

// Float RGBA of ASTC blocks as astc-encoder's own decoder reads them.
std::vector<float> astcenc_decode(astcenc_profile profile, unsigned footprint, std::uint32_t w, std::uint32_t h,
                                  std::span<const std::uint32_t> blocks) {
    astcenc_config config{};
    astcenc_context* context = nullptr;
    std::vector<float> out(std::size_t{w} * h * 4);
    if (astcenc_config_init(profile, footprint, footprint, 1, ASTCENC_PRE_FASTEST, ASTCENC_FLG_DECOMPRESS_ONLY,
                            &config) != ASTCENC_SUCCESS ||
        astcenc_context_alloc(&config, 1, &context) != ASTCENC_SUCCESS) {
        ADD_FAILURE() << "astc-encoder refused the configuration";
        return {};
    }
    void* slices[] = {out.data()};
    astcenc_image image{w, h, 1, ASTCENC_TYPE_F32, slices};
    const astcenc_swizzle swizzle{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
    const astcenc_error status = astcenc_decompress_image(
        context, reinterpret_cast<const std::uint8_t*>(blocks.data()), blocks.size_bytes(), &image, &swizzle, 0);
    astcenc_context_free(context);
    if (status != ASTCENC_SUCCESS) {
        ADD_FAILURE() << "astc-encoder could not decode: " << astcenc_get_error_string(status);
        return {};
    }
    return out;
}

// The blocks of every profile, taken straight out of a movie we wrote, are standard ASTC:
// astc-encoder's decoder shows the source picture within a quality floor. The size is not a
// multiple of any footprint, so edge blocks are covered too.
TEST(Interop, AstcEncoderDecodesTheBlocksOfEveryProfile) {
    const std::uint32_t w = 70, h = 38;
    std::vector<std::uint16_t> source(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint16_t* p = source.data() + (std::size_t{y} * w + x) * 4;
            const int dx = int(x) - 30, dy = int(y) - 18;
            const bool disc = dx * dx + dy * dy < 12 * 12;
            p[0] = static_cast<std::uint16_t>(disc ? 58000 : x * 65535 / (w - 1));
            p[1] = static_cast<std::uint16_t>(disc ? 9000 : y * 65535 / (h - 1));
            p[2] = static_cast<std::uint16_t>(disc ? 30000 : (x + y) * 65535 / (w + h - 2));
            p[3] = 65535;
        }
    std::vector<float> wanted(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) wanted[i] = source[i] / 65535.0f;

    struct Case {
        Profile profile;
        astcenc_profile astc_profile;
        unsigned footprint;
        std::size_t first_block_word;  // HDR4 packets open with four header words
        double floor;                  // dB over RGB
    };
    const Case cases[] = {
        {Profile::astc8x8, ASTCENC_PRF_LDR, 8, 0, 29},
        {Profile::astc6x6, ASTCENC_PRF_LDR, 6, 0, 33},
        {Profile::hdr4x4, ASTCENC_PRF_HDR, 4, 4, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.footprint);
        TempDir dir;
        const Metadata meta = make_meta(c.profile, w, h, 25, 1);
        auto packet = encode_frame(meta, source);
        ASSERT_TRUE(packet) << packet.error().message;
        write_movie(dir / "movie.mov", meta, {*packet});
        auto reader = Reader::open(dir / "movie.mov");
        ASSERT_TRUE(reader) << reader.error().message;
        auto words = reader->packet(0);
        ASSERT_TRUE(words) << words.error().message;
        const std::size_t blocks = std::size_t{(w + c.footprint - 1) / c.footprint} * ((h + c.footprint - 1) / c.footprint);
        ASSERT_GE(words->size(), c.first_block_word + 4 * blocks);
        const auto decoded = astcenc_decode(c.astc_profile, c.footprint, w, h,
                                            std::span(*words).subspan(c.first_block_word, 4 * blocks));
        ASSERT_EQ(decoded.size(), wanted.size());
        EXPECT_GE(fqc::testing::psnr(decoded, wanted, 1.0), c.floor);
    }
}

}  // namespace
}  // namespace fqc::mov
