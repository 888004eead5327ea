/*
 * Turns a video track into a stream of sample buffers, each holding one decoded picture. The
 * factory copies the track and settings into a VideoTrackState. `start` opens the track, seeks to
 * the range, then opens the frame source. Each call to `next` decodes a frame, ends the output
 * once frames run out or pass the range, and converts the picture to the track's size.
 */
#include "platform/av/asset_reader_output.hpp"

namespace av::detail {

namespace {

struct VideoTrackState : OutputState {
    Track track;
    VideoOutputSettings settings;
    VideoFrames frames;
    detail::TrackSizedFrames converter;

    Result<void> start(const Asset& asset) override {
        if (auto ok = open(asset, track); !ok) return ok;
        seek_to_range();
        return frames.open(*this, track);
    }
    void release() override {
        frames.release();
        OutputState::release();
    }
    std::unique_ptr<SampleBuffer> next() override {
        if (status != ReaderStatus::reading) return nullptr;
        const AVFrame* f = frames.next(*this);
        if (!f) {
            // A missing frame completes the output only when the source reports its end; otherwise
            // it just returns null.
            if (frames.ended) complete();
            return nullptr;
        }
        if (past_range(frame_time(*f, *this))) {
            complete();
            return nullptr;
        }
        // Every picture at the track's size: the size its readers were set up for.
        const Dimensions size =
            track.format_descriptions.empty() ? Dimensions{f->width, f->height} : track.format_descriptions[0].dimensions;
        // The settings' matrix wins over the first format description's. A zero width or height
        // falls back to the frame's own, so a 0×0 description with a 1920×1080 frame gives
        // 1920×1080.
        const int target = target_matrix(settings.ycbcr_matrix               ? settings.ycbcr_matrix
                                         : track.format_descriptions.empty() ? std::nullopt
                                                                             : track.format_descriptions[0].extensions.ycbcr_matrix,
                                         size.width > 0 ? size.width : f->width, size.height > 0 ? size.height : f->height);
        auto image = converter.convert(*f, size, settings.pixel_format, frames.hints, target);
        if (!image) {
            fail(image.error());
            return nullptr;
        }
        auto sample = std::make_unique<SampleBuffer>();
        sample->presentation_time = frame_time(*f, *this);
        // With no positive packet duration, the sample's duration is left unset.
        if (f->pkt_duration > 0) sample->duration = detail::stream_time(f->pkt_duration, time_base);
        sample->image_buffer = std::move(*image);
        return sample;
    }
};

}  // namespace

std::shared_ptr<OutputState> make_video_track_state(const TrackOutput& output) {
    auto s = std::make_shared<VideoTrackState>();
    s->track = output.track();
    s->settings = output.settings();
    return s;
}

}  // namespace av::detail
