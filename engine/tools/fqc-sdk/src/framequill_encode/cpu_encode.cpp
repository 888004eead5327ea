#include "framequill_encode/cpu_encode.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <optional>

#include "framequill_hdr/hdr.hpp"

namespace fqc {

namespace {

// A 1080p frame has only 12 bands, which leaves cores idle on the last round; cutting each
// band into tiles of whole blocks (384 is a multiple of both footprints) keeps them busy.
// ASTC blocks are coded independently, so the packet is the same block for block.
constexpr std::uint32_t tile_columns = 384;

Result<Words> encode_tiles(const Metadata& meta, std::span<const std::uint8_t> rgba8) {
    const std::uint32_t b = meta.footprint();
    const std::uint32_t bands = (meta.height + band_rows - 1) / band_rows;
    const std::uint32_t tiles = (meta.width + tile_columns - 1) / tile_columns;
    const std::size_t frame_blocks_wide = meta.blocks_wide();
    Words packet(4 * std::size_t{meta.blocks()});
    std::vector<std::optional<Error>> failures(std::size_t{bands} * tiles);

    tbb::parallel_for(std::size_t{0}, failures.size(), [&](std::size_t task) {
        const std::uint32_t x0 = static_cast<std::uint32_t>(task % tiles) * tile_columns;
        const std::uint32_t y0 = static_cast<std::uint32_t>(task / tiles) * band_rows;
        Metadata tile = meta;
        tile.width = std::min(tile_columns, meta.width - x0);
        tile.height = std::min(band_rows, meta.height - y0);
        std::vector<std::uint8_t> pixels(std::size_t{tile.width} * tile.height * 4);
        for (std::uint32_t row = 0; row < tile.height; ++row)
            std::memcpy(&pixels[std::size_t{row} * tile.width * 4],
                        &rgba8[((std::size_t{y0} + row) * meta.width + x0) * 4], std::size_t{tile.width} * 4);
        auto words = astc::encode8(tile, pixels);
        if (!words) {
            failures[task] = words.error();
            return;
        }
        const std::size_t tile_blocks_wide = tile.blocks_wide();
        for (std::uint32_t by = 0; by < tile.blocks_high(); ++by) {
            const std::size_t target = (std::size_t{y0 / b} + by) * frame_blocks_wide + x0 / b;
            std::memcpy(&packet[4 * target], &(*words)[4 * by * tile_blocks_wide], tile_blocks_wide * 16);
        }
    });
    for (auto& failure : failures)
        if (failure) return std::unexpected(*failure);  // the first tile's error, whatever ran first
    return packet;
}

}  // namespace

Result<Words> encode_cpu(const Metadata& meta, std::span<const std::uint16_t> rgba16) {
    if (auto ok = meta.validate(); !ok) return std::unexpected(ok.error());
    if (rgba16.size() != std::uint64_t{meta.width} * meta.height * 4) return invalid("FQC input size mismatch");
    if (meta.profile == Profile::hdr4x4) return hdr::encode(meta, rgba16);
    std::vector<std::uint8_t> rgba8(rgba16.size());
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, rgba16.size(), 1 << 16), [&](const auto& range) {
        for (std::size_t i = range.begin(); i != range.end(); ++i) rgba8[i] = narrow_sample(rgba16[i]);
    });
    return encode_tiles(meta, rgba8);
}

Result<Words> encode_cpu8(const Metadata& meta, std::span<const std::uint8_t> rgba8) {
    if (auto ok = meta.validate(); !ok) return std::unexpected(ok.error());
    if (meta.profile == Profile::hdr4x4 || rgba8.size() != std::uint64_t{meta.width} * meta.height * 4)
        return invalid("Invalid RGBA8 input");
    return encode_tiles(meta, rgba8);
}

class CpuPendingFrame final : public PendingFrame {
public:
    // The frame and the result stay in place for the job: the object is only reached through
    // the pointer CpuFrames::start returns.
    CpuPendingFrame(CpuFrames& owner, std::vector<std::uint8_t> frame) : frame_(std::move(frame)) {
        std::packaged_task<void()> job([this, &owner] { encode(owner); });
        encoded_ = job.get_future();
        {
            std::lock_guard lock(owner.mutex_);
            owner.jobs_.push_back(std::move(job));
        }
        owner.wake_.notify_one();
    }
    CpuPendingFrame(const CpuPendingFrame&) = delete;
    CpuPendingFrame& operator=(const CpuPendingFrame&) = delete;
    ~CpuPendingFrame() override {
        if (encoded_.valid()) encoded_.wait();
    }

    Result<FinishedFrame> finish(const Metadata&) override {
        encoded_.get();
        if (!result_) return std::unexpected(result_.error());
        FinishedFrame done;
        done.words = std::move(*result_);
        done.buffer = std::move(frame_);
        return done;
    }

private:
    void encode(CpuFrames& owner) {
        if (owner.meta_.profile != Profile::hdr4x4) {
            result_ = encode_cpu8(owner.meta_, frame_);
            return;
        }
        auto samples = owner.take_samples();
        std::memcpy(samples.data(), frame_.data(), std::min(samples.size(), frame_.size() / 2) * 2);
        result_ = encode_cpu(owner.meta_, samples);
        owner.give_samples(std::move(samples));
    }

    std::vector<std::uint8_t> frame_;
    Result<Words> result_ = Words{};
    std::future<void> encoded_;
};

CpuFrames::CpuFrames(const Metadata& meta, std::size_t frame_bytes) : meta_(meta), samples_(frame_bytes / 2) {
    try {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { run(); });
    } catch (...) {
        close();
        throw;
    }
}

CpuFrames::~CpuFrames() { close(); }

void CpuFrames::close() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void CpuFrames::run() {
    for (;;) {
        std::packaged_task<void()> job;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
            if (jobs_.empty()) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
        }
        job();  // a fault is kept in the job's future for finish
    }
}

std::unique_ptr<PendingFrame> CpuFrames::start(std::vector<std::uint8_t> frame) {
    return std::make_unique<CpuPendingFrame>(*this, std::move(frame));
}

std::vector<std::uint16_t> CpuFrames::take_samples() {
    {
        std::lock_guard lock(mutex_);
        if (!free_samples_.empty()) {
            auto samples = std::move(free_samples_.back());
            free_samples_.pop_back();
            return samples;
        }
    }
    return std::vector<std::uint16_t>(samples_, 0);
}

void CpuFrames::give_samples(std::vector<std::uint16_t> samples) {
    std::lock_guard lock(mutex_);
    free_samples_.push_back(std::move(samples));
}

}  // namespace fqc
