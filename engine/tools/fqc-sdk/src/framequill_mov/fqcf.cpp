#include "framequill_mov/fqcf.hpp"

namespace fqc::mov {
namespace {

constexpr std::uint32_t fqcf_version = 1;

}  // namespace

Bytes fqcf_payload(const FqcfFields& fields) {
    return words({fqcf_version, fields.alpha_depth, fields.transfer, fields.primaries});
}

std::optional<FqcfFields> parse_fqcf(ByteView payload) {
    if (payload.size() != fqcf_payload_size || get32(payload, 0) != fqcf_version) return std::nullopt;
    return FqcfFields{get32(payload, 4), get32(payload, 8), get32(payload, 12)};
}

}  // namespace fqc::mov
