// The exporter's one entry: the host calls it with a selector, its standard parameters and
// that selector's record, in whatever order it likes.

#include <syslog.h>

#include <exception>
#include <optional>
#include <string>

#include "platform/gpu/gpu.hpp"
#include "fqc-adobe-exporter/selectors.hpp"

namespace fqc_adobe {

namespace {

using namespace adobe;

std::u16string widen(const std::string& text) {
    std::u16string out;
    // The messages are English ASCII; anything else in a passed-through text stays visible.
    for (unsigned char c : text) out += c < 0x80 ? char16_t{c} : u'?';
    return out;
}

// Handlers that work on the instance get its Host, or an error when the host sends them
// without one.
template <class Handler>
Outcome with_host(void* record, Handler&& handler) {
    Host* host = instance_in(record, selector_record::kPrivateData);
    if (!host) return fail("FQC exporter instance missing");
    return handler(*host);
}

// Selectors answered without reading their record: the ones accepted without action and all
// unsupported ones.
std::optional<ResultCode> answer_without_record(std::int32_t selector) {
    switch (selector) {
    case kSelectorStartup:
    case kSelectorBeginInstance:
    case kSelectorGenerateDefaultParams:
    case kSelectorPostProcessParams:
    case kSelectorParamSummary:
    case kSelectorEndInstance:
    case kSelectorExport:
    case kSelectorFileExtension:
    case kSelectorOutputSettings:
        return std::nullopt;
    case 5:
    case 14:
        return kResultSuccess;
    default:
        return kResultUnsupported;
    }
}

Outcome dispatch(std::int32_t selector, void* standard_params, void* record) {
    switch (selector) {
    case kSelectorStartup:
        return startupSelector(record);
    case kSelectorBeginInstance:
        if (auto get_basic = standard_params
                                 ? read<standard_params::GetBasicSuite>(standard_params, standard_params::kBasicSuite)
                                 : nullptr)
            return beginInstanceSelector(get_basic(), record);
        return beginInstanceSelector(nullptr, record);
    case kSelectorGenerateDefaultParams:
        return with_host(record, [&](Host& host) { return generateDefaultParamsSelector(host, record); });
    case kSelectorPostProcessParams:
        return with_host(record, [&](Host& host) { return postProcessParamsSelector(host, record); });
    case kSelectorParamSummary:
        return with_host(record, [&](Host& host) { return paramSummarySelector(host, record); });
    case kSelectorEndInstance:
        return endInstanceSelector(record);
    case kSelectorExport:
        return with_host(record, [&](Host& host) { return exportSelector(host, record); });
    case kSelectorFileExtension:
        return fileExtensionSelector(record);
    case kSelectorOutputSettings:
        return with_host(record, [&](Host& host) { return outputSettingsSelector(host, record); });
    default:
        return kResultUnsupported;
    }
}

ResultCode report(std::int32_t selector, void* record, const std::string& text) {
    if (selector == kSelectorExport && record) {
        if (Host* host = instance_in(record, selector_record::kPrivateData); host && host->error) {
            host->error->report(read<ExporterId>(record, selector_record::kExporterId), widen(text).c_str());
            return kResultReportedFailure;
        }
    }
    syslog(LOG_ERR, "FQC exporter: %s", text.c_str());
    return kResultLoggedFailure;
}

// Reporting must not throw in turn: nothing may leave the entry point.
ResultCode report_escaped(std::int32_t selector, void* record, const char* text) noexcept {
    try {
        if (text) return report(selector, record, text);
        syslog(LOG_ERR, "FQC exporter: %s", "internal error without a description");
    } catch (...) {
    }
    return kResultLoggedFailure;
}

}  // namespace

}  // namespace fqc_adobe

extern "C" __attribute__((visibility("default"))) adobe::ResultCode xSDKExport(std::int32_t selector,
                                                                                void* standard_params, void* record) {
    using namespace fqc_adobe;
    if (auto answer = answer_without_record(selector)) return *answer;
    try {
        return gpu::autoreleasepool([&]() -> adobe::ResultCode {
            if (!record) return report(selector, nullptr, "FQC exporter called without its record");
            auto outcome = dispatch(selector, standard_params, record);
            return outcome ? *outcome : report(selector, record, outcome.error());
        });
    } catch (const std::exception& e) {
        // The handler's own clean-up has run as the exception left it; its text is reported
        // like any other failure.
        return report_escaped(selector, record, e.what());
    } catch (...) {
        return report_escaped(selector, record, nullptr);
    }
}
