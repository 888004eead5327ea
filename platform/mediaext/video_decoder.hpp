#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/gpu/gpu.hpp"

// The media extension interfaces a video decoder extension implements and the media
// frameworks call: the decoder factory, the decoder, the pixel buffer manager, decode options,
// errors, and the sample, format and pixel buffer types they pass around.
namespace mediaext {

// First character in the high byte.
constexpr std::uint32_t fourcc(const char (&text)[5]) {
    return std::uint32_t(std::uint8_t(text[0])) << 24 | std::uint32_t(std::uint8_t(text[1])) << 16 |
           std::uint32_t(std::uint8_t(text[2])) << 8 | std::uint32_t(std::uint8_t(text[3]));
}

// ---------------------------------------------------------------- errors

inline constexpr const char* kErrorDomain = "MediaExtensionErrorDomain";
inline constexpr const char* kLocalizedDescriptionKey = "NSLocalizedDescription";

enum ErrorCode : std::int32_t {
    kErrorUnsupportedFormat = -19320,
    kErrorAllocationFailure = -19321,
    kErrorInvalidParameter = -19323,
    kErrorInternal = -19324,
};

struct Error {
    std::string domain;
    std::int64_t code = 0;
    std::map<std::string, std::string> user_info;

    // The description entry of user_info; empty when there is none.
    std::string localized_description() const;
};

// The optional out-parameter every fallible call takes; null when the caller wants no error.
using ErrorOut = std::optional<Error>*;

// ---------------------------------------------------------------- property values

using Data = std::vector<std::uint8_t>;
using Scalar = std::variant<std::string, Data, std::int64_t, bool>;
using Properties = std::map<std::string, Scalar>;
using Value = std::variant<std::string, Data, std::int64_t, bool, Properties>;
using Dictionary = std::map<std::string, Value>;

// Format description extensions.
inline constexpr const char* kSampleDescriptionExtensionAtomsKey = "SampleDescriptionExtensionAtoms";
// Image buffer attachments, also format description extensions of the same names.
inline constexpr const char* kColorPrimariesKey = "CVImageBufferColorPrimaries";
inline constexpr const char* kTransferFunctionKey = "CVImageBufferTransferFunction";
inline constexpr const char* kAlphaChannelModeKey = "CVImageBufferAlphaChannelMode";
inline constexpr const char* kAlphaChannelModeStraight = "StraightAlpha";
inline constexpr const char* kAlphaChannelModePremultiplied = "PremultipliedAlpha";

// Pixel buffer attributes.
inline constexpr const char* kPixelFormatTypeKey = "PixelFormatType";
inline constexpr const char* kWidthKey = "Width";
inline constexpr const char* kHeightKey = "Height";
inline constexpr const char* kMetalCompatibilityKey = "MetalCompatibility";
inline constexpr const char* kIOSurfacePropertiesKey = "IOSurfaceProperties";

// ---------------------------------------------------------------- samples

inline constexpr std::uint32_t kMediaTypeVideo = fourcc("vide");

struct FormatDescription {
    std::uint32_t media_type = kMediaTypeVideo;
    std::uint32_t media_subtype = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    Dictionary extensions;

    // The extension of that key, or null.
    const Value* extension(const std::string& key) const;
};

// The bytes of one sample; a copy may fail, as reading a sample from its movie can.
class BlockBuffer {
public:
    virtual ~BlockBuffer() = default;
    virtual std::size_t length() const = 0;
    // 0, or a non-zero status when the range cannot be copied.
    virtual std::int32_t copy_data_bytes(std::size_t offset, std::size_t length, void* destination) const = 0;
};

class MemoryBlockBuffer : public BlockBuffer {
public:
    explicit MemoryBlockBuffer(Data bytes) : bytes_(std::move(bytes)) {}
    std::size_t length() const override { return bytes_.size(); }
    std::int32_t copy_data_bytes(std::size_t offset, std::size_t length, void* destination) const override;

private:
    Data bytes_;
};

inline constexpr std::int32_t kBlockBufferBadRange = -12781;

struct SampleBuffer {
    std::shared_ptr<const FormatDescription> format;
    std::shared_ptr<const BlockBuffer> data;
    std::int64_t sample_count = 1;
};

// ---------------------------------------------------------------- pixel buffers

inline constexpr std::uint32_t kPixelFormat32BGRA = fourcc("BGRA");
inline constexpr std::uint32_t kPixelFormat64RGBAHalf = fourcc("RGhA");

enum class AttachmentMode { should_not_propagate = 0, should_propagate = 1 };

// One plane of pixels: rows bytes_per_row apart, which may exceed the pixels' own bytes.
class PixelBuffer {
public:
    // Null for a pixel format other than the two above or a size outside 1..16384.
    static std::shared_ptr<PixelBuffer> create(std::uint32_t width, std::uint32_t height, std::uint32_t pixel_format);

