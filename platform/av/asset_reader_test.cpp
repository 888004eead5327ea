/*
 * Tests of asset probing, the asset reader, the scaler and the export session, run on clips
 * written into a temporary directory by the testing fixtures or the ffmpeg command line. A few
 * helpers do the shared work: make writes a clip, read_all pulls every picture of the first video
 * track through a TrackOutput into packed rows with their times and the reader's final status, and
 * decode_on_one_thread decodes a stream on a single thread as a reference. Most tests compare the
 * reader's pictures byte for byte with that reference or with the fixtures' patterns, then check
 * status and error text for damaged, cut-off or unsupported input. Each test builds its own asset
 * and reader, adds outputs before start_reading, and pulls samples until copy_next_sample_buffer
 * returns null.
 */
#include "platform/av/asset_reader.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <semaphore>
#include <set>

#include "platform/av/asset.hpp"
#include "platform/av/export_session.hpp"
#include "platform/av/ffmpeg_support.hpp"
#include "testing/fixtures.hpp"

namespace {

using fqc::testing::AudioSpec;
using fqc::testing::ClipSpec;
using fqc::testing::TempDir;
using fqc::testing::VideoSpec;

// Returns the path as a string so callers can hand it to Asset::open or to read_all, and can read
// the same file more than once.
std::string make(const TempDir& dir, const std::string& name, const ClipSpec& spec) {
    auto path = (dir / name).string();
    fqc::testing::write_clip(path, spec);
    return path;
}

// A clip with the given video track and an empty list of audio tracks.
ClipSpec video(VideoSpec v) { return ClipSpec{std::move(v), {}}; }

// Reads every frame of the first video track, packed (rows without padding).
struct Decoded {
    // One packed byte vector per sample, in the order the output handed them out; times runs
    // parallel to it, one entry per frame.
    std::vector<std::vector<std::uint8_t>> frames;
    std::vector<av::Time> times;
    // Stays unknown when read_all returns before reading, that is when the asset has no video
    // track or the reader cannot be created.
    av::ReaderStatus status = av::ReaderStatus::unknown;
    // Empty unless reader creation failed or the reader reported an error after reading.
    std::string error;
};

// The rows of a locked image, without the padding after each.
std::vector<std::uint8_t> packed_rows(const av::PixelBuffer& image, std::size_t pixel_bytes) {
    // Bytes of one row without padding. For example, a 16-pixel-wide BGRA image gives 64 bytes,
    // even where bytes_per_row is larger.
    const std::size_t row = std::size_t(image.width()) * pixel_bytes;
    std::vector<std::uint8_t> packed(row * image.height());
    for (int y = 0; y < image.height(); ++y) {
        // Row y is read at y times bytes_per_row from the base address and written at y times row,
        // which drops the padding. The caller must have locked the base address first.
        std::memcpy(&packed[y * row], image.base_address() + y * image.bytes_per_row(), row);
    }
    return packed;
}

// Reads the asset's first video track in the given format and collects every sample, its time, and
// the reader's status and error once reading stops.
Decoded read_all(const std::string& path, av::FourCC format) {
    Decoded out;
    auto asset = av::Asset::open(path);
    auto videos = asset->tracks(av::MediaType::video);
    // With no video track the result keeps no frames and an unknown status, and the callers' size
    // assertions then report it.
    if (videos.empty()) return out;
    auto output = std::make_shared<av::TrackOutput>(*videos[0], av::VideoOutputSettings{format});
    auto reader = av::AssetReader::create(asset);
    if (!reader) {
        out.error = reader.error().description;
        return out;
    }
    // can_add_output is only checked as an expectation; add_output is called either way, so a
    // refusal shows up as a failed start_reading.
    EXPECT_TRUE((*reader)->can_add_output(*output));
    (*reader)->add_output(output);
    // If start_reading fails, no frames are collected, but status and error are still read below.
    if ((*reader)->start_reading()) {
        while (auto sample = output->copy_next_sample_buffer()) {
            auto& image = *sample->image_buffer;
            EXPECT_EQ(image.pixel_format(), format);
            EXPECT_TRUE(image.lock_base_address());
            // Four bytes per pixel for BGRA and eight for any other format, which these tests use
            // only for 16-bit rgba64_le.
            out.frames.push_back(packed_rows(image, format == av::pixel_format::bgra ? 4 : 8));
            image.unlock_base_address();
            out.times.push_back(sample->presentation_time);
        }
    }
    // Read after copy_next_sample_buffer returned null, when the reader has either completed or
    // failed.
    out.status = (*reader)->status();
    if ((*reader)->error()) out.error = (*reader)->error()->description;
    return out;
}

// Swaps bytes 0 and 2 of each 4-byte pixel, turning the fixtures' RGBA patterns into the BGRA
// order of an 8-bit read.
std::vector<std::uint8_t> swap_red_blue(std::vector<std::uint8_t> rgba) {
    for (std::size_t i = 0; i < rgba.size(); i += 4) std::swap(rgba[i], rgba[i + 2]);
    return rgba;
}

// Probes a clip with one video and two audio tracks and checks each track's description against
// what the spec wrote.
TEST(Asset, DescribesTracksInContainerOrder) {
    TempDir dir;
    VideoSpec v;
    v.timescale = 30000;
    v.frame_duration = 1001;
    v.primaries = "bt709";
    v.transfer = "bt709";
    v.matrix = "bt709";
    v.sar_num = 1;
    v.sar_den = 1;
    ClipSpec spec{v, {AudioSpec{}, AudioSpec{.encoder = "pcm_s16le", .sample_rate = 44100, .channels = 1}}};
    auto asset = av::Asset::open(make(dir, "a.mov", spec));

    // One video track and two audio tracks (the default AudioSpec and the mono PCM one), listed in
    // the order the spec gives them.
    ASSERT_EQ(asset->tracks().size(), 3u);
    const av::Track& t = asset->tracks()[0];
    EXPECT_EQ(t.media_type, av::MediaType::video);
    ASSERT_EQ(t.format_descriptions.size(), 1u);
    const auto& d = t.format_descriptions[0];
    // The default VideoSpec is stored as BGRA at 16x8.
    EXPECT_EQ(av::fourcc_bytes(d.media_subtype), "BGRA");
    EXPECT_EQ(d.dimensions.width, 16);
    EXPECT_EQ(d.dimensions.height, 8);
    // Unreduced, in the track's own timescale.
    EXPECT_EQ(t.min_frame_duration.value, 1001);
    EXPECT_EQ(t.min_frame_duration.timescale, 30000);
    // 30000 / 1001 gives about 29.97 frames per second.
    EXPECT_NEAR(t.nominal_frame_rate, 30000.0 / 1001, 1e-4);
    EXPECT_DOUBLE_EQ(t.time_range.start.seconds(), 0);
    // Three frames of 1001 ticks at 30000 per second come to about 0.1001 seconds, so the default
    // spec writes three frames.
    EXPECT_DOUBLE_EQ(t.time_range.duration.seconds(), 3 * 1001 / 30000.0);
    EXPECT_TRUE(t.preferred_transform.is_identity());
    // The bt709 names the file carries are reported under the ITU_R_709_2 spelling.
    EXPECT_EQ(d.extensions.color_primaries, "ITU_R_709_2");
    EXPECT_EQ(d.extensions.transfer_function, "ITU_R_709_2");
    EXPECT_EQ(d.extensions.ycbcr_matrix, "ITU_R_709_2");
    ASSERT_TRUE(d.extensions.pixel_aspect_ratio);
    EXPECT_EQ(d.extensions.pixel_aspect_ratio->horizontal_spacing, 1);

    // Index 2 is the second AudioSpec: pcm_s16le at 44100 Hz, mono, so 16 bits per channel.
    const av::Track& mono = asset->tracks()[2];
    EXPECT_EQ(mono.media_type, av::MediaType::audio);
    ASSERT_TRUE(mono.format_descriptions[0].audio);
    EXPECT_EQ(mono.format_descriptions[0].audio->sample_rate, 44100);
    EXPECT_EQ(mono.format_descriptions[0].audio->channels_per_frame, 1u);
    EXPECT_EQ(mono.format_descriptions[0].audio->bits_per_channel, 16u);
    EXPECT_EQ(asset->tracks(av::MediaType::audio).size(), 2u);
}

// A clip with no extra metadata reports none of the optional extensions; a tagged ProRes clip
// reports each one it carries.
TEST(Asset, ExtensionsAppearOnlyWhenTheFileCarriesThem) {
    TempDir dir;
    VideoSpec plain;
    VideoSpec tagged;
    tagged.encoder = "prores_ks";
    tagged.pix_fmt = "yuv422p10le";
    tagged.options = {{"profile", "hq"}};
    tagged.field_order = "tt";
    tagged.sar_num = 4;
    tagged.sar_den = 3;
    tagged.rotation = 90;
    tagged.start = 2;

    auto a = av::Asset::open(make(dir, "plain.mov", video(plain)));
    const auto& pe = a->tracks()[0].format_descriptions[0].extensions;
    EXPECT_FALSE(pe.pixel_aspect_ratio);
    EXPECT_FALSE(pe.field_count);
    EXPECT_FALSE(pe.color_primaries);
    EXPECT_FALSE(pe.transfer_function);

    auto b = av::Asset::open(make(dir, "tagged.mov", video(tagged)));
    const av::Track& t = b->tracks()[0];
    const auto& te = t.format_descriptions[0].extensions;
    // The hq profile of prores_ks is stored under the subtype apch.
    EXPECT_EQ(av::fourcc_bytes(t.format_descriptions[0].media_subtype), "apch");
    // A field order of tt shows as two fields.
    EXPECT_EQ(te.field_count, 2);
    ASSERT_TRUE(te.pixel_aspect_ratio);
    EXPECT_EQ(te.pixel_aspect_ratio->horizontal_spacing, 4);
    EXPECT_EQ(te.pixel_aspect_ratio->vertical_spacing, 3);
    // The 90-degree rotation leaves a transform that is not the identity.
    EXPECT_FALSE(t.preferred_transform.is_identity());
    // A start of 2 comes out as 0.08 seconds, which matches two frames at the 25-per-second
    // timescale the default clips read back with.
    EXPECT_DOUBLE_EQ(t.time_range.start.seconds(), 0.08);
}

// FFmpeg's decoders of some codecs give every picture a matrix of the codec's own; that reads
// the pictures but tags nothing. A matrix the file names is a tag all the same.
TEST(Asset, ACodecsOwnMatrixIsNoTag) {
    // Each case gives an encoder and, optionally, the colour names the file declares; the matrix
    // must be reported only where the file declares one.
    TempDir dir;
    struct Case {
        const char* encoder;
        const char* pix_fmt;
        std::map<std::string, std::string> options;
        const char* named;  // the matrix the file's colr atom names, FFmpeg's name; null: none
        std::optional<std::string> matrix;
    } cases[] = {
        {"mjpeg", "yuvj422p", {}, nullptr, std::nullopt},
        {"ljpeg", "yuvj444p", {}, nullptr, std::nullopt},
        {"dnxhd", "yuv422p", {{"profile", "dnxhr_lb"}}, nullptr, std::nullopt},
        {"speedhq", "yuv420p", {}, nullptr, std::nullopt},
        {"mjpeg", "yuvj422p", {}, "bt709", "ITU_R_709_2"},
        {"libx264", "yuv420p", {}, "bt709", "ITU_R_709_2"},
    };
    // The first four cases name no matrix, so ycbcr_matrix must be empty even though their
    // decoders assign one. The last two name bt709.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.encoder) + (c.named ? " tagged" : ""));
        VideoSpec v;
        v.encoder = c.encoder;
        v.pix_fmt = c.pix_fmt;
        v.options = c.options;
        v.width = 256;
        v.height = 144;
        // Primaries, transfer and matrix all get the same name, so a tagged file declares all
        // three.
        if (c.named) v.primaries = v.transfer = v.matrix = c.named;
        auto asset = av::Asset::open(make(dir, std::string(c.encoder) + (c.named ? "-tagged" : "") + ".mov", video(v)));
        ASSERT_FALSE(asset->tracks().empty());
        const auto& ext = asset->tracks()[0].format_descriptions[0].extensions;
        EXPECT_EQ(ext.ycbcr_matrix, c.matrix);
        // Primaries are reported exactly when the file names them, whatever the codec.
        EXPECT_EQ(ext.color_primaries.has_value(), c.named != nullptr);
    }
}

