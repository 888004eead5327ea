#include "hdr.hpp"

namespace fqc::hdr {

namespace {
constexpr const char* not_built = "FQC 10 Bit High packets are not available in this build";
}

Status validate(const Metadata&, std::span<const std::uint32_t>) { return invalid(not_built); }

Result<std::vector<std::uint32_t>> encode(const Metadata&, std::span<const std::uint16_t>) {
    return invalid(not_built);
}

Result<std::vector<std::uint16_t>> decode(const Metadata&, std::span<const std::uint32_t>) {
    return invalid(not_built);
}

}  // namespace fqc::hdr
