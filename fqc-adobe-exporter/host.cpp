#include "fqc-adobe-exporter/host.hpp"

#include <ranges>

namespace fqc_adobe {

std::expected<std::unique_ptr<Host>, std::string> Host::create(const adobe::BasicSuite* basic) {
    if (!basic || !basic->acquire || !basic->release) return fail("Missing Adobe suite: basic");
    std::unique_ptr<Host> host(new Host(basic));
    // The suite pointers below follow this order.
    const std::pair<const char*, std::int32_t> order[] = {
        {adobe::kParamSuite, 7},         {adobe::kStandardParamSuite, 1}, {adobe::kFileSuite, 2},
        {adobe::kProgressSuite, 2},      {adobe::kSequenceRenderSuite, 6}, {adobe::kPPixSuite, 1},
        {adobe::kTimeSuite, 1},          {adobe::kErrorSuite, 1}};
    const void* suites[std::size(order)] = {};
    for (std::size_t i = 0; i < std::size(order); ++i) {
        const auto [name, version] = order[i];
        const void* suite = nullptr;
        if (basic->acquire(name, version, &suite) != 0 || !suite) return fail(std::string("Missing Adobe suite: ") + name);
        host->acquired.emplace_back(name, version);
        suites[i] = suite;
    }
    host->param = static_cast<const adobe::ParamSuite*>(suites[0]);
    host->standard_param = static_cast<const adobe::StandardParamSuite*>(suites[1]);
    host->file = static_cast<const adobe::FileSuite*>(suites[2]);
    host->progress = static_cast<const adobe::ProgressSuite*>(suites[3]);
    host->sequence_render = static_cast<const adobe::SequenceRenderSuite*>(suites[4]);
    host->ppix = static_cast<const adobe::PPixSuite*>(suites[5]);
    host->time = static_cast<const adobe::TimeSuite*>(suites[6]);
    host->error = static_cast<const adobe::ErrorSuite*>(suites[7]);
    return host;
}

Host::~Host() {
    for (const auto& [name, version] : acquired | std::views::reverse) basic->release(name, version);
}

std::expected<ValueRecord, std::string> Host::value(adobe::ExporterId exporter, const char* identifier) const {
    ValueRecord record{};
    if (param->get_value(exporter, 0, identifier, record.data()) != 0)
        return fail(std::string("Missing parameter: ") + identifier);
    return record;
}

Host* instance_in(const void* record, std::size_t offset) { return adobe::read<Host*>(record, offset); }

}  // namespace fqc_adobe