// Both a file of plain text and a path that does not exist must give an asset with no tracks, a
// load error, and no reader.
TEST(Asset, UnreadableFileHasNoTracks) {
    TempDir dir;
    std::ofstream(dir / "junk.mov") << "not a movie at all";
    for (auto path : {dir / "junk.mov", dir / "missing.mov"}) {
        auto asset = av::Asset::open(path);
        EXPECT_TRUE(asset->tracks().empty());
        EXPECT_TRUE(asset->load_error());
        EXPECT_FALSE(av::AssetReader::create(asset));
    }
}

// The sample description's atoms and the colour of a 'colr' atom come from the movie as
// stored; a damaged movie atom is read within its bounds, never past them.
TEST(Asset, SampleDescriptionAtomsAndTheirDamage) {
    // Writes a ProRes clip tagged BT.2020 / PQ, checks that its colr atom is reported, then
    // reopens many randomly damaged copies.
    TempDir dir;
    const std::string path = (dir / "tagged.mov").string();
    fqc::testing::run_command("ffmpeg -v error -y -f lavfi -i testsrc2=s=32x16:r=25:d=0.12 -c:v prores_ks "
                              "-color_primaries bt2020 -color_trc smpte2084 -colorspace bt2020nc '" + path + "'");
    auto asset = av::Asset::open(path);
    ASSERT_EQ(asset->tracks(av::MediaType::video).size(), 1u);
    const auto& ext = asset->tracks(av::MediaType::video)[0]->format_descriptions[0].extensions;
    // The colr atom is kept among the sample description's atoms, and its three values are mapped
    // to the names below.
    ASSERT_TRUE(ext.sample_description_atoms.contains("colr"));
    EXPECT_EQ(ext.color_primaries, "ITU_R_2020");
    EXPECT_EQ(ext.transfer_function, "SMPTE_ST_2084_PQ");
    EXPECT_EQ(ext.ycbcr_matrix, "ITU_R_2020");

    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    // Damage is limited to the bytes from the first moov tag to the end of the file, so only the
    // movie atom and what follows it change.
    const std::size_t moov = bytes.find("moov");
    ASSERT_NE(moov, std::string::npos);
    // A fixed seed of 13 makes the 200 damaged files the same on every run.
    std::mt19937 random(13);
    for (int round = 0; round < 200; ++round) {
        std::string damaged = bytes;
        for (int k = 0; k < 4; ++k) {
            // Any offset from the moov tag up to the last byte; four offsets per round.
            const std::size_t at = moov + random() % (damaged.size() - moov);
            // A quarter of the writes put 0xff, the rest a random byte.
            damaged[at] = char(random() % 4 == 0 ? 0xff : random());
        }
        const auto damaged_path = dir / "damaged.mov";
        std::ofstream(damaged_path, std::ios::binary | std::ios::trunc) << damaged;
        auto opened = av::Asset::open(damaged_path);
        for (const av::Track& t : opened->tracks()) {
            // The only check is a bound of 64 atoms per description; opening must return even when
            // the tracks come out empty.
            for (const auto& d : t.format_descriptions) EXPECT_LE(d.extensions.sample_description_atoms.size(), 64u);
        }
    }
}

