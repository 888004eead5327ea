#include "testing/joins.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

#include "testing/colour.hpp"

namespace fqc::testing {

namespace {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("join fixture: " + what); }

Bytes read_all(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path.string());
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_all(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) fail("cannot write " + path.string());
}

int pid_of(const std::uint8_t* p) { return (p[1] & 0x1f) << 8 | p[2]; }
bool has_payload(const std::uint8_t* p) { return (p[3] & 0x10) != 0; }

std::int64_t read_mpeg_time(const std::uint8_t* p) {
    return std::int64_t(p[0] >> 1 & 7) << 30 | std::int64_t(p[1]) << 22 | std::int64_t(p[2] >> 1) << 15 |
           std::int64_t(p[3]) << 7 | std::int64_t(p[4] >> 1);
}
void write_mpeg_time(std::uint8_t* p, std::int64_t t) {
    t &= (std::int64_t(1) << 33) - 1;
    p[0] = std::uint8_t((p[0] & 0xf0) | (t >> 30 & 7) << 1 | 1);
    p[1] = std::uint8_t(t >> 22);
    p[2] = std::uint8_t((t >> 15 & 0x7f) << 1 | 1);
    p[3] = std::uint8_t(t >> 7);
    p[4] = std::uint8_t((t & 0x7f) << 1 | 1);
}

}  // namespace

void join_files(const std::vector<std::filesystem::path>& parts, const std::filesystem::path& out, bool counters_continue) {
    Bytes joined;
    std::map<int, int> next_counter;
    for (const auto& part : parts) {
        Bytes b = read_all(part);
        if (counters_continue) {
            if (b.size() % 188 != 0) fail(part.string() + " is no 188-byte transport stream");
            std::map<int, int> first_counter;
            for (std::size_t at = 0; at < b.size(); at += 188) {
                std::uint8_t* p = b.data() + at;
                if (p[0] != 0x47) fail(part.string() + " is no 188-byte transport stream");
                const int pid = pid_of(p);
                if (pid == 0x1fff || !has_payload(p)) continue;
                const int own = p[3] & 0x0f;
                first_counter.try_emplace(pid, own);
                // Renumbered from where the part before left off, every step kept.
                const int renumbered = next_counter.contains(pid) ? (own - first_counter[pid] + next_counter[pid]) & 0x0f : own;
                p[3] = std::uint8_t((p[3] & 0xf0) | renumbered);
            }
            for (std::size_t at = 0; at < b.size(); at += 188) {
                const std::uint8_t* p = b.data() + at;
                if (pid_of(p) != 0x1fff && has_payload(p)) next_counter[pid_of(p)] = ((p[3] & 0x0f) + 1) & 0x0f;
            }
        }
        joined.insert(joined.end(), b.begin(), b.end());
    }
    write_all(out, joined);
}

int shift_audio_pes(const std::filesystem::path& ts, const std::filesystem::path& out, int index, std::int64_t ticks) {
    Bytes b = read_all(ts);
    int count = 0;
    for (std::size_t at = 0; at + 188 <= b.size(); at += 188) {
        std::uint8_t* p = b.data() + at;
        if (p[0] != 0x47) fail("not a 188-byte transport stream");
        if ((p[1] & 0x40) == 0) continue;
        const int control = p[3] >> 4 & 3;
        std::size_t o = 4;
        if (control & 2) o += 1 + std::size_t(p[4]);
        if ((control & 1) == 0 || o + 19 > 188) continue;
        if (p[o] != 0 || p[o + 1] != 0 || p[o + 2] != 1 || (p[o + 3] & 0xe0) != 0xc0) continue;
        if (count == index) {
            const int flags = p[o + 7] >> 6;
            if (flags & 2) write_mpeg_time(p + o + 9, read_mpeg_time(p + o + 9) + ticks);
            if (flags == 3) write_mpeg_time(p + o + 14, read_mpeg_time(p + o + 14) + ticks);
        }
        ++count;
    }
    write_all(out, b);
    return count;
}

void copy_with_clock_offset(const std::filesystem::path& movie, const std::filesystem::path& out, double seconds) {
    run_command("ffmpeg -v error -y -i " + shell_quoted(movie) + " -map 0 -c copy -output_ts_offset " +
                std::to_string(seconds) + " " + shell_quoted(out));
}

std::vector<double> sound_onsets(const std::filesystem::path& movie) {
    const std::string log = run_command("ffmpeg -nostdin -v info -copyts -i " + shell_quoted(movie) +
                                        " -map 0:a:0 -af silencedetect=n=-30dB:d=0.05 -f null - 2>&1");
    std::vector<double> onsets;
    const std::string mark = "silence_end: ";
    for (auto at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
        onsets.push_back(std::stod(log.substr(at + mark.size())));
    }
    return onsets;
}

double sound_length(const std::filesystem::path& movie) {
    const std::string text = run_command("ffprobe -v error -select_streams a:0 -show_entries packet=duration_time -of csv=p=0 " +
                                         shell_quoted(movie));
    double sum = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        if (!line.empty() && !line.starts_with("N/A")) sum += std::stod(line);
        start = end + 1;
    }
    return sum;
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
