/*
 * Renders one layer's source frame through its start transform into a new half-float buffer,
 * keeping alpha, for the video composition layer. Source frames may arrive as half-float RGBA or
 * BGRA. Each request ends once, either with an error or with the composed frame.
 */
#include "host-worker/alpha_compositor.hpp"

namespace host_worker {

std::vector<av::FourCC> AlphaCompositor::source_pixel_formats() const {
    return {av::pixel_format::rgba_half, av::pixel_format::bgra};
}

av::FourCC AlphaCompositor::required_render_pixel_format() const { return av::pixel_format::rgba_half; }

void AlphaCompositor::start_request(av::CompositionRequest& request) {
    const av::CompositionInstruction* instruction = request.video_composition_instruction();
    // Only the first layer is used. A missing instruction or an empty layer list leaves this null,
    // which ends the request with the error below.
    const av::LayerInstruction* layer =
        instruction && !instruction->layer_instructions.empty() ? &instruction->layer_instructions.front() : nullptr;
    auto source = layer ? request.source_frame_by_track_id(layer->track_id) : nullptr;
    auto destination = request.render_context() ? request.render_context()->new_pixel_buffer() : nullptr;
    if (!source || !destination) {
        request.finish_with_error(av::make_error(av::unknown_error, "Cannot allocate alpha-preserving composition frame"));
        return;
    }
    const av::AffineTransform layerTransform = layer->start_transform;
    // The layer transform has its origin at the top left; the renderer's is at the bottom left.
    const double hs = source->height();
    const double hd = destination->height();
    // Maps y to hs - y, so in a source 96 high the bottom row y=0 becomes 96. The destination flip
    // afterwards returns to the renderer's origin.
    const av::AffineTransform flipSource{1, 0, 0, -1, 0, hs};
    const av::AffineTransform flipDestination{1, 0, 0, -1, 0, hd};
    const av::AffineTransform transform = av::concatenate(av::concatenate(flipSource, layerTransform), flipDestination);
    if (auto ok = context_.render(*source, transform, *destination); !ok) {
        request.finish_with_error(ok.error());
        return;
    }
    request.finish_with_composed_video_frame(std::move(destination));
}

}  // namespace host_worker