// Lossless codecs must decode to exactly the pixels the fixtures wrote, at 8 bits and at 16 bits.
TEST(AssetReader, LosslessSourcesArriveExactly) {
    TempDir dir;
    struct Case {
        const char* encoder;
        const char* pix_fmt;
        bool deep;
    } cases[] = {
        {"rawvideo", "bgra", false}, {"qtrle", "argb", false}, {"png", "rgba", false}, {"png", "rgba64be", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.encoder) + "/" + c.pix_fmt);
        VideoSpec v;
        v.encoder = c.encoder;
        v.pix_fmt = c.pix_fmt;
        v.deep = c.deep;
        auto path = make(dir, std::string(c.encoder) + c.pix_fmt + ".mov", video(v));

        // Each file is read twice: as 8-bit BGRA and as 16-bit little-endian RGBA.
        auto narrow = read_all(path, av::pixel_format::bgra);
        EXPECT_EQ(narrow.status, av::ReaderStatus::completed);
        ASSERT_EQ(narrow.frames.size(), 3u);
        auto wide = read_all(path, av::pixel_format::rgba64_le);
        ASSERT_EQ(wide.frames.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            // Frame i is stamped i at timescale 25, that is i / 25 seconds.
            EXPECT_EQ(narrow.times[i].value, i);
            EXPECT_EQ(narrow.times[i].timescale, 25);
            if (c.deep) {
                // Deep sources are compared directly with the 16-bit pattern.
                EXPECT_EQ(wide.frames[i], fqc::testing::pattern_rgba16(v, i));
            } else {
                EXPECT_EQ(narrow.frames[i], swap_red_blue(fqc::testing::pattern_rgba8(v, i)));
                // 8-bit samples widen as x * 257.
                auto expected8 = fqc::testing::pattern_rgba8(v, i);
                std::vector<std::uint8_t> expected16(expected8.size() * 2);
                for (std::size_t k = 0; k < expected8.size(); ++k) {
                    // Writing byte x into both halves of a little-endian 16-bit sample gives x *
                    // 257; for example 200 becomes 0xC8C8 = 51400.
                    expected16[2 * k] = expected16[2 * k + 1] = expected8[k];
                }
                EXPECT_EQ(wide.frames[i], expected16);
            }
        }
    }
}

// A solid colour encoded as H.264 under several matrices and ranges must read back as the same RGB
// within 3 per channel.
TEST(AssetReader, HonoursTheSourceMatrixAndRange) {
    TempDir dir;
    const std::array<std::uint8_t, 4> colour = {200, 60, 30, 255};
    struct Case {
        const char* matrix;
        const char* range;
    } cases[] = {{"bt709", "tv"}, {"bt709", "pc"}, {"smpte170m", "tv"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.matrix) + "/" + c.range);
        VideoSpec v;
        v.encoder = "libx264";
        v.pix_fmt = "yuv420p";
        v.width = 64;
        v.height = 64;
        v.frames = 1;
        v.matrix = c.matrix;
        v.range = c.range;
        v.solid = colour;
        auto decoded = read_all(make(dir, std::string(c.matrix) + c.range + ".mov", video(v)), av::pixel_format::bgra);
        ASSERT_EQ(decoded.frames.size(), 1u);
        const auto& px = decoded.frames[0];
        for (std::size_t i = 0; i < px.size(); i += 4) {
            // In BGRA, byte 2 holds red, byte 1 green and byte 0 blue. The tolerance of 3 allows
            // for rounding through 4:2:0 YCbCr.
            ASSERT_NEAR(px[i + 2], colour[0], 3);
            ASSERT_NEAR(px[i + 1], colour[1], 3);
            ASSERT_NEAR(px[i + 0], colour[2], 3);
            // Opaque sources come back with alpha at 255.
            ASSERT_EQ(px[i + 3], 255);
        }
    }
}

