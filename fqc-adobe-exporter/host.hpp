#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/adobe/exporter_interface.hpp"

namespace fqc_adobe {

// Handlers answer a result code, or the error text that the entry point reports.
using Outcome = std::expected<adobe::ResultCode, std::string>;
using ValueRecord = std::array<std::uint8_t, adobe::value_record::kSize>;

inline std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// One exporter instance: the host's basic suite and the eight suites acquired through it,
// held from the instance's beginning to its end.
class Host {
public:
    // Acquires every suite in order; on a failure the ones already held are released.
    static std::expected<std::unique_ptr<Host>, std::string> create(const adobe::BasicSuite* basic);
    ~Host();
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    // A parameter's value record from the Param suite (group 0).
    std::expected<ValueRecord, std::string> value(adobe::ExporterId exporter, const char* identifier) const;

    const adobe::ParamSuite* param = nullptr;
    const adobe::StandardParamSuite* standard_param = nullptr;
    const adobe::FileSuite* file = nullptr;
    const adobe::ProgressSuite* progress = nullptr;
    const adobe::SequenceRenderSuite* sequence_render = nullptr;
    const adobe::PPixSuite* ppix = nullptr;
    const adobe::TimeSuite* time = nullptr;
    const adobe::ErrorSuite* error = nullptr;

private:
    explicit Host(const adobe::BasicSuite* basic_suite) : basic(basic_suite) {}

    const adobe::BasicSuite* basic;
    std::vector<std::pair<const char*, std::int32_t>> acquired;
};

// The instance a selector record carries, at the offset of that selector's record.
Host* instance_in(const void* record, std::size_t offset);

}  // namespace fqc_adobe
