// Exports through the built bundle, driven by the test host: the movies are read back by the
// SDK's reader and their ASTC blocks decoded independently by astc-encoder against the
// host's pattern; every failure path leaves no temporary folder, no renderer and no frame.

#include <astcenc.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/fixtures.hpp"
#include "fqc.h"
#include "framequill_codec/frame.hpp"
#include "framequill_mov/reader.hpp"
#include "platform/adobe/test_host/test_host.hpp"

namespace {

using namespace adobe;
namespace fs = std::filesystem;

constexpr Ticks kTicksPerSecond = 254016000000;

// Quality in dB of a movie's ASTC blocks, decoded by astc-encoder, against the host's pattern
// from frame `first` on.
double astc_psnr(const fqc::mov::Reader& reader, bool opaque, std::int64_t first_frame = 0);

// Floors for the host's pattern at the profiles' block sizes; a flipped, shifted or wrong
// frame scores far below.
double astc_floor(fqc::Profile profile) {
    switch (profile) {
    case fqc::Profile::astc8x8:
        return 25;
    case fqc::Profile::astc6x6:
        return 28;
    case fqc::Profile::hdr4x4:
        return 31;
    }
    return 99;
}

// Exports run with their own temporary directory, so a folder left behind shows.
class Export : public ::testing::Test {
protected:
    void SetUp() override {
        tmp_.emplace();
        fs::create_directory(tmp_->path() / "system-tmp");
        const char* previous = std::getenv("TMPDIR");
        previous_tmpdir_ = previous ? std::optional<std::string>(previous) : std::nullopt;
        setenv("TMPDIR", (tmp_->path() / "system-tmp").c_str(), 1);
    }
    void TearDown() override {
        if (previous_tmpdir_) setenv("TMPDIR", previous_tmpdir_->c_str(), 1);
        else unsetenv("TMPDIR");
        tmp_.reset();
    }

    static HostConfig config(std::int32_t width = 40, std::int32_t height = 24) {
        HostConfig c;
        c.bundle = FQAE_BUNDLE_PATH;
        c.width = width;
        c.height = height;
        c.ticks_per_second = kTicksPerSecond;
        c.ticks_per_frame = kTicksPerSecond / 25;
        return c;
    }

    // The exporter's encoded movie in its temporary folder removed, or replaced by a folder
    // of the same name (which opens but cannot be read).
    void replace_movie(bool unreadable) const {
        for (const auto& entry : fs::directory_iterator(tmp_->path() / "system-tmp")) {
            const auto movie = entry.path() / "export.mov";
            ASSERT_TRUE(fs::remove(movie));
            if (unreadable) fs::create_directory(movie);
        }
    }

    bool temporary_folder_empty() const { return fs::is_empty(tmp_->path() / "system-tmp"); }
    fs::path path(const std::string& name) const { return tmp_->path() / name; }

    struct Outcome {
        ResultCode result = 0;
        std::string error;
        fs::path movie;
    };

    // A whole host session around one export of `frames` frames; `inspect` sees the host
    // before it goes away.
    Outcome run(const HostConfig& c, std::int32_t profile, std::int64_t frames,
                const std::function<void(TestHost&)>& inspect = {}) {
        TestHost host(c);
        Outcome out;
        out.result = host.run_export(profile, frames);
        if (!host.reported_errors().empty()) out.error = host.reported_errors().back();
        EXPECT_EQ(host.live_frames(), 0) << "frames not disposed";
        EXPECT_EQ(host.live_renderers(), 0) << "renderer not released";
        EXPECT_TRUE(host.acquired().empty());
        EXPECT_TRUE(temporary_folder_empty());
        if (inspect) inspect(host);
        if (out.result == kResultSuccess) out.movie = save_and_check(host, frames, 0);
        return out;
    }