// Pictures come back for reuse only once their users have let go: a held picture keeps its
// pixels while later ones decode, and a stream whose pictures are dropped in turn stops
// allocating new ones.
TEST(AssetReader, HeldPicturesKeepTheirPixelsAndDroppedOnesAreReused) {
    // Eight 64x32 frames, read first in one pass as the reference pixels.
    TempDir dir;
    VideoSpec v;
    v.width = 64;
    v.height = 32;
    v.frames = 8;
    const auto path = make(dir, "frames.mov", video(v));
    const Decoded expected = read_all(path, av::pixel_format::bgra);
    ASSERT_EQ(expected.frames.size(), 8u);

    // In one pass every sample is kept alive until the end; in the other each is dropped right
    // after it is counted.
    for (const bool hold : {true, false}) {
        SCOPED_TRACE(hold ? "held" : "dropped");
        auto asset = av::Asset::open(path);
        auto output = std::make_shared<av::TrackOutput>(*asset->tracks(av::MediaType::video)[0],
                                                        av::VideoOutputSettings{av::pixel_format::bgra});
        auto reader = av::AssetReader::create(asset);
        ASSERT_TRUE(reader.has_value());
        (*reader)->add_output(output);
        ASSERT_TRUE((*reader)->start_reading());
        std::vector<std::unique_ptr<av::SampleBuffer>> held;
        std::set<const av::PixelBuffer*> pictures;
        while (auto sample = output->copy_next_sample_buffer()) {
            // Pictures are told apart by the address of their PixelBuffer.
            pictures.insert(sample->image_buffer.get());
            if (hold) held.push_back(std::move(sample));
        }
        if (hold) {
            ASSERT_EQ(held.size(), expected.frames.size());
            // While held, every sample must have its own buffer, and each one must still hold its
            // original pixels after later frames decode.
            EXPECT_EQ(pictures.size(), held.size());
            for (std::size_t i = 0; i < held.size(); ++i) {
                av::PixelBuffer& image = *held[i]->image_buffer;
                ASSERT_TRUE(image.lock_base_address());
                EXPECT_EQ(packed_rows(image, 4), expected.frames[i]) << "frame " << i;
                image.unlock_base_address();
            }
        } else {
            // When samples are dropped, fewer distinct buffers than frames means at least one
            // buffer was handed out again.
            EXPECT_LT(pictures.size(), expected.frames.size());
        }
    }
}

// PNG pictures whose compressed data is overwritten must fail the reader before any picture is
// handed out.
TEST(AssetReader, DecoderErrorsFailTheReader) {
    TempDir dir;
    VideoSpec v;
    v.encoder = "png";
    v.pix_fmt = "rgba";
    v.width = 32;
    v.height = 32;
    auto path = make(dir, "png.mov", video(v));
    // Damage the middle of every picture's compressed data.
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    std::size_t at = 0;
    int damaged = 0;
    while ((at = bytes.find("IDAT", at)) != std::string::npos) {
        // Overwrites the 16 bytes starting 8 past each IDAT tag with 0xA5, stopping at the end of
        // the file.
        for (std::size_t k = at + 8; k < at + 24 && k < bytes.size(); ++k) bytes[k] = char(0xA5);
        // Steps past the tag just found so the next search finds the next one.
        at += 4;
        ++damaged;
    }
    ASSERT_GT(damaged, 0);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;

    auto decoded = read_all(path, av::pixel_format::bgra);
    // The reader fails with an error text and hands out no frames.
    EXPECT_EQ(decoded.status, av::ReaderStatus::failed);
    EXPECT_TRUE(decoded.frames.empty());
    EXPECT_FALSE(decoded.error.empty());
}

// Every frame decoded on one thread in presentation order, converted as the reader converts.
Decoded decode_on_one_thread(const std::string& path) {
    // Opens the file with the same helpers the reader uses and decodes the best video stream
    // itself.
    Decoded out;
    auto input = av::detail::open_input(path);
    if (!input) return out;
    const int index = av_find_best_stream(input->get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0) return out;
    const AVStream* stream = (*input)->streams[index];
    const AVCodec* codec = avcodec_find_decoder(stream->codecpar->codec_id);
    av::detail::CodecContext decoder(avcodec_alloc_context3(codec));
    avcodec_parameters_to_context(decoder.get(), stream->codecpar);
    // A single thread rules out both frame and slice threading, so this decode is the reference
    // the threaded reader is compared against.
    decoder->thread_count = 1;
    if (avcodec_open2(decoder.get(), codec, nullptr) < 0) return out;
    av::detail::Packet packet(av_packet_alloc());
    av::detail::Frame frame(av_frame_alloc());
    av::detail::FrameConverter converter;
    // Takes every frame the decoder has ready, converts it to BGRA with default hints, and records
    // its time from the frame's pts in the stream's time base.
    const auto drain = [&] {
        while (avcodec_receive_frame(decoder.get(), frame.get()) == 0) {
            auto image = converter.convert(*frame, av::pixel_format::bgra, {});
            // A failed conversion stops this drain and loses that frame; the size checks in the
            // callers then show it.
            if (!image) return;
            (*image)->lock_base_address();
            out.frames.push_back(packed_rows(**image, 4));
            (*image)->unlock_base_address();
            out.times.push_back(av::detail::stream_time(frame->pts, stream->time_base));
        }
    };
    while (av_read_frame(input->get(), packet.get()) >= 0) {
        // Packets of other streams are skipped. Send errors are ignored here, so damage shows only
        // as missing frames.
        if (packet->stream_index == index) avcodec_send_packet(decoder.get(), packet.get());
        av_packet_unref(packet.get());
        drain();
    }
    // A null packet flushes the decoder so that frames held back for reordering, such as B-frames,
    // come out.
    avcodec_send_packet(decoder.get(), nullptr);
    drain();
    return out;
}

// The reader decodes intra-only streams in slices and the others with frames in flight;
// either way every frame must come out, in order, as a decoder on one thread gives it.
TEST(AssetReader, ThreadedDecodingGivesEveryFrameUnchanged) {
    // Three codecs cover the two threading modes named above. The H.264 case uses two B-frames so
    // that presentation order differs from decoding order.
    TempDir dir;
    struct Case {
        const char* encoder;
        const char* pix_fmt;
        std::map<std::string, std::string> options;
    } cases[] = {
        {"libx264", "yuv420p", {{"preset", "veryfast"}, {"bf", "2"}}},  // reordered B-frames
        {"prores_ks", "yuv422p10le", {}},
        {"mjpeg", "yuvj420p", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoder);
        VideoSpec v;
        v.encoder = c.encoder;
        v.pix_fmt = c.pix_fmt;
        v.options = c.options;
        v.width = 96;
        v.height = 64;
        v.frames = 14;
        v.matrix = "bt709";
        const auto path = make(dir, std::string(c.encoder) + ".mov", video(v));
        const Decoded expected = decode_on_one_thread(path);
        // The fixture writes 14 frames, and the one-thread decode must give all of them.
        ASSERT_EQ(expected.frames.size(), 14u);
        const Decoded decoded = read_all(path, av::pixel_format::bgra);
        EXPECT_EQ(decoded.status, av::ReaderStatus::completed);
        ASSERT_EQ(decoded.frames.size(), expected.frames.size());
        for (std::size_t i = 0; i < expected.frames.size(); ++i) {
            // Times are compared exactly in seconds, and pixels byte for byte.
            EXPECT_EQ(decoded.times[i].seconds(), expected.times[i].seconds()) << "frame " << i;
            EXPECT_EQ(decoded.frames[i], expected.frames[i]) << "frame " << i;
        }
    }
}

