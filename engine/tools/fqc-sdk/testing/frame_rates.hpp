#pragma once

// Movies whose containers count their times in units other than frames, and a movie whose index
// lists what comes before its first picture: each probe names the rate as ffprobe does.

#include <filesystem>
#include <string>
#include <vector>

#include "testing/fixtures.hpp"
#include "testing/worker_probe.hpp"

namespace fqc::testing {

struct RatedMovie {
    const char* name;
    // Its file name; the extension picks the container.
    const char* file;
    // The ffmpeg tool's options: the video's rate and encoders for both streams.
    const char* codecs;
};
inline const RatedMovie rated_movies[] = {
    {"MP4, 25 fps counted in 1/12800 s", "rate.mp4", "-r 25 -c:v libx264 -bf 0 -c:a aac"},
    {"MPEG program stream, 25 fps counted in 1/90000 s", "rate.mpg", "-r 25 -c:v mpeg2video -c:a mp2"},
    {"QuickTime at 29.97 fps", "rate.mov", "-r 30000/1001 -c:v libx264 -c:a aac"},
    {"Matroska, counted in milliseconds", "rate.mkv", "-r 25 -c:v libx264 -c:a aac"},
    {"FLV without B-frames, its video 23 ms after the sound", "rate.flv", "-r 25 -c:v libx264 -bf 0 -c:a aac"},
    {"AVI at 23.976 fps", "rate.avi", "-r 24000/1001 -c:v mpeg4 -c:a mp3"},
};

// One second of a rated movie with sound, made in `dir`.
inline std::filesystem::path write_rated_movie(const std::filesystem::path& dir, const RatedMovie& movie) {
    const std::filesystem::path path = dir / movie.file;
    run_command("ffmpeg -v error -y -f lavfi -i testsrc2=s=64x48:r=25 -f lavfi -i sine -t 1 " + std::string(movie.codecs) +
                " " + shell_quoted(path));
    return path;
}

// Each rated movie, made in `dir`, with the rate a worker's probe names and the rate ffprobe reads.
struct RateReading {
    const char* name;
    std::string probed, ffprobe;
};
inline std::vector<RateReading> rate_readings(const std::string& worker, const std::filesystem::path& dir) {
    std::vector<RateReading> readings;
    for (const RatedMovie& movie : rated_movies) {
        const std::filesystem::path source = write_rated_movie(dir, movie);
        readings.push_back({movie.name, worker_probe(worker, source).at("streams").at(0).at("avg_frame_rate"),
                            probe_stream(source, "v:0", "avg_frame_rate").at("avg_frame_rate")});
    }
    return readings;
}

}  // namespace fqc::testing
