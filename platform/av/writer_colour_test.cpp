/*
 * Writes a BT.601 test movie and reads it back, either as 10-bit 4:2:2 YCbCr or as 16-bit RGBA.
 * The frames pass into a writer whose colour properties tag a chosen matrix, with primaries and
 * transfer held at BT.709. Each case opens a fresh asset, reader and writer, and runs them in
 * order: start reading, start writing, start the session at zero, append every sample, mark
 * finished, then wait for finish_writing. Each output must then carry the tag ffprobe expects and
 * decode to RGB above the stated PSNR floors.
 */
#include "platform/av/asset_writer.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "platform/av/asset.hpp"
#include "platform/av/asset_reader.hpp"
#include "testing/colour.hpp"
#include "testing/fixtures.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using fqc::testing::ColourSource;

// Pictures read from a BT.601 source, handed on as they come (YCbCr in BT.601, or RGB) to a
// writer tagging each matrix: whatever it is given, the movie holds what its tags say. Floors
// are 1.5 dB under what each road gives; BT.601 pixels under a BT.709 tag lose 18 dB.
TEST(AssetWriter, TagsDescribeThePixelsWhateverMatrixTheyCameIn) {
    fqc::testing::TempDir dir;
    // The source is found by name and asserted to exist before it is used.
    const ColourSource* source = nullptr;
    for (const ColourSource& s : fqc::testing::colour_sources())
        if (std::string(s.name) == "Bt601Sd") source = &s;
    ASSERT_NE(source, nullptr);
    const fs::path movie = dir / "source.mov";
    fqc::testing::write_colour_source(movie, *source);
    const auto truth = fqc::testing::colour_reference(source->width, source->height);
    // One reference RGB frame holds three bytes per pixel. frame_psnr uses this size to compare
    // rgb against truth.
    const std::size_t frameBytes = std::size_t(source->width) * std::size_t(source->height) * 3;

    struct Case {
        av::FourCC read_as;
        av::FourCC codec;
        const char* matrix;
        // The name ffprobe reports for the tag; ITU_R_601_4, for example, appears as smpte170m.
        const char* ffprobe_matrix;
    } cases[] = {
        {av::pixel_format::ycbcr422_10, av::video_codec::prores_422_hq, "ITU_R_709_2", "bt709"},
        {av::pixel_format::ycbcr422_10, av::video_codec::prores_422_hq, "ITU_R_2020", "bt2020nc"},
        {av::pixel_format::ycbcr422_10, av::video_codec::prores_422_hq, "ITU_R_601_4", "smpte170m"},
        {av::pixel_format::ycbcr422_10, av::video_codec::h264, "ITU_R_709_2", "bt709"},
        {av::pixel_format::rgba64_le, av::video_codec::h264, "ITU_R_2020", "bt2020nc"},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(av::fourcc_bytes(c.codec)) + " tagged " + c.matrix);
        const fs::path output = dir / ("out" + std::to_string(index++) + ".mov");
        // Reopening the movie for each case gives every reader its own asset, so each reader
        // begins at the first frame.
        auto asset = av::Asset::open(movie);
        auto reader = av::AssetReader::create(asset);
        ASSERT_TRUE(reader);
        auto read = std::make_shared<av::TrackOutput>(*asset->tracks(av::MediaType::video).front(),
                                                      av::VideoOutputSettings{c.read_as});
        (*reader)->add_output(read);
        auto writer = av::AssetWriter::create(output, av::WriterFileType::quicktime_movie);
        ASSERT_TRUE(writer);
        av::VideoSettings settings;
        settings.codec = c.codec;
        settings.width = source->width;
        settings.height = source->height;
        // Only the matrix changes between cases; primaries and transfer stay BT.709.
        settings.color_properties = av::VideoColorProperties{"ITU_R_709_2", "ITU_R_709_2", c.matrix};
        auto input = av::AssetWriterInput::video(settings);
        (*writer)->add_input(input);
        ASSERT_TRUE((*reader)->start_reading());
        ASSERT_TRUE((*writer)->start_writing());
        (*writer)->start_session_at_source_time(av::Time::make(0, 1));
        while (auto sample = read->copy_next_sample_buffer()) ASSERT_TRUE(input->append_sample_buffer(*sample));
        input->mark_as_finished();
        // finish_writing completes through its callback; the promise blocks the test until that
        // callback has run, and it outlives the wait it is captured for.
        std::promise<void> done;
        (*writer)->finish_writing([&] { done.set_value(); });
        done.get_future().wait();
        ASSERT_EQ((*writer)->status(), av::WriterStatus::completed);

        // at throws if ffprobe returns no color_space entry.
        EXPECT_EQ(fqc::testing::probe_stream(output, "v:0", "color_space").at("color_space"), c.ffprobe_matrix);
        const auto rgb = fqc::testing::ffmpeg_rgb(output);
        EXPECT_GE(fqc::testing::frame_psnr(rgb, truth, frameBytes, 0), 36.5) << "natural picture";
        EXPECT_GE(fqc::testing::frame_psnr(rgb, truth, frameBytes, 1), 26) << "colour chart";
    }
}

}  // namespace