// The first reader of a QuickTime movie reads on with the demuxer the asset was probed with;
// it must read every track from its start, as a reader that opens the file afresh does.
TEST(AssetReader, TheFirstReaderReadsWhatLaterOnesRead) {
    // An MP4 with reordered H.264 and one audio track, read twice from the same asset.
    TempDir dir;
    VideoSpec v;
    v.encoder = "libx264";
    v.pix_fmt = "yuv420p";
    v.options = {{"preset", "veryfast"}, {"bf", "2"}};
    v.width = 64;
    v.height = 48;
    v.frames = 12;
    const auto path = make(dir, "probed.mp4", ClipSpec{v, {AudioSpec{}}});
    auto asset = av::Asset::open(path);
    ASSERT_EQ(asset->tracks().size(), 2u);
    struct Read {
        std::vector<std::vector<std::uint8_t>> pictures;
        std::vector<double> video_times, audio_times;
        av::ReaderStatus status = av::ReaderStatus::unknown;
    };
    // Each call creates a new reader, adds a video and an audio output, and drains the video first
    // and then the audio.
    const auto read = [&] {
        Read out;
        auto reader = av::AssetReader::create(asset);
        EXPECT_TRUE(reader);
        if (!reader) return out;
        // Default video settings and no audio settings.
        auto video = std::make_shared<av::TrackOutput>(asset->tracks()[0], av::VideoOutputSettings{});
        auto sound = std::make_shared<av::AudioTrackOutput>(asset->tracks()[1], std::nullopt);
        (*reader)->add_output(video);
        (*reader)->add_output(sound);
        EXPECT_TRUE((*reader)->start_reading());
        while (auto sample = video->copy_next_sample_buffer()) {
            EXPECT_TRUE(sample->image_buffer->lock_base_address());
            out.pictures.push_back(packed_rows(*sample->image_buffer, 4));
            sample->image_buffer->unlock_base_address();
            out.video_times.push_back(sample->presentation_time.seconds());
        }
        while (auto sample = sound->copy_next_sample_buffer()) out.audio_times.push_back(sample->presentation_time.seconds());
        out.status = (*reader)->status();
        return out;
    };
    // Going by OutputState::open, the first reader takes the asset's probed demuxer and the second
    // opens the file again; both must give identical times and pictures.
    const Read first = read(), later = read();
    EXPECT_EQ(first.status, av::ReaderStatus::completed);
    ASSERT_EQ(first.pictures.size(), 12u);
    // The first reader must start from time 0 even though probing already read part of the file.
    EXPECT_EQ(first.video_times.front(), 0);
    EXPECT_FALSE(first.audio_times.empty());
    EXPECT_EQ(later.status, av::ReaderStatus::completed);
    EXPECT_EQ(first.video_times, later.video_times);
    EXPECT_EQ(first.audio_times, later.audio_times);
    EXPECT_EQ(first.pictures, later.pictures);
}

