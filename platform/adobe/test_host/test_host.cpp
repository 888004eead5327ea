#include "platform/adobe/test_host/test_host.hpp"

#include <dlfcn.h>
#include <syslog.h>

#include <cstdarg>
#include <cstdio>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <numbers>
#include <stdexcept>

#include "platform/macos/property_list.hpp"

namespace adobe {

namespace {

TestHost* g_active = nullptr;

// A failure code of the fake host's own; the exporter only tells zero from non-zero here.
constexpr ResultCode kHostError = 5;
constexpr FileObject kOutputFile = 7;

std::string narrow(const char16_t* text) {
    std::string out;
    for (; text && *text; ++text) out += *text < 0x80 ? static_cast<char>(*text) : '?';
    return out;
}

std::vector<std::uint8_t> empty_value() { return std::vector<std::uint8_t>(value_record::kSize, 0); }

// Bundles stay loaded for the life of the process, as in a host: the SDK inside keeps
// per-thread state that must not outlive its code.
void* load_bundle(const std::filesystem::path& bundle) {
    const auto info = macos::bundle_info(bundle);
    const std::string name = info.value("CFBundleExecutable", "");
    if (name.empty()) throw std::runtime_error("no CFBundleExecutable in " + bundle.string());
    const auto executable = bundle / "Contents" / "MacOS" / name;
    void* library = dlopen(executable.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) throw std::runtime_error(dlerror());
    return library;
}

}  // namespace

std::vector<float> pattern_frame(std::int32_t width, std::int32_t height, std::int64_t frame) {
    std::vector<float> out(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
    const double w = std::max(width, 2), h = std::max(height, 2);
    const double f = static_cast<double>(frame);
    const double cx = std::fmod(w / 4 + 3 * f, w), cy = h / 2, radius = std::min(w, h) / 4;
    constexpr double tau = 2 * std::numbers::pi;
    for (std::int32_t y = 0; y < height; ++y) {
        for (std::int32_t x = 0; x < width; ++x) {
            float* p = &out[(static_cast<std::size_t>(y) * width + x) * 4];
            const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
            if (dx * dx + dy * dy <= radius * radius) {
                p[0] = 0.9f, p[1] = 0.25f, p[2] = 0.1f, p[3] = 1.0f;
                continue;
            }
            p[0] = static_cast<float>(0.5 + 0.45 * std::sin(tau * (x + 2 * f) / (2 * w)));
            p[1] = static_cast<float>((y + 0.5) / h);
            p[2] = static_cast<float>(0.5 + 0.45 * std::cos(tau * (x + y + 3 * f) / (2 * (w + h))));
            p[3] = static_cast<float>(0.15 + 0.8 * (x + 0.5) / w);
        }
    }
    return out;
}

TestHost::TestHost(HostConfig config) : config_(std::move(config)) {
    if (g_active) throw std::logic_error("one TestHost at a time");
    static std::map<std::string, void*> loaded;
    auto& library = loaded[config_.bundle];
    if (!library) library = load_bundle(config_.bundle);
    library_ = library;
    entry_ = reinterpret_cast<EntryFunction>(dlsym(library_, kEntryName));
    if (!entry_) throw std::runtime_error("the bundle exports no xSDKExport");
    g_active = this;
}

TestHost::~TestHost() { g_active = nullptr; }

void TestHost::message(std::vector<std::string>& to, std::string text) {
    if (config_.on_message) config_.on_message(text);
    to.push_back(std::move(text));
}

void record_system_log(std::string line) {
    if (g_active) g_active->message(g_active->system_log_, std::move(line));
}

TestHost& TestHost::active() {
    if (!g_active) throw std::logic_error("no active TestHost");
    return *g_active;
}

// ---------------------------------------------------------------- driving the exporter

ResultCode TestHost::call(std::int32_t selector, std::vector<std::uint8_t>& record) {
    std::vector<std::uint8_t> standard(standard_params::kSize, 0);
    write(standard.data(), standard_params::kBasicSuite, &TestHost::basic_suite);
    if (record.size() >= 4) write(record.data(), selector_record::kExporterId, config_.exporter_id);
    const bool instance_record = selector == kSelectorBeginInstance || selector == kSelectorEndInstance;
    const bool private_record = selector == kSelectorGenerateDefaultParams || selector == kSelectorPostProcessParams ||
                                selector == kSelectorParamSummary || selector == kSelectorExport ||
                                selector == kSelectorOutputSettings;
    if (instance_record && record.size() >= selector_record::kInstancePrivateData + sizeof(void*))
        write(record.data(), selector_record::kInstancePrivateData, instance_);
    if (private_record && record.size() >= selector_record::kPrivateData + sizeof(void*))
        write(record.data(), selector_record::kPrivateData, instance_);
    const ResultCode result = entry_(selector, standard.data(), record.data());
    note("selector " + std::to_string(selector) + " -> " + std::to_string(result));
    if (instance_record && record.size() >= selector_record::kInstancePrivateData + sizeof(void*))
        instance_ = read<void*>(record.data(), selector_record::kInstancePrivateData);
    return result;
}

SelectorCall TestHost::call(std::int32_t selector, std::size_t size) {
    SelectorCall out;
    out.record.assign(size, 0);
    out.result = call(selector, out.record);
    return out;
}

SelectorCall TestHost::startup() { return call(kSelectorStartup, startup_record::kSize); }
ResultCode TestHost::begin_instance() { return call(kSelectorBeginInstance, 16).result; }
ResultCode TestHost::generate_default_params() { return call(kSelectorGenerateDefaultParams, 16).result; }
ResultCode TestHost::post_process_params() { return call(kSelectorPostProcessParams, 16).result; }
SelectorCall TestHost::param_summary() { return call(kSelectorParamSummary, summary_record::kSize); }
SelectorCall TestHost::file_extension() { return call(kSelectorFileExtension, extension_record::kSize); }
ResultCode TestHost::output_settings() { return call(kSelectorOutputSettings, 64).result; }
ResultCode TestHost::end_instance() { return call(kSelectorEndInstance, 16).result; }

ResultCode TestHost::export_sequence(Ticks start, Ticks end, bool audio, bool video) {
    std::vector<std::uint8_t> record(export_record::kSize, 0);
    write<std::int32_t>(record.data(), export_record::kAudio, audio ? 1 : 0);
    write<std::int32_t>(record.data(), export_record::kVideo, video ? 1 : 0);
    write(record.data(), export_record::kStart, start);
    write(record.data(), export_record::kEnd, end);
    write(record.data(), export_record::kFileObject, kOutputFile);
    return call(kSelectorExport, record);
}

ResultCode TestHost::run_export(std::int32_t profile, std::int64_t frames) {
    auto step = [](ResultCode result, const char* what) {
        if (result != kResultSuccess) throw std::runtime_error(std::string(what) + " failed with " + std::to_string(result));
    };
    step(startup().result, "startup");
    step(begin_instance(), "begin instance");
    step(generate_default_params(), "default parameters");
    step(post_process_params(), "parameter post-processing");
    set_int("FQCProfile", profile);
    step(param_summary().result, "summary");
    const ResultCode result = export_sequence(0, frames * config_.ticks_per_frame);
    step(end_instance(), "end instance");
    call(kSelectorShutdown, 16);
    return result;
}

// ---------------------------------------------------------------- parameters

void TestHost::set_int(const std::string& identifier, std::int32_t value) {
    auto& record = params_[identifier];
    if (record.empty()) record = empty_value();
    write(record.data(), value_record::kValue, value);
}

std::int32_t TestHost::get_int(const std::string& identifier) const {
    auto it = params_.find(identifier);
    if (it == params_.end()) throw std::runtime_error("no parameter " + identifier);
    return read<std::int32_t>(it->second.data(), value_record::kValue);
}

std::vector<std::pair<std::int32_t, std::string>> TestHost::named_values(const std::string& identifier) const {
    auto it = named_.find(identifier);
    return it == named_.end() ? std::vector<std::pair<std::int32_t, std::string>>{} : it->second;
}

std::vector<std::string> TestHost::acquired() const {
    std::vector<std::string> out;
    for (const auto& [name, version] : held_) out.push_back(name);
    return out;
}

// ---------------------------------------------------------------- suites

const BasicSuite* TestHost::basic_suite() {
    static const BasicSuite suite{&TestHost::acquire, &TestHost::release};
    return &suite;
}

ResultCode TestHost::acquire(const char* name, std::int32_t version, const void** out) {
    static const ParamSuite param{&set_param_version, nullptr, nullptr, &add_param, nullptr, &change_value,
                                  &get_value, nullptr, nullptr, nullptr, &add_named_value, &clear_named_values};
    static const StandardParamSuite standard{&add_standard_params, &post_process, &output_settings_fn};
    static const FileSuite file{&file_open, &file_write, nullptr, &file_close};
    static const ProgressSuite progress{nullptr, &progress_report, nullptr, &progress_wait};
    static const SequenceRenderSuite render{&make_renderer, &release_renderer, &render_frame};
    static const PPixSuite ppix{&ppix_dispose, &ppix_pixels, nullptr, &ppix_row_bytes, nullptr, &ppix_format};
    static const TimeSuite time{&ticks_per_second};
    static const ErrorSuite error{&report_error};
    static const std::map<std::pair<std::string, std::int32_t>, const void*> suites{
        {{kParamSuite, 7}, &param},       {{kStandardParamSuite, 1}, &standard},
        {{kFileSuite, 2}, &file},         {{kProgressSuite, 2}, &progress},
        {{kSequenceRenderSuite, 6}, &render}, {{kPPixSuite, 1}, &ppix},
        {{kTimeSuite, 1}, &time},         {{kErrorSuite, 1}, &error}};
    auto& host = active();
    host.note(std::string("acquire ") + name);
    auto it = suites.find({name, version});
    if (it == suites.end() || host.config_.missing_suites.contains(name)) return kHostError;
    *out = it->second;
    host.held_.emplace_back(name, version);
    return 0;
}

ResultCode TestHost::release(const char* name, std::int32_t version) {
    auto& host = active();
    auto it = std::find(host.held_.rbegin(), host.held_.rend(), std::pair<std::string, std::int32_t>(name, version));
    if (it == host.held_.rend()) {
        host.note(std::string("release of a suite not held: ") + name);
        return kHostError;
    }
    host.held_.erase(std::next(it).base());
    host.note(std::string("release ") + name);
    return 0;
}

ResultCode TestHost::set_param_version(ExporterId, std::int32_t version) {
    active().note("param version " + std::to_string(version));
    return 0;
}

ResultCode TestHost::add_param(ExporterId, std::int32_t group, const char* parent, const void* record) {
    auto& host = active();
    const auto identifier = read_ascii(record, new_param_record::kIdentifier, new_param_record::kIdentifierChars);
    host.note("add param " + identifier + " group " + std::to_string(group) + " parent " + parent + " named " +
              narrow(read_utf16(record, new_param_record::kDisplayName, new_param_record::kDisplayNameChars).c_str()) +
              " type " + std::to_string(read<std::int32_t>(record, new_param_record::kType)));
    if (host.config_.add_param_result != 0) return host.config_.add_param_result;
    const auto* bytes = static_cast<const std::uint8_t*>(record) + new_param_record::kValueRecord;
    host.params_[identifier].assign(bytes, bytes + value_record::kSize);
    return 0;
}

ResultCode TestHost::change_value(ExporterId, std::int32_t, const char* identifier, const void* record) {
    auto& host = active();
    host.note(std::string("change value ") + identifier);
    if (host.config_.change_value_result != 0) return host.config_.change_value_result;
    const auto* bytes = static_cast<const std::uint8_t*>(record);
    host.params_[identifier].assign(bytes, bytes + value_record::kSize);
    return 0;
}

ResultCode TestHost::get_value(ExporterId, std::int32_t, const char* identifier, void* record) {
    auto& host = active();
    if (host.config_.on_get_value) host.config_.on_get_value(identifier);
    auto it = host.params_.find(identifier);
    if (it == host.params_.end() || host.config_.unreadable_params.contains(identifier)) return kHostError;
    std::memcpy(record, it->second.data(), value_record::kSize);
    return 0;
}

ResultCode TestHost::add_named_value(ExporterId, std::int32_t, const char* identifier, const void* slot,
                                     const char16_t* name) {
    active().named_[identifier].emplace_back(read<std::int32_t>(slot, 0), narrow(name));
    return 0;
}

ResultCode TestHost::clear_named_values(ExporterId, std::int32_t, const char* identifier) {
    active().named_[identifier].clear();
    return 0;
}

ResultCode TestHost::add_standard_params(ExporterId, std::int32_t kind) {
    auto& host = active();
    const auto& c = host.config_;
    host.note("standard params " + std::to_string(kind));
    host.set_int(kParamVideoWidth, c.width);
    host.set_int(kParamVideoHeight, c.height);
    host.set_int(kParamVideoFieldType, c.field_type);
    host.set_int(kParamVideoAspect, c.aspect_num);
    write(host.params_[kParamVideoAspect].data(), value_record::kValue + value_record::kRatioDenominator, c.aspect_den);
    host.params_[kParamVideoFps] = empty_value();
    write(host.params_[kParamVideoFps].data(), value_record::kValue, c.ticks_per_frame);
    if (c.has_codec_param) host.set_int(kParamVideoCodec, 0);
    return 0;
}

ResultCode TestHost::post_process(ExporterId, std::int32_t kind) {
    active().note("standard post-process " + std::to_string(kind));
    return 0;
}

ResultCode TestHost::output_settings_fn(ExporterId, void*) {
    active().note("standard output settings");
    return kHostError;
}

ResultCode TestHost::file_open(FileObject file) {
    auto& host = active();
    host.note("file open");
    if (file != kOutputFile) return kHostError;
    if (host.config_.on_file_open) host.config_.on_file_open();
    if (host.config_.file_open_result != 0) return host.config_.file_open_result;
    ++host.file_opens_;
    host.output_.clear();
    return 0;
}

ResultCode TestHost::file_write(FileObject file, const void* bytes, std::int32_t length) {
    auto& host = active();
    if (file != kOutputFile || host.file_opens_ == 0 || length < 0) return kHostError;
    if (host.config_.on_file_write) host.config_.on_file_write();
    if (host.config_.write_fails_at && *host.config_.write_fails_at == host.writes_++) return kHostError;
    const auto* b = static_cast<const std::uint8_t*>(bytes);
    host.output_.insert(host.output_.end(), b, b + length);
    return 0;
}

ResultCode TestHost::file_close(FileObject file) {
    auto& host = active();
    host.note("file close");
    if (file != kOutputFile) return kHostError;
    ++host.file_closes_;
    return host.config_.file_close_result;
}

ResultCode TestHost::progress_report(ExporterId, float fraction) {
    auto& host = active();
    const std::int64_t n = host.reports_++;
    host.progress_.push_back(fraction);
    if (host.config_.cancel_at_report == n) return kResultCancelled;
    if (host.config_.suspend_at_report == n) return kProgressSuspended;
    if (host.config_.fail_at_report == n) return kHostError;
    return 0;
}

ResultCode TestHost::progress_wait(ExporterId) {
    auto& host = active();
    host.note("wait while suspended");
    return host.config_.resume_result;
}

ResultCode TestHost::make_renderer(ExporterId, RendererId* renderer, Ticks ticks_per_frame) {
    auto& host = active();
    host.note("make renderer " + std::to_string(ticks_per_frame));
    if (host.config_.make_renderer_result != 0) return host.config_.make_renderer_result;
    *renderer = host.next_renderer_++;
    host.renderers_.insert(*renderer);
    return 0;
}

ResultCode TestHost::release_renderer(ExporterId, RendererId renderer) {
    auto& host = active();
    host.note("release renderer");
    return host.renderers_.erase(renderer) ? 0 : kHostError;
}

TestHost::Frame TestHost::make_frame(PixelFormat format, std::int64_t index) const {
    Frame frame;
    frame.format = format;
    const std::int32_t w = config_.width, h = config_.height;
    const bool deep = format == kPixelFormatBgra32f;
    const std::size_t bpp = deep ? 16 : 4;
    const std::size_t stride = w * bpp + static_cast<std::size_t>(config_.row_padding);
    frame.storage.assign(stride * static_cast<std::size_t>(h), 0xCD);
    const auto picture = pattern_frame(w, h, index);
    for (std::int32_t y = 0; y < h; ++y) {
        // Memory row of picture row y (top first in the picture).
        const std::size_t m = config_.row_order == RowOrder::positive ? static_cast<std::size_t>(h - 1 - y) : y;
        std::uint8_t* row = frame.storage.data() + m * stride;
        for (std::int32_t x = 0; x < w; ++x) {
            const float* p = &picture[(static_cast<std::size_t>(y) * w + x) * 4];
            const float bgra[4] = {p[2], p[1], p[0], config_.opaque ? 1.0f : p[3]};
            if (deep) {
                std::memcpy(row + x * 16, bgra, 16);
            } else {
                for (int c = 0; c < 4; ++c) row[x * 4 + c] = static_cast<std::uint8_t>(std::lround(bgra[c] * 255.0f));
            }
        }
    }
    if (deep && config_.non_finite_at == index) {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        std::memcpy(frame.storage.data() + stride * (h / 2) + 4, &nan, 4);
    }
    const auto reported = static_cast<std::int32_t>(stride) - config_.row_bytes_shortfall;
    if (config_.row_order == RowOrder::positive) {
        frame.pixels = reinterpret_cast<char*>(frame.storage.data());
        frame.row_bytes = reported;
    } else {
        frame.pixels = reinterpret_cast<char*>(frame.storage.data() + stride * static_cast<std::size_t>(h - 1));
        frame.row_bytes = -reported;
    }
    return frame;
}

ResultCode TestHost::render_frame(RendererId renderer, Ticks time, const void* params, std::int32_t, void* result) {
    auto& host = active();
    const auto& c = host.config_;
    if (!host.renderers_.contains(renderer)) return kHostError;
    const std::int64_t n = host.frames_rendered_++;
    host.render_times_.push_back(time);
    const auto* formats = read<const PixelFormat*>(params, render_params::kFormats);
    if (read<std::int32_t>(params, render_params::kFormatCount) < 1 || !formats) return kHostError;
    host.requested_format_ = formats[0];
    if (read<std::int32_t>(params, render_params::kWidth) != c.width ||
        read<std::int32_t>(params, render_params::kHeight) != c.height)
        return kHostError;
    if (c.render_fails_at == n) return kHostError;
    if (c.empty_frame_at == n) return 0;
    const PixelFormat format = c.format_override.value_or(formats[0]);
    Frame frame = host.make_frame(format, time / c.ticks_per_frame);
    const FrameHandle handle = host.next_frame_++;
    host.frames_.emplace(handle, std::move(frame));
    write(result, render_result::kFrame, handle);
    return 0;
}

ResultCode TestHost::ppix_dispose(FrameHandle handle) {
    auto& host = active();
    return host.frames_.erase(handle) ? 0 : kHostError;
}

ResultCode TestHost::ppix_pixels(FrameHandle handle, std::int32_t, char** pixels) {
    auto& host = active();
    auto it = host.frames_.find(handle);
    const std::int64_t n = static_cast<std::int64_t>(handle) - 1;
    if (it == host.frames_.end() || host.config_.pixels_fail_at == n) return kHostError;
    *pixels = host.config_.null_pixels_at == n ? nullptr : it->second.pixels;
    return 0;
}

ResultCode TestHost::ppix_row_bytes(FrameHandle handle, std::int32_t* row_bytes) {
    auto& host = active();
    auto it = host.frames_.find(handle);
    if (it == host.frames_.end() || host.config_.row_bytes_fail_at == static_cast<std::int64_t>(handle) - 1)
        return kHostError;
    *row_bytes = it->second.row_bytes;
    return 0;
}

ResultCode TestHost::ppix_format(FrameHandle handle, PixelFormat* format) {
    auto& host = active();
    auto it = host.frames_.find(handle);
    if (it == host.frames_.end() || host.config_.format_fail_at == static_cast<std::int64_t>(handle) - 1)
        return kHostError;
    *format = it->second.format;
    return 0;
}

ResultCode TestHost::ticks_per_second(Ticks* ticks) {
    auto& host = active();
    if (host.config_.time_result != 0) return host.config_.time_result;
    *ticks = host.config_.ticks_per_second;
    return 0;
}

ResultCode TestHost::report_error(ExporterId, const char16_t* text) {
    auto& host = active();
    host.message(host.errors_, narrow(text));
    return 0;
}

// ---------------------------------------------------------------- one export to a file

ResultCode export_to_file(const HostConfig& config, std::int32_t profile, std::int64_t frames,
                          const std::filesystem::path& output) {
    TestHost host(config);
    const ResultCode result = host.run_export(profile, frames);
    if (result == kResultSuccess) {
        std::ofstream file(output, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(host.output().data()), static_cast<std::streamsize>(host.output().size()));
        if (!file) throw std::runtime_error("cannot write " + output.string());
    }
    return result;
}

}  // namespace adobe

// The system log as the exporter sees it, kept by the active host; without one the line goes
// to the real log.
extern "C" void syslog(int priority, const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (adobe::g_active) {
        char text[2048];
        std::vsnprintf(text, sizeof text, format, args);
        adobe::record_system_log(text);
    } else {
        vsyslog(priority, format, args);
    }
    va_end(args);
}