    std::uint32_t pixel_format() const { return pixel_format_; }
    std::uint32_t width() const { return width_; }
    std::uint32_t height() const { return height_; }
    std::size_t plane_count() const { return 1; }
    std::size_t bytes_per_row(std::size_t plane) const { return plane == 0 ? bytes_per_row_ : 0; }
    std::span<std::uint8_t> plane(std::size_t index) { return index == 0 ? std::span(bytes_) : std::span<std::uint8_t>(); }
    std::span<const std::uint8_t> plane(std::size_t index) const {
        return index == 0 ? std::span(bytes_) : std::span<const std::uint8_t>();
    }

    void set_attachments(const Dictionary& attachments, AttachmentMode mode);
    const Value* attachment(const std::string& key) const;
    std::optional<AttachmentMode> attachment_mode(const std::string& key) const;

private:
    PixelBuffer() = default;

    std::uint32_t pixel_format_ = 0;
    std::uint32_t width_ = 0;
    std::uint32_t height_ = 0;
    std::size_t bytes_per_row_ = 0;
    std::vector<std::uint8_t> bytes_;
    Dictionary attachments_;
    std::map<std::string, AttachmentMode> modes_;
};

// Hands out the buffers a decoder fills, made to the attributes the decoder asked for.
class PixelBufferManager {
public:
    virtual ~PixelBufferManager() = default;

    void set_pixel_buffer_attributes(Dictionary attributes) { attributes_ = std::move(attributes); }
    const Dictionary& pixel_buffer_attributes() const { return attributes_; }

    // Null, with an error when the caller asked for one, when the attributes name no buffer
    // this manager can make.
    virtual std::shared_ptr<PixelBuffer> create_pixel_buffer(ErrorOut error);

private:
    Dictionary attributes_;
};

// Maps pixel buffers to GPU textures. The device cannot reach a buffer's memory directly, so
// the wrapped texture starts as a copy of the plane and is written back when released, the
// point where a real cache's GPU writes become visible.
class MetalTexture {
public:
    MetalTexture(std::shared_ptr<PixelBuffer> buffer, gpu::TexturePtr texture)
        : buffer_(std::move(buffer)), texture_(std::move(texture)) {}
    ~MetalTexture();
    MetalTexture(const MetalTexture&) = delete;
    MetalTexture& operator=(const MetalTexture&) = delete;

    const gpu::TexturePtr& texture() const { return texture_; }

private:
    std::shared_ptr<PixelBuffer> buffer_;
    gpu::TexturePtr texture_;
};

inline constexpr std::int32_t kTextureCacheInvalidArgument = -6661;

class MetalTextureCache {
public:
    // 0, or kTextureCacheInvalidArgument without a device.
    static std::int32_t create(gpu::DevicePtr device, std::shared_ptr<MetalTextureCache>* out);

    // The plane must exist and match the format (BGRA8Unorm for 'BGRA', RGBA16Float for
    // 'RGhA') and the size; anything else gives kTextureCacheInvalidArgument.
    std::int32_t create_texture_from_image(const std::shared_ptr<PixelBuffer>& buffer, gpu::PixelFormat format,
                                           std::uint32_t width, std::uint32_t height, std::size_t plane,
                                           std::shared_ptr<MetalTexture>* out);

private:
    explicit MetalTextureCache(gpu::DevicePtr device) : device_(std::move(device)) {}
    gpu::DevicePtr device_;
};

// ---------------------------------------------------------------- decoders

struct DecodeOptions {
    bool do_not_output_frame = false;
};

enum DecodeStatus : std::uint32_t { kDecodeOk = 0, kDecodeFrameDropped = 1 };

using DecodeCompletion =
    std::function<void(std::shared_ptr<PixelBuffer> image, DecodeStatus status, std::optional<Error> error)>;

class VideoDecoder {
public:
    virtual ~VideoDecoder() = default;
    virtual bool can_accept_format_description(const FormatDescription* format) = 0;
    virtual bool is_ready_for_more_media_data() const = 0;
    virtual bool content_has_interframe_dependencies() const = 0;
    // Calls `completion` exactly once.
    virtual void decode_frame(const SampleBuffer& sample, const DecodeOptions& options,
                              const DecodeCompletion& completion) = 0;
};

// An extension's principal object: makes one decoder per video format.
class VideoDecoderExtension {
public:
    virtual ~VideoDecoderExtension() = default;
    virtual std::shared_ptr<VideoDecoder> video_decoder(std::uint32_t codec_type,
                                                        std::shared_ptr<const FormatDescription> format,
                                                        const Dictionary& decoder_settings,
                                                        std::shared_ptr<PixelBufferManager> manager, ErrorOut error) = 0;
};

// The C entry an extension's library exports; the object lives as long as the library.
inline constexpr const char* kVideoDecoderExtensionEntry = "mediaext_video_decoder_extension";
using VideoDecoderExtensionEntry = VideoDecoderExtension* (*)();

}  // namespace mediaext
