#pragma once

// A stand-in for an Adobe video host: loads an exporter bundle, calls its entry with the
// selectors a host sends, and answers the exporter's suite calls with fake suites whose
// sequence renders a moving pattern with alpha. Every knob below makes one host behaviour
// happen on demand, so callers can drive the exporter down any path. One TestHost is active
// per process at a time (the suites' functions carry no context of their own).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/adobe/exporter_interface.hpp"

namespace adobe {

// The pattern the host's sequence shows at a frame: RGBA floats in 0..1, rows top first.
// Colour gradients and a disc move with the frame; alpha ramps across and the disc is opaque.
std::vector<float> pattern_frame(std::int32_t width, std::int32_t height, std::int64_t frame);

// How the host lays out the frames it hands out.
enum class RowOrder {
    positive,  // row bytes > 0: the frame's bottom row first in memory
    negative,  // row bytes < 0: the pixel pointer is the bottom row, the top row lowest in memory
};

struct HostConfig {
    std::string bundle;  // path of the exporter bundle
    ExporterId exporter_id = 42;
    std::set<std::string> missing_suites;

    // Sequence and standard parameters.
    Ticks ticks_per_second = 254016000000;
    std::int32_t width = 64;
    std::int32_t height = 48;
    std::int32_t aspect_num = 1, aspect_den = 1;
    std::int32_t field_type = 0;
    Ticks ticks_per_frame = 254016000000 / 25;
    bool has_codec_param = true;

    // Results the host's functions answer (0 = success).
    ResultCode add_param_result = 0;
    ResultCode change_value_result = 0;
    ResultCode time_result = 0;
    ResultCode make_renderer_result = 0;
    std::set<std::string> unreadable_params;
    std::function<void(const std::string&)> on_get_value;  // runs as the exporter reads a parameter

    // Sees every text the exporter reports through the Error suite or writes to the system
    // log, as it arrives.
    std::function<void(const std::string&)> on_message;

    // Rendering.
    bool opaque = false;  // alpha 1 everywhere instead of the pattern's
    RowOrder row_order = RowOrder::positive;
    std::int32_t row_padding = 0;        // bytes added to every row
    std::int32_t row_bytes_shortfall = 0;  // reports rows this much shorter than they are
    std::optional<PixelFormat> format_override;  // answer with this format whatever was asked
    std::optional<std::int64_t> render_fails_at, empty_frame_at, pixels_fail_at, row_bytes_fail_at,
        format_fail_at, null_pixels_at, non_finite_at;

    // Progress: report number n (0-based) answers cancelled or suspended.
    std::optional<std::int64_t> cancel_at_report, suspend_at_report;
    ResultCode resume_result = 0;  // what waiting while suspended answers
    std::optional<std::int64_t> fail_at_report;  // answers an unexpected code

    // Output file.
    ResultCode file_open_result = 0;
    std::function<void()> on_file_open;   // runs as the exporter opens the output
    std::function<void()> on_file_write;  // runs as the exporter writes a chunk (before the write)
    std::optional<std::int64_t> write_fails_at;  // write call number n (0-based) fails
    ResultCode file_close_result = 0;
};

struct SelectorCall {
    ResultCode result = 0;
    std::vector<std::uint8_t> record;
};

class TestHost {
public:
    // Loads the bundle's executable (named by its Info.plist) and finds the entry; throws
    // std::runtime_error when it cannot.
    explicit TestHost(HostConfig config);
    ~TestHost();
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    HostConfig& config() { return config_; }
    const HostConfig& config() const { return config_; }

    // One selector with a record of `size` zero bytes; the exporter id and the instance's
    // private data are filled in where that selector's record carries them.
    SelectorCall call(std::int32_t selector, std::size_t size);
    // The same with a record the caller filled.
    ResultCode call(std::int32_t selector, std::vector<std::uint8_t>& record);

    SelectorCall startup();
    ResultCode begin_instance();
    ResultCode generate_default_params();
    ResultCode post_process_params();
    SelectorCall param_summary();
    SelectorCall file_extension();
    ResultCode output_settings();
    ResultCode end_instance();
    // Exports [start, end) in ticks to the host's output file.
    ResultCode export_sequence(Ticks start, Ticks end, bool audio = false, bool video = true);
    // The whole order a host runs for one export: startup, instance, parameters, summary,
    // export, end of instance, shutdown. Returns the export's result (the others must be 0).
    ResultCode run_export(std::int32_t profile, std::int64_t frames);

    // The instance's private data as the host keeps it.
    void* instance() const { return instance_; }
    void set_instance(void* instance) { instance_ = instance; }

    // Parameter values by identifier, as the exporter and the host's standard set left them.
    std::map<std::string, std::vector<std::uint8_t>>& params() { return params_; }
    void set_int(const std::string& identifier, std::int32_t value);
    std::int32_t get_int(const std::string& identifier) const;
    // Named values the exporter gave a parameter: (integer, display name).
    std::vector<std::pair<std::int32_t, std::string>> named_values(const std::string& identifier) const;