// H.264 decodes with frames in flight: when a damaged picture is found, later pictures have
// already gone into the decoder. The reader fails, and every picture it handed out before
// is one the intact source decodes to, whether the damage shows as errors or only as a
// concealed picture. At 640x360 frame threads hand out a concealed picture before its flags
// say so: the flags alone would let it through.
TEST(AssetReader, DamagedH264NeverLeavesTheReader) {
    // Two damaged sources: a 640x360 MP4 whose damage the decoder only conceals, and a small
    // transport stream whose damage also raises errors.
    TempDir dir;
    struct Case {
        const char* file;
        int width, height;
        bool concealed_only;
    } cases[] = {{"concealed.mp4", 640, 360, true}, {"damaged.ts", 128, 96, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const auto source = dir / c.file;
        fqc::testing::write_transport_stream(source, {.width = c.width,
                                                      .height = c.height,
                                                      .frames = 90,
                                                      .video_codec = "-c:v libx264 -pix_fmt yuv420p -bf 2"});
        const Decoded intact = decode_on_one_thread(source);
        ASSERT_EQ(intact.frames.size(), 90u);
        // Three damaged copies of each source.
        const auto copies = fqc::testing::damaged_copies(source, 3, c.concealed_only);
        ASSERT_EQ(copies.size(), 3u);
        for (const auto& copy : copies) {
            SCOPED_TRACE(copy.filename().string());
            const Decoded decoded = read_all(copy, av::pixel_format::bgra);
            EXPECT_EQ(decoded.status, av::ReaderStatus::failed);
            // A prefix check: rfind at position 0 returns 0 only when the error starts with that
            // text.
            EXPECT_EQ(decoded.error.rfind("Cannot decode the video: ", 0), 0u) << decoded.error;
            // Failing part way must still have handed out fewer pictures than the intact stream
            // has.
            ASSERT_LT(decoded.frames.size(), intact.frames.size());
            for (std::size_t i = 0; i < decoded.frames.size(); ++i) {
                // Every picture handed out matches the intact decode at the same index, so no
                // damaged or concealed picture got through.
                EXPECT_TRUE(decoded.frames[i] == intact.frames[i]) << "picture " << i;
            }
        }
    }
}

// A recording cut off by the file's end: its last sample (the last in decoding order: a
// B-frame, shown before the final picture) lost part or all of its bytes. The reader ends
// where the cut picture would be shown, without it and without any shown after it (which
// would follow a hole), and hands out every picture before it as the intact source decodes
// it: whether the decoder finds the cut picture damaged, the demuxer flags it short, or it is
// gone, and whether the decoder runs on frame threads or not.
TEST(AssetReader, ACutOffEndEndsBeforeItsLastSample) {
    // Each source is a 40-frame transport stream with two B-frames and fixed B-frame placement.
    // The H.264 one is also copied, without re-encoding, into other containers.
    TempDir dir;
    struct Source {
        const char* name;
        const char* video;
        // Containers the same stream is copied into.
        std::vector<std::string> copies;
        // FFmpeg's HEVC decoder takes a picture that lost only its last bytes as whole.
        bool end_damage_shows = true;
    } sources[] = {
        {"h264", "-c:v libx264 -pix_fmt yuv420p -bf 2 -x264-params b-adapt=0", {"mp4", "mkv", "flv", "h264"}},
        {"hevc", "-c:v libx265 -x265-params log-level=none:b-adapt=0 -pix_fmt yuv420p -bf 2", {}, false},
        {"mpeg2", "-c:v mpeg2video -bf 2", {}},
    };
    for (const Source& source : sources) {
        // The transport stream is always among the movies tried.
        const auto ts = dir / (std::string(source.name) + ".ts");
        fqc::testing::write_transport_stream(ts, {.width = 128, .height = 96, .video_codec = source.video});
        const Decoded intact = decode_on_one_thread(ts);
        ASSERT_EQ(intact.frames.size(), 40u);
        std::vector<std::filesystem::path> movies{ts};
        for (const std::string& container : source.copies) {
            movies.push_back(dir / (std::string(source.name) + "." + container));
            // A stream copy into each container, with faststart for MP4.
            fqc::testing::run_command("ffmpeg -v error -y -i " + fqc::testing::shell_quoted(ts) + " -c copy " +
                                      (container == "mp4" ? "-movflags +faststart " : "") +
                                      fqc::testing::shell_quoted(movies.back()));
        }
        // A raw stream names no times: the stream it was copied from tells what is shown when.
        const std::size_t shown_before = fqc::testing::last_video_packet(ts).shown_before;
        // The last sample in decoding order must be shown somewhere between picture 31 and picture
        // 38, so the cut falls inside the stream and is not its last picture.
        ASSERT_GT(shown_before, 30u);
        ASSERT_LT(shown_before, 39u) << "the last sample is the last picture shown";
        for (const auto& movie : movies) {
            const auto last = fqc::testing::last_video_packet(movie);
            // In the first transport packet of the last sample (which the demuxer then drops),
            // half way into it, and just before its end.
            std::vector<std::size_t> cuts{60, last.size / 2};
            if (source.end_damage_shows) cuts.push_back(last.size - 10);
            for (const std::size_t into : cuts) {
                SCOPED_TRACE(movie.filename().string() + " cut " + std::to_string(into) + " bytes into its last sample");
                // Copies the movie truncated at that byte, so the file ends inside its last
                // sample.
                const auto cut = fqc::testing::cut_copy(movie, last.pos + into, "cut" + movie.extension().string());
                const Decoded decoded = read_all(cut, av::pixel_format::bgra);
                // A cut at the file's end completes rather than fails.
                EXPECT_EQ(decoded.status, av::ReaderStatus::completed) << decoded.error;
                // Exactly the pictures shown before the cut one come out, each matching the intact
                // decode.
                ASSERT_EQ(decoded.frames.size(), shown_before);
                for (std::size_t i = 0; i < decoded.frames.size(); ++i) {
                    EXPECT_TRUE(decoded.frames[i] == intact.frames[i]) << "picture " << i;
                }
            }
        }
    }
}

// A program stream cut off in its last packs: the demuxer flags the whole samples that came
// from the cut pack too (and names no position for some). Cut anywhere in its last pictures, it
// ends without the samples the cut touched, every picture before them intact.
TEST(AssetReader, AProgramStreamCutInItsLastPacksEndsBeforeTheCut) {
    // An MPEG program stream truncated 500 to 2100 bytes before its end must complete with a
    // prefix of the intact pictures.
    TempDir dir;
    const auto ps = dir / "h264.mpg";
    fqc::testing::write_transport_stream(ps, {.width = 128, .height = 96, .video_codec = "-c:v libx264 -pix_fmt yuv420p -bf 2"});
    const Decoded intact = decode_on_one_thread(ps);
    ASSERT_EQ(intact.frames.size(), 40u);
    for (const std::size_t off : {500, 900, 1300, 2100}) {
        SCOPED_TRACE(std::to_string(off) + " bytes off its end");
        const Decoded decoded =
            read_all(fqc::testing::cut_copy(ps, std::filesystem::file_size(ps) - off, "cut.mpg"), av::pixel_format::bgra);
        EXPECT_EQ(decoded.status, av::ReaderStatus::completed) << decoded.error;
        // At least 34 of the 40 pictures survive each of these cuts.
        EXPECT_GE(decoded.frames.size(), 34u);
        ASSERT_LT(decoded.frames.size(), intact.frames.size());
        for (std::size_t i = 0; i < decoded.frames.size(); ++i) {
            EXPECT_TRUE(decoded.frames[i] == intact.frames[i]) << "picture " << i;
        }
    }
}

// Damage inside a file stays refused when the file is cut off too.
TEST(AssetReader, DamageBeforeACutOffEndIsRefused) {
    // Damaged copies of a transport stream and of a faststart MP4, each also cut half way into its
    // last sample, must still fail.
    TempDir dir;
    for (const auto& [file, muxer] : {std::pair{"h264.ts", ""}, std::pair{"h264.mp4", " -movflags +faststart"}}) {
        SCOPED_TRACE(file);
        const auto source = dir / file;
        fqc::testing::write_transport_stream(
            source, {.width = 128, .height = 96, .video_codec = std::string("-c:v libx264 -pix_fmt yuv420p -bf 2") + muxer});
        // Position and size of the last video sample, taken from the undamaged source and applied
        // to each copy.
        const auto last = fqc::testing::last_video_packet(source);
        for (const auto& copy : fqc::testing::damaged_copies(source, 3)) {
            SCOPED_TRACE(copy.filename().string());
            const Decoded decoded = read_all(fqc::testing::cut_copy(copy, last.pos + last.size / 2, std::string("cut ") + file),
                                             av::pixel_format::bgra);
            // The cut at the end does not excuse damage earlier in the file.
            EXPECT_EQ(decoded.status, av::ReaderStatus::failed);
        }
    }
}

// The readers share each conversion out over slice threads; that must not change a byte.
TEST(Scaler, ThreadedConversionIsByteIdentical) {
    // Bit-exact flags, so one context on one thread and a sliced threaded conversion can be
    // compared byte for byte.
    const int flags = SWS_BILINEAR | SWS_ACCURATE_RND | SWS_BITEXACT | SWS_FULL_CHR_H_INT | SWS_FULL_CHR_H_INP;
    struct Case {
        AVPixelFormat src;
        int high_byte_mask;  // keeps little-endian samples of fewer than 16 bits in range
    } sources[] = {
        {AV_PIX_FMT_YUV420P, 0xff},      {AV_PIX_FMT_YUVJ422P, 0xff},   {AV_PIX_FMT_YUV422P10LE, 0x03},
        {AV_PIX_FMT_YUVA444P10LE, 0x03}, {AV_PIX_FMT_YUV444P12LE, 0x0f}, {AV_PIX_FMT_RGBA64BE, 0xff},
        {AV_PIX_FMT_ARGB, 0xff},         {AV_PIX_FMT_PAL8, 0xff},        {AV_PIX_FMT_GRAY8, 0xff},
    };
    const AVPixelFormat destinations[] = {AV_PIX_FMT_BGRA, AV_PIX_FMT_RGBA, AV_PIX_FMT_RGBA64LE};
    const std::pair<int, int> sizes[] = {{1, 1}, {33, 17}, {640, 360}};
    std::mt19937 rng(7);
    for (auto [width, height] : sizes) {
        for (const Case& c : sources) {
            av::detail::Frame src(av_frame_alloc());
            src->format = c.src;
            src->width = width;
            src->height = height;
            ASSERT_GE(av_frame_get_buffer(src.get(), 0), 0);
            // Formats with a mask other than 0xff store little-endian samples of fewer than 16
            // bits.
            const bool little16 = c.high_byte_mask != 0xff;
            // Fills every allocated buffer of the frame, at most four, with random bytes.
            for (int p = 0; p < 4 && src->buf[p]; ++p) {
                std::uint8_t* bytes = src->buf[p]->data;
                for (std::size_t i = 0; i < src->buf[p]->size; ++i) {
                    // Odd bytes are the high bytes of those samples. Masking them keeps values in
                    // range: with mask 0x03 a 10-bit sample is at most 0x3FF = 1023.
                    bytes[i] = std::uint8_t(rng() & (little16 && i % 2 == 1 ? c.high_byte_mask : 0xff));
                }
            }
            for (AVPixelFormat dst : destinations) {
                SCOPED_TRACE(std::string(av_get_pix_fmt_name(c.src)) + " to " + av_get_pix_fmt_name(dst) + " at " +
                             std::to_string(width) + "x" + std::to_string(height));
                // Bytes per output row: 8 per pixel for RGBA64LE and 4 for the 8-bit formats.
                const int row = width * (dst == AV_PIX_FMT_RGBA64LE ? 8 : 4);
                // Limited-range BT.709 differs from the default, so a slice left on the default
                // matrix would show.
                auto bt709 = [](SwsContext* s) {
                    // Sets BT.709 coefficients for a limited-range source (0) and full-range
                    // output (1), with brightness 0 and contrast and saturation at 1 << 16, which
                    // is 1.0 in swscale's 16.16 fixed point.
                    return sws_setColorspaceDetails(s, sws_getCoefficients(SWS_CS_ITU709), 0,
                                                    sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
                };
                // The reference: one context on one thread through the plain call.
                av::detail::Scaler plain(
                    sws_getContext(width, height, c.src, width, height, dst, flags, nullptr, nullptr, nullptr));
                ASSERT_TRUE(plain);
                ASSERT_GE(bt709(plain.get()), 0);
                // Filled with 0xEE first, so rows the conversion leaves unwritten show as a
                // difference.
                std::vector<std::uint8_t> expected(std::size_t(row) * height, 0xEE);
                std::uint8_t* planes[4] = {expected.data(), nullptr, nullptr, nullptr};
                const int strides[4] = {row, 0, 0, 0};
                // sws_scale returns the number of rows it wrote, which must be the whole height.
                ASSERT_EQ(sws_scale(plain.get(), src->data, src->linesize, 0, height, planes, strides), height);
                // Compared at 1, 3 and 8 threads, against the same one-thread reference.
                for (int threads : {1, 3, 8}) {
                    auto scaler = av::detail::make_scaler(width, height, c.src, dst, flags, threads);
                    ASSERT_TRUE(scaler);
                    ASSERT_GE(bt709(scaler.get()), 0);
                    std::vector<std::uint8_t> out(std::size_t(row) * height, 0xEE);
                    ASSERT_TRUE(av::detail::scale_frame(scaler.get(), *src, dst, out.data(), row));
                    ASSERT_EQ(out, expected) << threads << " threads";
                }
            }
        }
    }
}

// A converter set up without memory reports the system's error, not an unsupported format,
// and works once memory is back; a format swscale cannot read is still named as such.
TEST(Scaler, SetUpFailuresSayWhy) {
    // A zeroed 64x32 frame in the given format.
    const auto frame_of = [](AVPixelFormat format) {
        av::detail::Frame frame(av_frame_alloc());
        frame->format = format;
        frame->width = 64;
        frame->height = 32;
        EXPECT_EQ(av_frame_get_buffer(frame.get(), 0), 0);
        for (int p = 0; p < 4 && frame->buf[p]; ++p) std::memset(frame->buf[p]->data, 0, frame->buf[p]->size);
        return frame;
    };
    const av::detail::Frame frame = frame_of(AV_PIX_FMT_YUV422P10LE);
    av::detail::FrameConverter converter;
    // Caps FFmpeg's allocations at 1024 bytes so that setting up the converter runs out of memory;
    // the cap is lifted right after.
    av_max_alloc(1024);
    const auto starved = converter.convert(*frame, av::pixel_format::bgra, {});
    av_max_alloc(INT_MAX);
    ASSERT_FALSE(starved);
    // The system's ENOMEM text and code are reported, rather than an unsupported-format error.
    EXPECT_EQ(starved.error().description, "Cannot allocate memory (os error 12)");
    EXPECT_EQ(starved.error().code, ENOMEM);
    // The same converter works once the cap is lifted, so the failed setup left nothing behind
    // that blocks a retry.
    EXPECT_TRUE(converter.convert(*frame, av::pixel_format::bgra, {}));

    // NV16 is refused with a reason that names the format.
    const auto unreadable = av::detail::FrameConverter().convert(*frame_of(AV_PIX_FMT_NV16), av::pixel_format::bgra, {});
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().failure_reason, "No conversion from nv16");
}

// A Hap clip must fail with an error naming its Hap1 code, rather than being decoded by FFmpeg.
TEST(AssetReader, ProfessionalCodesAreNotDecodedHere) {
    TempDir dir;
    VideoSpec v;
    v.encoder = "hap";
    v.pix_fmt = "rgba";
    auto decoded = read_all(make(dir, "hap.mov", video(v)), av::pixel_format::bgra);
    EXPECT_EQ(decoded.status, av::ReaderStatus::failed);
    EXPECT_NE(decoded.error.find("Hap1"), std::string::npos);
}

TEST(AssetReader, TimeRangeStartsAtTheKeyFrameBeforeItAndEndsAtItsEnd) {
    TempDir dir;
    // Four seconds at 10 fps with a key frame each second, and a second of sound per second.
    const std::string path = (dir / "gop.mov").string();
    // 10 fps video, with a key frame every 10 frames (one per second) and no B-frames, alongside
    // PCM sound.
    fqc::testing::run_command("ffmpeg -v error -y -f lavfi -i testsrc2=s=64x32:r=10:d=4 -f lavfi "
                              "-i sine=sample_rate=48000:duration=4 -c:v mpeg4 -g 10 -bf 0 -c:a pcm_s16le '" +
                              path + "'");
    auto asset = av::Asset::open(path);
    ASSERT_EQ(asset->tracks().size(), 2u);
    // A valid time of positive infinity used as an open-ended duration.
    const av::Time open_end{0, 0, av::Time::valid | av::Time::positive_infinity};
    struct Case {
        double start, duration;  // a duration of 0 leaves the end open
        double first, last;      // video presentation times read
    };
    // Start 2.5 for 1 second: reading begins at the key frame at 2.0 and stops before 3.5, since a
    // sample at the range's end counts as past it. Start 60 seeks back to the last key frame at
    // 3.0.
    for (const Case& c : {Case{0, 0, 0.0, 3.9}, Case{2.5, 1.0, 2.0, 3.4}, Case{2.0, 0, 2.0, 3.9},
                          Case{0.35, 0.2, 0.0, 0.5}, Case{60, 0, 3.0, 3.9}}) {
        SCOPED_TRACE(c.start);
        auto reader = av::AssetReader::create(asset);
        ASSERT_TRUE(reader);
        auto video = std::make_shared<av::TrackOutput>(asset->tracks()[0], av::VideoOutputSettings{});
        auto sound = std::make_shared<av::AudioTrackOutput>(asset->tracks()[1], std::nullopt);
        (*reader)->add_output(video);
        (*reader)->add_output(sound);
        (*reader)->set_time_range({av::Time::from_seconds(c.start, 1000),
                                   c.duration > 0 ? av::Time::from_seconds(c.duration, 1000) : open_end});
        ASSERT_TRUE((*reader)->start_reading());
        std::vector<double> times;
        while (auto sample = video->copy_next_sample_buffer()) times.push_back(sample->presentation_time.seconds());
        ASSERT_FALSE(times.empty());
        EXPECT_NEAR(times.front(), c.first, 1e-6);
        EXPECT_NEAR(times.back(), c.last, 1e-6);
        // One frame every 0.1 second from first to last; for example, 2.0 to 3.4 gives 15 frames.
        EXPECT_EQ(times.size(), std::size_t(std::lround((c.last - c.first) * 10)) + 1);
        // Sound starts at or before the start and ends before the end too.
        std::vector<double> heard;
        while (auto sample = sound->copy_next_sample_buffer()) heard.push_back(sample->presentation_time.seconds());
        ASSERT_FALSE(heard.empty());
        // Sound may begin before the range, but not after its start. The start is clamped to the
        // 4-second length, so a start at 60 expects sound by 4.0.
        EXPECT_LE(heard.front(), std::min(c.start, 4.0));
        if (c.duration > 0) {
            EXPECT_LT(heard.back(), c.start + c.duration);
        }
        EXPECT_EQ((*reader)->status(), av::ReaderStatus::completed);
    }
    // Once reading has started the range stays as it was.
    auto reader = av::AssetReader::create(asset);
    auto video = std::make_shared<av::TrackOutput>(asset->tracks()[0], av::VideoOutputSettings{});
    (*reader)->add_output(video);
    ASSERT_TRUE((*reader)->start_reading());
    (*reader)->set_time_range({av::Time::from_seconds(2, 1000), open_end});
    EXPECT_FALSE((*reader)->time_range());
    EXPECT_DOUBLE_EQ(video->copy_next_sample_buffer()->presentation_time.seconds(), 0);
}

// An audio track behind a video TrackOutput and an unsupported 2vuy format are both refused. With
// no output added, start_reading fails and leaves the reader failed.
TEST(AssetReader, RefusesOutputsItCannotServe) {
    TempDir dir;
    ClipSpec spec{VideoSpec{}, {AudioSpec{}}};
    auto asset = av::Asset::open(make(dir, "a.mov", spec));
    auto reader = av::AssetReader::create(asset);
    ASSERT_TRUE(reader);
    av::TrackOutput audio(asset->tracks()[1], {});
    av::TrackOutput odd_format(asset->tracks()[0], av::VideoOutputSettings{av::fourcc("2vuy")});
    EXPECT_FALSE((*reader)->can_add_output(audio));
    EXPECT_FALSE((*reader)->can_add_output(odd_format));
    EXPECT_FALSE((*reader)->start_reading());
    EXPECT_EQ((*reader)->status(), av::ReaderStatus::failed);
}

TEST(ExportSession, CopiesAudioTracksWithoutReencoding) {
    TempDir dir;
    // Two audio tracks, one with the default encoder and one AAC, at different tones.
    ClipSpec spec{VideoSpec{}, {AudioSpec{.frequency = 440}, AudioSpec{.encoder = "aac", .frequency = 880}}};
    auto asset = av::Asset::open(make(dir, "src.mov", spec));
    auto composition = std::make_shared<av::MutableComposition>();
    for (const av::Track* t : asset->tracks(av::MediaType::audio)) {
        auto& into = composition->add_mutable_track(av::MediaType::audio);
        // Each audio track is inserted over its whole time range, at its own start.
        ASSERT_TRUE(composition->insert_time_range(into, t->time_range, *asset, *t, t->time_range.start));
    }
    auto& extra = composition->add_mutable_track(av::MediaType::audio);
    // Inserting the video track into an audio composition track is refused.
    EXPECT_FALSE(composition->insert_time_range(extra, {}, *asset, asset->tracks()[0], {}));

    // Exports the composition to out without re-encoding and blocks until the completion handler
    // releases the semaphore.
    auto run = [&](const std::filesystem::path& out) {
        auto session = av::ExportSession::create(composition, av::ExportPreset::passthrough);
        session->set_output(out, av::FileType::quicktime_movie);
        std::binary_semaphore done(0);
        session->export_asynchronously([&] { done.release(); });
        done.acquire();
        return std::make_pair(session->status(), session->error());
    };
    auto [status, error] = run(dir / "audio.mov");
    // Only the two audio tracks come out, keeping their subtypes and the 0.2-second length.
    ASSERT_EQ(status, av::ExportStatus::completed) << (error ? error->description : "");

    auto copy = av::Asset::open(dir / "audio.mov");
    ASSERT_EQ(copy->tracks().size(), 2u);
    EXPECT_EQ(copy->tracks(av::MediaType::video).size(), 0u);
    EXPECT_EQ(av::fourcc_bytes(copy->tracks()[0].format_descriptions[0].media_subtype), "sowt");
    EXPECT_EQ(av::fourcc_bytes(copy->tracks()[1].format_descriptions[0].media_subtype), "mp4a");
    EXPECT_NEAR(copy->tracks()[0].time_range.duration.seconds(), 0.2, 1e-3);
    // AAC's priming packet (hidden by the edit list) is copied, so the first samples decode
    // as in the source.
    auto aac = [](const std::filesystem::path& movie) {
        const std::string quoted = "'" + movie.string() + "'";
        return fqc::testing::run_command("ffprobe -v error -select_streams a:1 -show_entries packet=pts -of csv=p=0 " +
                                         quoted) +
               fqc::testing::run_command("ffmpeg -v error -i " + quoted +
                                         " -map 0:a:1 -af atrim=end_sample=2048 -f s16le - | md5sum");
    };
    EXPECT_EQ(aac(dir / "audio.mov"), aac(dir / "src.mov"));

    // An existing file is never replaced.
    const auto size_before = std::filesystem::file_size(dir / "audio.mov");
    auto [again, again_error] = run(dir / "audio.mov");
    EXPECT_EQ(again, av::ExportStatus::failed);
    ASSERT_TRUE(again_error);
    EXPECT_EQ(again_error->code, av::file_already_exists);
    EXPECT_EQ(std::filesystem::file_size(dir / "audio.mov"), size_before);
}

}  // namespace
