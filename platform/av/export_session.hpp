#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/av/asset.hpp"
#include "platform/av/av_error.hpp"
#include "platform/av/av_time.hpp"

// Compositions of source tracks and export sessions that write them into a new movie, as
// AVMutableComposition and AVAssetExportSession do.
namespace av {

class MutableComposition {
public:
    struct Segment {
        std::filesystem::path source;
        int stream_index = -1;
        TimeRange source_range;
        Time at;
        // The source asset's clock origin: its stream times minus this are its asset times.
        Time source_origin;
    };
    struct CompositionTrack {
        std::int32_t track_id = 0;
        MediaType media_type = MediaType::other;
        std::vector<Segment> segments;
    };

    // Track identifiers are chosen by the composition.
    CompositionTrack& add_mutable_track(MediaType type);
    // Places a source track's time range at `at` on the composition track. The whole track
    // is taken when the range's duration is not numeric.
    Result<void> insert_time_range(CompositionTrack& into, TimeRange range, const Asset& asset, const Track& track,
                                   Time at);

    const std::vector<CompositionTrack>& tracks() const { return tracks_; }

private:
    std::vector<CompositionTrack> tracks_;
};

enum class ExportPreset { passthrough };
enum class FileType { quicktime_movie };
enum class ExportStatus { unknown, waiting, exporting, completed, failed, cancelled };

class ExportSession {
public:
    static std::unique_ptr<ExportSession> create(std::shared_ptr<const MutableComposition> composition,
                                                 ExportPreset preset);
    ~ExportSession();
    ExportSession(const ExportSession&) = delete;
    ExportSession& operator=(const ExportSession&) = delete;

    void set_output(std::filesystem::path url, FileType type);
    // Runs the export on a thread of its own and calls `completion` there when it ends.
    void export_asynchronously(std::function<void()> completion);

    ExportStatus status() const { return status_; }
    const std::optional<Error>& error() const { return error_; }

private:
    ExportSession() = default;
    void run();

    std::shared_ptr<const MutableComposition> composition_;
    std::filesystem::path output_;
    FileType file_type_ = FileType::quicktime_movie;
    std::atomic<ExportStatus> status_ = ExportStatus::unknown;
    std::optional<Error> error_;
    std::thread worker_;
};

}  // namespace av