    // Every movie an export writes is read back, and its blocks decoded independently.
    fs::path save_and_check(const TestHost& host, std::int64_t frames, std::int64_t first_frame) {
        const fs::path movie = path("out-" + std::to_string(++movies_) + ".mov");
        std::ofstream(movie, std::ios::binary)
            .write(reinterpret_cast<const char*>(host.output().data()), std::streamsize(host.output().size()));
        auto reader = fqc::mov::Reader::open(movie);
        EXPECT_TRUE(reader) << (reader ? "" : reader.error().message);
        if (reader) {
            EXPECT_EQ(reader->frames(), static_cast<std::uint64_t>(frames));
            EXPECT_GE(astc_psnr(*reader, host.config().opaque, first_frame), astc_floor(reader->meta().profile));
        }
        return movie;
    }

    std::optional<fqc::testing::TempDir> tmp_;
    std::optional<std::string> previous_tmpdir_;
    int movies_ = 0;
};

// ---------------------------------------------------------------- independent checks

double psnr(double squared_error, std::size_t samples) {
    const double mse = squared_error / double(samples);
    return mse == 0 ? 99.0 : 10 * std::log10(1.0 / mse);
}

struct Astc {
    astcenc_context* context = nullptr;
    explicit Astc(astcenc_profile profile, unsigned block) {
        astcenc_config config{};
        EXPECT_EQ(astcenc_config_init(profile, block, block, 1, ASTCENC_PRE_FASTEST, ASTCENC_FLG_DECOMPRESS_ONLY, &config),
                  ASTCENC_SUCCESS);
        EXPECT_EQ(astcenc_context_alloc(&config, 1, &context), ASTCENC_SUCCESS);
    }
    ~Astc() { astcenc_context_free(context); }
};

// Quality of the ASTC blocks of every frame, decoded by astc-encoder, against the host's
// pattern: RGBA for the 8-bit profiles, RGB for profile 3 (its alpha is a separate plane).
double astc_psnr(const fqc::mov::Reader& reader, bool opaque, std::int64_t first_frame) {
    const auto& meta = reader.meta();
    const unsigned block = meta.footprint();
    const bool hdr = meta.profile == fqc::Profile::hdr4x4;
    Astc astc(hdr ? ASTCENC_PRF_HDR : ASTCENC_PRF_LDR, block);
    const std::size_t w = meta.width, h = meta.height;
    const std::size_t blocks = ((w + block - 1) / block) * ((h + block - 1) / block);
    double error = 0;
    std::size_t samples = 0;
    for (std::uint64_t i = 0; i < reader.frames(); ++i) {
        auto words = reader.packet(i);
        EXPECT_TRUE(words) << (words ? "" : words.error().message);
        if (!words) return 0;
        const std::size_t first_word = hdr ? 4 : 0;
        EXPECT_GE(words->size(), first_word + blocks * 4);
        std::vector<std::uint8_t> bytes(blocks * 16);
        for (std::size_t k = 0; k < blocks * 4; ++k)
            for (int b = 0; b < 4; ++b) bytes[k * 4 + b] = static_cast<std::uint8_t>((*words)[first_word + k] >> (8 * b));
        std::vector<float> decoded_f(hdr ? w * h * 4 : 0);
        std::vector<std::uint8_t> decoded_8(hdr ? 0 : w * h * 4);
        void* slice = hdr ? static_cast<void*>(decoded_f.data()) : static_cast<void*>(decoded_8.data());
        astcenc_image image{static_cast<unsigned>(w), static_cast<unsigned>(h), 1,
                            hdr ? ASTCENC_TYPE_F32 : ASTCENC_TYPE_U8, &slice};
        const astcenc_swizzle swizzle{ASTCENC_SWZ_R, ASTCENC_SWZ_G, ASTCENC_SWZ_B, ASTCENC_SWZ_A};
        EXPECT_EQ(astcenc_decompress_image(astc.context, bytes.data(), bytes.size(), &image, &swizzle, 0),
                  ASTCENC_SUCCESS);
        astcenc_decompress_reset(astc.context);
        const auto pattern = pattern_frame(static_cast<std::int32_t>(w), static_cast<std::int32_t>(h),
                                           first_frame + static_cast<std::int64_t>(i));
        for (std::size_t p = 0; p < w * h; ++p) {
            for (int c = 0; c < (hdr ? 3 : 4); ++c) {
                const double want = c == 3 && opaque ? 1.0 : (hdr ? pattern[p * 4 + c] : std::round(pattern[p * 4 + c] * 255) / 255);
                const double got = hdr ? decoded_f[p * 4 + c] : decoded_8[p * 4 + c] / 255.0;
                error += (got - want) * (got - want);
                ++samples;
            }
        }
    }
    return psnr(error, samples);
}

// Our own decode of every frame against the pattern, alpha included.
double reader_psnr(const fqc::mov::Reader& reader, bool opaque, double* alpha_psnr) {
    const auto& meta = reader.meta();
    double error = 0, alpha_error = 0;
    std::size_t samples = 0, alpha_samples = 0;
    for (std::uint64_t i = 0; i < reader.frames(); ++i) {
        auto words = reader.packet(i);
        if (!words) return 0;
        auto rgba = fqc::decode_frame(meta, *words);
        EXPECT_TRUE(rgba);
        if (!rgba) return 0;
        const auto pattern = pattern_frame(meta.width, meta.height, static_cast<std::int64_t>(i));
        for (std::size_t s = 0; s < rgba->size(); ++s) {
            const double want = s % 4 == 3 && opaque ? 1.0 : pattern[s];
            const double d = (*rgba)[s] / 65535.0 - want;
            error += d * d;
            ++samples;
            if (s % 4 == 3) alpha_error += d * d, ++alpha_samples;
        }
    }
    *alpha_psnr = psnr(alpha_error, alpha_samples);
    return psnr(error, samples);
}

// ---------------------------------------------------------------- exports that succeed

TEST_F(Export, EveryProfileWithAndWithoutAlpha) {
    struct Case {
        std::int32_t profile;
        fqc::Profile fqc;
        std::uint32_t alpha_depth;
        PixelFormat format;
    };
    const Case cases[] = {{0, fqc::Profile::astc8x8, 8, kPixelFormatBgra8},
                          {1, fqc::Profile::astc6x6, 8, kPixelFormatBgra8},
                          {2, fqc::Profile::hdr4x4, 10, kPixelFormatBgra32f}};
    for (const auto& c : cases) {
        for (const bool opaque : {false, true}) {
            SCOPED_TRACE("profile " + std::to_string(c.profile) + (opaque ? " opaque" : " with alpha"));
            auto cfg = config(40, 24);
            cfg.opaque = opaque;
            const auto out = run(cfg, c.profile, 3, [&](TestHost& host) {
                EXPECT_EQ(host.requested_format(), c.format);
                EXPECT_EQ(host.file_closes(), 1);
                ASSERT_FALSE(host.progress().empty());
                EXPECT_EQ(host.progress().back(), 1.0f);
                EXPECT_FLOAT_EQ(host.progress()[1], 1.0f / 3 * 0.97f);
            });
            ASSERT_EQ(out.result, kResultSuccess) << out.error;

            FqcInfo info{};
            FqcDecoder* decoder = fqc_reader_open(out.movie.c_str(), &info);
            ASSERT_NE(decoder, nullptr) << fqc_last_error();
            EXPECT_EQ(info.width, 40u);
            EXPECT_EQ(info.height, 24u);
            EXPECT_EQ(info.fps_num, 25u);
            EXPECT_EQ(info.fps_den, 1u);
            EXPECT_EQ(info.profile, static_cast<std::uint32_t>(c.fqc));
            EXPECT_EQ(info.alpha_depth, c.alpha_depth);
            EXPECT_EQ(info.frames, 3u);
            for (std::uint64_t i = 0; i < 3; ++i) EXPECT_NE(fqc_reader_frame(decoder, i), nullptr) << fqc_last_error();
            fqc_decoder_close(decoder);

            auto reader = fqc::mov::Reader::open(out.movie);
            ASSERT_TRUE(reader) << reader.error().message;
            double alpha = 0;
            EXPECT_GE(reader_psnr(*reader, opaque, &alpha), astc_floor(c.fqc));
            EXPECT_GE(alpha, opaque ? 99.0 : 27.0);
        }
    }
}

// The same picture however the host lays its rows out: an odd size, padded rows, and rows
// running downwards in memory with negative row bytes give the very same packets.
TEST_F(Export, RowLayoutsOfAnOddSizeGiveTheSameMovie) {
    for (const std::int32_t profile : {0, 2}) {
        std::vector<fqc::Words> reference;
        struct Layout {
            RowOrder order;
            std::int32_t padding;
        };
        for (const Layout layout : {Layout{RowOrder::positive, 0}, Layout{RowOrder::negative, 0},
                                    Layout{RowOrder::negative, 12}, Layout{RowOrder::positive, 36}}) {
            auto cfg = config(37, 23);
            cfg.row_order = layout.order;
            cfg.row_padding = layout.padding;
            const auto out = run(cfg, profile, 2);
            ASSERT_EQ(out.result, kResultSuccess) << out.error;
            auto reader = fqc::mov::Reader::open(out.movie);
            ASSERT_TRUE(reader);
            ASSERT_EQ(reader->frames(), 2u);
            std::vector<fqc::Words> packets;
            for (std::uint64_t i = 0; i < 2; ++i) packets.push_back(*reader->packet(i));
            if (reference.empty()) reference = packets;
            EXPECT_EQ(packets, reference) << "profile " << profile << " padding " << layout.padding;
        }
    }
}

TEST_F(Export, FrameRateAndRange) {
    // 240000 ticks a second and 10010 a frame is 24000/1001.
    auto cfg = config();
    cfg.ticks_per_second = 240000;
    cfg.ticks_per_frame = 10010;
    TestHost host(cfg);
    ASSERT_EQ(host.begin_instance(), kResultSuccess);
    ASSERT_EQ(host.generate_default_params(), kResultSuccess);
    // A range of 2.5 frames exports 2, starting where the range starts.
    const Ticks start = 5 * 10010;
    ASSERT_EQ(host.export_sequence(start, start + 25025), kResultSuccess) << host.reported_errors().back();
    EXPECT_EQ(host.render_times(), (std::vector<std::int64_t>{start, start + 10010}));
    const fs::path movie = save_and_check(host, 2, 5);
    EXPECT_EQ(host.end_instance(), kResultSuccess);
    auto reader = fqc::mov::Reader::open(movie);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->meta().fps_num, 24000u);
    EXPECT_EQ(reader->meta().fps_den, 1001u);
}

