/*
 * Tests the stream probe through the C++ probe call and the C entry point, using clips written by
 * the test fixtures. They cover the fields reported for accepted movies, codec naming from the raw
 * sample entry code and other containers. They also cover the duration format, the order in which
 * refusals are checked, the caller buffer rules and audio export. Each table-driven test writes
 * one file per case into a temporary directory and checks the result field by field.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "testing/fixtures.hpp"
#include "native_source/native_source.h"
#include "native_source/native_source.hpp"
#include "platform/av/asset.hpp"

namespace {

using fqc::testing::AudioSpec;
using fqc::testing::ClipSpec;
using fqc::testing::TempDir;
using fqc::testing::VideoSpec;

// Starts from a default VideoSpec and applies one lambda, so each case states only what it
// changes; the BGRA cases show the defaults probe as 25/1 rgba.
VideoSpec with(auto change) {
    VideoSpec v;
    change(v);
    return v;
}

// Expected video fields; transfer and primaries default to "unknown", the value reported when the
// source carries no colour tag.
struct Expect {
    const char* codec_name;
    const char* tag;
    const char* rate;
    const char* pix_fmt;
    const char* transfer = "unknown";
    const char* primaries = "unknown";
};

TEST(StreamProbe, DescribesAcceptedMovies) {
    TempDir dir;
    struct Case {
        const char* name;
        ClipSpec clip;
        Expect expect;
        // Number of audio tracks in the clip; each is expected as a bare codec_type entry after
        // the video stream.
        std::size_t audio_tracks = 0;
    } cases[] = {
        {"prores 4444",
         {with([](VideoSpec& v) {
              // ProRes 4444 keeps its ap4h tag but is named prores and reported rgba, unlike the
              // 422 codes.
              v.encoder = "prores_ks";
              v.pix_fmt = "yuva444p10le";
              v.options = {{"profile", "4444"}};
          }), {}},
         {"prores", "ap4h", "25/1", "rgba"}},
        {"prores 422 hq",
         {with([](VideoSpec& v) {
              v.encoder = "prores_ks";
              v.pix_fmt = "yuv422p10le";
              v.options = {{"profile", "hq"}};
          }), {}},
         {"prores", "apch", "25/1", "rgb"}},
        {"h264 tagged bt709",
         {with([](VideoSpec& v) {
              // The only accepted case with bt709 tags, so the only one expecting named colour
              // values instead of unknown.
              v.encoder = "libx264";
              v.pix_fmt = "yuv420p";
              v.width = 32;
              v.height = 32;
              v.primaries = v.transfer = v.matrix = "bt709";
          }), {}},
         {"avc1", "avc1", "25/1", "rgb", "bt709", "bt709"}},
        {"hap", {with([](VideoSpec& v) {
                     v.encoder = "hap";
                     v.pix_fmt = "rgba";
                 }), {}},
         {"Hap1", "Hap1", "25/1", "rgba"}},
        {"29.97 at 30000", {with([](VideoSpec& v) {
                                // 1001/30000 s against a nominal rate near 29.97 multiply to 1
                                // within 0.0001, so the stored duration is kept and printed as
                                // 30000/1001.
                                v.timescale = 30000;
                                v.frame_duration = 1001;
                            }), {}},
         {"BGRA", "BGRA", "30000/1001", "rgba"}},
        {"29.97 at 2997", {with([](VideoSpec& v) {
                               // 100/2997 s times 29.97 is 1, so this duration is kept as stored
                               // and is not replaced by the 1001-based rate it lies within 0.01
                               // of.
                               v.timescale = 2997;
                               v.frame_duration = 100;
                           }), {}},
         {"BGRA", "BGRA", "2997/100", "rgba"}},
        {"single frame: the nominal rate", {with([](VideoSpec& v) { v.frames = 1; }), {}},
         {"BGRA", "BGRA", "25/1", "rgba"}},
        {"a hole: the nominal rate wins", {with([](VideoSpec& v) {
                                               // With one of four frames dropped, the smallest gap
                                               // and the nominal rate no longer multiply to 1. snap
                                               // therefore rebuilds the duration as 1 over the
                                               // nominal rate, and the expected 75/4 is that rate.
                                               v.frames = 4;
                                               v.dropped = {1};
                                           }), {}},
         {"BGRA", "BGRA", "75/4", "rgba"}},
        {"a twentieth of a millisecond late", {with([](VideoSpec& v) {
                                                   // A start of 5 ticks at 100000 is 0.00005 s, inside
                                                   // the 0.0001 s tolerance for a zero start, so the
                                                   // clip is accepted.
                                                   v.timescale = 100000;
                                                   v.frame_duration = 4000;
                                                   v.start = 5;
                                               }), {}},
         {"BGRA", "BGRA", "25/1", "rgba"}},
        {"hdr tags", {with([](VideoSpec& v) {
                          // bt2020 primaries and smpte2084 transfer are both in the colour table,
                          // so the HDR tags are accepted and reported by their table names.
                          v.primaries = "bt2020";
                          v.transfer = "smpte2084";
                          v.matrix = "bt2020nc";
                      }), {}},
         {"BGRA", "BGRA", "25/1", "rgba", "smpte2084", "bt2020"}},
        {"three audio tracks", {VideoSpec{}, {AudioSpec{}, AudioSpec{.encoder = "aac"}, AudioSpec{}}},
         {"BGRA", "BGRA", "25/1", "rgba"}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own file named after it, so the shared directory needs no cleanup
        // between cases.
        auto path = dir / (std::string(c.name) + ".mov");
        fqc::testing::write_clip(path, c.clip);
        auto probed = fqc::native_source::probe(path.string());
        ASSERT_TRUE(probed) << probed.error().message;
        const auto& streams = (*probed)["streams"];
        ASSERT_EQ(streams.size(), 1 + c.audio_tracks);
        const auto& v = streams[0];
        // Exactly ten keys, so a field added to the video object fails here until the test expects
        // it.
        EXPECT_EQ(v.size(), 10u);
        EXPECT_EQ(v["codec_type"], "video");
        EXPECT_EQ(v["codec_name"], c.expect.codec_name);
        EXPECT_EQ(v["codec_tag_string"], c.expect.tag);
        EXPECT_EQ(v["width"], c.clip.video->width);
        EXPECT_EQ(v["height"], c.clip.video->height);
        EXPECT_EQ(v["avg_frame_rate"], c.expect.rate);
        EXPECT_EQ(v["pix_fmt"], c.expect.pix_fmt);
        EXPECT_EQ(v["color_transfer"], c.expect.transfer);
        EXPECT_EQ(v["color_primaries"], c.expect.primaries);
        // Every stream after the video one must be exactly {"codec_type": "audio"}, whatever the
        // audio encoder.
        for (std::size_t i = 1; i < streams.size(); ++i) EXPECT_EQ(streams[i], nlohmann::json({{"codec_type", "audio"}}));
    }
}

// Rewrites the sample entry code of a movie's only sample description in place.
void retag(const std::filesystem::path& path, const std::string& code) {
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // The code sits 16 bytes past the box type: 4 for the type, then 4 each for version and flags,
    // entry count and entry size. The assertion below makes this first match the only one in the
    // file.
    const std::size_t stsd = bytes.find("stsd");
    ASSERT_NE(stsd, std::string::npos);
    ASSERT_EQ(bytes.find("stsd", stsd + 1), std::string::npos);
    // Version and flags, entry count and entry size lie between the box type and the code.
    bytes.replace(stsd + 16, 4, code);
    // Every code in the table is four bytes, so the rewritten file keeps its length.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Rewrites a default clip's sample entry code and checks the name and tag rules; width still
// reading 16 shows the rest of the description parses.
TEST(StreamProbe, CodecNameAndTagFollowTheSampleEntryCode) {
    TempDir dir;
    struct Case {
        std::string code;
        const char* codec_name;
        std::string tag;
    } cases[] = {
        {"DXD3", "dxv", "DXD3"},
        {"DXDI", "dxv", "DXDI"},
        {"apcs", "prores", "apcs"},
        {"ab\xC3\xA9", "ab\xC3\xA9", "ab\xC3\xA9"},
        {"\xFF\xFE" "ab", "unknown", "[255][254]ab"},
        // Valid UTF-8, but control characters: no codec FFmpeg knows, so no name either.
        {std::string("\x1B\0\0\0", 4), "unknown", "[27][0][0][0]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        auto path = dir / "retagged.mov";
        // The same file name is reused, so the previous case's file is removed before writing.
        std::filesystem::remove(path);
        fqc::testing::write_clip(path, ClipSpec{VideoSpec{}, {}});
        retag(path, c.code);
        auto probed = fqc::native_source::probe(path.string());
        ASSERT_TRUE(probed) << probed.error().message;
        const auto& v = (*probed)["streams"][0];
        EXPECT_EQ(v["codec_name"], c.codec_name);
        EXPECT_EQ(v["codec_tag_string"], c.tag);
        EXPECT_EQ(v["width"], 16);
    }
}

// Other containers number their streams their own way (MPEG-TS stream type 0x1b for H.264);
// the probe names the codec by its QuickTime code, which also decides the pixel format.
TEST(StreamProbe, OtherContainersGiveTheQuickTimeCode) {
    // Name and tag are the QuickTime code except for ProRes, which is named prores as in movies;
    // pix_fmt follows the same code switch, so only avc1 and apch give rgb.
    TempDir dir;
    struct Case {
        const char* file;
        const char* video_codec;
        const char* codec_name;
        const char* tag;
        const char* pix_fmt;
    } cases[] = {
        {"h264.ts", "-c:v libx264", "avc1", "avc1", "rgb"},
        {"h264.mkv", "-c:v libx264", "avc1", "avc1", "rgb"},
        {"h264.avi", "-c:v libx264", "avc1", "avc1", "rgb"},
        {"hevc.ts", "-c:v libx265 -x265-params log-level=error", "hvc1", "hvc1", "rgba"},
        {"hevc.mkv", "-c:v libx265 -x265-params log-level=error", "hvc1", "hvc1", "rgba"},
        {"mpeg2.ts", "-c:v mpeg2video", "m2v1", "m2v1", "rgba"},
        {"mpeg4.avi", "-c:v mpeg4", "mp4v", "mp4v", "rgba"},
        {"prores.mkv", "-c:v prores_ks -profile:v 3 -pix_fmt yuv422p10le", "prores", "apch", "rgb"},
        {"theora.ogv", "-c:v libtheora", "theora", "theora", "rgba"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        fqc::testing::write_transport_stream(dir / c.file, {.frames = 3, .video_codec = c.video_codec});
        auto probed = fqc::native_source::probe((dir / c.file).string());
        ASSERT_TRUE(probed) << probed.error().message;
        const auto& v = (*probed)["streams"][0];
        EXPECT_EQ(v["codec_name"], c.codec_name);
        EXPECT_EQ(v["codec_tag_string"], c.tag);
        EXPECT_EQ(v["pix_fmt"], c.pix_fmt);
    }
}

TEST(StreamProbe, DurationIsTwelveDecimals) {
    TempDir dir;
    // Three frames of 1001/30000 s make 0.1001 s, which %.12f pads to twelve decimals.
    fqc::testing::write_clip(dir / "a.mov", ClipSpec{with([](VideoSpec& v) {
                                                         v.timescale = 30000;
                                                         v.frame_duration = 1001;
                                                     }), {}});
    auto probed = fqc::native_source::probe((dir / "a.mov").string());
    ASSERT_TRUE(probed);
    EXPECT_EQ((*probed)["streams"][0]["duration"], "0.100100000000");
}

// Each case but the last breaks exactly one check, and the last breaks two, showing which check in
// describe runs first.
TEST(StreamProbe, RefusalsInTheirOrder) {
    TempDir dir;
    struct Case {
        const char* name;
        ClipSpec clip;
        const char* message;
    } cases[] = {
        {"audio only", {std::nullopt, {AudioSpec{}}}, "No native video format description"},
        {"late start", {with([](VideoSpec& v) {
                            // A start of 25 at timescale 50 is 0.5 s, far beyond the 0.0001 s
                            // allowed.
                            v.timescale = 50;
                            v.frame_duration = 2;
                            v.start = 25;
                        }), {}},
         "Native conversion requires the video timeline to start at zero"},
        {"rotated", {with([](VideoSpec& v) { v.rotation = 90; }), {}}, "Bake the source orientation before FQC conversion"},
        {"non-square", {with([](VideoSpec& v) {
                            // A 4:3 sample aspect gives unequal horizontal and vertical spacing.
                            v.sar_num = 4;
                            v.sar_den = 3;
                        }), {}},
         "FQC requires square pixels"},
        {"interlaced", {with([](VideoSpec& v) {
                            // A top-first field order is expected to give a field count other than
                            // 1 and so a refusal.
                            v.encoder = "prores_ks";
                            v.pix_fmt = "yuv422p10le";
                            v.field_order = "tt";
                        }), {}},
         "FQC requires progressive video"},
        {"dci p3", {with([](VideoSpec& v) {
                        // smpte431 primaries are missing from the colour table; the message quotes
                        // the media-layer names of both tags, including the transfer that was
                        // itself accepted.
                        v.primaries = "smpte431";
                        v.transfer = "bt709";
                        v.matrix = "bt709";
                    }), {}},
         "Unsupported native source color metadata: transfer=ITU_R_709_2, primaries=DCI_P3"},
        {"gamma 2.2", {with([](VideoSpec& v) {
                           // Here the transfer is the tag missing from the table while the bt709
                           // primaries are accepted.
                           v.primaries = "bt709";
                           v.transfer = "bt470m";
                           v.matrix = "bt709";
                       }), {}},
         "Unsupported native source color metadata: transfer=UseGamma, primaries=ITU_R_709_2"},
        // The earlier check decides.
        {"rotated and non-square", {with([](VideoSpec& v) {
                                        // Rotation is checked before pixel aspect, so its message
                                        // wins over the square-pixel one.
                                        v.rotation = 90;
                                        v.sar_num = 2;
                                        v.sar_den = 1;
                                    }), {}},
         "Bake the source orientation before FQC conversion"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = dir / (std::string(c.name) + ".mov");
        fqc::testing::write_clip(path, c.clip);
        auto probed = fqc::native_source::probe(path.string());
        ASSERT_FALSE(probed);
        EXPECT_EQ(probed.error().message, c.message);
    }
    // Junk bytes and a missing file are both expected to give the first refusal, not an exception
    // message.
    std::ofstream(dir / "junk.mov") << "junk";
    for (auto path : {dir / "junk.mov", dir / "missing.mov"}) {
        auto probed = fqc::native_source::probe(path.string());
        ASSERT_FALSE(probed);
        EXPECT_EQ(probed.error().message, "No native video format description");
    }
    // A path with an embedded NUL must fail too.
    EXPECT_FALSE(fqc::native_source::probe(std::string("a\0b", 3)));
}

TEST(StreamProbe, JsonBufferMustHoldTheTextAndItsNul) {
    TempDir dir;
    auto path = (dir / "a.mov").string();
    fqc::testing::write_clip(path, ClipSpec{VideoSpec{}, {AudioSpec{}}});
    // A 64 KiB buffer far exceeds the document, giving the reference text and its length.
    std::vector<char> json(65536);
    char message[1024] = {};
    ASSERT_EQ(fqc_source_probe(path.c_str(), json.data(), json.size(), message, sizeof message), 0) << message;
    const std::size_t length = std::strlen(json.data());
    EXPECT_TRUE(nlohmann::json::accept(std::string(json.data())));
    // No spaces shows the C entry point writes compact JSON.
    EXPECT_EQ(std::string(json.data()).find(' '), std::string::npos);

    // A buffer of exactly the text length leaves no byte for the NUL, so the call fails and every
    // byte must stay '#'.
    std::vector<char> exact(length, '#');
    EXPECT_EQ(fqc_source_probe(path.c_str(), exact.data(), exact.size(), message, sizeof message), -1);
    EXPECT_STREQ(message, "Native metadata buffer too small");
    EXPECT_EQ(exact, std::vector<char>(length, '#')) << "nothing is written on failure";

    // One more byte is enough, and the text matches the first call.
    std::vector<char> fits(length + 1, '#');
    ASSERT_EQ(fqc_source_probe(path.c_str(), fits.data(), fits.size(), message, sizeof message), 0);
    EXPECT_EQ(std::string(fits.data()), std::string(json.data()));

    // A null json buffer fails even when no error buffer is given.
    EXPECT_EQ(fqc_source_probe(path.c_str(), nullptr, 0, nullptr, 0), -1);
}

TEST(AudioExport, CopiesEveryAudioTrack) {
    TempDir dir;
    auto source = (dir / "src.mov").string();
    // Two tracks, the default one and an AAC one at another frequency; ffprobe must list pcm_s16le
    // then aac, so both tracks keep their codecs and their order.
    fqc::testing::write_clip(source, ClipSpec{VideoSpec{}, {AudioSpec{.frequency = 440}, AudioSpec{.encoder = "aac", .frequency = 660}}});
    auto out = (dir / "audio.mov").string();
    auto exported = fqc::native_source::export_audio(source, out);
    ASSERT_TRUE(exported) << exported.error().message;

    auto probe = fqc::testing::run_command("ffprobe -v error -show_entries stream=codec_type,codec_name -of csv=p=0 '" +
                                           out + "'");
    EXPECT_EQ(probe, "pcm_s16le,audio\naac,audio\n");

    // The destination is never replaced.
    auto again = fqc::native_source::export_audio(source, out);
    EXPECT_FALSE(again);
}

TEST(AudioExport, Failures) {
    TempDir dir;
    auto silent = (dir / "silent.mov").string();
    fqc::testing::write_clip(silent, ClipSpec{VideoSpec{}, {}});
    auto out = dir / "audio.mov";
    // A source without audio fails and leaves no destination file behind.
    auto none = fqc::native_source::export_audio(silent, out.string());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "No audio tracks to export");
    EXPECT_FALSE(std::filesystem::exists(out));

    // A missing source gives the same message as a silent one.
    auto missing = fqc::native_source::export_audio((dir / "missing.mov").string(), out.string());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "No audio tracks to export");

    auto with_audio = (dir / "with.mov").string();
    fqc::testing::write_clip(with_audio, ClipSpec{std::nullopt, {AudioSpec{}}});
    // An unwritable destination must fail with some message; its wording is not checked.
    auto unwritable = fqc::native_source::export_audio(with_audio, (dir / "no/such/folder/a.mov").string());
    ASSERT_FALSE(unwritable);
    EXPECT_FALSE(unwritable.error().message.empty());

    EXPECT_FALSE(fqc::native_source::export_audio(with_audio, std::string("a\0b", 3)));
    // With an 8-byte message buffer the C call keeps the first seven characters and a NUL, as "No
    // audi" shows.
    char message[8] = {};
    EXPECT_EQ(fqc_source_export_audio(silent.c_str(), out.c_str(), message, sizeof message), -1);
    EXPECT_STREQ(message, "No audi");
}

// B-frames delay the first picture; without an edit list the track still starts at zero, so
// the delay is a leading gap for the frame source to fill rather than a refusal.
TEST(StreamProbe, BFrameDelayWithoutAnEditListIsNoLateStart) {
    fqc::testing::TempDir dir;
    const auto path = (dir / "bframes.mov").string();
    // Two B-frames and no edit list. The track's start value is checked as 0 before probing, so
    // success shows the B-frame delay is not taken for a late start.
    fqc::testing::run_command("ffmpeg -v error -y -f lavfi -i testsrc2=s=64x48:r=25:d=0.4 -c:v libx264 -bf 2 "
                              "-pix_fmt yuv420p -use_editlist 0 '" + path + "'");
    auto asset = av::Asset::open(path);
    ASSERT_EQ(asset->tracks(av::MediaType::video).size(), 1u);
    EXPECT_EQ(asset->tracks(av::MediaType::video)[0]->time_range.start.value, 0);
    auto probed = fqc::native_source::probe(path);
    EXPECT_TRUE(probed);
}

}  // namespace
