#include "platform/foundation/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <random>

namespace foundation {

// The kernel's source directly: libuuid reseeds the process's random() on its way, which
// changes what other code in the same process draws.
Uuid Uuid::random() {
    Uuid id;
    std::size_t got = 0;
    while (got < id.bytes.size()) {
        const ssize_t n = getrandom(id.bytes.data() + got, id.bytes.size() - got, 0);
        if (n > 0) {
            got += std::size_t(n);
        } else if (errno != EINTR) {
            std::random_device device;
            for (auto& b : id.bytes) b = std::uint8_t(device());
            break;
        }
    }
    id.bytes[6] = std::uint8_t((id.bytes[6] & 0x0f) | 0x40);
    id.bytes[8] = std::uint8_t((id.bytes[8] & 0x3f) | 0x80);
    return id;
}

std::string Uuid::text() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0f];
    }
    return out;
}

}  // namespace foundation
