#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/av/asset.hpp"
#include "platform/av/asset_reader.hpp"
#include "platform/av/av_error.hpp"
#include "platform/av/av_time.hpp"

// Writing a new QuickTime movie from samples, as AVAssetWriter does: video encoded as ProRes
// (prores_ks), H.264 (libx264) or HEVC (libx265, tagged hvc1); audio encoded as AAC, Apple
// Lossless or linear PCM, or passed through.
namespace av {

namespace video_codec {
inline constexpr FourCC prores_422_proxy = fourcc("apco");
inline constexpr FourCC prores_422_lt = fourcc("apcs");
inline constexpr FourCC prores_422 = fourcc("apcn");
inline constexpr FourCC prores_422_hq = fourcc("apch");
inline constexpr FourCC prores_4444 = fourcc("ap4h");
inline constexpr FourCC prores_4444_xq = fourcc("ap4x");
inline constexpr FourCC h264 = fourcc("avc1");
inline constexpr FourCC hevc = fourcc("hvc1");
}  // namespace video_codec

inline constexpr const char* profile_level_h264_high_auto = "H264_High_AutoLevel";
inline constexpr const char* profile_level_hevc_main10_auto = "HEVC_Main10_AutoLevel";

struct VideoColorProperties {
    std::string color_primaries;
    std::string transfer_function;
    std::string ycbcr_matrix;
    // With the transfer function "UseGamma": its gamma (2.2, 2.8).
    std::optional<double> gamma_level = {};
};

struct VideoCompressionProperties {
    std::optional<std::int64_t> average_bit_rate;
    std::optional<double> expected_source_frame_rate;
    std::optional<std::string> profile_level;
};

struct VideoSettings {
    FourCC codec = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::optional<VideoColorProperties> color_properties;
    std::optional<VideoCompressionProperties> compression_properties;
    // The shape of a pixel: written as the track's `pasp` (with its `tapt` display size) and in
    // the codec's own header where it has a place for one (H.264 and HEVC VUI). Square when
    // absent, or when the spacings are not positive numbers.
    std::optional<PixelAspectRatio> pixel_aspect_ratio;
};

enum class AudioFormatID { linear_pcm, mpeg4_aac, apple_lossless };

struct AudioSettings {
    AudioFormatID format = AudioFormatID::mpeg4_aac;
    double sample_rate = 48000;
    std::uint32_t channels = 2;
    std::optional<std::int64_t> encoder_bit_rate;
    std::optional<std::int64_t> encoder_bit_depth_hint;
    // Linear PCM only.
    std::optional<std::int64_t> linear_pcm_bit_depth;
    bool linear_pcm_is_float = false;
    bool linear_pcm_is_big_endian = false;
    bool linear_pcm_is_non_interleaved = false;
};

class AssetWriter;
struct WriterInputState;

class AssetWriterInput {
public:
    // Without settings the samples are stored as they come (audio only: passed through, with
    // `source_format_hint` describing them).
    static std::shared_ptr<AssetWriterInput> video(std::optional<VideoSettings> settings);
    static std::shared_ptr<AssetWriterInput> audio(std::optional<AudioSettings> settings,
                                                   std::optional<FormatDescription> source_format_hint);
    ~AssetWriterInput();

    MediaType media_type() const { return media_type_; }
    const std::optional<VideoSettings>& video_settings() const { return video_settings_; }
    const std::optional<AudioSettings>& audio_settings() const { return audio_settings_; }
    const std::optional<FormatDescription>& source_format_hint() const { return hint_; }

    AffineTransform transform;
    bool expects_media_data_in_real_time = false;
    // The track's timescale; 0 takes the first sample's.
    std::int32_t media_time_scale = 0;

    bool is_ready_for_more_media_data() const;
    // False when the sample cannot be stored; the writer's status and error say why.
    bool append_sample_buffer(const SampleBuffer& sample);
    void mark_as_finished();

private:
    friend class AssetWriter;
    explicit AssetWriterInput(MediaType type) : media_type_(type) {}
    MediaType media_type_;
    std::optional<VideoSettings> video_settings_;
    std::optional<AudioSettings> audio_settings_;
    std::optional<FormatDescription> hint_;
    std::shared_ptr<WriterInputState> state_;
};

enum class WriterStatus { unknown, writing, completed, failed, cancelled };
enum class WriterFileType { quicktime_movie };

struct WriterState;

class AssetWriter {
public:
    // Fails when a file exists at `url`.
    static Result<std::unique_ptr<AssetWriter>> create(const std::filesystem::path& url, WriterFileType type);
    ~AssetWriter();
    AssetWriter(const AssetWriter&) = delete;
    AssetWriter& operator=(const AssetWriter&) = delete;

    // Whether an encoder for these settings opens on this machine (a trial opening).
    bool can_apply_output_settings(const VideoSettings& settings) const;
    bool can_apply_output_settings(const AudioSettings& settings) const;
    bool can_add_input(const AssetWriterInput& input) const;
    void add_input(std::shared_ptr<AssetWriterInput> input);

    bool start_writing();
    void start_session_at_source_time(Time time);
    // Flushes the encoders and closes the movie on a thread of its own, then calls
    // `completion` there.
    void finish_writing(std::function<void()> completion);
    // Stops and removes the file.
    void cancel_writing();

    WriterStatus status() const;
    std::optional<Error> error() const;

private:
    AssetWriter() = default;
    std::filesystem::path url_;
    std::vector<std::shared_ptr<AssetWriterInput>> inputs_;
    std::shared_ptr<WriterState> state_;
    std::thread finisher_;
};

}  // namespace av
