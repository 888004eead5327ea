#pragma once

#include <vector>

#include "platform/av/video_composition.hpp"

namespace host_worker {

// Composes a scaled, retimed or rotated frame without flattening its transparency: the one
// layer's source frame under its start transform, rendered without colour management into a
// half-float frame, alpha included.
class AlphaCompositor final : public av::VideoCompositing {
public:
    std::vector<av::FourCC> source_pixel_formats() const override;
    av::FourCC required_render_pixel_format() const override;
    void render_context_changed(const av::RenderContext&) override {}
    void start_request(av::CompositionRequest& request) override;
    void cancel_all_pending_requests() override {}
    bool supports_wide_color_source_frames() const override { return true; }
    bool supports_hdr_source_frames() const override { return true; }

private:
    // Core Image's context: the one thing kept from one request to the next.
    av::ImageContext context_;
};

}  // namespace host_worker
