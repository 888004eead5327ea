/*
 * Checks that opening clips in several containers reports each track's media subtype as the
 * codec's QuickTime four-character code, whatever code the container itself uses. It also checks
 * that formats with no such code keep a format name, and that a passthrough export of such a track
 * to a QuickTime movie fails with that name and leaves no file. The last test pins down which
 * four-character codes count as printable.
 */
#include "platform/av/asset.hpp"

#include <gtest/gtest.h>

#include <semaphore>

#include "platform/av/export_session.hpp"
#include "testing/fixtures.hpp"

namespace {

using fqc::testing::TempDir;
using fqc::testing::TransportStreamSpec;

// A track's subtype as text, "" for 0.
std::string code_of(const av::Track& track) {
    // A subtype of zero means the track has no code; turning it into "" lets cases expect "" for
    // such tracks, as the WMA sound of wmv2.asf does.
    const av::FourCC code = track.format_descriptions.at(0).media_subtype;
    return code == 0 ? "" : av::fourcc_bytes(code);
}

// Each case writes a short clip with the given encoder arguments, opens it, and compares the one
// video track's code and the audio track's code, if any, with the expected text.
TEST(Asset, SubtypeIsTheCodecsQuickTimeCodeWhateverTheContainer) {
    TempDir dir;
    struct Case {
        const char* file;
        std::string video_codec;
        std::string audio_codec;  // empty: no sound
        const char* video;
        // Silent cases leave this at "", the code they would expect from a track that is never
        // read.
        const char* audio = "";
        // The DV cases override the 64×48 default with real DV rasters, because the expected DV
        // code depends on the raster.
        int width = 64, height = 48;
    } cases[] = {
        // The containers' own numbers (stream types 0x1b and 0x0f, WAVE format 1, none) name nothing here.
        {"h264.ts", "-c:v libx264", "-c:a aac", "avc1", "mp4a"},
        {"h264.mkv", "-c:v libx264", "-c:a ac3", "avc1", "ac-3"},
        {"h264.avi", "-c:v libx264", "-c:a pcm_s16le", "avc1", "sowt"},
        {"hevc.ts", "-c:v libx265 -x265-params log-level=error", "-c:a mp2", "hvc1", ".mp2"},
        {"hevc.mkv", "-c:v libx265 -x265-params log-level=error", "", "hvc1"},
        {"mpeg2.mpg", "-c:v mpeg2video", "-c:a mp2", "m2v1", ".mp2"},
        {"mpeg2.ts", "-c:v mpeg2video", "-c:a mp2", "m2v1", ".mp2"},
        {"mpeg4.avi", "-c:v mpeg4", "-c:a libmp3lame", "mp4v", ".mp3"},
        // DV's code follows its raster, not the table's first (PAL's dvcp) nor AVI's dvsd.
        {"ntsc.dv", "-c:v dvvideo -pix_fmt yuv411p", "", "dvc ", "", 720, 480},
        {"pal.avi", "-c:v dvvideo -pix_fmt yuv420p -r 25", "", "dvcp", "", 720, 576},
        {"hd.dv", "-c:v dvvideo -pix_fmt yuv422p -r 25", "", "dvh5", "", 1440, 1080},
        // A tag that is one of the codec's QuickTime codes is kept: it tells variants apart.
        {"xvid.avi", "-c:v mpeg4 -tag:v XVID", "", "XVID"},
        {"hap.mkv", "-c:v hap -format hap_alpha -pix_fmt rgba", "", "Hap5"},
        {"prores.mkv", "-c:v prores_ks -profile:v 4 -pix_fmt yuva444p10le", "", "ap4h"},
        // A QuickTime movie's own code stands.
        {"hev1.mov", "-c:v libx265 -x265-params log-level=error -tag:v hev1", "-c:a pcm_s24le", "hev1", "in24"},
        // No QuickTime code: a tag that reads as text, else none.
        {"wmv2.asf", "-c:v wmv2", "-c:a wmav2", "WMV2", ""},
    };
    // An ASSERT failure inside this loop returns from the whole test, so the cases after a failing
    // one do not run.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        TransportStreamSpec spec{.width = c.width, .height = c.height, .frames = 3, .video_codec = c.video_codec};
        // Audio fields are set only for cases with sound; silent cases keep the spec's audio
        // defaults and expect no audio track.
        if (!c.audio_codec.empty()) {
            spec.audio_delay = 0.0;
            spec.audio_codec = c.audio_codec;
        }
        fqc::testing::write_transport_stream(dir / c.file, spec);
        const auto asset = av::Asset::open(dir / c.file);
        const auto videos = asset->tracks(av::MediaType::video);
        ASSERT_EQ(videos.size(), 1u);
        EXPECT_EQ(code_of(*videos[0]), c.video);
        const auto sounds = asset->tracks(av::MediaType::audio);
        ASSERT_EQ(sounds.size(), c.audio_codec.empty() ? 0u : 1u);
        if (!sounds.empty()) {
            EXPECT_EQ(code_of(*sounds[0]), c.audio);
            // The audio description's format_id must hold the same code as the subtype, so both
            // views of the sound agree.
            EXPECT_EQ(sounds[0]->format_descriptions[0].audio->format_id,
                      sounds[0]->format_descriptions[0].media_subtype);
        }
    }
}