// A range may start before time 0 (and far from it in 32-bit terms).
TEST_F(Export, RangeStartingAtANegativeTime) {
    auto cfg = config();
    TestHost host(cfg);
    ASSERT_EQ(host.begin_instance(), kResultSuccess);
    ASSERT_EQ(host.generate_default_params(), kResultSuccess);
    const Ticks start = -3 * cfg.ticks_per_frame;
    ASSERT_EQ(host.export_sequence(start, start + 2 * cfg.ticks_per_frame), kResultSuccess);
    EXPECT_EQ(host.render_times(), (std::vector<std::int64_t>{start, start + cfg.ticks_per_frame}));
    save_and_check(host, 2, -3);
    EXPECT_EQ(host.end_instance(), kResultSuccess);
}

// Hosts may skip post-processing and the summary, and export more than once per instance.
TEST_F(Export, TwoExportsInOneInstanceWithoutPostProcessing) {
    TestHost host(config());
    ASSERT_EQ(host.begin_instance(), kResultSuccess);
    ASSERT_EQ(host.generate_default_params(), kResultSuccess);
    for (const std::int32_t profile : {2, 0}) {
        host.set_int("FQCProfile", profile);
        ASSERT_EQ(host.export_sequence(0, 2 * host.config().ticks_per_frame), kResultSuccess);
        auto reader = fqc::mov::Reader::open(save_and_check(host, 2, 0));
        ASSERT_TRUE(reader) << reader.error().message;
        EXPECT_EQ(reader->meta().profile, profile == 2 ? fqc::Profile::hdr4x4 : fqc::Profile::astc8x8);
    }
    EXPECT_EQ(host.live_renderers(), 0);
    EXPECT_TRUE(temporary_folder_empty());
    EXPECT_EQ(host.end_instance(), kResultSuccess);
    EXPECT_TRUE(host.acquired().empty());
}

