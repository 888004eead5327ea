#include "host-worker/conversion.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string_view>
#include <thread>

#include "host-worker/alpha_compositor.hpp"
#include "framequill_worker/output_folder.hpp"
#include "host-worker/sdk_handoff.hpp"
#include "platform/av/asset_writer.hpp"
#include "platform/foundation/uuid.hpp"
#include "platform/mediaext/extension_registry.hpp"

namespace host_worker {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* outputExists = "Output already exists; choose a new filename";
constexpr std::string_view audioSideSuffix = ".audio.mov";

av::Error fileError(int code, const std::string& what) {
    return av::Error{"POSIXErrorDomain", code, what + ": " + std::strerror(code), {}, {}};
}

// The system writer's profiles that carry alpha (ProRes 4444 and 4444 XQ).
bool isProResWithAlpha(const ProfileInfo& profile) {
    return profile.path == ConversionPath::systemWriter && profile.alpha == fqc::worker::AlphaRule::carried;
}

av::FourCC readerPixelFormat(const ProfileInfo& profile, bool keepAlpha) {
    if (profile.path == ConversionPath::sdk) return sdkPixelFormat(profile);
    if (isProResWithAlpha(profile) && keepAlpha) return av::pixel_format::aycbcr4444_16;
    if (profile.id.starts_with("prores-")) return av::pixel_format::ycbcr422_10;
    if (profile.id == "hevc") return av::pixel_format::ycbcr420_10_video;
    return av::pixel_format::ycbcr420_8_video;
}

// The rectangle of the source under its preferred transform.
av::Rect orientedRect(const av::Track& track, av::Dimensions source) {
    return av::apply(track.preferred_transform, av::Rect{0, 0, double(source.width), double(source.height)});
}

// The picture placed by its display shape: its pixels drawn `sourceAspect` times as wide as
// tall, turned by the preferred transform, moved to the origin, scaled uniformly to fit a frame
// whose pixels are `outputAspect` times as wide as tall, and centred.
av::AffineTransform layerTransform(const av::Track& track, av::Dimensions source, double sourceAspect,
                                   av::Dimensions output, double outputAspect) {
    const av::AffineTransform shown = av::concatenate(av::scale(sourceAspect, 1), track.preferred_transform);
    const av::Rect r = av::apply(shown, av::Rect{0, 0, double(source.width), double(source.height)});
    const double s = std::min(double(output.height) / r.height, output.width * outputAspect / r.width);
    av::AffineTransform t = av::concatenate(shown, av::translation(-r.x, -r.y));
    t = av::concatenate(t, av::scale(s / outputAspect, s));
    return av::concatenate(
        t, av::translation((output.width - s * r.width / outputAspect) / 2, (output.height - s * r.height) / 2));
}

av::AudioSettings writerAudioSettings(const AudioWriteSettings& w) {
    av::AudioSettings s;
    s.format = w.format == AudioFormat::aac             ? av::AudioFormatID::mpeg4_aac
               : w.format == AudioFormat::appleLossless ? av::AudioFormatID::apple_lossless
                                                        : av::AudioFormatID::linear_pcm;
    s.sample_rate = w.sampleRate;
    s.channels = w.channels;
    s.encoder_bit_rate = w.bitRate;
    s.encoder_bit_depth_hint = w.bitDepthHint;
    s.linear_pcm_bit_depth = w.pcmBitDepth;
    return s;
}

class Conversion {
public:
    explicit Conversion(const ConversionRequest& request) : request_(request) {}
    ~Conversion() { cleanUp(); }

    Done run();

private:
    Done useDestination(const fs::path& source, const fs::path& output);
    Done pumpSample(std::size_t index);
    Done finishWriter();
    void cleanUp();
    av::Error orFixed(const std::optional<av::Error>& error, const char* text) const;

