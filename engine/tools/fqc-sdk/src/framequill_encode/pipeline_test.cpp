#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <malloc.h>

#include <stdexcept>

#include "framequill_encode/pipeline.hpp"
#include "framequill_codec/trace.hpp"

namespace fqc {
namespace {

Metadata meta_of(Profile profile = Profile::astc8x8) {
    return {.width = 16, .height = 8, .fps_num = 10, .fps_den = 1, .profile = profile};
}

// Frame n is filled with the byte n, so stored packets can be traced to their frame.
struct CountingSource {
    int frames;
    int fail_at = -1;    // a read error at this frame
    int throw_at = -1;   // a fault escaping the reader at this frame
    int next = 0;
    Result<bool> read_frame(std::span<std::uint8_t> out) {
        if (next == fail_at) return fail("Native source read failed at frame " + std::to_string(next));
        if (next == throw_at) throw std::runtime_error("decoder fault");
        if (next == frames) return false;
        std::fill(out.begin(), out.end(), static_cast<std::uint8_t>(next * 10));
        ++next;
        return true;
    }
};

struct FakeWriter {
    std::vector<Words> packets{};
    int fail_at = -1;
    int throw_at = -1;
    Status push_packet(std::span<const std::uint32_t> words) {
        const int index = static_cast<int>(packets.size());
        if (index == fail_at) return fail("No space left on device (os error 28)");
        if (index == throw_at) throw std::runtime_error("writer fault");
        packets.emplace_back(words.begin(), words.end());
        return {};
    }
};

struct Outcome {
    Result<FakeWriter> result;
    std::vector<float> progress;
};

Outcome run(CountingSource source, FakeWriter writer = {}, double duration = 10.0, GpuFrameEncoder* gpu = nullptr,
        std::function<bool()> cancelled = [] { return false; }, Metadata meta = meta_of()) {
    Outcome r{fail("not run"), {}};
    PipelineOptions options{.meta = meta,
                            .frame_bytes = std::size_t{meta.width} * meta.height *
                                           (meta.profile == Profile::hdr4x4 ? 8 : 4),
                            .duration = duration,
                            .gpu = gpu,
                            .progress = [&](float p) { r.progress.push_back(p); },
                            .cancelled = std::move(cancelled)};
    r.result = run_pipeline(std::move(writer), FrameSource::from(std::move(source)), options);
    return r;
}

Words expected_packet(int frame, const Metadata& meta = meta_of()) {
    const auto byte = static_cast<std::uint8_t>(frame * 10);
    if (meta.profile == Profile::hdr4x4) {
        // Profile-3 frames are 16-bit samples: two equal bytes make the sample byte * 257.
        return *encode_cpu(meta, std::vector<std::uint16_t>(std::size_t{meta.width} * meta.height * 4,
                                                            static_cast<std::uint16_t>(byte * 257)));
    }
    return *encode_cpu8(meta, std::vector<std::uint8_t>(std::size_t{meta.width} * meta.height * 4, byte));
}

// On the CPU every profile keeps frames in flight; the packets must still be each frame's
// own, in order.
TEST(Pipeline, StoresEveryFrameInOrder) {
    for (Profile profile : {Profile::astc8x8, Profile::astc6x6, Profile::hdr4x4}) {
        const Metadata meta = meta_of(profile);
        const Outcome r = run(CountingSource{.frames = 7}, {}, 10.0, nullptr, [] { return false; }, meta);
        ASSERT_TRUE(r.result) << r.result.error().message;
        ASSERT_EQ(r.result->packets.size(), 7u);
        for (int i = 0; i < 7; ++i)
            EXPECT_EQ(r.result->packets[static_cast<std::size_t>(i)], expected_packet(i, meta)) << i;
        ASSERT_EQ(r.progress.size(), 7u);
        EXPECT_FLOAT_EQ(r.progress[0], static_cast<float>(1.0 / 10.0 / 10.0 * 95.0));
    }
}

TEST(Pipeline, ProgressCases) {
    const Outcome one = run(CountingSource{.frames = 1}, {}, 0.1);
    ASSERT_TRUE(one.result);
    ASSERT_EQ(one.progress.size(), 1u);
    EXPECT_LE(one.progress[0], 95.0f);

    const Outcome unknown = run(CountingSource{.frames = 3}, {}, 0.0);
    ASSERT_TRUE(unknown.result);
    EXPECT_TRUE(unknown.progress.empty());

    // The probe said 0.2 s but 30 frames arrive: progress stops at 95.
    const Outcome longer = run(CountingSource{.frames = 30}, {}, 0.2);
    ASSERT_TRUE(longer.result);
    ASSERT_EQ(longer.progress.size(), 30u);
    for (float p : longer.progress) EXPECT_LE(p, 95.0f);
    EXPECT_EQ(longer.progress.back(), 95.0f);

    EXPECT_EQ(pipeline_percent(1, meta_of(), 10.0), static_cast<float>(0.95));
}

TEST(Pipeline, EmptySourceGivesTheWriterBackWithoutFrames) {
    const Outcome r = run(CountingSource{.frames = 0});
    ASSERT_TRUE(r.result);
    EXPECT_TRUE(r.result->packets.empty());
}

TEST(Pipeline, FailuresAndTheirPrecedence) {
    struct Case {
        const char* name;
        CountingSource source;
        FakeWriter writer;
        bool cancel;
        const char* message;
    };
    const Case cases[] = {
        {"read error mid-stream", {.frames = 9, .fail_at = 4}, {}, false, "Native source read failed at frame 4"},
        {"source fault", {.frames = 9, .throw_at = 2}, {}, false, "FQC source worker panicked"},
        {"storage fault", {.frames = 9}, {.throw_at = 3}, false, "FQC storage worker panicked"},
        {"full disk", {.frames = 9}, {.fail_at = 2}, false, "No space left on device (os error 28)"},
        {"cancelled", {.frames = 9}, {}, true, "Conversion cancelled"},
    };
    for (const auto& c : cases) {
        const Outcome r = run(c.source, c.writer, 10.0, nullptr, [&] { return c.cancel; });
        ASSERT_FALSE(r.result) << c.name;
        EXPECT_EQ(r.result.error().message, c.message) << c.name;
    }
}

// Until the first frame has been read only one frame buffer exists, so a source that fails at
// once (a crafted movie claiming a huge size) never costs the whole pool.
TEST(Pipeline, OneFrameBufferUntilTheFirstFrameIsRead) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps no malloc statistics";
#else
    struct FirstReadFails {
        std::size_t* mapped;
        Result<bool> read_frame(std::span<std::uint8_t>) {
            *mapped = mallinfo2().hblkhd;
            return fail("Invalid compressed sample size");
        }
    };
    Metadata meta = meta_of();
    meta.width = 4096;
    meta.height = 4096;
    const std::size_t frame_bytes = std::size_t{meta.width} * meta.height * 4;
    const std::size_t before = mallinfo2().hblkhd;
    std::size_t at_first_read = 0;
    const PipelineOptions options{.meta = meta, .frame_bytes = frame_bytes, .duration = 1.0, .gpu = nullptr,
                                  .progress = [](float) {}, .cancelled = [] { return false; }};
    const auto result = run_pipeline(FakeWriter{}, FrameSource::from(FirstReadFails{&at_first_read}), options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Invalid compressed sample size");
    EXPECT_GE(at_first_read - before, frame_bytes);
    EXPECT_LT(at_first_read - before, 2 * frame_bytes);
#endif
}

TEST(Pipeline, CancellationIsSeenAtTheNextFrame) {
    int seen = 0;
    const Outcome r = run(CountingSource{.frames = 50}, {}, 10.0, nullptr, [&] { return ++seen > 3; });
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().message, "Conversion cancelled");
    EXPECT_EQ(r.progress.size(), 3u);
}

// Stands in for the GPU engine: encodes on the CPU and reports fixed figures.
struct FakePending final : PendingFrame {
    std::vector<std::uint8_t> frame;
    Result<FinishedFrame> finish(const Metadata& meta) override {
        auto words = encode_cpu8(meta, frame);
        if (!words) return std::unexpected(words.error());
        return FinishedFrame{std::move(*words), std::move(frame),
                             {.metal_stage_ms = 2, .residual_cpu_ms = 1, .gpu_refined = 1, .cpu_evaluated = 2}};
    }
};

struct FakeGpu final : GpuFrameEncoder {
    int prepared = 0;
    Result<std::unique_ptr<PendingFrame>> prepare_astc_frame(const Metadata&, std::vector<std::uint8_t> f) override {
        ++prepared;
        auto p = std::make_unique<FakePending>();
        p->frame = std::move(f);
        return p;
    }
    Result<std::unique_ptr<PendingFrame>> prepare_hdr_frame(const Metadata&, std::vector<std::uint8_t>) override {
        return fail("HDR not offered");
    }
};

TEST(Pipeline, GpuModeRefinesOnItsOwnThreadAndTracesEvery120Frames) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    trace().sinks().push_back(sink);
    FakeGpu gpu;
    const Outcome r = run(CountingSource{.frames = 250}, {}, 0.0, &gpu);
    trace().sinks().clear();
    ASSERT_TRUE(r.result) << r.result.error().message;
    ASSERT_EQ(r.result->packets.size(), 250u);
    EXPECT_EQ(r.result->packets[7], expected_packet(7));
    const auto lines = sink->last_formatted();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("[FQC] ASTC averages over 120 frames: Metal stage 2.00 ms/frame (including "
                            "copies/wait), residual CPU 1.00 ms/frame (wall); GPU refined 50.00% of blocks, CPU "
                            "evaluated 100.00% of blocks, replaced 0.00%"),
              std::string::npos);
    EXPECT_NE(lines[1].find("over 240 frames"), std::string::npos);
    EXPECT_NE(lines[2].find("over 250 frames"), std::string::npos);

    FakeGpu exact;
    sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    trace().sinks().push_back(sink);
    ASSERT_TRUE(run(CountingSource{.frames = 240}, {}, 0.0, &exact).result);
    trace().sinks().clear();
    EXPECT_EQ(sink->last_formatted().size(), 2u);
}

TEST(Pipeline, GpuPrepareErrorStopsTheLoop) {
    FakeGpu gpu;
    const Outcome r = run(CountingSource{.frames = 3}, {}, 0.0, &gpu, [] { return false; }, meta_of(Profile::hdr4x4));
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().message, "HDR not offered");
}

}  // namespace
}  // namespace fqc