TEST_F(Export, SuspensionWaitsForTheHost) {
    auto cfg = config();
    cfg.suspend_at_report = 1;
    const auto out = run(cfg, 0, 3, [](TestHost& host) {
        EXPECT_EQ(std::count(host.log().begin(), host.log().end(), "wait while suspended"), 1);
    });
    EXPECT_EQ(out.result, kResultSuccess) << out.error;
}

TEST_F(Export, TheTestHostProgramWritesAMovieOurReaderOpens) {
    const fs::path movie = path("program.mov");
    const std::string command = std::string(FQAE_TEST_HOST_PATH) + " " + FQAE_BUNDLE_PATH + " " + movie.string() +
                                " --profile 1 --size 33x17 --frames 4 --rate 30000/1001 --bottom-up-negative";
    ASSERT_EQ(std::system(command.c_str()), 0);
    auto reader = fqc::mov::Reader::open(movie);
    ASSERT_TRUE(reader) << reader.error().message;
    EXPECT_EQ(reader->frames(), 4u);
    EXPECT_EQ(reader->meta().width, 33u);
    EXPECT_EQ(reader->meta().fps_num, 30000u);
    EXPECT_EQ(reader->meta().fps_den, 1001u);
    EXPECT_GE(astc_psnr(*reader, false), astc_floor(fqc::Profile::astc6x6));
    EXPECT_TRUE(temporary_folder_empty());
}