    const ConversionRequest& request_;
    bool sdk_ = false;
    bool keepAlpha_ = false;
    std::optional<fqc::worker::OutputFolder> folder_;
    fs::path tempMovie_, tempAudio_;
    std::unique_ptr<av::AssetReader> reader_;
    std::unique_ptr<av::AssetWriter> writer_;
    std::vector<std::shared_ptr<av::ReaderOutput>> outputs_;
    std::vector<std::shared_ptr<av::AssetWriterInput>> inputs_;
    std::vector<bool> done_;
    bool writerStarted_ = false;
    std::size_t audioTracks_ = 0;
    std::int64_t frames_ = 0;
    Clock::time_point start_{};
    std::optional<Clock::time_point> lastProgress_;
    double durationSeconds_ = 0;
    SdkEncoder sdkEncoder_;
};

av::Error Conversion::orFixed(const std::optional<av::Error>& error, const char* text) const {
    if (error) return *error;
    return av::Error{"FramequillErrorDomain", 1, text, {}, {}};
}

// Everything that would stop the finished movie from being published is refused before any
// work. The folder is held from here on, like fqc-worker's, so a folder renamed during the
// run gets the movie under its new name.
Done Conversion::useDestination(const fs::path& source, const fs::path& output) {
    if (source == output.lexically_normal()) return fail(outputExists);
    const auto taken = fqc::worker::name_taken(AT_FDCWD, output);
    if (!taken) return fail(fileError(taken.error(), "Cannot publish the movie"));
    if (*taken) return fail(outputExists);
    if (const fs::path name = output.filename(); name.empty() || name == "." || name == "..")
        return fail("Invalid destination");
    auto held = fqc::worker::OutputFolder::open(output.parent_path());
    if (!held) return fail(fileError(held.error(), "Cannot publish the movie"));
    folder_.emplace(std::move(*held));
    return {};
}

Done Conversion::run() {
    const auto& options = request_.settings.options;
    const std::string& profile = request_.profile;
    sdk_ = request_.settings.profile.path == ConversionPath::sdk;
    keepAlpha_ = request_.settings.keepAlpha;

    std::error_code ec;
    const fs::path source = fs::absolute(request_.source, ec).lexically_normal();
    // The output as given: the file system resolves a ".." after a link out of the folder the
    // link points to, which the standardised spelling (for the comparison alone) would not.
    const fs::path output = fs::absolute(request_.output, ec);
    if (auto usable = useDestination(source, output); !usable) return usable;

    mediaext::register_professional_video_decoders();

    auto asset = av::Asset::open(request_.source);
    const auto videos = asset->tracks(av::MediaType::video);
    if (videos.empty() || videos.front()->format_descriptions.empty()) return fail("No readable video track");
    const av::Track& track = *videos.front();
    const av::FormatDescription& sourceFormat = track.format_descriptions.front();
    // Without a rate the samples' own times are no clock either (they count frames at it), so no
    // road can place the pictures.
    if (!(track.min_frame_duration.is_numeric() && track.min_frame_duration.value > 0) &&
        !(std::isfinite(track.nominal_frame_rate) && track.nominal_frame_rate > 0)) {
        return fail("Source has no usable frame rate");
    }

    auto frameDuration = outputFrameDuration(options, track);
    if (!frameDuration) return std::unexpected(frameDuration.error());
    // The system writer keeps the source's pixel shape at the source's size; a composed size has
    // square pixels, and so has every SDK movie, which has nowhere to store a shape: at the
    // source's size the SDK's roads resample the picture to square pixels at its display width.
    const auto pixelAspect = sourcePixelAspect(sourceFormat.extensions);
    const auto outputAspect = !sdk_ && options.width == 0 ? pixelAspect : std::nullopt;
    double drawnAspect = aspectRatio(pixelAspect);
    av::FormatDescription sized = sourceFormat;
    if (sdk_ && options.width == 0 && pixelAspect) {
        auto square = squarePixelSize(sourceFormat.dimensions, drawnAspect, sdkWidthStep(request_.settings.profile));
        if (!square) return std::unexpected(square.error());
        sized.dimensions = *square;
        // The rounded width is filled exactly rather than banded by a fraction of a pixel.
        drawnAspect = double(square->width) / sourceFormat.dimensions.width;
    }
    const bool squeezed = sized.dimensions.width != sourceFormat.dimensions.width;
    if (sdk_ && options.width == 0 && !track.preferred_transform.is_identity()) {
        // Frames come upright through the composition, so the output takes the upright size.
        const av::Rect r = orientedRect(track, sized.dimensions);
        sized.dimensions = av::Dimensions{std::int32_t(std::lround(r.width)), std::int32_t(std::lround(r.height))};
    }
    auto size = outputSize(options, sized);
    if (!size) return std::unexpected(size.error());
    const av::Time duration = *frameDuration;
    durationSeconds_ = asset->duration().seconds();

    // Cut short enough that the audio side movie named after it fits too.
    tempMovie_ = folder_->entry(fqc::worker::temporary_name(
        output.filename().string(), "." + foundation::Uuid::random().text() + ".part.mov", audioSideSuffix.size()));
    tempAudio_ = folder_->entry(tempMovie_.filename().string() + std::string(audioSideSuffix));

    auto reader = av::AssetReader::create(asset);
    if (!reader) return fail(reader.error());
    reader_ = std::move(*reader);
    auto writer = av::AssetWriter::create(sdk_ ? tempAudio_ : tempMovie_, av::WriterFileType::quicktime_movie);
    if (!writer) return fail(writer.error());
    writer_ = std::move(*writer);

    // The source format description is the one reading of the source's colour: the reader
    // decodes by it, and the writer tags by it and converts the YCbCr to the matrix it tags.
    std::optional<av::VideoColorProperties> colorProperties;
    if (!sdk_) {
        const auto& ext = sourceFormat.extensions;
        if (profile == "h264" && ext.transfer_function &&
            (*ext.transfer_function == "SMPTE_ST_2084_PQ" || *ext.transfer_function == "ITU_R_2100_HLG")) {
            return fail("HDR to H.264 needs tone mapping. Choose HEVC or ProRes to preserve HDR.");
        }
        if (ext.color_primaries || ext.transfer_function || ext.ycbcr_matrix) {
            if (!ext.color_primaries || !ext.transfer_function) {
                return fail("Incomplete source color metadata: primaries and transfer function are required");
            }
            const std::string matrix =
                ext.ycbcr_matrix.value_or(*ext.color_primaries == "ITU_R_2020" ? "ITU_R_2020" : "ITU_R_709_2");
            colorProperties = av::VideoColorProperties{*ext.color_primaries, *ext.transfer_function, matrix, ext.gamma_level};
        }
    }

    // Video output. A YCbCr output is made straight in the matrix it will be tagged with.
    const av::VideoOutputSettings outputSettings{
        readerPixelFormat(request_.settings.profile, keepAlpha_),
        colorProperties ? std::optional(colorProperties->ycbcr_matrix) : std::nullopt};
    const bool composed = options.width != 0 || options.fps != "source" || squeezed ||
                          (sdk_ && !track.preferred_transform.is_identity());
    std::shared_ptr<av::ReaderOutput> videoOutput;
    if (composed) {
        auto composition = std::make_shared<av::VideoComposition>();
        composition->render_size = *size;
        composition->frame_duration = duration;
        composition->color_primaries = sourceFormat.extensions.color_primaries;
        composition->transfer_function = sourceFormat.extensions.transfer_function;
        composition->ycbcr_matrix = sourceFormat.extensions.ycbcr_matrix;
        av::CompositionInstruction instruction;
        av::Time end = asset->duration();
        if (!end.is_numeric()) end = track.time_range.duration;
        instruction.time_range = av::TimeRange{av::Time::make(0, end.is_numeric() ? end.timescale : 1), end};
        instruction.layer_instructions.push_back(
            av::LayerInstruction{track.track_id, layerTransform(track, sourceFormat.dimensions, drawnAspect, *size,
                                                                aspectRatio(outputAspect))});
        instruction.background_grey = 0;
        instruction.background_alpha = keepAlpha_ ? 0 : 1;
        composition->instructions.push_back(instruction);
        if (keepAlpha_ && (sdk_ || isProResWithAlpha(request_.settings.profile))) {
            composition->custom_compositor = [] { return std::make_shared<AlphaCompositor>(); };
        }
        videoOutput = std::make_shared<av::VideoCompositionOutput>(track, outputSettings, composition);
    } else {
        videoOutput = std::make_shared<av::TrackOutput>(track, outputSettings);
    }
    videoOutput->set_always_copies_sample_data(false);

    std::shared_ptr<av::AssetWriterInput> videoInput;
    if (!sdk_) {
        av::VideoSettings settings;
        settings.codec = request_.settings.profile.systemCodec;
        settings.width = size->width;
        settings.height = size->height;
        settings.color_properties = colorProperties;
        settings.pixel_aspect_ratio = outputAspect;
        if (profile == "h264" || profile == "hevc") {
            const double rate = 1.0 / duration.seconds();
            const auto bitRate = averageBitRate(rate, size->width, size->height, profile == "h264" ? 0.2 : 0.12);
            settings.compression_properties = av::VideoCompressionProperties{
                bitRate, rate, profile == "h264" ? av::profile_level_h264_high_auto : av::profile_level_hevc_main10_auto};
        }
        if (!writer_->can_apply_output_settings(settings)) {
            return fail("This Mac cannot encode the selected format at the source dimensions");
        }
        videoInput = av::AssetWriterInput::video(settings);
        videoInput->transform = composed ? av::AffineTransform{} : track.preferred_transform;
        videoInput->expects_media_data_in_real_time = false;
        videoInput->media_time_scale = duration.timescale;
    }
    if (!reader_->can_add_output(*videoOutput) || (videoInput && !writer_->can_add_input(*videoInput))) {
        return fail("Cannot configure video conversion");
    }
    reader_->add_output(videoOutput);
    if (videoInput) writer_->add_input(videoInput);
    outputs_.push_back(videoOutput);
    inputs_.push_back(videoInput);

    if (options.audioEnabled) {
        for (const av::Track* audio : asset->tracks(av::MediaType::audio)) {
            auto plan = audioTrackPlan(options, *audio);
            if (!plan) return std::unexpected(plan.error());
            std::optional<av::AudioOutputSettings> readSettings;
            std::optional<av::AudioSettings> writeSettings;
            if (!plan->passthrough) {
                readSettings = av::AudioOutputSettings{plan->read.sampleRate, plan->read.channels};
                writeSettings = writerAudioSettings(plan->write);
            }
            auto audioOutput = std::make_shared<av::AudioTrackOutput>(*audio, readSettings);
            audioOutput->set_always_copies_sample_data(false);
            auto audioInput = av::AssetWriterInput::audio(writeSettings, plan->sourceFormatHint);
            audioInput->expects_media_data_in_real_time = false;
            if (!reader_->can_add_output(*audioOutput) || !writer_->can_add_input(*audioInput)) {
                return fail("Audio cannot be copied into MOV");
            }
            reader_->add_output(audioOutput);
            writer_->add_input(audioInput);
            outputs_.push_back(audioOutput);
            inputs_.push_back(audioInput);
            ++audioTracks_;
        }
    }

    if (sdk_) {
        auto ok = sdkEncoder_.setup(tempMovie_, request_.settings.profile, *size, duration, keepAlpha_,
                                    sourceFormat.extensions);
        if (!ok) return ok;
    }

    if (auto ok = checkCancel(); !ok) return ok;

    if (!sdk_ || audioTracks_ > 0) {
        if (!writer_->start_writing()) return fail(orFixed(writer_->error(), "Cannot start encoder"));
        writer_->start_session_at_source_time(av::Time::make(0, 1));
        writerStarted_ = true;
    }
    if (!reader_->start_reading()) return fail(orFixed(reader_->error(), "Cannot decode this source with macOS"));
    start_ = Clock::now();

    done_.assign(outputs_.size(), false);
    while (std::find(done_.begin(), done_.end(), false) != done_.end()) {
        if (auto ok = checkCancel(); !ok) return ok;
        if (writerStarted_ && writer_->status() == av::WriterStatus::failed) {
            return fail(orFixed(writer_->error(), "Encoder failed"));
        }
        if (reader_->status() == av::ReaderStatus::failed) return fail(orFixed(reader_->error(), "Source decoding failed"));
        bool pumped = false;
        for (std::size_t i = 0; i < outputs_.size(); ++i) {
            if (done_[i]) continue;
            const bool ready = (i == 0 && sdk_) || (inputs_[i] && inputs_[i]->is_ready_for_more_media_data());
            if (!ready) continue;
            if (auto ok = pumpSample(i); !ok) return ok;
            pumped = true;
        }
        if (!pumped) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }

    if (reader_->status() != av::ReaderStatus::completed || frames_ == 0) {
        return fail(orFixed(reader_->error(), "Source did not decode completely"));
    }
    if (writerStarted_) {
        if (auto ok = finishWriter(); !ok) return ok;
    }
    if (sdk_) {
        std::optional<fs::path> audio;
        if (audioTracks_ > 0) audio = tempAudio_;
        if (auto ok = sdkEncoder_.finish(audio); !ok) return ok;
    }
    // The SDK's finish can take long enough for a signal to arrive; a cancelled conversion
    // publishes nothing.
    if (auto ok = checkCancel(); !ok) return ok;
    const int code = fqc::worker::publish_without_replacing(folder_->fd(), tempMovie_.filename(), output.filename());
    if (code != 0) {
        if (code == EEXIST) return fail(outputExists);
        return fail(fileError(code, "Cannot publish the movie"));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    emit(completeEvent(seconds, frames_));
    return {};
}

Done Conversion::finishWriter() {
    std::atomic<bool> finished = false;
    writer_->finish_writing([&finished] { finished.store(true, std::memory_order_release); });
    while (!finished.load(std::memory_order_acquire)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (cancelled.load(std::memory_order_relaxed) != 0) {
            // Wait for the writer's thread before the clean-up removes its file.
            while (!finished.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return fail(std::string(fqc::worker::conversion_cancelled));
        }
    }
    if (auto ok = checkCancel(); !ok) return ok;
    if (writer_->status() != av::WriterStatus::completed) return fail(orFixed(writer_->error(), "Cannot finalize movie"));
    return {};
}

Done Conversion::pumpSample(std::size_t i) {
    auto sample = outputs_[i]->copy_next_sample_buffer();
    if (!sample) {
        done_[i] = true;
        if (i == 0 && sdk_) return sdkEncoder_.drain();
        if (inputs_[i]) inputs_[i]->mark_as_finished();
        return {};
    }
    if (i == 0 && sdk_) {
        if (auto ok = sdkEncoder_.frame(*sample, frames_); !ok) return ok;
    } else {
        if (!inputs_[i]->append_sample_buffer(*sample)) {
            return fail(orFixed(writer_->error(), "Cannot encode frame or audio sample"));
        }
        if (i != 0) return {};
    }
    frames_ += 1;
    const auto now = Clock::now();
    if (!lastProgress_ || now - *lastProgress_ > std::chrono::milliseconds(100)) {
        const double seconds = std::chrono::duration<double>(now - start_).count();
        if (durationSeconds_ > 0) {
            double percent = std::min(std::max(sample->presentation_time.seconds() / durationSeconds_ * 100, 0.0), 99.0);
            if (!std::isfinite(percent)) percent = 0;
            emit(progressEvent(percent, seconds));
        } else {
            emit(progressEventUnknownDuration(seconds));
        }
        lastProgress_ = now;
    }
    return {};
}

void Conversion::cleanUp() {
    if (reader_ && reader_->status() == av::ReaderStatus::reading) reader_->cancel_reading();
    if (writer_ && writer_->status() == av::WriterStatus::writing) writer_->cancel_writing();
    writer_.reset();
    sdkEncoder_.close();
    std::error_code ignored;
    if (!tempAudio_.empty()) fs::remove(tempAudio_, ignored);
    if (!tempMovie_.empty()) fs::remove(tempMovie_, ignored);
}

}  // namespace

std::int64_t averageBitRate(double framesPerSecond, std::int32_t width, std::int32_t height, double k) {
    const double product = framesPerSecond * width * height * k;
    return std::int64_t(std::max(std::min(product, 240'000'000.0), 2'000'000.0));
}

Done runConversion(const ConversionRequest& request) {
    // A parent that goes away must not kill the worker halfway through its clean-up.
    std::signal(SIGPIPE, SIG_IGN);
    Conversion conversion(request);
    return conversion.run();
}

}  // namespace host_worker
