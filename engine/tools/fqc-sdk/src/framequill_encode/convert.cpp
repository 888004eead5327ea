#include "framequill_encode/convert.hpp"

#include <fcntl.h>

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "metal_engine/dxv_source/dxv_source.hpp"
#include "framequill_gpu/fqc_gpu.hpp"
#include "framequill_worker/output_folder.hpp"
#include "framequill_worker/process_setup.hpp"
#include "native_source/native_source.hpp"
#include "metal_engine/notchlc_source/notch_source.hpp"
#include "framequill_encode/pipeline.hpp"
#include "framequill_mov/file.hpp"
#include "framequill_mov/reader.hpp"
#include "framequill_encode/stream_probe_reading.hpp"
#include "framequill_encode/temporary.hpp"
#include "framequill_codec/trace.hpp"
#include "framequill_bytes/utf8.hpp"
#include "framequill_mov/writer.hpp"

namespace fqc {

namespace {

using nlohmann::json;

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !valid_utf8(value)) return std::nullopt;
    return std::string(value);
}

// DXV 3, Hap and NotchLC are read natively; everything else through the media layer.
Result<FrameSource> open_source(const json& stream, const std::filesystem::path& path, const Metadata& meta,
                                bool wide, std::string& source_name) {
    const double fps = static_cast<double>(meta.fps_num) / static_cast<double>(meta.fps_den);
    const auto codec = text_of(stream, "codec_name");
    const auto tag = text_of(stream, "codec_tag_string");
    if (codec && *codec == "dxv") {
        source_name = "native DXV/HAP + Metal";
        auto dxv = DxvSource::open_kind(path, meta.width, meta.height, wide, fps, DxvKind::dxv);
        if (!dxv) return std::unexpected(dxv.error());
        return FrameSource::from(std::move(*dxv));
    }
    if (tag && *tag == "nclc") {
        source_name = "native NotchLC + Metal";
        auto notch = NotchSource::open(path.string(), meta.width, meta.height, wide, fps);
        if (!notch) return std::unexpected(notch.error());
        return FrameSource::from(std::move(*notch));
    }
    if (tag && tag->size() >= 3 && tag->starts_with("Hap")) {
        source_name = "native DXV/HAP + Metal";
        auto hap = DxvSource::open_hap(path, meta.width, meta.height, wide, fps);
        if (!hap) return std::unexpected(hap.error());
        return FrameSource::from(std::move(*hap));
    }
    source_name = "AVFoundation";
    auto native = NativeSource::open_with_depth(path.string(), meta.width, meta.height, wide, fps);
    if (!native) return std::unexpected(native.error());
    return FrameSource::from(std::move(*native));
}

// The conversion's GPU: the engine, driven from the encode loop one frame at a time.
class EngineFrames final : public GpuFrameEncoder {
public:
    explicit EngineFrames(FqcGpu engine) : engine_(std::move(engine)) {}

    Result<std::unique_ptr<PendingFrame>> prepare_astc_frame(const Metadata& meta,
                                                             std::vector<std::uint8_t> frame) override {
        return gpu::autoreleasepool([&] { return engine_.prepare_astc_frame(meta, std::move(frame)); });
    }
    Result<std::unique_ptr<PendingFrame>> prepare_hdr_frame(const Metadata& meta,
                                                            std::vector<std::uint8_t> frame) override {
        return gpu::autoreleasepool([&] { return engine_.prepare_hdr_frame(meta, std::move(frame)); });
    }

private:
    FqcGpu engine_;
};

// The engine on the given device, or the reason there is none.
Result<FqcGpu> engine_on(gpu::DevicePtr device) {
    if (!device) return fail("No Metal device");
    return FqcGpu::create(std::move(device));
}

}  // namespace

std::filesystem::path temporary_audio_path(const std::filesystem::path& output) {
    const std::string name = output.filename().string();
    return output.parent_path() /
           worker::temporary_name(valid_utf8(name) ? name : std::string("fqc"), temporary_audio_suffix);
}