// The program refuses a rate its tick base cannot time instead of rounding it, times every
// other one exactly, and shows on standard error what the exporter reported or logged.
TEST_F(Export, TheTestHostProgramTimesRatesExactlyAndShowsTheExportersMessages) {
    struct Case {
        const char* arguments;
        bool succeeds;
        const char* shown;  // expected on standard error
    };
    const Case cases[] = {
        // 33 does not divide the tick base, but 33/11 frames a second is 3.
        {"--rate 33/11", true, ""},
        {"--rate 11/1", false, "a host of 254016000000 ticks a second cannot time 11/1 frames a second"},
        {"--profile 7", false, "exporter: FQC exporter: Unknown FQC profile"},
        {"--size 16385x16", false, "exporter: FQC needs progressive video with square pixels"},
    };
    for (const auto& c : cases) {
        const fs::path movie = path("shown.mov"), shown = path("stderr.txt");
        fs::remove(movie);
        const std::string command = std::string(FQAE_TEST_HOST_PATH) + " " + FQAE_BUNDLE_PATH + " " + movie.string() +
                                    " --size 24x16 --frames 2 " + c.arguments + " 2>" + shown.string();
        const int status = std::system(command.c_str());
        std::ifstream file(shown);
        const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        EXPECT_EQ(status == 0, c.succeeds) << c.arguments << ": " << text;
        EXPECT_NE(text.find(c.shown), std::string::npos) << c.arguments << ": " << text;
        if (c.succeeds) {
            auto reader = fqc::mov::Reader::open(movie);
            ASSERT_TRUE(reader) << reader.error().message;
            EXPECT_EQ(reader->meta().fps_num, 3u);
            EXPECT_EQ(reader->meta().fps_den, 1u);
        }
    }
    EXPECT_TRUE(temporary_folder_empty());
}

