#include "testing/joins.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <numeric>
#include <stdexcept>

#include "testing/colour.hpp"

namespace fqc::testing {

namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("join fixture: " + what); }

int pid_of(const char* p) { return (p[1] & 0x1f) << 8 | std::uint8_t(p[2]); }
bool has_payload(const char* p) { return (p[3] & 0x10) != 0; }

}  // namespace

void join_files(const std::vector<std::filesystem::path>& parts, const std::filesystem::path& out, bool counters_continue) {
    std::string joined;
    std::map<int, int> next_counter;
    for (const auto& part : parts) {
        std::string b = file_bytes(part);
        if (counters_continue) {
            if (b.size() % 188 != 0) fail(part.string() + " is no 188-byte transport stream");
            std::map<int, int> first_counter;
            for (std::size_t at = 0; at < b.size(); at += 188) {
                char* p = b.data() + at;
                if (p[0] != 0x47) fail(part.string() + " is no 188-byte transport stream");
                const int pid = pid_of(p);
                if (pid == 0x1fff || !has_payload(p)) continue;
                const int own = p[3] & 0x0f;
                first_counter.try_emplace(pid, own);
                // Renumbered from where the part before left off, every step kept.
                const int renumbered = next_counter.contains(pid) ? (own - first_counter[pid] + next_counter[pid]) & 0x0f : own;
                p[3] = char((p[3] & 0xf0) | renumbered);
            }
            for (std::size_t at = 0; at < b.size(); at += 188) {
                const char* p = b.data() + at;
                if (pid_of(p) != 0x1fff && has_payload(p)) next_counter[pid_of(p)] = ((p[3] & 0x0f) + 1) & 0x0f;
            }
        }
        joined += b;
    }
    std::ofstream file(out, std::ios::binary);
    file.write(joined.data(), std::streamsize(joined.size()));
    if (!file) fail("cannot write " + out.string());
}

void copy_with_clock_offset(const std::filesystem::path& movie, const std::filesystem::path& out, double seconds) {
    run_command("ffmpeg -v error -y -i " + shell_quoted(movie) + " -map 0 -c copy -output_ts_offset " +
                std::to_string(seconds) + " " + shell_quoted(out));
}

double sound_length(const std::filesystem::path& movie) {
    const std::vector<double> durations = listed_seconds(run_command(
        "ffprobe -v error -select_streams a:0 -show_entries packet=duration_time -of csv=p=0 " + shell_quoted(movie)));
    return std::accumulate(durations.begin(), durations.end(), 0.0);
}

std::vector<PartSync> part_sync(const std::vector<std::uint8_t>& pictures, const std::vector<double>& times,
                                const std::vector<double>& onsets, const std::vector<std::size_t>& parts,
                                std::size_t frame_bytes) {
    std::vector<PartSync> sync;
    std::size_t first = 0;
    for (const std::size_t count : parts) {
        if (frame_bytes == 0 || (first + count) * frame_bytes > pictures.size() || first + count > times.size()) {
            fail("fewer pictures than the parts hold");
        }
        const std::vector<std::uint8_t> part(pictures.begin() + std::ptrdiff_t(first * frame_bytes),
                                             pictures.begin() + std::ptrdiff_t((first + count) * frame_bytes));
        PartSync s;
        s.flash = first + brightest_frame(part, frame_bytes);
        const double shown = times[s.flash];
        // The part's beep: the onset nearest its flash.
        s.beep_after_flash = NAN;
        for (const double onset : onsets) {
            if (std::isnan(s.beep_after_flash) || std::fabs(onset - shown) < std::fabs(s.beep_after_flash)) {
                s.beep_after_flash = onset - shown;
            }
        }
        sync.push_back(s);
        first += count;
    }
    return sync;
}

}  // namespace fqc::testing
