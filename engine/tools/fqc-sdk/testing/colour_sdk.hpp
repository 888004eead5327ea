#pragma once

// Colour cross-checks that read the SDK's own outputs: FQC through its movie reader, DXV 3
// through its sample decoder (FFmpeg 5.1 cannot read raw DXV 3). Packed 8-bit RGB, every frame.

#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "fqc.h"
#include "platform/gpu/fq_texture.h"

namespace fqc::testing {

// A texture's pixels, 8 or 16 bits a channel as `Sample` is: RGBA, or RGB when `channels` is 3.
template <class Sample = std::uint8_t>
std::vector<Sample> pixels_of(const FqTexture* texture, int width, int height, int channels) {
    static_assert(sizeof(Sample) == 1 || sizeof(Sample) == 2);
    const std::uint32_t format = sizeof(Sample) == 2 ? FQ_TEXTURE_FORMAT_RGBA16_UNORM : FQ_TEXTURE_FORMAT_RGBA8_UNORM;
    std::vector<Sample> rgba(std::size_t(width) * std::size_t(height) * 4);
    if (!texture || !fq_texture_get_pixels(texture, format, rgba.data(), std::size_t(width) * 4 * sizeof(Sample),
                                           rgba.size() * sizeof(Sample))) {
        return {};
    }
    if (channels == 4) return rgba;
    std::vector<Sample> rgb;
    rgb.reserve(rgba.size() / 4 * 3);
    for (std::size_t i = 0; i < rgba.size(); i += 4) rgb.insert(rgb.end(), rgba.begin() + long(i), rgba.begin() + long(i + 3));
    return rgb;
}

// Every frame of an FQC movie through the SDK's reader, as RGB.
inline std::vector<std::uint8_t> fqc_rgb(const std::filesystem::path& movie) {
    FqcInfo info{};
    FqcDecoder* reader = fqc_reader_open(movie.c_str(), &info);
    if (!reader) return {};
    std::vector<std::uint8_t> rgb;
    for (std::uint64_t i = 0; i < info.frames; ++i) {
        const auto frame = pixels_of(fqc_reader_frame(reader, i), int(info.width), int(info.height), 3);
        rgb.insert(rgb.end(), frame.begin(), frame.end());
    }
    fqc_decoder_close(reader);
    return rgb;
}

// The first `frames` frames of a Hap, DXV 3 or NotchLC movie (sample entry `code`) through the
// SDK's sample decoder, RGBA or RGB by `channels`, 8 or 16 bits a channel as `Sample` is.
template <class Sample = std::uint8_t>
std::vector<Sample> sdk_sample_frames(const std::filesystem::path& movie, std::uint32_t code, int channels,
                                      std::size_t frames = SIZE_MAX) {
    AVFormatContext* raw = nullptr;
    if (avformat_open_input(&raw, movie.c_str(), nullptr, nullptr) < 0) return {};
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> input(raw, [](AVFormatContext* c) { avformat_close_input(&c); });
    if (avformat_find_stream_info(raw, nullptr) < 0) return {};
    const int stream = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream < 0) return {};
    const int width = raw->streams[stream]->codecpar->width, height = raw->streams[stream]->codecpar->height;
    FqcMediaDecoder* decoder = fqc_media_decoder_create(code, std::uint32_t(width), std::uint32_t(height));
    if (!decoder) return {};
    std::vector<Sample> pixels;
    AVPacket* packet = av_packet_alloc();
    for (std::size_t read = 0; packet && read < frames && av_read_frame(raw, packet) >= 0; av_packet_unref(packet)) {
        if (packet->stream_index != stream) continue;
        const auto frame = pixels_of<Sample>(
            fqc_media_decoder_sample(decoder, packet->data, std::size_t(packet->size)), width, height, channels);
        pixels.insert(pixels.end(), frame.begin(), frame.end());
        ++read;
    }
    av_packet_free(&packet);
    fqc_media_decoder_close(decoder);
    return pixels;
}

// Every frame of a DXV 3 movie as RGB: FFmpeg 5.1 cannot read raw DXV 3.
inline std::vector<std::uint8_t> dxv_rgb(const std::filesystem::path& movie) {
    return sdk_sample_frames(movie, 0x44584433, 3);
}

}  // namespace fqc::testing
