#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "asset.hpp"
#include "av_error.hpp"
#include "av_time.hpp"

// Reading decoded frames of a track in presentation order, as AVAssetReader does.
namespace av {

// A decoded picture in one of the formats a reader was asked for. Rows lie bytes_per_row
// apart, which may be more than the packed row length.
class PixelBuffer {
public:
    PixelBuffer(std::int32_t width, std::int32_t height, FourCC format, std::size_t bytes_per_row);

    std::int32_t width() const { return width_; }
    std::int32_t height() const { return height_; }
    FourCC pixel_format() const { return format_; }
    std::size_t bytes_per_row() const { return bytes_per_row_; }

    bool lock_base_address();
    void unlock_base_address();
    // Null unless locked.
    const std::uint8_t* base_address() const { return locks_ > 0 ? data_.data() : nullptr; }
    std::uint8_t* writable_data() { return data_.data(); }

private:
    std::int32_t width_;
    std::int32_t height_;
    FourCC format_;
    std::size_t bytes_per_row_;
    std::vector<std::uint8_t> data_;
    int locks_ = 0;
};

struct SampleBuffer {
    Time presentation_time;
    std::shared_ptr<PixelBuffer> image_buffer;
};

struct VideoOutputSettings {
    FourCC pixel_format = pixel_format::bgra;
};

class AssetReader;
struct ReaderState;

class TrackOutput {
public:
    TrackOutput(const Track& track, VideoOutputSettings settings);
    ~TrackOutput();

    const Track& track() const { return track_; }
    const VideoOutputSettings& settings() const { return settings_; }
    // Decoded frames are always written into fresh pixel buffers; the setting is kept for
    // callers that state they will not modify the samples.
    void set_always_copies_sample_data(bool copies) { always_copies_ = copies; }
    bool always_copies_sample_data() const { return always_copies_; }

    // The next sample, or null at the end or after a failure (see the reader's status).
    std::unique_ptr<SampleBuffer> copy_next_sample_buffer();

private:
    friend class AssetReader;
    Track track_;
    VideoOutputSettings settings_;
    bool always_copies_ = true;
    std::shared_ptr<ReaderState> state_;
};

enum class ReaderStatus { unknown, reading, completed, failed, cancelled };

class AssetReader {
public:
    static Result<std::unique_ptr<AssetReader>> create(std::shared_ptr<const Asset> asset);
    ~AssetReader();

    bool can_add_output(const TrackOutput& output) const;
    void add_output(std::shared_ptr<TrackOutput> output);
    bool start_reading();
    void cancel_reading();

    ReaderStatus status() const;
    const std::optional<Error>& error() const;

private:
    AssetReader() = default;
    std::shared_ptr<const Asset> asset_;
    std::shared_ptr<TrackOutput> output_;
    std::shared_ptr<ReaderState> state_;
};

// Codes that only registered media extensions decode; this layer never hands them to FFmpeg.
bool is_professional_video_code(FourCC code);

}  // namespace av
