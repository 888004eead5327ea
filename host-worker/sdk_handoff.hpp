#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fqc.h"
#include "framequill_worker/profiles.hpp"
#include "host-worker/encode_thread.hpp"
#include "host-worker/events.hpp"
#include "platform/av/asset.hpp"
#include "platform/av/asset_reader.hpp"

// The hand-off of decoded frames to the SDK's encoders: the FQC encoder for the FQC profiles,
// the export encoder for Hap, DXV 3 and NotchLC.
namespace host_worker {

// The four-character code of an export profile, folded from its text (first character in
// the high byte); 0 for other profiles.
std::uint32_t exportCode(const fqc::worker::CodecProfile& profile);

// Transfer and primaries codes of FqcInfo; nothing for a text outside the tables.
std::optional<std::uint32_t> transferCode(const std::optional<std::string>& text);
std::optional<std::uint32_t> primariesCode(const std::optional<std::string>& text);

// FqcInfo for the output, after the colour, range and frame-rate checks.
Outcome<FqcInfo> sdkInfo(const fqc::worker::CodecProfile& profile, av::Dimensions size, av::Time frameDuration,
                         bool keepAlpha, const av::FormatExtensions& source);

// The column count the profile's encoder takes a multiple of: 16 for DXV 3, 4 for Hap and
// NotchLC, 1 for FQC.
std::int32_t sdkWidthStep(const fqc::worker::CodecProfile& profile);

// 'l64r' for the 16-bit profiles, 'BGRA' for the others.
av::FourCC sdkPixelFormat(const fqc::worker::CodecProfile& profile);

// One decoded frame made ready for the SDK, after checking the buffer's format, size and row
// length against the output: 8-bit pictures as tightly packed RGBA rows written over
// `frame.bytes` (which keeps its storage when it already has the size); 16-bit pictures are
// already in the SDK's layout and are read where they lie, the frame holding the picture so
// that the reader does not reuse it before it is encoded.
Done sdkFrame(const std::shared_ptr<av::PixelBuffer>& image, const fqc::worker::CodecProfile& profile,
              av::Dimensions size, bool keepAlpha, EncodeFrame& frame);

// One conversion's SDK encoder; closed when the object ends. Frames are encoded on a thread
// of their own, a few behind the decoding; a frame's failure is reported by a later frame
// call or by finish.
class SdkEncoder {
public:
    SdkEncoder() = default;
    ~SdkEncoder() { close(); }
    SdkEncoder(const SdkEncoder&) = delete;
    SdkEncoder& operator=(const SdkEncoder&) = delete;

    Done setup(const std::filesystem::path& movie, const fqc::worker::CodecProfile& profile, av::Dimensions size,
               av::Time frameDuration, bool keepAlpha, const av::FormatExtensions& source);
    // The frame must be stamped `handed` frame durations after time 0, within a tenth.
    Done frame(const av::SampleBuffer& sample, std::int64_t handed);
    // Waits until every frame handed over is encoded; the first frame failure, if any.
    Done drain();
    // With the temporary audio movie when one was written.
    Done finish(const std::optional<std::filesystem::path>& audio);
    void close();

    // One frame converting, one waiting and one encoding keep decoding and encoding busy.
    static constexpr std::size_t framesInFlight = 3;

private:
    fqc::worker::CodecProfile profile_;
    av::Dimensions size_;
    av::Time frameDuration_;
    bool keepAlpha_ = false;
    FqcEncoder* fqc_ = nullptr;
    FqcExportEncoder* export_ = nullptr;
    std::optional<EncodeThread> thread_;
};

}  // namespace host_worker
