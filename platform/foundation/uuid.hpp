#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>

// Random identifiers, as NSUUID makes them, for names that must never meet another's.
namespace foundation {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // A version 4 identifier from the system's random source.
    static Uuid random();
    // Upper-case 8-4-4-4-12 hexadecimal, the form the platform prints.
    std::string text() const;
    auto operator<=>(const Uuid&) const = default;
};

}  // namespace foundation
