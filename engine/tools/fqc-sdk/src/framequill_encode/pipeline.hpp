#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "framequill_encode/channel.hpp"
#include "framequill_encode/cpu_encode.hpp"
#include "framequill_codec/error.hpp"
#include "framequill_encode/frame_source.hpp"
#include "framequill_worker/messages.hpp"
#include "framequill_codec/metadata.hpp"
#include "framequill_encode/gpu_frame_encoder.hpp"

namespace fqc {

struct PipelineOptions {
    Metadata meta;
    std::size_t frame_bytes = 0;       // width × height × 4, or × 8 for profile 3
    double duration = 0;               // seconds; 0 when unknown (no per-frame progress)
    GpuFrameEncoder* gpu = nullptr;    // none: the CPU encoders
    std::function<void(float)> progress;
    std::function<bool()> cancelled;
};

struct AstcTotals {
    std::uint64_t frames = 0;
    FrameStats sums;
};

// Percent after frame n: the share of the duration that n frames cover, scaled to 95 (the
// rest is left to finishing the movie) and never above it.
float pipeline_percent(std::uint64_t frame, const Metadata& meta, double duration);

void log_astc_averages(const Metadata& meta, const AstcTotals& totals);

// Reads, encodes, refines and stores every frame of `source` on separate threads joined by
// bounded channels, and hands the writer back for finishing. Every thread has ended when it
// returns; on error the writer has been dropped unfinished.
template <class Writer>
Result<Writer> run_pipeline(Writer writer, FrameSource source, const PipelineOptions& options);

namespace pipeline_detail {

using Buffer = std::vector<std::uint8_t>;

// Runs a stage body, turning anything that escapes it into an abnormal end.
template <class Body>
bool guarded(Body&& body) {
    try {
        body();
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace pipeline_detail

template <class Writer>
Result<Writer> run_pipeline(Writer writer, FrameSource source, const PipelineOptions& options) {
    using namespace pipeline_detail;
    const Metadata& meta = options.meta;
    const bool hdr = meta.profile == Profile::hdr4x4;

    // Made first and gone last: CPU frames may still be encoding until the refinement thread
    // has dropped them.
    std::optional<CpuFrames> cpu;
    if (!options.gpu) cpu.emplace(meta, options.frame_bytes);

    auto [frames_tx, frames_rx] = Channel<Result<Buffer>>::make(1);
    auto [recycle_tx, recycle_rx] = Channel<Buffer>::make(3);
    // One frame buffer until the first frame has been read, the rest of the pool after it: a
    // source that fails at once (a damaged or crafted movie claiming a huge size) never costs
    // the whole pool.
    recycle_tx.send(Buffer(options.frame_bytes, 0));

    bool source_ok = true;
    std::thread source_thread([&source_ok, frame_bytes = options.frame_bytes, source = std::move(source),
                               recycle = std::move(recycle_rx), frames = std::move(frames_tx)]() mutable {
        source_ok = guarded([&] {
            int unmade = 2;
            for (auto buffer = recycle.receive(); buffer;) {
                auto read = source.read_frame(*buffer);
                if (!read) {
                    frames.send(std::unexpected(read.error()));
                    break;
                }
                if (!*read || !frames.send(std::move(*buffer))) break;
                if (unmade > 0) {
                    --unmade;
                    buffer = Buffer(frame_bytes, 0);
                } else {
                    buffer = recycle.receive();
                }
            }
        });
        recycle.close();
        { [[maybe_unused]] FrameSource gone = std::move(source); }
        frames.close();
    });

    auto [packets_tx, packets_rx] = Channel<Words>::make(1);
    std::optional<Writer> stored;
    std::optional<Error> storage_error;
    bool storage_ok = true;
    std::thread storage_thread([&, packets = std::move(packets_rx), owned = std::move(writer)]() mutable {
        storage_ok = guarded([&] {
            while (auto words = packets.receive()) {
                if (auto pushed = owned.push_packet(*words); !pushed) {
                    storage_error = pushed.error();
                    return;
                }
            }
            stored.emplace(std::move(owned));
        });
        packets.close();
    });

    // Every frame finishes on the refinement thread; on the CPU the loop only starts its
    // encoding, so two frames share the pool.
    auto [pending_tx, pending_rx] = Channel<std::unique_ptr<PendingFrame>>::make(0);
    std::optional<Error> refinement_error;
    bool refinement_ok = true;
    std::thread refinement_thread([&, pending = std::move(pending_rx), recycle = recycle_tx,
                                   packets = packets_tx]() mutable {
        refinement_ok = guarded([&] {
            AstcTotals totals;
            while (auto frame = pending.receive()) {
                auto finished = (*frame)->finish(meta);
                if (!finished) {
                    refinement_error = finished.error();
                    return;
                }
                recycle.send(std::move(finished->buffer));
                if (!packets.send(std::move(finished->words))) {
                    refinement_error = Error{"FQC storage worker failed"};
                    return;
                }
                ++totals.frames;
                totals.sums.metal_stage_ms += finished->stats.metal_stage_ms;
                totals.sums.residual_cpu_ms += finished->stats.residual_cpu_ms;
                totals.sums.gpu_refined += finished->stats.gpu_refined;
                totals.sums.cpu_evaluated += finished->stats.cpu_evaluated;
                totals.sums.replaced += finished->stats.replaced;
                if (options.gpu && totals.frames % 120 == 0) log_astc_averages(meta, totals);
            }
            if (options.gpu && totals.frames % 120 != 0) log_astc_averages(meta, totals);
        });
        pending.close();
        recycle.close();
        packets.close();
    });

    std::optional<Error> loop_error;
    std::uint64_t count = 0;
    while (auto item = frames_rx.receive()) {
        if (options.cancelled && options.cancelled()) {
            loop_error = Error{std::string(worker::conversion_cancelled)};
            break;
        }
        if (!*item) {
            loop_error = item->error();
            break;
        }
        Buffer buffer = std::move(**item);
        auto pending = [&]() -> Result<std::unique_ptr<PendingFrame>> {
            if (cpu) return cpu->start(std::move(buffer));
            return hdr ? options.gpu->prepare_hdr_frame(meta, std::move(buffer))
                       : options.gpu->prepare_astc_frame(meta, std::move(buffer));
        }();
        if (!pending) {
            loop_error = pending.error();
            break;
        }
        if (!pending_tx.send(std::move(*pending))) {
            loop_error = Error{"FQC refinement worker failed"};
            break;
        }
        ++count;
        if (options.duration > 0 && options.progress) options.progress(pipeline_percent(count, meta, options.duration));
    }

    frames_rx.close();
    recycle_tx.close();
    pending_tx.close();
    packets_tx.close();
    refinement_thread.join();
    source_thread.join();
    storage_thread.join();

    if (!source_ok) return fail("FQC source worker panicked");
    if (!storage_ok) return fail("FQC storage worker panicked");
    if (storage_error) return std::unexpected(*storage_error);
    if (!refinement_ok) return fail("FQC refinement worker panicked");
    if (refinement_error) return std::unexpected(*refinement_error);
    if (loop_error) return std::unexpected(*loop_error);
    if (!stored) return fail("FQC storage worker failed");
    return std::move(*stored);
}

}  // namespace fqc
