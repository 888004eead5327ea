/*
 * Binds outputs to a reader and runs them. Outputs are checked and collected until start_reading,
 * which gives each one an OutputState made by the detail factories and starts it on the asset.
 * From then on, each output's copy_next_sample_buffer pulls samples from its own state. The
 * reader's started, cancelled and error members block further setup once set. Its status and error
 * come first from those members and then from the states of its outputs. The time range and the
 * outputs must be set before start_reading, and cancel_reading and the destructor release the
 * states the outputs still hold.
 */
#include "platform/av/asset_reader.hpp"

#include "platform/av/asset_reader_output.hpp"

namespace av {

namespace {

// True when the asset has a track with the same stream index; an output whose track names a stream
// this asset lacks is refused.
bool has_stream(const Asset& asset, const Track& track) {
    for (const Track& t : asset.tracks()) {
        if (t.stream_index == track.stream_index) return true;
    }
    return false;
}

}  // namespace

ReaderOutput::~ReaderOutput() = default;

// Null until start_reading has given the output a state; afterwards the state decides, ending with
// null at the end of the track or after a failure.
std::unique_ptr<SampleBuffer> ReaderOutput::copy_next_sample_buffer() {
    if (!state_) return nullptr;
    return state_->next();
}

TrackOutput::TrackOutput(const Track& track, VideoOutputSettings settings)
    : ReaderOutput(track.media_type), track_(track), settings_(settings) {}

AudioTrackOutput::AudioTrackOutput(const Track& track, std::optional<AudioOutputSettings> settings)
    : ReaderOutput(track.media_type), track_(track), settings_(settings) {}

VideoCompositionOutput::VideoCompositionOutput(const Track& track, VideoOutputSettings settings,
                                               std::shared_ptr<const VideoComposition> composition)
    : ReaderOutput(track.media_type), track_(track), settings_(settings), composition_(std::move(composition)) {}

// The only way to make a reader; an asset that failed to load yields its load error instead of a
// reader.
Result<std::unique_ptr<AssetReader>> AssetReader::create(std::shared_ptr<const Asset> asset) {
    if (!asset) return std::unexpected(make_error(operation_not_allowed, "Cannot read the movie: the reader has no output"));
    if (asset->load_error()) return std::unexpected(*asset->load_error());
    std::unique_ptr<AssetReader> reader(new AssetReader());
    reader->asset_ = std::move(asset);
    return reader;
}

// Outputs are shared with callers and may outlive the reader, so their states are released here
// rather than left to the outputs' destruction.
AssetReader::~AssetReader() {
    for (auto& output : outputs_) {
        if (output->state_) output->state_->release();
    }
}

bool AssetReader::can_add_output(const ReaderOutput& output) const {
    // Outputs can be added only before reading starts, on a reader that has neither failed nor
    // been cancelled; an output already started by a reader, or already added here, is refused.
    if (started_ || cancelled_ || error_ || output.state_) return false;
    for (const auto& o : outputs_) {
        if (o.get() == &output) return false;
    }
    // Only these three output types are admitted, each for a track of the matching media type,
    // which keeps start_reading's dispatch complete; video outputs also need a supported pixel
    // format other than rgba_half.
    if (auto* video = dynamic_cast<const TrackOutput*>(&output)) {
        return video->track().media_type == MediaType::video && is_supported_pixel_format(video->settings().pixel_format) &&
               video->settings().pixel_format != pixel_format::rgba_half && has_stream(*asset_, video->track());
    }
    if (auto* audio = dynamic_cast<const AudioTrackOutput*>(&output)) {
        return audio->track().media_type == MediaType::audio && has_stream(*asset_, audio->track());
    }
    if (auto* composed = dynamic_cast<const VideoCompositionOutput*>(&output)) {
        return composed->track().media_type == MediaType::video && composed->composition() &&
               is_supported_pixel_format(composed->settings().pixel_format) &&
               composed->settings().pixel_format != pixel_format::rgba_half && has_stream(*asset_, composed->track());
    }
    return false;
}

void AssetReader::add_output(std::shared_ptr<ReaderOutput> output) {
    // Refused outputs are dropped without notice; callers that must know check can_add_output
    // first.
    if (!output || !can_add_output(*output)) return;
    outputs_.push_back(std::move(output));
}

void AssetReader::set_time_range(TimeRange range) {
    // Ignored once reading has started, since each state copies the range when it starts.
    if (!started_) time_range_ = range;
}

bool AssetReader::start_reading() {
    if (started_ || cancelled_ || error_) return false;
    // Marked started before any further check, so a failed start cannot be retried and
    // can_add_output refuses from now on.
    started_ = true;
    if (outputs_.empty()) {
        // Starting with no output is the reader's own error, reported by status() as failed.
        error_ = make_error(operation_not_allowed, "Cannot read the movie: the reader has no output");
        return false;
    }
    for (auto& output : outputs_) {
        std::shared_ptr<OutputState> state;
        if (auto* video = dynamic_cast<TrackOutput*>(output.get())) {
            state = detail::make_video_track_state(*video);
        } else if (auto* audio = dynamic_cast<AudioTrackOutput*>(output.get())) {
            state = detail::make_audio_track_state(*audio);
        } else if (auto* composed = dynamic_cast<VideoCompositionOutput*>(output.get())) {
            state = detail::make_composition_state(*composed);
        }
        // Attached before the state starts, so a failing start leaves the output holding a failed
        // state that status() sees.
        output->state_ = state;
        state->range = time_range_;
        // On the first failure the remaining outputs get no state, and status() reports failed for
        // a started reader with an output lacking one.
        if (auto ok = state->start(*asset_); !ok) {
            state->fail(ok.error());
            return false;
        }
        state->status = ReaderStatus::reading;
    }
    return true;
}

void AssetReader::cancel_reading() {
    if (cancelled_) return;
    const ReaderStatus now = status();
    // Only a reader that is reading or not yet started can be cancelled; a completed or failed one
    // keeps its status, and cancelling before start leaves nothing to release but blocks
    // start_reading.
    if (now != ReaderStatus::reading && now != ReaderStatus::unknown) return;
    cancelled_ = true;
    for (auto& output : outputs_) {
        if (output->state_) {
            output->state_->release();
            output->state_->status = ReaderStatus::cancelled;
        }
    }
}

// Reader-wide flags win in this order; then one completed and one reading output give reading, and
// any failed output gives failed at once.
ReaderStatus AssetReader::status() const {
    if (cancelled_) return ReaderStatus::cancelled;
    if (error_) return ReaderStatus::failed;
    if (!started_) return ReaderStatus::unknown;
    bool all_done = true;
    for (const auto& output : outputs_) {
        if (!output->state_) return ReaderStatus::failed;
        if (output->state_->status == ReaderStatus::failed) return ReaderStatus::failed;
        if (output->state_->status != ReaderStatus::completed) all_done = false;
    }
    return all_done ? ReaderStatus::completed : ReaderStatus::reading;
}

// The reader's own error first, then the first output error in the order outputs were added; the
// empty error_ is returned otherwise so the reference stays valid.
const std::optional<Error>& AssetReader::error() const {
    if (error_) return error_;
    for (const auto& output : outputs_) {
        if (output->state_ && output->state_->error) return output->state_->error;
    }
    return error_;
}

}  // namespace av
