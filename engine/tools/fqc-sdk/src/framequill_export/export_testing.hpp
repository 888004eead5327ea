#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace fqc::packets::testing {

using Bytes = std::vector<std::uint8_t>;

// Plain block decoders (four-colour BC1 palette with exact thirds, rounded) for checking pictures.
void decode_bc1(const std::uint8_t* block, std::uint8_t* rgba16);
void decode_bc4(const std::uint8_t* block, std::uint8_t* values16);
// RGBA picture of a texture: 8-byte BC1, 16-byte BC3, or scaled YCoCg BC3 with an optional BC4 alpha texture.
enum class Kind { bc1, bc3, ycocg };
Bytes picture(Kind kind, const Bytes& texture, int w, int h, const Bytes* alpha = nullptr);

// A frame with smooth gradients, some noise and an alpha ramp.
Bytes test_frame(int w, int h, unsigned seed);

// RGBA rows from libavcodec's decoder, or nothing when it refuses the packet.
std::optional<Bytes> ffmpeg_rgba(const Bytes& packet, bool hap, std::uint32_t tag, int w, int h);

int max_difference(const Bytes& a, const Bytes& b, bool with_alpha);

}  // namespace fqc::packets::testing