// ---------------------------------------------------------------- cancelled and failed exports

TEST_F(Export, CancelledHalfWayLeavesNothing) {
    for (const std::int32_t profile : {0, 2}) {
        auto cfg = config();
        cfg.cancel_at_report = 2;
        const auto out = run(cfg, profile, 4, [](TestHost& host) {
            EXPECT_EQ(host.frames_rendered(), 2);
            EXPECT_FALSE(host.output_opened());
            EXPECT_TRUE(host.reported_errors().empty());
        });
        EXPECT_EQ(out.result, kResultCancelled);
    }
    // Paused, then cancelled while waiting.
    auto cfg = config();
    cfg.suspend_at_report = 1;
    cfg.resume_result = kResultCancelled;
    EXPECT_EQ(run(cfg, 0, 3).result, kResultCancelled);
}

TEST_F(Export, CancelledWhileCopyingClosesTheOutput) {
    auto cfg = config();
    cfg.cancel_at_report = 2;  // reports 0 and 1 are the frames, 2 the first chunk
    const auto out = run(cfg, 0, 2, [](TestHost& host) {
        EXPECT_TRUE(host.output_opened());
        EXPECT_EQ(host.file_closes(), 1);
        EXPECT_TRUE(host.output().empty());
    });
    EXPECT_EQ(out.result, kResultCancelled);
}

// Every refusal before anything is rendered: reported through the Error suite with result 20,
// and no renderer, encoder or folder is made.
TEST_F(Export, RefusalsBeforeRendering) {
    struct Case {
        const char* name;
        std::function<void(HostConfig&)> configure;
        std::int32_t profile;
        const char* error;
        bool audio = false;
    };
    const char* size_error =
        "FQC needs progressive video with square pixels, at most 16384 pixels a side and 67,108,864 pixels in all.";
    const std::vector<Case> cases = {
        {"audio on", [](HostConfig&) {}, 0, "This FQC exporter build supports video with alpha; disable audio export.", true},
        {"profile 3", [](HostConfig&) {}, 3, "Unknown FQC profile"},
        {"profile -1", [](HostConfig&) {}, -1, "Unknown FQC profile"},
        {"profile 7", [](HostConfig&) {}, 7, "Unknown FQC profile"},
        {"zero width", [](HostConfig& c) { c.width = 0; }, 0, size_error},
        {"negative height", [](HostConfig& c) { c.height = -4; }, 0, size_error},
        {"too many pixels", [](HostConfig& c) { c.width = 16384, c.height = 4097; }, 0, size_error},
        {"too wide", [](HostConfig& c) { c.width = 16385, c.height = 16; }, 0, size_error},
        // Its pixel count is 0 in 32-bit arithmetic.
        {"65536 x 65536", [](HostConfig& c) { c.width = 65536, c.height = 65536; }, 0, size_error},
        {"aspect 10/11", [](HostConfig& c) { c.aspect_num = 10, c.aspect_den = 11; }, 0, size_error},
        {"interlaced", [](HostConfig& c) { c.field_type = 1; }, 0, size_error},
        {"no timebase", [](HostConfig& c) { c.time_result = 2; }, 0, "Cannot read timebase"},
        {"zero ticks per frame", [](HostConfig& c) { c.ticks_per_frame = 0; }, 0, "Invalid export duration or frame rate"},
        {"negative ticks per second", [](HostConfig& c) { c.ticks_per_second = -1; }, 0,
         "Invalid export duration or frame rate"},
        {"rate beyond 32 bits", [](HostConfig& c) { c.ticks_per_second = (Ticks{1} << 33) + 1, c.ticks_per_frame = 2; }, 0,
         "Unsupported frame rate"},
        {"no renderer", [](HostConfig& c) { c.make_renderer_result = 3; }, 0, "Cannot create Adobe renderer"},
        {"width unreadable", [](HostConfig& c) { c.unreadable_params = {kParamVideoWidth}; }, 0,
         "Missing parameter: ADBEVideoWidth"},
    };
    for (const auto& c : cases) {
        auto cfg = config();
        c.configure(cfg);
        TestHost host(cfg);
        ASSERT_EQ(host.begin_instance(), kResultSuccess);
        ASSERT_EQ(host.generate_default_params(), kResultSuccess);
        host.set_int("FQCProfile", c.profile);
        EXPECT_EQ(host.export_sequence(0, 3 * cfg.ticks_per_frame, c.audio), kResultReportedFailure) << c.name;
        ASSERT_EQ(host.reported_errors().size(), 1u) << c.name;
        EXPECT_EQ(host.reported_errors()[0], c.error) << c.name;
        EXPECT_EQ(host.frames_rendered(), 0) << c.name;
        EXPECT_EQ(host.live_renderers(), 0) << c.name;
        EXPECT_TRUE(temporary_folder_empty()) << c.name;
        EXPECT_EQ(host.end_instance(), kResultSuccess);
    }

    // A range shorter than one frame, and one that ends before it starts.
    for (const auto& [start, end] : {std::pair<Ticks, Ticks>{0, 99}, {500, 0}, {INT64_MIN, INT64_MIN + 5}}) {
        auto cfg = config();
        cfg.ticks_per_frame = 100;
        TestHost host(cfg);
        ASSERT_EQ(host.begin_instance(), kResultSuccess);
        ASSERT_EQ(host.generate_default_params(), kResultSuccess);
        EXPECT_EQ(host.export_sequence(start, end), kResultReportedFailure);
        EXPECT_EQ(host.reported_errors().back(), "Invalid export duration or frame rate");
        EXPECT_EQ(host.end_instance(), kResultSuccess);
    }
}