// Formats without a QuickTime code keep their name, by which a refusal names them.
TEST(Asset, FormatsWithoutACodeAreNamed) {
    TempDir dir;
    fqc::testing::write_transport_stream(
        dir / "clip.ogv",
        {.frames = 3, .audio_delay = 0.0, .video_codec = "-c:v libtheora", .audio_codec = "-c:a libvorbis"});
    const auto asset = av::Asset::open(dir / "clip.ogv");
    ASSERT_EQ(asset->tracks().size(), 2u);
    // Index 0 is expected to be the Theora picture and index 1 the Vorbis sound.
    const av::Track& picture = asset->tracks()[0];
    EXPECT_EQ(code_of(picture), "");
    EXPECT_EQ(picture.format_descriptions[0].extensions.format_name, "theora");
    const av::Track& sound = asset->tracks()[1];
    EXPECT_EQ(code_of(sound), "");
    EXPECT_EQ(sound.format_descriptions[0].extensions.format_name, "vorbis");

    // Only the Vorbis sound goes into the composition, at its own start time, so the refusal can
    // only concern that format.
    auto composition = std::make_shared<av::MutableComposition>();
    auto& into = composition->add_mutable_track(av::MediaType::audio);
    ASSERT_TRUE(composition->insert_time_range(into, sound.time_range, *asset, sound, sound.time_range.start));
    auto session = av::ExportSession::create(composition, av::ExportPreset::passthrough);
    session->set_output(dir / "audio.mov", av::FileType::quicktime_movie);
    // The export completes on another thread; the semaphore blocks the test until the completion
    // handler has run.
    std::binary_semaphore done(0);
    session->export_asynchronously([&] { done.release(); });
    done.acquire();
    EXPECT_EQ(session->status(), av::ExportStatus::failed);
    ASSERT_TRUE(session->error());
    EXPECT_EQ(session->error()->description,
              "Cannot export the movie: the format vorbis cannot be stored in a QuickTime movie");
    // A refused export must not leave a partial movie at the output path.
    EXPECT_FALSE(std::filesystem::exists(dir / "audio.mov"));
}

// A space, punctuation and digits count as printable. Zero, a control byte, DEL and bytes above
// 0x7f do not.
TEST(Asset, PrintableCodes) {
    EXPECT_TRUE(av::is_printable_fourcc(av::fourcc("avc1")));
    EXPECT_TRUE(av::is_printable_fourcc(av::fourcc("dvc ")));
    EXPECT_TRUE(av::is_printable_fourcc(av::fourcc("~!.0")));
    EXPECT_FALSE(av::is_printable_fourcc(0x1b000000));
    EXPECT_FALSE(av::is_printable_fourcc(0));
    EXPECT_FALSE(av::is_printable_fourcc(av::fourcc("ms\x00\x11")));
    EXPECT_FALSE(av::is_printable_fourcc(av::fourcc("ab\x7f" "c")));
    EXPECT_FALSE(av::is_printable_fourcc(av::fourcc("ab\xC3\xA9")));
}

}  // namespace
