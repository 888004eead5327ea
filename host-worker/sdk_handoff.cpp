/*
 * Turns the output's settings and each decoded picture into what the SDK's encoders take, and
 * drives one encoder for a conversion. sdkInfo checks the colour names and frame rate and builds
 * the FqcInfo that setup hands to the create call. Each frame call checks the sample's timing, has
 * sdkFrame fill a buffer taken from the encoding thread, and pushes it there. drain waits for that
 * thread and returns its first failure; finish drains and then finishes the encoder, with or
 * without audio. close drops the thread before closing whichever encoder setup created.
 */
#include "host-worker/sdk_handoff.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "framequill_bytes/byte_order.hpp"
#include "framequill_codec/colour_names.hpp"
#include "framequill_codec/foreign_codes.hpp"
#include "framequill_codec/metadata.hpp"
#include "framequill_worker/profiles.hpp"

namespace host_worker {

namespace {

std::string lastError() {
    const char* text = fqc_last_error();
    // An absent or empty SDK message falls back to a fixed text, so a failure never reports an
    // empty error.
    return text && *text ? text : "Encoder failed";
}

}  // namespace

std::uint32_t exportCode(const fqc::worker::CodecProfile& profile) {
    // Only a code of exactly four characters is folded, first character into the high byte; any
    // other length gives 0.
    return profile.exportCode.size() == 4 ? fqc::load_be32(profile.exportCode) : 0;
}

std::optional<std::uint32_t> transferCode(const std::optional<std::string>& text) {
    return fqc::colour_code(fqc::transfer_names, text);
}

std::optional<std::uint32_t> primariesCode(const std::optional<std::string>& text) {
    return fqc::colour_code(fqc::primaries_names, text);
}

Outcome<FqcInfo> sdkInfo(const fqc::worker::CodecProfile& profile, av::Dimensions size, av::Time frameDuration,
                         bool keepAlpha, const av::FormatExtensions& source) {
    const auto transfer = transferCode(source.transfer_function);
    const auto primaries = primariesCode(source.color_primaries);
    // A name outside either table refuses the source; the message names both values, with
    // "unspecified" standing for an absent one.
    if (!transfer || !primaries) {
        return fail("Unsupported source color metadata: primaries=" + source.color_primaries.value_or("unspecified") +
                    ", transfer=" + source.transfer_function.value_or("unspecified"));
    }
    // Only fqc-high10 takes an HDR transfer; every other profile, FQC or export, refuses it.
    if (profile.id != "fqc-high10" && fqc::is_hdr_transfer(*transfer)) {
        return fail("This native export profile supports SDR. Use FQC 10 Bit High, HEVC or ProRes for HDR.");
    }
    // The duration's value becomes fps_den, so it must be at least 1 and fit an unsigned 32-bit
    // field.
    if (!frameDuration.is_numeric() || frameDuration.value < 1 || frameDuration.value > 4294967295LL) {
        return fail("Unsupported frame rate");
    }
    FqcInfo info{};
    info.width = std::uint32_t(size.width);
    info.height = std::uint32_t(size.height);
    // The rate is timescale over value: a duration of 1001 at timescale 30000 gives 30000/1001,
    // about 29.97 frames a second.
    info.fps_num = std::uint32_t(frameDuration.timescale);
    info.fps_den = std::uint32_t(frameDuration.value);
    // Export profiles carry no fqcProfile and send 0 here.
    info.profile = profile.fqcProfile.value_or(0);
    info.alpha_depth = keepAlpha ? profile.alphaBits() : 0;
    info.transfer = *transfer;
    info.primaries = *primaries;
    info.frames = 0;
    return info;
}

std::int32_t sdkWidthStep(const fqc::worker::CodecProfile& profile) {
    // A profile with no four-character code, or with one missing from the table, needs no column
    // multiple.
    const fqc::ForeignCode* code = profile.exportCode.size() == 4 ? fqc::find_foreign_code(profile.exportCode) : nullptr;
    if (!code) return 1;
    return code->family == fqc::ForeignFamily::dxv ? 16 : 4;
}

av::FourCC sdkPixelFormat(const fqc::worker::CodecProfile& profile) {
    return profile.sampleBits() == 16 ? av::pixel_format::rgba64_le : av::pixel_format::bgra;
}

Done sdkFrame(const std::shared_ptr<av::PixelBuffer>& picture, const fqc::worker::CodecProfile& profile,
              av::Dimensions size, bool keepAlpha, EncodeFrame& frame) {
    const av::PixelBuffer& image = *picture;
    // Sixteen-bit profiles use 8 bytes a pixel; the others use 4.
    const bool wide = profile.sampleBits() == 16;
    const std::size_t pixelBytes = wide ? 8 : 4;
    const std::size_t row = std::size_t(size.width) * pixelBytes;
    // The reader's buffer is checked before a byte of it is read: a buffer of another format,
    // size or row length would otherwise be read past its end.
    if (image.pixel_format() != sdkPixelFormat(profile) || image.width() != size.width ||
        image.height() != size.height || image.plane_count() != 1 || image.bytes_per_row() < row ||
        image.data_size() < image.bytes_per_row() * std::size_t(size.height)) {
        return fail("Decoded frame does not match the output size or pixel format");
    }
    if (!picture->lock_base_address()) return fail("Missing pixel data");
    const auto unlock = [](av::PixelBuffer* p) { p->unlock_base_address(); };
    // The deleter undoes the lock on every return from here on, including the one for a null base
    // address.
    const std::unique_ptr<av::PixelBuffer, decltype(unlock)> locked(picture.get(), unlock);
    const std::uint8_t* base = image.base_address();
    if (!base) return fail("Missing pixel data");
    if (wide) {
        // The reader reuses a picture only once nobody else holds it, so holding it here keeps
        // these pixels where they are, unchanged, until the frame is encoded.
        frame.pixels = {base, image.bytes_per_row() * std::size_t(size.height)};
        frame.stride = image.bytes_per_row();
        // The aliasing constructor shares ownership of the picture while pointing at its pixels,
        // so the frame keeps the picture alive until the encoding thread lets it go.
        frame.held = std::shared_ptr<const void>(picture, base);
        return {};
    }
    // The word-wise channel swap below assumes the bytes B, G, R, A sit in that order from the
    // lowest.
    static_assert(std::endian::native == std::endian::little);
    std::vector<std::uint8_t>& bytes = frame.bytes;
    // Output rows are packed at width times 4 bytes, dropping any padding the reader's rows carry.
    bytes.resize(row * std::size_t(size.height));
    frame.pixels = bytes;
    frame.stride = row;
    // Without alpha, every output pixel's top byte is forced to 255; with alpha, the source's
    // alpha passes through.
    const std::uint32_t opaque = keepAlpha ? 0 : 0xff000000u;
    for (int y = 0; y < size.height; ++y) {
        const std::uint8_t* src = base + std::size_t(y) * image.bytes_per_row();
        std::uint8_t* dst = bytes.data() + std::size_t(y) * row;
        // Pixels are handled as little-endian words: B, G, R, A from the lowest byte up.
        int x = 0;
#if defined(__SSE2__)
        const __m128i keep = _mm_set1_epi32(std::int32_t(0xff00ff00u)), low = _mm_set1_epi32(0xff);
        const __m128i fill = _mm_set1_epi32(std::int32_t(opaque));
        // Four pixels are handled per step, leaving x at the first column not yet done. For a
        // width of 10, eight columns go through SSE2 and the last two go through the loop below.
        for (; x + 4 <= size.width; x += 4) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * x));
            const __m128i red = _mm_and_si128(_mm_srli_epi32(v, 16), low);
            const __m128i blue = _mm_slli_epi32(_mm_and_si128(v, low), 16);
            const __m128i out = _mm_or_si128(_mm_or_si128(_mm_and_si128(v, keep), fill), _mm_or_si128(red, blue));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * x), out);
        }
