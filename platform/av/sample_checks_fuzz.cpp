// What the media layer reads of a sample's own bytes before it goes on: the length a framed audio
// header names, the NAL units of an H.264 or HEVC sample (behind start codes, or behind lengths
// where the stream's configuration says so), and the runs of units in a raw stream's file.
// Input: a codec selector byte, the configuration's length byte, the configuration, the sample.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "platform/av/sample_checks.hpp"
#include "testing/fuzz_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static constexpr AVCodecID codecs[] = {AV_CODEC_ID_AAC, AV_CODEC_ID_AAC_LATM, AV_CODEC_ID_MP1, AV_CODEC_ID_MP2,
                                           AV_CODEC_ID_MP3, AV_CODEC_ID_AC3,      AV_CODEC_ID_EAC3, AV_CODEC_ID_DTS,
                                           AV_CODEC_ID_H264, AV_CODEC_ID_HEVC};
    const AVCodecID codec = codecs[data[0] % std::size(codecs)];
    const std::size_t configured = std::min<std::size_t>(data[1], size - 2);
    // Copies of their own, so that reading past either one is caught.
    std::vector<std::uint8_t> config(data + 2, data + 2 + configured), sample(data + 2 + configured, data + size);
    AVCodecParameters par{};
    par.codec_id = codec;
    par.width = 64;
    par.height = 48;
    par.extradata = config.empty() ? nullptr : config.data();
    par.extradata_size = int(config.size());
    AVPacket packet{};
    packet.data = sample.empty() ? nullptr : sample.data();
    packet.size = int(sample.size());
    packet.flags = data[0] & 0x80 ? AV_PKT_FLAG_CORRUPT : 0;
    av::detail::framed_audio_bytes(codec, packet.data, sample.size());
    av::detail::short_of_its_bytes(par, packet);
    av::detail::nal_units(par, packet);
    av::detail::holds_more_units_than_a_picture(par, packet);
    if (codec == AV_CODEC_ID_H264 || codec == AV_CODEC_ID_HEVC) {
        AVFormatContext raw{};
        raw.iformat = av_find_input_format(codec == AV_CODEC_ID_H264 ? "h264" : "hevc");
        av::detail::long_run_without_pictures(raw, fqc::fuzz::write_input(packet.data, sample.size()).string());
    }
    return 0;
}