Status convert_cancellable(const std::filesystem::path& source, const std::filesystem::path& output,
                           std::uint32_t profile_number, const std::function<void(float)>& progress,
                           const std::function<bool()>& cancelled) {
    if (cancelled()) return fail(std::string(worker::conversion_cancelled));
    if (const auto refused = worker::refuse_irregular_source(source)) return fail(*refused);
    if (mov::is_fqc(source)) return fail("FQC-to-FQC conversion is not supported yet; use the original source");
    if (const auto mode = environment("FQ_FQC_SOURCE"); mode && *mode != "auto" && *mode != "native")
        return fail("FQC conversion now uses native sources only; remove FQ_FQC_SOURCE=ffmpeg");
    const auto profile = profile_from_number(profile_number);
    if (!profile) return fail("Unknown FQC profile");

    auto probe = native_source::probe(source.string());
    if (!probe) return std::unexpected(probe.error());
    auto probed = read_stream_probe(*probe, *profile);
    if (!probed) return std::unexpected(probed.error());
    const json& stream = probed->video;
    const Metadata& meta = probed->meta;
    const double duration = probed->duration;
    const bool has_audio = probed->has_audio;
    const bool is_hdr = *profile == Profile::hdr4x4;
    const bool wide = sample_bits(*profile) == 16;

    auto writer = mov::Writer::create(output, meta);
    if (!writer) return std::unexpected(writer.error());
    Temporary output_guard(output);

    const std::filesystem::path audio_path = temporary_audio_path(output);
    const auto audio_taken = worker::name_taken(AT_FDCWD, audio_path);
    if (!audio_taken) return std::unexpected(mov::os_error(audio_taken.error()));
    if (*audio_taken) return fail("Temporary audio destination already exists");
    Temporary audio_guard(audio_path);

    progress(0.0f);
    if (has_audio) {
        if (auto exported = native_source::export_audio(source.string(), audio_path.string()); !exported)
            return exported;
    }
    if (cancelled()) return fail(std::string(worker::conversion_cancelled));

    const auto encoder = environment("FQ_FQC_ENCODER").value_or("auto");
    if (encoder != "auto" && encoder != "cpu" && encoder != "metal")
        return fail("FQ_FQC_ENCODER must be auto, cpu or metal");
    std::optional<EngineFrames> gpu_frames;
    gpu::DevicePtr device = encoder == "cpu" ? nullptr : gpu::default_device();
    // A device that computes on the host's own cores only adds work to the LDR search, which
    // the CPU encoder does faster and better there; its HDR encoder still beats the CPU's.
    if (encoder == "auto" && !is_hdr && device && device->shares_host_cores()) {
        trace().info("[FQC] Metal device {} computes on the CPU cores, using multicore CPU", device->name());
    } else if (encoder != "cpu") {
        auto engine = engine_on(std::move(device));
        if (engine) {
            gpu_frames.emplace(std::move(*engine));
        } else if (encoder == "metal") {
            return std::unexpected(engine.error());
        } else {
            trace().warn("[FQC] Metal encoder unavailable, using multicore CPU: {}", engine.error().message);
        }
    }

    std::string source_name;
    auto frames = open_source(stream, source, meta, wide, source_name);
    if (!frames) return std::unexpected(frames.error());
    // A GPU without ASTC HDR fails profile 3 in the pipeline, with the engine's message.
    GpuFrameEncoder* gpu = gpu_frames ? &*gpu_frames : nullptr;
    const char* encoder_name = is_hdr ? (gpu ? "HDR4 Metal + residual CPU" : "HDR4 NEON/multicore")
                               : gpu  ? "ASTC Metal + GPU refinement + residual CPU search"
                                      : "ASTC NEON/multicore";
    trace().info("[FQC] Source={}, encoder={}", source_name, encoder_name);

    const PipelineOptions options{.meta = meta,
                                  .frame_bytes = std::size_t{meta.width} * meta.height * (wide ? 8 : 4),
                                  .duration = duration,
                                  .gpu = gpu,
                                  .progress = progress,
                                  .cancelled = cancelled};
    auto finished = run_pipeline(std::move(*writer), std::move(*frames), options);
    if (!finished) return std::unexpected(finished.error());
    if (cancelled()) return fail(std::string(worker::conversion_cancelled));
    if (auto ok = std::move(*finished).finish(has_audio ? std::optional(audio_path) : std::nullopt); !ok) return ok;

    output_guard.disarm();
    progress(99.0f);
    return {};
}

}  // namespace fqc
