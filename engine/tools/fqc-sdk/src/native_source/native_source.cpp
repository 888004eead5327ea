#include "native_source.hpp"

#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace fqc {

namespace {

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Maximal invalid subsequences each become one U+FFFD, as lossy UTF-8 decoding does.
std::string replace_invalid_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t len = 0;
        unsigned char lo = 0x80, hi = 0xbf;
        if (c < 0x80) {
            out += char(c);
            ++i;
            continue;
        }
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            if (c == 0xe0) lo = 0xa0;
            if (c == 0xed) hi = 0x9f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            if (c == 0xf0) lo = 0x90;
            if (c == 0xf4) hi = 0x8f;
        }
        std::size_t k = 1;
        if (len != 0) {
            for (; k < len && i + k < n; ++k) {
                const unsigned char t = static_cast<unsigned char>(text[i + k]);
                if (t < (k == 1 ? lo : 0x80) || t > (k == 1 ? hi : 0xbf)) break;
            }
        }
        if (len != 0 && k == len) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            i += k;
        }
    }
    return out;
}

}  // namespace

Result<NativeSource> NativeSource::open_with_depth(std::string_view path, std::uint32_t width, std::uint32_t height,
                                                   bool wide, double fps) {
    if (has_nul(path)) return fail("Source path contains a NUL character");
    const std::string c_path(path);
    auto message = std::make_unique<char[]>(native_source::message_capacity);
    FqcSource* source =
        fqc_source_open(c_path.c_str(), width, height, wide, message.get(), native_source::message_capacity, fps);
    if (source == nullptr) return std::unexpected(native_source::error(message.get()));
    return NativeSource(source);
}

NativeSource::NativeSource(NativeSource&& other) noexcept : source_(std::exchange(other.source_, nullptr)) {}

NativeSource& NativeSource::operator=(NativeSource&& other) noexcept {
    if (this != &other) {
        if (source_) fqc_source_close(source_);
        source_ = std::exchange(other.source_, nullptr);
    }
    return *this;
}

NativeSource::~NativeSource() {
    if (source_) fqc_source_close(source_);
}

Result<bool> NativeSource::read_frame(std::span<std::uint8_t> dst) {
    auto message = std::make_unique<char[]>(native_source::message_capacity);
    const int32_t rc =
        fqc_source_read(source_, dst.data(), dst.size(), message.get(), native_source::message_capacity);
    if (rc == 1) return true;
    if (rc == 0) return false;
    return std::unexpected(native_source::error(message.get()));
}

namespace native_source {

Error error(const char* buffer) {
    if (buffer == nullptr) return Error{};
    return Error{replace_invalid_utf8(std::string_view(buffer, std::strlen(buffer)))};
}

Result<nlohmann::json> probe(std::string_view path) {
    if (has_nul(path)) return fail("Source path contains a NUL character");
    const std::string c_path(path);
    auto text = std::make_unique<char[]>(probe_capacity);
    auto message = std::make_unique<char[]>(message_capacity);
    if (fqc_source_probe(c_path.c_str(), text.get(), probe_capacity, message.get(), message_capacity) != 0) {
        return std::unexpected(error(message.get()));
    }
    try {
        return nlohmann::json::parse(std::string_view(text.get(), std::strlen(text.get())));
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
}

Status export_audio(std::string_view source, std::string_view destination) {
    if (has_nul(source) || has_nul(destination)) return fail("Audio export path contains a NUL character");
    const std::string c_source(source), c_destination(destination);
    auto message = std::make_unique<char[]>(message_capacity);
    if (fqc_source_export_audio(c_source.c_str(), c_destination.c_str(), message.get(), message_capacity) != 0) {
        return std::unexpected(error(message.get()));
    }
    return {};
}

}  // namespace native_source

}  // namespace fqc
