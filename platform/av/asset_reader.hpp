#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/av/asset.hpp"
#include "platform/av/av_error.hpp"
#include "platform/av/av_time.hpp"
#include "platform/av/pixel_buffer.hpp"
#include "platform/av/video_composition.hpp"

// Reading the samples of tracks in presentation order, as AVAssetReader does: decoded video
// frames, audio either passed through or decoded to float samples, and video composed by a
// video composition.
namespace av {

struct SampleBuffer {
    Time presentation_time;
    Time decode_time;
    Time duration;
    std::shared_ptr<PixelBuffer> image_buffer;
    // Audio: one compressed packet (passed through) or interleaved 32-bit float frames.
    std::vector<std::uint8_t> data;
    std::int64_t frame_count = 0;
    bool sync = true;
    // Passed-through audio: the source's description, which the writer needs to store it.
    std::shared_ptr<const FormatDescription> format_description;
};

struct VideoOutputSettings {
    VideoOutputSettings(FourCC format = pixel_format::bgra, std::optional<std::string> matrix = {})
        : pixel_format(format), ycbcr_matrix(std::move(matrix)) {}

    FourCC pixel_format = pixel_format::bgra;
    // The colour properties' YCbCr matrix (a platform text): YCbCr pictures are made in it,
    // converted from the source's own in one step. None keeps the track's reading of its matrix.
    std::optional<std::string> ycbcr_matrix;
};

// Linear PCM, 32-bit float, interleaved.
struct AudioOutputSettings {
    double sample_rate = 48000;
    std::uint32_t channels = 2;
};

class AssetReader;
struct OutputState;

// One output of a reader. Outputs read independently of each other.
class ReaderOutput {
public:
    virtual ~ReaderOutput();
    MediaType media_type() const { return media_type_; }
    // Decoded frames are always written into fresh buffers; the setting is kept for callers
    // that state they will not modify the samples.
    void set_always_copies_sample_data(bool copies) { always_copies_ = copies; }
    bool always_copies_sample_data() const { return always_copies_; }

    // The next sample, or null at the end or after a failure (see the reader's status).
    std::unique_ptr<SampleBuffer> copy_next_sample_buffer();

protected:
    explicit ReaderOutput(MediaType type) : media_type_(type) {}

private:
    friend class AssetReader;
    MediaType media_type_;
    bool always_copies_ = true;
    std::shared_ptr<OutputState> state_;
};

// Decoded frames of one video track in a pixel format of pixel_buffer.hpp.
class TrackOutput : public ReaderOutput {
public:
    TrackOutput(const Track& track, VideoOutputSettings settings);
    const Track& track() const { return track_; }
    const VideoOutputSettings& settings() const { return settings_; }

private:
    friend class AssetReader;
    Track track_;
    VideoOutputSettings settings_;
};

// The samples of one audio track: passed through without settings, else decoded and
// resampled.
class AudioTrackOutput : public ReaderOutput {
public:
    AudioTrackOutput(const Track& track, std::optional<AudioOutputSettings> settings);
    const Track& track() const { return track_; }
    const std::optional<AudioOutputSettings>& settings() const { return settings_; }

private:
    friend class AssetReader;
    Track track_;
    std::optional<AudioOutputSettings> settings_;
};

// Frames of a video composition of one track: one frame per frame duration from time 0 to
// the end of the composition's instructions, each showing the source frame of that moment.
class VideoCompositionOutput : public ReaderOutput {
public:
    VideoCompositionOutput(const Track& track, VideoOutputSettings settings,
                           std::shared_ptr<const VideoComposition> composition);
    const Track& track() const { return track_; }
    const VideoOutputSettings& settings() const { return settings_; }
    const std::shared_ptr<const VideoComposition>& composition() const { return composition_; }

private:
    friend class AssetReader;
    Track track_;
    VideoOutputSettings settings_;
    std::shared_ptr<const VideoComposition> composition_;
};

enum class ReaderStatus { unknown, reading, completed, failed, cancelled };

class AssetReader {
public:
    static Result<std::unique_ptr<AssetReader>> create(std::shared_ptr<const Asset> asset);
    ~AssetReader();

    bool can_add_output(const ReaderOutput& output) const;
    void add_output(std::shared_ptr<ReaderOutput> output);
    // The part of the movie to read, set before reading starts; the whole movie by default.
    // Track outputs begin at the key frame at or before the range's start (so the frame on
    // screen at the start is among the first ones) and end before its end; composed video
    // always reads from time 0.
    void set_time_range(TimeRange range);
    const std::optional<TimeRange>& time_range() const { return time_range_; }
    bool start_reading();
    void cancel_reading();

    // Failed as soon as any output fails; completed when every output has ended.
    ReaderStatus status() const;
    const std::optional<Error>& error() const;

private:
    AssetReader() = default;
    std::shared_ptr<const Asset> asset_;
    std::vector<std::shared_ptr<ReaderOutput>> outputs_;
    bool started_ = false;
    bool cancelled_ = false;
    std::optional<Error> error_;
    std::optional<TimeRange> time_range_;
};

}  // namespace av
