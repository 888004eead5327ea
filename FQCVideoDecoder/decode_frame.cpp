#include <cstdint>
#include <vector>

#include "FQCVideoDecoder/fqc_video_decoder.hpp"
#include "framequill_codec/foreign_codes.hpp"
#include "platform/gpu/texture_handle.h"

namespace fqcvd {

using mediaext::kErrorInvalidParameter;

namespace {

// An FQC sample carries only its header over the largest frame.
constexpr std::uint64_t kFqcSlack = 64;

}  // namespace

void FQCVideoDecoder::decode_frame(const mediaext::SampleBuffer& sample, const mediaext::DecodeOptions& options,
                                   const mediaext::DecodeCompletion& completion) {
    gpu::autoreleasepool([&] {
        if (options.do_not_output_frame) {
            completion(nullptr, mediaext::kDecodeFrameDropped, std::nullopt);
            return;
        }
        bool answered = false;
        const mediaext::DecodeCompletion once = [&](std::shared_ptr<mediaext::PixelBuffer> image,
                                                    mediaext::DecodeStatus status, std::optional<mediaext::Error> error) {
            answered = true;
            completion(std::move(image), status, std::move(error));
        };
        try {
            decode(sample, once);
        } catch (...) {
            // A failure is reported, never thrown at the frameworks.
            if (!answered) completion(nullptr, mediaext::kDecodeOk, make_decoder_error("", mediaext::kErrorInternal));
        }
    });
}

void FQCVideoDecoder::decode(const mediaext::SampleBuffer& sample, const mediaext::DecodeCompletion& completion) {
    const auto fail = [&](const std::string& description, std::int64_t code) {
        completion(nullptr, mediaext::kDecodeOk, make_decoder_error(description, code));
    };
    if (!sample.data || sample.sample_count != 1) return fail("Invalid media sample", kErrorInvalidParameter);
    if (!can_accept_format_description(sample.format.get())) return fail("Invalid media sample", kErrorInvalidParameter);

    const std::uint64_t n = sample.data->length();
    const std::uint64_t limit = external_ ? fqc::max_foreign_packet_bytes(info_.width, info_.height)
                                          : std::uint64_t{info_.width} * info_.height * 16 + kFqcSlack;
    if (n < 4 || n > limit) return fail("Invalid media packet size", kErrorInvalidParameter);
    std::vector<std::uint8_t> bytes(n);
    if (sample.data->copy_data_bytes(0, n, bytes.data()) != 0) return fail("Cannot read sample", kErrorInvalidParameter);

    // The whole sample goes to the SDK as stored, an FQC sample's header included.
    FqTexture* lent = external_
                          ? fqc_media_decoder_sample(static_cast<FqcMediaDecoder*>(decoder_), bytes.data(), n)
                          : fqc_decoder_sample(static_cast<FqcDecoder*>(decoder_), bytes.data(), n);
    if (!lent) return fail(fqc_last_error(), kErrorInvalidParameter);
    const gpu::TexturePtr source = gpu::from_handle(lent)->shared_from_this();

    std::optional<mediaext::Error> manager_error;
    std::shared_ptr<mediaext::PixelBuffer> buffer = manager_->create_pixel_buffer(&manager_error);
    if (!buffer) {
        completion(nullptr, mediaext::kDecodeOk,
                   manager_error ? std::move(manager_error)
                                 : make_decoder_error("Pixel buffer allocation failed", mediaext::kErrorAllocationFailure));
        return;
    }

    std::shared_ptr<mediaext::MetalTexture> output;
    if (cache_->create_texture_from_image(buffer, wide_ ? gpu::PixelFormat::RGBA16Float : gpu::PixelFormat::BGRA8Unorm,
                                          info_.width, info_.height, 0, &output) != 0) {
        buffer.reset();
        return fail("Cannot map output texture", kErrorInvalidParameter);
    }

    gpu::CommandBufferPtr commands = queue_->command_buffer();
    gpu::ComputeEncoderPtr encoder = commands ? commands->compute_command_encoder() : nullptr;
    if (!encoder) {
        output.reset();
        buffer.reset();
        return fail("Metal command allocation failed", kErrorInvalidParameter);
    }
    encoder->set_compute_pipeline_state(resolve_);
    encoder->set_texture(source, 0);
    encoder->set_texture(output->texture(), 1);
    encoder->dispatch_threads({info_.width, info_.height, 1}, {8, 8, 1});
    encoder->end_encoding();
    commands->commit();
    commands->wait_until_completed();
    output.reset();

    if (commands->status() == gpu::CommandBufferStatus::Completed) {
        buffer->set_attachments(color_, mediaext::AttachmentMode::should_propagate);
        completion(std::move(buffer), mediaext::kDecodeOk, std::nullopt);
        return;
    }
    buffer.reset();
    fail(commands->error(), mediaext::kErrorInternal);
}

}  // namespace fqcvd