TEST_F(Export, AspectTwoOverTwoIsSquare) {
    auto cfg = config();
    cfg.aspect_num = 2;
    cfg.aspect_den = 2;
    EXPECT_EQ(run(cfg, 0, 1).result, kResultSuccess);
}

// Failures while rendering: each frame handed out is disposed, the renderer released and the
// unfinished movie with its folder removed.
TEST_F(Export, FailuresWhileRendering) {
    struct Case {
        const char* name;
        std::function<void(HostConfig&)> configure;
        std::int32_t profile;
        const char* error;
    };
    const char* precision = "Adobe did not supply the requested precision";
    const std::vector<Case> cases = {
        {"render fails", [](HostConfig& c) { c.render_fails_at = 1; }, 0, "Adobe frame render failed"},
        {"empty frame", [](HostConfig& c) { c.empty_frame_at = 1; }, 0, "Adobe returned an empty frame"},
        {"no pixel access", [](HostConfig& c) { c.pixels_fail_at = 1; }, 0, "Cannot access Adobe pixels"},
        {"no row size", [](HostConfig& c) { c.row_bytes_fail_at = 1; }, 0, "Cannot read Adobe row size"},
        {"no pixel format", [](HostConfig& c) { c.format_fail_at = 1; }, 0, "Cannot read Adobe pixel format"},
        {"8-bit instead of float", [](HostConfig& c) { c.format_override = kPixelFormatBgra8; }, 2, precision},
        {"float instead of 8-bit", [](HostConfig& c) { c.format_override = kPixelFormatBgra32f; }, 0, precision},
        {"null pixels", [](HostConfig& c) { c.null_pixels_at = 1; }, 0, precision},
        {"rows one byte short", [](HostConfig& c) { c.row_bytes_shortfall = 1; }, 0, precision},
        {"negative rows one byte short",
         [](HostConfig& c) { c.row_bytes_shortfall = 1, c.row_order = RowOrder::negative; }, 2, precision},
        {"not a number", [](HostConfig& c) { c.non_finite_at = 1; }, 2, "Non-finite pixel in Adobe frame"},
        {"progress fails", [](HostConfig& c) { c.fail_at_report = 1; }, 0, "Adobe export interrupted"},
    };
    for (const auto& c : cases) {
        auto cfg = config();
        c.configure(cfg);
        const auto out = run(cfg, c.profile, 3, [&](TestHost& host) { EXPECT_FALSE(host.output_opened()) << c.name; });
        EXPECT_EQ(out.result, kResultReportedFailure) << c.name;
        EXPECT_EQ(out.error, c.error) << c.name;
    }
}

