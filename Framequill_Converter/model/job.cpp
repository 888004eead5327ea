#include "Framequill_Converter/model/job.hpp"

#include <random>

namespace converter {

JobId JobId::random() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    JobId id;
    for (std::size_t i = 0; i < id.bytes.size(); i += 8) {
        std::uint64_t word = generator();
        for (std::size_t k = 0; k < 8; ++k) id.bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
    }
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
    return id;
}

std::string JobId::text() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

bool Job::isConvertible() const { return !(isFQC && CodecProfile::isFQC(profile)); }

void Job::reset() {
    state = isConvertible() ? state::ready : state::previewOnly;
    progress = 0;
    seconds = 0;
}

}  // namespace converter
