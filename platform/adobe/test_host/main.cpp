// Plays an Adobe host for one export: loads the exporter bundle, runs the selector order a
// host uses, and writes what the exporter sent through the File suite to OUTPUT. What the
// exporter reports or logs is shown on standard error as it arrives.

#include <charconv>
#include <cstdio>
#include <exception>
#include <limits>
#include <string>
#include <string_view>

#include "platform/adobe/test_host/test_host.hpp"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: fqc-adobe-test-host BUNDLE OUTPUT [--profile 0|1|2] [--size WxH] [--frames N] "
                 "[--rate NUM/DEN] [--bottom-up-negative]\n");
    return 2;
}

bool parse(std::string_view text, std::int64_t& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
}

bool parse_pair(std::string_view text, char separator, std::int64_t& a, std::int64_t& b) {
    const auto at = text.find(separator);
    return at != std::string_view::npos && parse(text.substr(0, at), a) && parse(text.substr(at + 1), b);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    adobe::HostConfig config;
    config.bundle = argv[1];
    const std::string output = argv[2];
    std::int64_t profile = 0, frames = 10, num = 25, den = 1;
    for (int i = 3; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        std::int64_t w = 0, h = 0;
        if (arg == "--profile" && has_value && parse(argv[i + 1], profile)) {
            ++i;
        } else if (arg == "--frames" && has_value && parse(argv[i + 1], frames)) {
            ++i;
        } else if (arg == "--size" && has_value && parse_pair(argv[i + 1], 'x', w, h)) {
            config.width = static_cast<std::int32_t>(w);
            config.height = static_cast<std::int32_t>(h);
            ++i;
        } else if (arg == "--rate" && has_value && parse_pair(argv[i + 1], '/', num, den) && num > 0 && den > 0) {
            ++i;
        } else if (arg == "--bottom-up-negative") {
            config.row_order = adobe::RowOrder::negative;
        } else {
            return usage();
        }
    }
    // The host's tick base is fixed, as a real host's is: a rate it cannot give a whole number
    // of ticks per frame is refused rather than rounded.
    constexpr auto kMaxTicks = std::numeric_limits<adobe::Ticks>::max();
    const __int128 frame_ticks = static_cast<__int128>(config.ticks_per_second) * den;
    if (frame_ticks % num != 0 || frame_ticks / num > kMaxTicks) {
        std::fprintf(stderr, "fqc-adobe-test-host: a host of %lld ticks a second cannot time %lld/%lld frames a second\n",
                     static_cast<long long>(config.ticks_per_second), static_cast<long long>(num),
                     static_cast<long long>(den));
        return 2;
    }
    config.ticks_per_frame = static_cast<adobe::Ticks>(frame_ticks / num);
    const __int128 end = static_cast<__int128>(frames) * config.ticks_per_frame;
    if (end > kMaxTicks || end < -kMaxTicks) {
        std::fprintf(stderr, "fqc-adobe-test-host: %lld frames do not fit the host's time range\n",
                     static_cast<long long>(frames));
        return 2;
    }
    config.on_message = [](const std::string& text) { std::fprintf(stderr, "exporter: %s\n", text.c_str()); };
    try {
        const auto result = adobe::export_to_file(config, static_cast<std::int32_t>(profile), frames, output);
        if (result != adobe::kResultSuccess) {
            std::fprintf(stderr, "export ended with result %d\n", result);
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fqc-adobe-test-host: %s\n", e.what());
        return 1;
    }
}