#endif
        for (; x < size.width; ++x) {
            std::uint32_t v;
            std::memcpy(&v, src + 4 * x, 4);
            // Swaps the low and third bytes. For example, 0x80112233 (A 80, R 11, G 22, B 33)
            // becomes 0x80332211, with R in the lowest byte.
            v = (v & 0xff00ff00u) | ((v >> 16) & 0xffu) | ((v & 0xffu) << 16) | opaque;
            std::memcpy(dst + 4 * x, &v, 4);
        }
    }
    return {};
}

Done SdkEncoder::setup(const std::filesystem::path& movie, const fqc::worker::CodecProfile& profile,
                       av::Dimensions size, av::Time frameDuration, bool keepAlpha,
                       const av::FormatExtensions& source) {
    // The info is built and checked before any member is set, so a refused setup changes nothing.
    auto info = sdkInfo(profile, size, frameDuration, keepAlpha, source);
    if (!info) return std::unexpected(info.error());
    profile_ = profile;
    size_ = size;
    frameDuration_ = frameDuration;
    keepAlpha_ = keepAlpha;
    const std::string path = movie.string();
    // FQC profiles go to the FQC encoder; every other profile goes to the export encoder with its
    // folded code.
    if (profile.fqcProfile) {
        fqc_ = fqc_encoder_create(path.c_str(), &*info);
        if (!fqc_) return fail(lastError());
    } else {
        export_ = fqc_export_encoder_create(path.c_str(), exportCode(profile), &*info);
        if (!export_) return fail(lastError());
    }
    // The SDK's last-error text belongs to the thread that made the call, so it is read there.
    thread_.emplace(framesInFlight, [this](const EncodeFrame& frame) -> Done {
        const auto& pixels = frame.pixels;
        const int ok = fqc_ ? fqc_encoder_frame(fqc_, pixels.data(), pixels.size(), frame.stride)
                            : fqc_export_encoder_frame(export_, pixels.data(), pixels.size(), frame.stride);
        if (ok == 0) return fail(lastError());
        return {};
    });
    return {};
}

