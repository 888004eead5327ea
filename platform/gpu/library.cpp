#include <sstream>

#include "platform/gpu/gpu.hpp"

namespace gpu {
namespace {

std::atomic<uint64_t> library_compiles{0};
std::atomic<uint64_t> pipeline_builds{0};

struct Registry {
    std::mutex mutex;
    std::map<std::string, std::vector<KernelDef>, std::less<>> programs;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// The programs a source names, in order of appearance.
std::vector<std::string> named_programs(std::string_view source) {
    std::vector<std::string> names;
    constexpr std::string_view directive = "#pragma program ";
    size_t start = 0;
    while (start <= source.size()) {
        size_t end = source.find('\n', start);
        if (end == std::string_view::npos) end = source.size();
        const std::string_view line = trim(source.substr(start, end - start));
        if (line.starts_with(directive)) names.emplace_back(trim(line.substr(directive.size())));
        start = end + 1;
    }
    if (names.empty() && !trim(source).empty()) names.emplace_back(trim(source));
    return names;
}

}  // namespace

Counters counters() {
    return {library_compiles.load(std::memory_order_relaxed), pipeline_builds.load(std::memory_order_relaxed)};
}

void register_program(std::string name, std::vector<KernelDef> kernels) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.programs[std::move(name)] = std::move(kernels);
}

Result<LibraryPtr> Device::new_library_with_source(std::string_view source, const CompileOptions&) {
    library_compiles.fetch_add(1, std::memory_order_relaxed);
    const std::vector<std::string> names = named_programs(source);
    if (names.empty()) return std::unexpected("Compilation failed: the source names no program");
    std::map<std::string, KernelDef, std::less<>> kernels;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (const std::string& name : names) {
        const auto found = r.programs.find(name);
        if (found == r.programs.end())
            return std::unexpected("Compilation failed: no program named '" + name + "'");
        for (const KernelDef& kernel : found->second) {
            if (!kernels.emplace(kernel.name, kernel).second)
                return std::unexpected("Compilation failed: kernel '" + kernel.name + "' is defined twice");
        }
    }
    return std::make_shared<Library>(shared_from_this(), std::move(kernels));
}

Result<PipelinePtr> Device::new_compute_pipeline_state(const FunctionPtr& function) {
    pipeline_builds.fetch_add(1, std::memory_order_relaxed);
    if (!function) return std::unexpected("Compute pipeline needs a function");
    if (function->device().get() != this)
        return std::unexpected("Function '" + function->name() + "' belongs to another device");
    return std::make_shared<ComputePipelineState>(function);
}

std::optional<uint32_t> FunctionConstantValues::uint_at(uint32_t index) const {
    const auto found = values_.find(index);
    if (found == values_.end()) return std::nullopt;
    return found->second;
}

Library::Library(DevicePtr device, std::map<std::string, KernelDef, std::less<>> kernels)
    : device_(std::move(device)), kernels_(std::move(kernels)) {}

std::vector<std::string> Library::function_names() const {
    std::vector<std::string> names;
    for (const auto& entry : kernels_) names.push_back(entry.first);
    return names;
}

Result<FunctionPtr> Library::new_function(std::string_view name) const {
    return new_function(name, FunctionConstantValues{});
}

Result<FunctionPtr> Library::new_function(std::string_view name, const FunctionConstantValues& constants) const {
    const auto found = kernels_.find(name);
    if (found == kernels_.end())
        return std::unexpected("Function '" + std::string(name) + "' was not found in the library");
    for (uint32_t index : found->second.required_constants)
        if (!constants.uint_at(index))
            return std::unexpected("Function '" + std::string(name) + "' needs a value for function constant " +
                                   std::to_string(index));
    return std::make_shared<Function>(device_, found->second, constants);
}

uint32_t ComputePipelineState::max_total_threads_per_threadgroup() const {
    const uint32_t declared = function_->kernel().max_threads_per_threadgroup;
    return declared == 0 || declared > max_threadgroup_threads ? max_threadgroup_threads : declared;
}

}  // namespace gpu