    // What the host saw.
    const std::vector<std::string>& log() const { return log_; }
    std::vector<std::string> acquired() const;  // suites currently held, in acquisition order
    const std::vector<std::string>& reported_errors() const { return errors_; }
    // Lines the exporter wrote to the system log while this host was active. A program that
    // links the test host exports its definition of syslog (ENABLE_EXPORTS), which the bundle
    // then binds to instead of the C library's.
    const std::vector<std::string>& system_log() const { return system_log_; }
    const std::vector<float>& progress() const { return progress_; }
    const std::vector<std::uint8_t>& output() const { return output_; }
    bool output_opened() const { return file_opens_ > 0; }
    int file_closes() const { return file_closes_; }
    int live_frames() const { return static_cast<int>(frames_.size()); }
    int frames_rendered() const { return frames_rendered_; }
    int live_renderers() const { return static_cast<int>(renderers_.size()); }
    PixelFormat requested_format() const { return requested_format_; }
    std::vector<std::int64_t> render_times() const { return render_times_; }

private:
    struct Frame {
        std::vector<std::uint8_t> storage;
        char* pixels = nullptr;
        std::int32_t row_bytes = 0;
        PixelFormat format = 0;
    };

    static TestHost& active();
    static const BasicSuite* basic_suite();
    static ResultCode acquire(const char* name, std::int32_t version, const void** suite);
    static ResultCode release(const char* name, std::int32_t version);

    static ResultCode set_param_version(ExporterId, std::int32_t);
    static ResultCode add_param(ExporterId, std::int32_t, const char*, const void*);
    static ResultCode change_value(ExporterId, std::int32_t, const char*, const void*);
    static ResultCode get_value(ExporterId, std::int32_t, const char*, void*);
    static ResultCode add_named_value(ExporterId, std::int32_t, const char*, const void*, const char16_t*);
    static ResultCode clear_named_values(ExporterId, std::int32_t, const char*);
    static ResultCode add_standard_params(ExporterId, std::int32_t);
    static ResultCode post_process(ExporterId, std::int32_t);
    static ResultCode output_settings_fn(ExporterId, void*);
    static ResultCode file_open(FileObject);
    static ResultCode file_write(FileObject, const void*, std::int32_t);
    static ResultCode file_close(FileObject);
    static ResultCode progress_report(ExporterId, float);
    static ResultCode progress_wait(ExporterId);
    static ResultCode make_renderer(ExporterId, RendererId*, Ticks);
    static ResultCode release_renderer(ExporterId, RendererId);
    static ResultCode render_frame(RendererId, Ticks, const void*, std::int32_t, void*);
    static ResultCode ppix_dispose(FrameHandle);
    static ResultCode ppix_pixels(FrameHandle, std::int32_t, char**);
    static ResultCode ppix_row_bytes(FrameHandle, std::int32_t*);
    static ResultCode ppix_format(FrameHandle, PixelFormat*);
    static ResultCode ticks_per_second(Ticks*);
    static ResultCode report_error(ExporterId, const char16_t*);

    Frame make_frame(PixelFormat format, std::int64_t index) const;
    void note(std::string line) { log_.push_back(std::move(line)); }
    void message(std::vector<std::string>& to, std::string text);
    friend void record_system_log(std::string line);

    HostConfig config_;
    void* library_ = nullptr;
    EntryFunction entry_ = nullptr;
    void* instance_ = nullptr;

    std::map<std::string, std::vector<std::uint8_t>> params_;
    std::map<std::string, std::vector<std::pair<std::int32_t, std::string>>> named_;
    std::vector<std::pair<std::string, std::int32_t>> held_;
    std::vector<std::string> log_;
    std::vector<std::string> errors_;
    std::vector<std::string> system_log_;
    std::vector<float> progress_;
    std::vector<std::uint8_t> output_;
    int file_opens_ = 0;
    int file_closes_ = 0;
    std::int64_t writes_ = 0;
    std::int64_t reports_ = 0;
    std::map<FrameHandle, Frame> frames_;
    FrameHandle next_frame_ = 1;
    int frames_rendered_ = 0;
    std::set<RendererId> renderers_;
    RendererId next_renderer_ = 100;
    PixelFormat requested_format_ = 0;
    std::vector<std::int64_t> render_times_;
};

// Export through the bundle into `output` with a host of `config`: the order of selectors a
// host runs for one export, the output file written from what the exporter wrote through
// the File suite. Returns the export's result code; the exporter's messages reach
// `config.on_message`.
ResultCode export_to_file(const HostConfig& config, std::int32_t profile, std::int64_t frames,
                          const std::filesystem::path& output);

}  // namespace adobe