TEST_F(Export, FailuresWhileCopying) {
    struct Case {
        const char* name;
        std::function<void(HostConfig&)> configure;
        const char* error;
        int closes;
    };
    const std::vector<Case> cases = {
        {"open refused", [](HostConfig& c) { c.file_open_result = 6; }, "Cannot open Adobe output file", 0},
        {"write fails", [](HostConfig& c) { c.write_fails_at = 0; }, "Cannot write Adobe output movie", 1},
        {"progress fails", [](HostConfig& c) { c.fail_at_report = 2; }, "Adobe output cancelled", 1},
        // Closed once: the failed close is not repeated.
        {"close fails", [](HostConfig& c) { c.file_close_result = 8; }, "Cannot finalize Adobe output", 1},
        // The encoded movie goes away, or cannot be read, between its finish and the copy.
        {"movie gone", [this](HostConfig& c) { c.on_file_open = [this] { replace_movie(false); }; },
         "Cannot reopen encoded movie", 1},
        // A read error is not the end of the movie: no truncated copy is passed off as done.
        {"movie unreadable", [this](HostConfig& c) { c.on_file_open = [this] { replace_movie(true); }; },
         "Cannot read encoded movie", 1},
    };
    for (const auto& c : cases) {
        auto cfg = config();
        c.configure(cfg);
        const auto out = run(cfg, 0, 2, [&](TestHost& host) { EXPECT_EQ(host.file_closes(), c.closes) << c.name; });
        EXPECT_EQ(out.result, kResultReportedFailure) << c.name;
        EXPECT_EQ(out.error, c.error) << c.name;
    }
}

// An exception thrown into the export (here by the host's own functions) is reported with its
// text like any other failure, and the export cleans up as it does for one: the output file
// is closed, the renderer released, the temporary folder removed.
TEST_F(Export, AnEscapingExceptionIsReportedAndCleanedUp) {
    struct Case {
        const char* name;
        std::function<void(HostConfig&)> configure;
        int closes;
    };
    const std::vector<Case> cases = {
        {"while reading the parameters",
         [](HostConfig& c) {
             c.on_get_value = [](const std::string& identifier) {
                 if (identifier == kParamVideoFps) throw std::runtime_error("host went away");
             };
         },
         0},
        {"while copying", [](HostConfig& c) { c.on_file_write = [] { throw std::runtime_error("host went away"); }; }, 1},
    };
    for (const auto& c : cases) {
        auto cfg = config();
        c.configure(cfg);
        const auto out = run(cfg, 0, 2, [&](TestHost& host) { EXPECT_EQ(host.file_closes(), c.closes) << c.name; });
        EXPECT_EQ(out.result, kResultReportedFailure) << c.name;
        EXPECT_EQ(out.error, "host went away") << c.name;
    }
}

// Without the Error suite to report through (no instance), an export failure is logged: 3.
TEST_F(Export, ExportWithoutInstanceIsLogged) {
    TestHost host(config());
    EXPECT_EQ(host.export_sequence(0, 100), kResultLoggedFailure);
    EXPECT_TRUE(host.reported_errors().empty());
}

}  // namespace
