// What a sample's own bytes tell before it goes on: the length a framed audio header names, so
// that a last sample the end of the file cut short is known, and how many NAL units an H.264 or
// HEVC sample holds against what a picture of its size can.
#include "platform/av/sample_checks.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A packet over bytes that outlive it.
AVPacket packet_of(const Bytes& bytes, int flags = 0) {
    // The packet neither owns nor refcounts the bytes. The cast only fits AVPacket's non-const
    // data field, and the checks take the packet as const.
    AVPacket packet{};
    packet.data = const_cast<std::uint8_t*>(bytes.data());
    packet.size = int(bytes.size());
    packet.flags = flags;
    return packet;
}

TEST(SampleChecks, FramedAudioHeadersNameTheirLength) {
    struct Case {
        const char* name;
        AVCodecID codec;
        Bytes bytes;
        std::optional<std::size_t> named;
    };
    // Each expected length follows from the header bits. ADTS gives 0x25 << 3 | 0x9f >> 5 = 300,
    // and LOAS (0x01 << 8 | 0x2c) + 3 = 303. Padded layer III gives 144 × 128000 / 44100 = 417,
    // plus 1. AC-3 with size code 13 at 44.1 kHz gives 96 × 96000 / 44100 = 208 words, plus one
    // for the odd code, so 418 bytes. E-AC-3 gives (1 << 8 | 0x7f) + 1 = 384 words. A sample cut
    // inside its header names its own size plus one.
    const Case cases[] = {
        {"ADTS, 300 bytes", AV_CODEC_ID_AAC, {0xff, 0xf1, 0x50, 0x80, 0x25, 0x9f, 0xfc}, 300},
        {"ADTS cut inside its header", AV_CODEC_ID_AAC, {0xff, 0xf1, 0x50}, 4},
        {"AAC without ADTS (MP4, Matroska)", AV_CODEC_ID_AAC, {0x21, 0x10, 0x05, 0x20, 0xa4}, std::nullopt},
        {"LOAS, 303 bytes", AV_CODEC_ID_AAC_LATM, {0x56, 0xe1, 0x2c, 0x20}, 303},
        {"MPEG-1 layer I, 384 kbit/s at 48 kHz", AV_CODEC_ID_MP1, {0xff, 0xff, 0xc4, 0x00}, 384},
        {"MPEG-1 layer II, 128 kbit/s at 48 kHz", AV_CODEC_ID_MP2, {0xff, 0xfd, 0x84, 0x00}, 384},
        {"MPEG-1 layer III, 128 kbit/s at 44.1 kHz, padded", AV_CODEC_ID_MP3, {0xff, 0xfb, 0x92, 0x00}, 418},
        {"MPEG-2 layer III, 64 kbit/s at 22.05 kHz", AV_CODEC_ID_MP3, {0xff, 0xf3, 0x80, 0x00}, 208},
        {"MPEG audio in free format", AV_CODEC_ID_MP2, {0xff, 0xfd, 0x04, 0x00}, std::nullopt},
        {"MPEG audio cut inside its header", AV_CODEC_ID_MP2, {0xff, 0xfd}, 3},
        {"AC-3, 192 kbit/s at 48 kHz", AV_CODEC_ID_AC3, {0x0b, 0x77, 0, 0, 0x14, 0x40}, 768},
        {"AC-3, 96 kbit/s at 44.1 kHz, odd size code", AV_CODEC_ID_AC3, {0x0b, 0x77, 0, 0, 0x4d, 0x40}, 418},
        {"E-AC-3, 384 words", AV_CODEC_ID_EAC3, {0x0b, 0x77, 0x01, 0x7f, 0x3f, 0x80}, 768},
        {"DTS core, 2012 bytes", AV_CODEC_ID_DTS, {0x7f, 0xfe, 0x80, 0x01, 0xfc, 0x00, 0x7d, 0xb0}, 2012},
        {"DTS cut inside its sync word", AV_CODEC_ID_DTS, {0x7f, 0xfe}, 3},
        {"a codec without frame headers", AV_CODEC_ID_OPUS, {0xff, 0xf1, 0x50, 0x80, 0x25, 0x9f}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(av::detail::framed_audio_bytes(c.codec, c.bytes.data(), c.bytes.size()), c.named);
    }
}

TEST(SampleChecks, ASampleIsShortByItsHeaderElseByTheDemuxersWord) {
    AVCodecParameters adts{}, raw{};
    adts.codec_id = raw.codec_id = AV_CODEC_ID_AAC;
    const Bytes whole = {0xff, 0xf1, 0x50, 0x80, 0x01, 0x1f, 0xfc, 1};  // names 8 bytes
    const Bytes cut = {0xff, 0xf1, 0x50, 0x80, 0x25, 0x9f, 0xfc, 1};    // names 300
    const Bytes plain = {0x21, 0x10, 0x05, 0x20};
    struct Case {
        const char* name;
        const AVCodecParameters& par;
        const Bytes& bytes;
        bool marked_corrupt;
        bool short_one;
    };
    // Where a header names a length, that length alone decides. The corrupt flag counts only for
    // bytes that start no header, like this plain AAC.
    const Case cases[] = {
        {"whole by its header", adts, whole, false, false},
        // A transport stream marks every frame of a cut-off packet; the header knows better.
        {"whole by its header, marked", adts, whole, true, false},
        {"short of what its header names", adts, cut, false, true},
        {"no header, read short", raw, plain, true, true},
        {"no header, read whole", raw, plain, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(av::detail::short_of_its_bytes(c.par, packet_of(c.bytes, c.marked_corrupt ? AV_PKT_FLAG_CORRUPT : 0)),
                  c.short_one);
    }
}

// `count` access unit delimiters, each behind a start code or a 4-byte length.
Bytes delimiters(int count, bool length_prefixed) {
    // Each unit is six bytes either way. The 00 00 00 02 length holds no 00 00 01, so counting
    // start codes finds nothing in it.
    Bytes bytes;
    for (int i = 0; i < count; ++i) {
        if (length_prefixed) {
            bytes.insert(bytes.end(), {0, 0, 0, 2, 0x09, 0xf0});
        } else {
            bytes.insert(bytes.end(), {0, 0, 0, 1, 0x09, 0xf0});
        }
    }
    return bytes;
}

TEST(SampleChecks, NalUnitsAreCountedAsTheDecodersSplitThem) {
    AVCodecParameters annex_b{}, avcc{}, other{};
    annex_b.codec_id = avcc.codec_id = AV_CODEC_ID_H264;
    other.codec_id = AV_CODEC_ID_MPEG2VIDEO;
    // An avcC record: version 1, profile, compatibility, level, 4-byte lengths.
    std::uint8_t record[] = {1, 0x64, 0, 0x1f, 0xff};
    // The low two bits of the record's fifth byte, 3, give 4-byte lengths. annex_b has no
    // extradata, so it counts start codes only.
    avcc.extradata = record;
    avcc.extradata_size = sizeof record;
    // Three and four byte start codes; a 00 00 01 inside a length-prefixed unit's length.
    Bytes mixed = {0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x65, 0x88};
    Bytes lengths = delimiters(3, true);
    // After three delimiters of length 2, the length 00 00 01 00 = 256 covers all but the last
    // byte. Lengths give 4 units and start codes find only the one inside that length; the larger
    // count wins.
    lengths.insert(lengths.end(), {0, 0, 1, 0, 0x65});
    lengths.resize(lengths.size() + 256, 0x11);
    struct Case {
        const char* name;
        const AVCodecParameters& par;
        Bytes bytes;
        std::size_t units;
    };
    // The 4-byte start code counts once, as the 00 00 01 inside it.
    const Case cases[] = {
        {"start codes of three and four bytes", annex_b, mixed, 3},
        {"delimiters behind start codes", annex_b, delimiters(1000, false), 1000},
        {"lengths", avcc, lengths, 4},
        {"not H.264 or HEVC", other, delimiters(1000, false), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(av::detail::nal_units(c.par, packet_of(c.bytes)), c.units);
    }
}

TEST(SampleChecks, ASampleHoldsNoMoreUnitsThanAPictureOfItsSizeCan) {
    // 64x48: 12 macroblocks, so 1048 units at most.
    AVCodecParameters small{}, avcc{};
    small.codec_id = avcc.codec_id = AV_CODEC_ID_H264;
    small.width = avcc.width = 64;
    small.height = avcc.height = 48;
    std::uint8_t record[] = {1, 0x64, 0, 0x1f, 0xff};
    avcc.extradata = record;
    avcc.extradata_size = sizeof record;
    AVCodecParameters hevc = small;
    // With no extradata, the HEVC parameters count start codes only.
    hevc.codec_id = AV_CODEC_ID_HEVC;
    Bytes picture = {0, 0, 0, 1, 0x65, 0x88};
    picture.resize(1 << 20, 0x11);  // one large slice
    struct Case {
        const char* name;
        const AVCodecParameters& par;
        Bytes bytes;
        bool too_many;
    };
    // The 1 MiB picture passes the cheap size screen (1048576 / 3 is far above 1048) but holds one
    // unit. Exactly 1048 delimiters meet the bound without passing it. The avcC case screens by
    // the smaller of 4 and 3, then counts 5000 units by their lengths.
    const Case cases[] = {
        {"one large picture", small, picture, false},
        {"as many delimiters as it can hold", small, delimiters(1048, false), false},
        {"one more", small, delimiters(1049, false), true},
        {"length-prefixed delimiters", avcc, delimiters(5000, true), true},
        {"HEVC", hevc, delimiters(5000, false), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(av::detail::holds_more_units_than_a_picture(c.par, packet_of(c.bytes)), c.too_many);
    }
}

}  // namespace
