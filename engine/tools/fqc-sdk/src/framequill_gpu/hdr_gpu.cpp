#include <algorithm>
#include <utility>

#include "fqc_gpu.hpp"
#include "locked_cache.hpp"

namespace fqc {
namespace {

struct HdrPipelines {
    gpu::PipelinePtr encode;
    gpu::PipelinePtr alpha;
    gpu::PipelinePtr merge;
};

gpu_engine::LockedCache<HdrPipelines>& hdr_cache() {
    static gpu_engine::LockedCache<HdrPipelines> cache("HDR pipeline cache poisoned");
    return cache;
}

Result<gpu::PipelinePtr> build(const gpu::DevicePtr& device, const gpu::Library& library, std::string_view name) {
    auto function = library.new_function(name);
    if (!function) return fail(function.error());
    auto pipeline = device->new_compute_pipeline_state(*function);
    if (!pipeline) return fail(pipeline.error());
    return *pipeline;
}

Result<HdrPipelines> build_hdr_pipelines(const gpu::DevicePtr& device) {
    register_hdr_program();
    auto library = device->new_library_with_source(hdr_program_source);
    if (!library) return fail(library.error());
    HdrPipelines pipelines;
    // The encoder's kernels join the program when the HDR encoder is linked in.
    for (auto [name, slot] : {std::pair{"fqc_hdr_encode", &pipelines.encode}, std::pair{"fqc_hdr_alpha", &pipelines.alpha}}) {
        const auto names = (*library)->function_names();
        if (std::find(names.begin(), names.end(), name) == names.end()) continue;
        auto pipeline = build(device, **library, name);
        if (!pipeline) return std::unexpected(pipeline.error());
        *slot = std::move(*pipeline);
    }
    auto merge = build(device, **library, "fqc_hdr_merge");
    if (!merge) return std::unexpected(merge.error());
    pipelines.merge = std::move(*merge);
    return pipelines;
}

}  // namespace

Result<HdrGpu> HdrGpu::create(const gpu::DevicePtr& device) {
    auto pipelines = hdr_cache().get_or_build(device->registry_id(), [&] { return build_hdr_pipelines(device); });
    if (!pipelines) return std::unexpected(pipelines.error());
    HdrGpu made;
    made.encode = pipelines->encode;
    made.alpha = pipelines->alpha;
    made.merge = pipelines->merge;
    made.limits = device->new_buffer(8);
    if (!made.limits) return fail("Metal buffer allocation failed");
    return made;
}

}  // namespace fqc
