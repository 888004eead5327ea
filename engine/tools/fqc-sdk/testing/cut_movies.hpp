#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

// Movies cut off by the end of their file, as a recording that stopped or a download that broke
// off leaves them, and how FFmpeg reads their sound.
namespace fqc::testing {

// A movie the ffmpeg tool makes in the container its name asks for: 2 s of 64x48 video at 25 fps
// from time 0 and a mono tone at 44.1 kHz from 0.1 s to 1.5 s after the last picture, so that the
// file ends with a stretch of sound alone. The encoders are the ffmpeg tool's options for each.
void write_audio_tail_movie(const std::filesystem::path& path, const std::string& video_codec,
                            const std::string& audio_codec);

// The containers recordings and downloads are cut off in, each with its usual sound: a file name
// whose extension picks the container, and the ffmpeg tool's encoders.
struct CutOffSource {
    const char* name;
    const char* file;
    const char* video;
    const char* audio;
};
inline const CutOffSource cut_off_sources[] = {
    {"AAC in a transport stream", "aac.ts", "-c:v libx264 -bf 2", "-c:a aac"},
    {"MP2 in a transport stream", "mp2.ts", "-c:v libx264", "-c:a mp2"},
    {"AC-3 in an M2TS", "ac3.m2ts", "-c:v libx264", "-c:a ac3"},
    {"MP2 in a program stream", "mp2.mpg", "-c:v mpeg2video", "-c:a mp2"},
    {"AAC in Matroska", "aac.mkv", "-c:v libx264", "-c:a aac"},
    {"AAC in MP4, its mdat cut", "aac.mp4", "-c:v libx264 -movflags +faststart", "-c:a aac"},
    {"PCM in QuickTime, its mdat cut", "pcm.mov", "-c:v libx264 -movflags +faststart", "-c:a pcm_s16le"},
    {"AAC in FLV", "aac.flv", "-c:v libx264", "-c:a aac"},
};

// A movie made from a source and a copy of it cut off inside its stretch of sound alone.
struct CutMovie {
    std::string name;  // the source's, and where it is cut
    std::filesystem::path whole, cut;
};
// Each source made in `dir` and cut off at `cuts` points spread over its stretch of sound alone,
// after its last picture and before its last sound sample ends.
std::vector<CutMovie> cut_off_movies(const std::filesystem::path& dir, std::span<const CutOffSource> sources, int cuts);

// What is wrong with the sound of a movie made from a cut one, as FFmpeg reads it back: nothing
// (the empty text) when it decodes without an error and ends within one sample each of the
// source's and of a re-encoding's (an AAC packet at 48 kHz) from where the sound the cut holds
// whole ends; and, where the sound was `copied`, when it holds exactly the samples the cut holds
// as the whole movie does.
std::string sound_faults(const std::filesystem::path& made, const CutMovie& movie, bool copied);

// Seconds of sound FFmpeg's decoder makes of a movie's first audio stream. `strict`: none when it
// reports any error; otherwise samples it cannot decode are left out.
std::optional<double> decoded_audio_seconds(const std::filesystem::path& movie, bool strict);

// The transport stream packets of the ffmpeg tool's first sound stream (PID 0x101), by index.
std::vector<std::size_t> sound_packets(const std::filesystem::path& transport_stream);
// A copy of a transport stream without the packets listed (by index, in order).
void write_without_packets(const std::filesystem::path& transport_stream, const std::vector<std::size_t>& packets,
                           const std::filesystem::path& to);

}  // namespace fqc::testing