Done SdkEncoder::frame(const av::SampleBuffer& sample, std::int64_t handed) {
    // An earlier frame's failure comes first, as it would have without the encoding thread.
    if (thread_) {
        if (auto failed = thread_->failure()) return std::unexpected(*failed);
    }
    const double t = sample.presentation_time.seconds();
    const double step = frameDuration_.seconds();
    // t must lie within a tenth of a frame of handed frames. At 1001/30000 s a frame, frame 10
    // must fall within about 0.0033 s of 0.3337 s. A NaN ratio also fails, because the comparison
    // is false.
    if (!std::isfinite(t) || !(std::fabs(t / step - double(handed)) < 0.1)) {
        return fail("Variable or offset frame timing: select an explicit frame rate for this output");
    }
    if (!sample.image_buffer) return fail("Missing decoded image");
    // After drain, thread_ is empty, so later frames are refused here.
    if (!thread_) return fail("Encoder already finalized");
    auto frame = thread_->buffer();
    if (!frame) return std::unexpected(frame.error());
    auto ok = sdkFrame(sample.image_buffer, profile_, size_, keepAlpha_, *frame);
    if (!ok) return ok;
    thread_->push(std::move(*frame));
    return {};
}

Done SdkEncoder::drain() {
    if (!thread_) return {};
    auto encoded = thread_->finish();
    // Resetting the thread makes a second drain return success and refuses later frames.
    thread_.reset();
    return encoded;
}

Done SdkEncoder::finish(const std::optional<std::filesystem::path>& audio) {
    // A frame failure stops the call before the encoder is finished.
    if (auto encoded = drain(); !encoded) return encoded;
    int ok = 0;
    const std::string audioPath = audio ? audio->string() : std::string();
    if (fqc_) {
        ok = audio ? fqc_encoder_finish_with_audio(fqc_, audioPath.c_str()) : fqc_encoder_finish(fqc_);
    } else if (export_) {
        // The export encoder takes a null path for no audio, while the FQC encoder has a separate
        // call for each case.
        ok = fqc_export_encoder_finish(export_, audio ? audioPath.c_str() : nullptr);
    }
    // When neither encoder exists, ok stays 0 and the SDK's last error is reported.
    if (ok == 0) return fail(lastError());
    return {};
}

void SdkEncoder::close() {
    // The encoder must be idle before it is closed.
    thread_.reset();
    if (fqc_) fqc_encoder_close(fqc_);
    if (export_) fqc_export_encoder_close(export_);
    // Nulling both handles makes a second close, such as the destructor's after an explicit call,
    // do nothing.
    fqc_ = nullptr;
    export_ = nullptr;
}

}  // namespace host_worker
