#include "FQCVideoDecoder/fqc_video_decoder.hpp"

#include <cstring>
#include <string>
#include <utility>

#include "framequill_bytes/fourcc.hpp"
#include "framequill_codec/foreign_codes.hpp"
#include "framequill_codec/metadata.hpp"
#include "framequill_mov/fqcf.hpp"

namespace fqcvd {

using mediaext::Error;
using mediaext::ErrorOut;
using mediaext::FormatDescription;
using mediaext::fourcc;

namespace {

constexpr const char* kMetalLibraryErrorDomain = "MTLLibraryErrorDomain";
constexpr std::int64_t kMetalCompileFailure = 3;

bool report(ErrorOut error, const std::string& description, std::int64_t code) {
    if (error) *error = make_decoder_error(description, code);
    return false;
}

// The 16 bytes of the track's fqcf atom, or null.
const mediaext::Data* fqcf_atom(const FormatDescription& format) {
    const mediaext::Value* atoms = format.extension(mediaext::kSampleDescriptionExtensionAtomsKey);
    const auto* dictionary = atoms ? std::get_if<mediaext::Properties>(atoms) : nullptr;
    if (!dictionary) return nullptr;
    const auto found = dictionary->find("fqcf");
    if (found == dictionary->end()) return nullptr;
    const auto* data = std::get_if<mediaext::Data>(&found->second);
    return data && data->size() == fqc::mov::fqcf_payload_size ? data : nullptr;
}

}  // namespace

Error make_decoder_error(const std::string& description, std::int64_t code) {
    return Error{mediaext::kErrorDomain, code,
                 {{mediaext::kLocalizedDescriptionKey,
                   description.empty() ? std::string("Framequill media decoding failed") : description}}};
}

bool parse_video_format(const FormatDescription* format, FqcInfo* info, ErrorOut error) {
    if (!format || format->media_type != mediaext::kMediaTypeVideo)
        return report(error, "Missing video format", mediaext::kErrorInvalidParameter);
    if (format->width < 1 || std::cmp_greater(format->width, fqc::max_dimension) || format->height < 1 ||
        std::cmp_greater(format->height, fqc::max_dimension))
        return report(error, "Unsupported video dimensions", mediaext::kErrorUnsupportedFormat);
    // The real rate is the player's business; the decoder only needs a valid one.
    FqcInfo parsed{.width = static_cast<std::uint32_t>(format->width),
                   .height = static_cast<std::uint32_t>(format->height),
                   .fps_num = 30,
                   .fps_den = 1,
                   .profile = 0,
                   .alpha_depth = 0,
                   .transfer = 0,
                   .primaries = 0,
                   .frames = 0};
    if (const fqc::ForeignCode* foreign = fqc::find_foreign_code(format->media_subtype); foreign && foreign->read) {
        parsed.profile = kForeignProfile;
        parsed.alpha_depth = foreign->alpha ? 16 : 0;
        *info = parsed;
        return true;
    }
    const auto entry = fqc::profile_from_sample_entry(fqc::fourcc_text(format->media_subtype));
    if (!entry) return report(error, "Unsupported FQC format or missing fqcf metadata", mediaext::kErrorUnsupportedFormat);
    const auto profile = static_cast<std::uint32_t>(*entry);
    const mediaext::Data* atom = fqcf_atom(*format);
    if (!atom) return report(error, "Unsupported FQC format or missing fqcf metadata", mediaext::kErrorUnsupportedFormat);
    const auto fields = fqc::mov::parse_fqcf(*atom);
    if (!fields) return report(error, "Unsupported FQC version", mediaext::kErrorInvalidParameter);
    parsed.profile = profile;
    parsed.alpha_depth = fields->alpha_depth;
    parsed.transfer = fields->transfer;
    parsed.primaries = fields->primaries;
    *info = parsed;
    return true;
}

std::shared_ptr<mediaext::VideoDecoder> FQCVideoDecoderFactory::video_decoder(
    std::uint32_t codec_type, std::shared_ptr<const FormatDescription> format, const mediaext::Dictionary&,
    std::shared_ptr<mediaext::PixelBufferManager> manager, ErrorOut error) {
    if (!format || format->media_subtype != codec_type) {
        report(error, "Codec mismatch", mediaext::kErrorInvalidParameter);
        return nullptr;
    }
    return FQCVideoDecoder::create(*format, std::move(manager), error);
}

std::shared_ptr<FQCVideoDecoder> FQCVideoDecoder::create(const FormatDescription& format,
                                                         std::shared_ptr<mediaext::PixelBufferManager> manager,
                                                         ErrorOut error) {
    // What is made before a failure is released by the destructor.
    std::shared_ptr<FQCVideoDecoder> d(new FQCVideoDecoder());
    if (!parse_video_format(&format, &d->info_, error)) return nullptr;
    d->codec_ = format.media_subtype;
    d->external_ = d->info_.profile == kForeignProfile;
    if (d->external_) {
        const fqc::ForeignCode* foreign = fqc::find_foreign_code(d->codec_);
        d->wide_ = foreign && foreign->sample_bits == 16;
    } else {
        const auto profile = fqc::profile_from_number(d->info_.profile);
        d->wide_ = profile && fqc::sample_bits(*profile) == 16;
    }

    if (d->external_)
        d->decoder_ = fqc_media_decoder_create(d->codec_, d->info_.width, d->info_.height);
    else
        d->decoder_ = fqc_decoder_create(&d->info_);
    if (!d->decoder_) {
        report(error, fqc_last_error(), mediaext::kErrorInvalidParameter);
        return nullptr;
    }

    // Without a manager no frame could ever be returned.
    if (!manager) {
        report(error, "Pixel buffer allocation failed", mediaext::kErrorAllocationFailure);
        return nullptr;
    }
    d->manager_ = std::move(manager);

    d->device_ = gpu::default_device();
    if (d->device_) d->queue_ = d->device_->new_command_queue();
    if (!d->device_ || !d->queue_) {
        report(error, "Metal unavailable", mediaext::kErrorUnsupportedFormat);
        return nullptr;
    }

    register_resolve_program();
    auto pipeline = [&]() -> gpu::Result<gpu::PipelinePtr> {
        auto library = d->device_->new_library_with_source(kResolveSource);
        if (!library) return std::unexpected(library.error());
        auto function = (*library)->new_function("resolve");
        if (!function) return std::unexpected(function.error());
        return d->device_->new_compute_pipeline_state(*function);
    }();
    if (!pipeline) {
        if (error)
            *error = Error{kMetalLibraryErrorDomain, kMetalCompileFailure,
                           {{mediaext::kLocalizedDescriptionKey, pipeline.error()}}};
        return nullptr;
    }
    d->resolve_ = std::move(*pipeline);

    if (mediaext::MetalTextureCache::create(d->device_, &d->cache_) != 0) {
        report(error, "Metal texture cache failed", mediaext::kErrorInvalidParameter);
        return nullptr;
    }

    d->manager_->set_pixel_buffer_attributes({
        {mediaext::kPixelFormatTypeKey,
         std::int64_t{d->wide_ ? mediaext::kPixelFormat64RGBAHalf : mediaext::kPixelFormat32BGRA}},
        {mediaext::kWidthKey, std::int64_t{d->info_.width}},
        {mediaext::kHeightKey, std::int64_t{d->info_.height}},
        {mediaext::kMetalCompatibilityKey, true},
        {mediaext::kIOSurfacePropertiesKey, mediaext::Properties{}},
    });

    for (const char* key : {mediaext::kColorPrimariesKey, mediaext::kTransferFunctionKey})
        if (const mediaext::Value* value = format.extension(key)) d->color_[key] = *value;
    if (d->info_.alpha_depth != 0)
        d->color_[mediaext::kAlphaChannelModeKey] = std::string(mediaext::kAlphaChannelModeStraight);
    return d;
}

FQCVideoDecoder::~FQCVideoDecoder() {
    if (!decoder_) return;
    if (external_)
        fqc_media_decoder_close(static_cast<FqcMediaDecoder*>(decoder_));
    else
        fqc_decoder_close(static_cast<FqcDecoder*>(decoder_));
}

bool FQCVideoDecoder::can_accept_format_description(const FormatDescription* format) {
    FqcInfo parsed{};
    if (!parse_video_format(format, &parsed, nullptr)) return false;
    static_assert(sizeof(FqcInfo) == 40, "compared byte for byte");
    return format->media_subtype == codec_ && std::memcmp(&parsed, &info_, sizeof(FqcInfo)) == 0;
}

}  // namespace fqcvd
