// Export of the host's sequence: each frame rendered through the host, converted to the
// encoder's layout and encoded into a movie in a temporary folder, which is then copied into
// the host's output file through its File suite.

#include <cstdio>
#include <filesystem>
#include <limits>
#include <numeric>
#include <vector>

#include "fqc.h"
#include "fqc-adobe-exporter/pixels.hpp"
#include "fqc-adobe-exporter/selectors.hpp"
#include "platform/foundation/uuid.hpp"

namespace fqc_adobe {

namespace {

using namespace adobe;
namespace fs = std::filesystem;

// The FQC encoder's own size limits.
constexpr std::int64_t kMaxSide = 16384;
constexpr std::int64_t kMaxPixels = 67108864;
constexpr std::size_t kCopyChunk = 4194304;

std::string last_error() {
    const char* text = fqc_last_error();
    return text && *text ? text : "FQC internal error";
}

// Everything one export holds; the destructor is the clean-up that runs on every path, an
// exception's included.
class ExportRun {
public:
    ExportRun(Host& host, void* record)
        : host_(host), exporter_(read<ExporterId>(record, selector_record::kExporterId)), record_(record) {}
    ~ExportRun();
    ExportRun(const ExportRun&) = delete;
    ExportRun& operator=(const ExportRun&) = delete;

    Outcome run();

private:
    enum class Progress { go_on, cancelled };
    std::expected<Progress, std::string> report(float fraction, const char* interrupted);
    Outcome render_all();
    std::expected<void, std::string> encode_frame(std::uint64_t index);
    Outcome copy_out();

    Host& host_;
    const ExporterId exporter_;
    void* const record_;
    FileObject file_ = 0;

    std::int32_t width_ = 0, height_ = 0;
    const ProfileChoice* profile_ = nullptr;
    PixelFormat format_ = 0;
    std::size_t source_bpp_ = 0, encoder_bpp_ = 0;
    Ticks start_ = 0, ticks_per_frame_ = 0;
    std::uint64_t frames_ = 0;

