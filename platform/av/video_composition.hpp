#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/av/asset.hpp"
#include "platform/av/av_error.hpp"
#include "platform/av/av_time.hpp"
#include "platform/av/pixel_buffer.hpp"

// AVVideoComposition and its custom compositor protocol: what a reader's composition output
// renders, and the hook through which an application renders the frames itself.
namespace av {

struct LayerInstruction {
    std::int32_t track_id = 0;
    // The transform ramp's start transform; source pixels to render pixels, origin top left.
    AffineTransform start_transform;
};

struct CompositionInstruction {
    TimeRange time_range;
    std::vector<LayerInstruction> layer_instructions;
    // Grey level and alpha of the background, 0 to 1.
    double background_grey = 0;
    double background_alpha = 1;
};

class RenderContext {
public:
    RenderContext(Dimensions size, FourCC pixel_format) : size_(size), format_(pixel_format) {}
    Dimensions size() const { return size_; }
    FourCC pixel_format() const { return format_; }
    std::shared_ptr<PixelBuffer> new_pixel_buffer() const { return PixelBuffer::create(size_.width, size_.height, format_); }

private:
    Dimensions size_;
    FourCC format_;
};

// One frame to compose. The compositor finishes it exactly once, with a frame or an error.
class CompositionRequest {
public:
    CompositionRequest(Time time, const CompositionInstruction* instruction, const RenderContext* context,
                       std::int32_t track_id, std::shared_ptr<PixelBuffer> source)
        : time_(time), instruction_(instruction), context_(context), track_id_(track_id), source_(std::move(source)) {}

    Time composition_time() const { return time_; }
    // Null when no instruction covers the time.
    const CompositionInstruction* video_composition_instruction() const { return instruction_; }
    const RenderContext* render_context() const { return context_; }
    // The source frame of that track at this time, null for another track.
    std::shared_ptr<PixelBuffer> source_frame_by_track_id(std::int32_t track_id) const {
        return track_id == track_id_ ? source_ : nullptr;
    }

    void finish_with_composed_video_frame(std::shared_ptr<PixelBuffer> frame) { composed_ = std::move(frame); }
    void finish_with_error(Error error) { error_ = std::move(error); }

    const std::shared_ptr<PixelBuffer>& composed_frame() const { return composed_; }
    const std::optional<Error>& error() const { return error_; }

private:
    Time time_;
    const CompositionInstruction* instruction_;
    const RenderContext* context_;
    std::int32_t track_id_;
    std::shared_ptr<PixelBuffer> source_;
    std::shared_ptr<PixelBuffer> composed_;
    std::optional<Error> error_;
};

// The custom compositing protocol. Requests may arrive on threads other than the reader's
// caller.
class VideoCompositing {
public:
    virtual ~VideoCompositing() = default;
    // Formats in which the compositor takes source frames, preferred first.
    virtual std::vector<FourCC> source_pixel_formats() const = 0;
    // The format of the frames it renders into.
    virtual FourCC required_render_pixel_format() const = 0;
    virtual void render_context_changed(const RenderContext&) {}
    virtual void start_request(CompositionRequest& request) = 0;
    virtual void cancel_all_pending_requests() {}
    virtual bool supports_wide_color_source_frames() const { return false; }
    virtual bool supports_hdr_source_frames() const { return false; }
};

struct VideoComposition {
    Dimensions render_size;
    Time frame_duration;
    std::optional<std::string> color_primaries;
    std::optional<std::string> transfer_function;
    std::optional<std::string> ycbcr_matrix;
    std::vector<CompositionInstruction> instructions;
    // Made for each reader output that uses the composition; null uses the built-in
    // compositor, which flattens the picture over the background.
    std::function<std::shared_ptr<VideoCompositing>()> custom_compositor;
};

// Core Image's context, as far as this layer renders with one: no working or output colour
// space, so sample values pass through unchanged. It keeps the scaler of the last picture
// shape, so a stream of frames sets it up once; renders through one context take turns.
class ImageContext {
public:
    ImageContext();
    ~ImageContext();
    ImageContext(const ImageContext&) = delete;
    ImageContext& operator=(const ImageContext&) = delete;

    // Renders `source` under `transform`, which maps the source's pixel coordinates to the
    // destination's, both with the origin at the bottom left (y up). A destination pixel shows
    // the picture when its centre lies inside the transformed source rectangle (on its top or
    // left edge, not on its bottom or right one), else it becomes transparent black. The
    // picture is resampled as FFmpeg's scale filter does it (swscale's bicubic, widened when
    // it reduces): where the transform only scales, turns by quarter turns, mirrors and moves
    // it, the picture is scaled to exactly the pixels it covers and placed whole pixel on
    // whole pixel, so an edge that falls within a pixel goes to the pixel whose centre it
    // passes; any other transform reduces the picture by the transform's scale first and
    // samples the rest bilinearly. Colour is filtered weighted by alpha, so transparent pixels
    // lend their neighbours none. Both buffers are 'RGhA' or 'l64r'. A resampled half-float
    // picture is held to 0 to 1, the range the readers deliver and the composed frames are
    // widened to.
    Result<void> render(const PixelBuffer& source, const AffineTransform& transform, PixelBuffer& destination);

private:
    struct Scaling;
    std::mutex mutex_;
    std::unique_ptr<Scaling> scaling_;
};

// A transform applied after another: first `first`, then `then`.
AffineTransform concatenate(const AffineTransform& first, const AffineTransform& then);
AffineTransform inverted(const AffineTransform& t);
inline AffineTransform translation(double x, double y) { return AffineTransform{1, 0, 0, 1, x, y}; }
inline AffineTransform scale(double x, double y) { return AffineTransform{x, 0, 0, y, 0, 0}; }

// The whole quarter turns and mirrors of a display matrix, at unit scale and without its move;
// none for a matrix that shears, scales one axis more than the other, or holds no number.
std::optional<AffineTransform> quarter_turn(const AffineTransform& t);

struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
};
// The bounding box of a rectangle mapped by a transform.
Rect apply(const AffineTransform& t, const Rect& r);

}  // namespace av
