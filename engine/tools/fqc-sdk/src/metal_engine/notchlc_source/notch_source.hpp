#pragma once

#include <cstdint>
#include <string_view>

#include "metal_engine/dxv_mov/dxv_mov.hpp"
#include "framequill_codec/error.hpp"
#include "framequill_mov/file.hpp"
#include "metal_engine/notchlc_source/notch_packet_decoder.hpp"
#include "metal_engine/packet_source/packet_source.hpp"

namespace fqc {

// Reads a NotchLC movie frame by frame, without the media frameworks.
class NotchSource : public PacketSource<NotchPacketDecoder> {
public:
    // The caller's own probe gives the size and rate; a movie that disagrees, or whose frames
    // are not evenly spaced at that rate, is refused. `path` is UTF-8.
    static Result<NotchSource> open(std::string_view path, std::uint32_t width, std::uint32_t height, bool wide,
                                    double fps);

private:
    NotchSource(mov::PacketIndex index, std::uint32_t width, std::uint32_t height, bool wide, mov::File file,
                NotchPacketDecoder decoder);
};

}  // namespace fqc