    fs::path folder_;
    FqcEncoder* encoder_ = nullptr;
    bool renderer_made_ = false;
    RendererId renderer_ = 0;
    std::vector<std::uint8_t> buffer_;
    bool output_open_ = false;
};

ExportRun::~ExportRun() {
    // Still open only when the export failed after opening it: closed before the clean-up.
    if (output_open_) host_.file->close(file_);
    buffer_ = {};
    if (renderer_made_) host_.sequence_render->release_renderer(exporter_, renderer_);
    fqc_encoder_close(encoder_);
    if (!folder_.empty()) {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
}

std::expected<ExportRun::Progress, std::string> ExportRun::report(float fraction, const char* interrupted) {
    ResultCode result = host_.progress->report(exporter_, fraction);
    if (result == kProgressSuspended) result = host_.progress->wait_while_suspended(exporter_);
    if (result == kResultCancelled) return Progress::cancelled;
    if (result != kResultSuccess) return fail(interrupted);
    return Progress::go_on;
}

Outcome ExportRun::run() {
    if (read<std::int32_t>(record_, export_record::kVideo) == 0 || read<std::int32_t>(record_, export_record::kAudio) != 0)
        return fail("This FQC exporter build supports video with alpha; disable audio export.");

    auto profile = host_.value(exporter_, kProfileParam);
    if (!profile) return fail(std::move(profile.error()));
    profile_ = profile_choice(read<std::int32_t>(profile->data(), value_record::kValue));
    if (!profile_) return fail(kUnknownProfile);
    const bool deep = profile_->fqc_profile == 3;
    format_ = deep ? kPixelFormatBgra32f : kPixelFormatBgra8;
    source_bpp_ = deep ? 16 : 4;
    encoder_bpp_ = deep ? 8 : 4;

    ValueRecord values[4];
    const char* names[4] = {kParamVideoWidth, kParamVideoHeight, kParamVideoAspect, kParamVideoFieldType};
    for (int i = 0; i < 4; ++i) {
        auto value = host_.value(exporter_, names[i]);
        if (!value) return fail(std::move(value.error()));
        values[i] = *value;
    }
    width_ = read<std::int32_t>(values[0].data(), value_record::kValue);
    height_ = read<std::int32_t>(values[1].data(), value_record::kValue);
    const auto aspect_num = read<std::int32_t>(values[2].data(), value_record::kValue);
    const auto aspect_den = read<std::int32_t>(values[2].data(), value_record::kValue + value_record::kRatioDenominator);
    const auto field_type = read<std::int32_t>(values[3].data(), value_record::kValue);
    if (width_ < 1 || height_ < 1 || width_ > kMaxSide || height_ > kMaxSide ||
        std::int64_t{width_} * height_ > kMaxPixels || aspect_num != aspect_den || field_type != 0)
        return fail("FQC needs progressive video with square pixels, at most 16384 pixels a side and 67,108,864 "
                    "pixels in all.");

    auto fps = host_.value(exporter_, kParamVideoFps);
    if (!fps) return fail(std::move(fps.error()));
    ticks_per_frame_ = read<Ticks>(fps->data(), value_record::kValue);
    Ticks ticks_per_second = 0;
    if (host_.time->ticks_per_second(&ticks_per_second) != 0) return fail("Cannot read timebase");
    start_ = read<Ticks>(record_, export_record::kStart);
    const Ticks end = read<Ticks>(record_, export_record::kEnd);
    // The range is measured without overflow whatever ticks the host sends.
    const std::uint64_t span = end > start_ ? static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(start_) : 0;
    if (ticks_per_frame_ < 1 || ticks_per_second < 1 || span < static_cast<std::uint64_t>(ticks_per_frame_))
        return fail("Invalid export duration or frame rate");
    frames_ = span / static_cast<std::uint64_t>(ticks_per_frame_);

    const Ticks g = std::gcd(ticks_per_frame_, ticks_per_second);
    const Ticks rate_num = ticks_per_second / g, rate_den = ticks_per_frame_ / g;
    if (rate_num > std::numeric_limits<std::uint32_t>::max() || rate_den > std::numeric_limits<std::uint32_t>::max())
        return fail("Unsupported frame rate");

    FqcInfo info{};
    info.width = static_cast<std::uint32_t>(width_);
    info.height = static_cast<std::uint32_t>(height_);
    info.fps_num = static_cast<std::uint32_t>(rate_num);
    info.fps_den = static_cast<std::uint32_t>(rate_den);
    info.profile = profile_->fqc_profile;
    info.alpha_depth = profile_->alpha_depth;

    std::error_code ec;
    const fs::path folder = fs::temp_directory_path(ec) / ("fqc-adobe-" + foundation::Uuid::random().text());
    if (ec) return fail(ec.message());
    if (!fs::create_directory(folder, ec)) return fail(ec ? ec.message() : std::make_error_code(std::errc::file_exists).message());
    folder_ = folder;
    const fs::path movie = folder_ / "export.mov";

    encoder_ = fqc_encoder_create(movie.c_str(), &info);
    if (!encoder_) return fail(last_error());
    if (host_.sequence_render->make_renderer(exporter_, &renderer_, ticks_per_frame_) != 0)
        return fail("Cannot create Adobe renderer");
    renderer_made_ = true;

    auto rendered = render_all();
    if (!rendered || *rendered != kResultSuccess) return rendered;
    if (!fqc_encoder_finish(encoder_)) return fail(last_error());
    return copy_out();
}

Outcome ExportRun::render_all() {
    buffer_.assign(static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_) * encoder_bpp_, 0);
    for (std::uint64_t i = 0; i < frames_; ++i) {
        auto progress = report(static_cast<float>(static_cast<double>(i) / static_cast<double>(frames_) * 0.97),
                               "Adobe export interrupted");
        if (!progress) return fail(std::move(progress.error()));
        if (*progress == Progress::cancelled) return kResultCancelled;
        if (auto encoded = encode_frame(i); !encoded) return fail(std::move(encoded.error()));
    }
    return kResultSuccess;
}

std::expected<void, std::string> ExportRun::encode_frame(std::uint64_t index) {
    std::uint8_t params[render_params::kSize] = {};
    const PixelFormat* formats = &format_;
    write(params, render_params::kFormats, formats);
    write<std::int32_t>(params, render_params::kFormatCount, 1);
    write(params, render_params::kWidth, width_);
    write(params, render_params::kHeight, height_);
    write<std::int32_t>(params, render_params::kAspectNumerator, 1);
    write<std::int32_t>(params, render_params::kAspectDenominator, 1);
    write<std::int32_t>(params, render_params::kQuality, 4);
    std::uint8_t result[render_result::kSize] = {};
    // Every frame time lies inside [start, end), so the sum taken modulo 2^64 is exact.
    const auto time = static_cast<Ticks>(static_cast<std::uint64_t>(start_) + index * static_cast<std::uint64_t>(ticks_per_frame_));
    if (host_.sequence_render->render_frame(renderer_, time, params, 0, result) != 0)
        return std::unexpected(std::string("Adobe frame render failed"));
    const auto frame = read<FrameHandle>(result, render_result::kFrame);
    if (frame == 0) return std::unexpected(std::string("Adobe returned an empty frame"));
    // The frame goes back to the host however this frame ends.
    struct Dispose {
        const PPixSuite* ppix;
        FrameHandle frame;
        ~Dispose() { ppix->dispose(frame); }
    } dispose{host_.ppix, frame};

    char* pixels = nullptr;
    std::int32_t row_bytes = 0;
    PixelFormat format = 0;
    if (host_.ppix->pixels(frame, 0, &pixels) != 0) return std::unexpected(std::string("Cannot access Adobe pixels"));
    if (host_.ppix->row_bytes(frame, &row_bytes) != 0) return std::unexpected(std::string("Cannot read Adobe row size"));
    if (host_.ppix->format(frame, &format) != 0) return std::unexpected(std::string("Cannot read Adobe pixel format"));
    const std::int64_t row_size = row_bytes < 0 ? -std::int64_t{row_bytes} : std::int64_t{row_bytes};
    if (!pixels || format != format_ || row_size < std::int64_t{width_} * static_cast<std::int64_t>(source_bpp_))
        return std::unexpected(std::string("Adobe did not supply the requested precision"));

    const HostFrame source{pixels, row_bytes, static_cast<std::uint32_t>(width_), static_cast<std::uint32_t>(height_)};
    if (format_ == kPixelFormatBgra8) {
        convert_bgra8(source, buffer_.data());
    } else if (auto converted = convert_bgra32f(source, buffer_.data()); !converted) {
        return converted;
    }
    if (!fqc_encoder_frame(encoder_, buffer_.data(), buffer_.size(), static_cast<std::size_t>(width_) * encoder_bpp_))
        return std::unexpected(last_error());
    return {};
}

Outcome ExportRun::copy_out() {
    file_ = read<FileObject>(record_, export_record::kFileObject);
    if (host_.file->open(file_) != 0) return fail("Cannot open Adobe output file");
    output_open_ = true;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> movie(std::fopen((folder_ / "export.mov").c_str(), "rb"), &std::fclose);
    if (!movie) return fail("Cannot reopen encoded movie");
    std::vector<char> chunk(kCopyChunk);
    for (;;) {
        const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), movie.get());
        // A short read is the end only when the file really ended; anything else would leave
        // a truncated copy behind a success.
        if (got < chunk.size() && std::ferror(movie.get())) return fail("Cannot read encoded movie");
        if (got == 0) break;
        auto progress = report(0.98f, "Adobe output cancelled");
        if (!progress) return fail(std::move(progress.error()));
        if (*progress == Progress::cancelled) {
            movie.reset();
            output_open_ = false;
            host_.file->close(file_);
            return kResultCancelled;
        }
        if (host_.file->write(file_, chunk.data(), static_cast<std::int32_t>(got)) != 0)
            return fail("Cannot write Adobe output movie");
    }
    movie.reset();
    output_open_ = false;
    if (host_.file->close(file_) != 0) return fail("Cannot finalize Adobe output");
    host_.progress->report(exporter_, 1.0f);
    return kResultSuccess;
}

}  // namespace

Outcome exportSelector(Host& host, void* record) { return ExportRun(host, record).run(); }

}  // namespace fqc_adobe
