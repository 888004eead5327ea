/*
 * Copies source tracks unchanged into a new QuickTime movie. add_mutable_track and
 * insert_time_range record one segment per composition track. Once set_output names a path,
 * export_asynchronously starts run on a worker thread. run groups the tracks by source file and
 * makes one output stream per track. It then reads each source in turn, drops packets outside the
 * segment's range, shifts the rest to their place and interleaves them into the muxer. Status goes
 * from waiting to exporting, then to completed or failed, and once the output file is open a
 * failure deletes it.
 */
#include "platform/av/export_session.hpp"

#include <map>
#include <system_error>

#include "platform/av/ffmpeg_support.hpp"
#include "platform/av/movie_clock.hpp"
#include "platform/av/sample_checks.hpp"

namespace av {

MutableComposition::CompositionTrack& MutableComposition::add_mutable_track(MediaType type) {
    CompositionTrack track;
    // Ids count from 1 in the order tracks are added, so the third track gets id 3. The returned
    // reference lives in tracks_, so adding another track may move it.
    track.track_id = std::int32_t(tracks_.size()) + 1;
    track.media_type = type;
    tracks_.push_back(std::move(track));
    return tracks_.back();
}

Result<void> MutableComposition::insert_time_range(CompositionTrack& into, TimeRange range, const Asset& asset,
                                                   const Track& track, Time at) {
    // A negative stream index means the track names no source stream. It is refused with the same
    // error as a media type mismatch.
    if (track.media_type != into.media_type || track.stream_index < 0) {
        return std::unexpected(make_error(operation_not_allowed,
                                          "Cannot insert the track: its media type differs from the composition track's"));
    }
    // Only one segment per track so far: a passthrough copy never edits within a track.
    if (!into.segments.empty()) {
        return std::unexpected(make_error(operation_not_allowed, "Cannot insert the track: the composition track already holds media"));
    }
    // A format without a QuickTime code (subtype 0) is still known: the export names it when it refuses it.
    if (track.format_descriptions.empty()) {
        return std::unexpected(make_error(file_format_not_recognized, "Cannot insert the track: its media format is unknown"));
    }
    // The asset's clock origin goes with the segment so that run can turn the asset-timeline range
    // into the container's packet times.
    into.segments.push_back(Segment{asset.path(), track.stream_index, range, at, asset.clock_origin()});
    return {};
}

std::unique_ptr<ExportSession> ExportSession::create(std::shared_ptr<const MutableComposition> composition,
                                                     ExportPreset) {
    // A null composition yields no session at all, rather than one that fails later.
    if (!composition) return nullptr;
    std::unique_ptr<ExportSession> session(new ExportSession());
    session->composition_ = std::move(composition);
    session->status_ = ExportStatus::waiting;
    return session;
}

ExportSession::~ExportSession() {
    // The worker captures this, so destruction waits for run and the completion to finish.
    if (worker_.joinable()) worker_.join();
}

void ExportSession::set_output(std::filesystem::path url, FileType type) {
    output_ = std::move(url);
    file_type_ = type;
}

void ExportSession::export_asynchronously(std::function<void()> completion) {
    // A session exports once. Any status but waiting calls the completion at once on the caller's
    // thread and leaves status and error as they were.
    if (status_ != ExportStatus::waiting) {
        if (completion) completion();
        return;
    }
    // Set before the thread starts, so a second call made right after this one sees exporting.
    status_ = ExportStatus::exporting;
    worker_ = std::thread([this, completion = std::move(completion)] {
        run();
        if (completion) completion();
    });
}

namespace {

using detail::OutputFormat;

// The bare reason is passed as a third argument, alongside the prefixed message.
Error export_error(const std::string& reason) {
    return make_error(export_failed, "Cannot export the movie: " + reason, reason);
}

// How packets of one source stream reach their output stream. shift moves a packet from its source
// time to its composition time.
struct Route {
    AVStream* out = nullptr;
    AVRational in_tb{0, 1};
    std::int64_t from = AV_NOPTS_VALUE;   // in the input stream's time base
    std::int64_t until = AV_NOPTS_VALUE;  // exclusive; NOPTS for the whole track
    std::int64_t shift = 0;               // added to every time, input time base
};

// Rounds to the nearest tick, with halves away from zero. 1001/30000 s in base 1/90000 gives 3003.
// PASS_MINMAX lets INT64_MIN and INT64_MAX through unchanged. A non-numeric time gives NOPTS.
std::int64_t to_stream_ts(Time t, AVRational tb) {
    if (!t.is_numeric()) return AV_NOPTS_VALUE;
    return av_rescale_q_rnd(t.value, AVRational{1, t.timescale}, tb, AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
}

}  // namespace

void ExportSession::run() {
    detail::silence_ffmpeg_log();
    // error_ is stored before the atomic status, so a reader that sees failed also sees the error.
    auto failed = [this](Error e) {
        error_ = std::move(e);
        status_ = ExportStatus::failed;
    };
    std::error_code ec;
    if (output_.empty()) return failed(make_error(operation_not_allowed, "Cannot export the movie: no output location"));
    // A dangling link takes the name too; a name that cannot be queried is no proof of a file.
    const auto existing = std::filesystem::symlink_status(output_, ec);
    // Any type but not_found refuses the location. This includes none from a failed query, which
    // is reported with ec's text.
    if (existing.type() != std::filesystem::file_type::not_found) {
        if (ec) return failed(make_error(unknown_error, "Cannot save the export: " + ec.message()));
        return failed(make_error(file_already_exists, "Cannot save the export: a file already exists at its location"));
    }

    // One reading pass per source file; each composition track maps one source stream.
    std::map<std::filesystem::path, std::vector<std::pair<int, const MutableComposition::CompositionTrack*>>> by_source;
    // Only each track's first segment counts, and empty tracks are skipped. Tracks from one file
    // share one reading pass, and the map takes files in path order.
    for (const auto& track : composition_->tracks()) {
        if (track.segments.empty()) continue;
        by_source[track.segments[0].source].push_back({track.segments[0].stream_index, &track});
    }
    if (by_source.empty()) return failed(export_error("the composition holds no media"));

    AVFormatContext* raw_out = nullptr;
    // The muxer is chosen by the name "mov", not from the output path's extension.
    int rc = avformat_alloc_output_context2(&raw_out, nullptr, "mov", output_.string().c_str());
    if (rc < 0 || !raw_out) return failed(export_error(detail::ffmpeg_error_text(rc)));
    OutputFormat out(raw_out);

    struct Input {
        detail::InputFormat format;
        std::map<int, Route> routes;
        // The sound's times as the readers read them, on the movie's clock.
        detail::MovieClock clock;
    };
    std::vector<Input> inputs;
    for (auto& [path, streams] : by_source) {
        auto input = detail::open_input(path.string());
        if (!input) return failed(input.error());
        std::map<int, Route> routes;
        for (auto [index, track] : streams) {
            // The index is checked against the file as it opens now.
            if (index < 0 || unsigned(index) >= (*input)->nb_streams) {
                return failed(export_error("a source track is missing"));
            }
            AVStream* in = (*input)->streams[index];
            if (in->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && detail::audio_format_unknown(*in->codecpar)) {
                return failed(export_error("no sample of an audio track shows its format"));
            }
            // The check comes before the stream is added, so a format the muxer refuses is
            // reported by name rather than as a muxer failure.
            if (!detail::muxer_stores(*out->oformat, *in->codecpar)) {
                return failed(export_error(std::string("the format ") + avcodec_get_name(in->codecpar->codec_id) +
                                           " cannot be stored in a QuickTime movie"));
            }
            AVStream* o = avformat_new_stream(out.get(), nullptr);
            if (!o || !detail::copy_parameters_for(*out->oformat, *in->codecpar, *o->codecpar)) {
                return failed(export_error("out of memory"));
            }
            // The muxer may change this time base when it writes the header, which is why packets
            // are rescaled at write time.
            o->time_base = in->time_base;
            o->id = track->track_id;
            const auto& seg = track->segments[0];
            Route r;
            r.out = o;
            r.in_tb = in->time_base;
            // With a range start of 2 s, a base of 1/1000 and an origin of 500 ticks, from becomes
            // 2500.
            r.from = to_stream_ts(seg.source_range.start, in->time_base);
            // The range is on the asset's timeline; packets carry the container's clock.
            if (r.from != AV_NOPTS_VALUE &&
                __builtin_add_overflow(r.from, detail::origin_in(seg.source_origin, in->time_base), &r.from)) {
                return failed(export_error("the track's time cannot be placed"));
            }
            // A zero, negative or non-numeric duration leaves until at NOPTS. The drop test then
            // keeps every packet of the track, even those before from.
            std::int64_t dur = to_stream_ts(seg.source_range.duration, in->time_base);
            // Times come from the file: a sum that overflows means the whole track.
            if (r.from != AV_NOPTS_VALUE && dur != AV_NOPTS_VALUE && dur > 0 &&
                __builtin_add_overflow(r.from, dur, &r.until)) {
                r.until = AV_NOPTS_VALUE;
            }
            std::int64_t at = to_stream_ts(seg.at, in->time_base);
            // With at = 0 and from = 2500, shift is −2500, so the packet at 2500 lands at 0.
            // Without a from, shift stays 0.
            if (at != AV_NOPTS_VALUE && r.from != AV_NOPTS_VALUE && __builtin_sub_overflow(at, r.from, &r.shift)) {
                return failed(export_error("the track's time cannot be placed"));
            }
            routes[index] = r;
        }
        detail::MovieClock clock;
        clock.reset(**input);
        for (unsigned i = 0; i < (*input)->nb_streams; ++i) {
            // Streams that are neither routed nor watched by the clock are discarded, so the
            // demuxer skips their packets.
            if (!routes.contains(int(i)) && !clock.watches(int(i))) (*input)->streams[i]->discard = AVDISCARD_ALL;
        }
        inputs.push_back(Input{std::move(*input), std::move(routes), std::move(clock)});
    }

    // The file is opened only after every input has been checked, so earlier failures leave
    // nothing on disk.
    rc = avio_open(&out->pb, output_.string().c_str(), AVIO_FLAG_WRITE);
    if (rc < 0) return failed(make_error(unknown_error, "Cannot save the export: " + detail::ffmpeg_error_text(rc)));
    auto abandon = [&](Error e) {
        // Closing the muxer also closes its file, which must happen before the file is removed.
        out.reset();
        std::error_code ignore;
        std::filesystem::remove(output_, ignore);
        failed(std::move(e));
    };
    rc = avformat_write_header(out.get(), nullptr);
    if (rc < 0) return abandon(export_error(detail::ffmpeg_error_text(rc)));

    detail::Packet pkt(av_packet_alloc());
    if (!pkt) return abandon(export_error("out of memory"));
    // Sources are exported one after another; av_interleaved_write_frame orders packets within
    // each.
    for (auto& [input, routes, clock] : inputs) {
        detail::CutTails tails;
        for (const auto& route : routes) {
            if (!tails.watch(route.first)) return abandon(export_error("out of memory"));
        }
        for (;;) {
            // Packets handed back by tails come before new reads. A packet that tails.take refuses
            // is not written on this turn.
            if (!tails.next(*pkt)) {
                rc = clock.read(*input, *pkt);
                if (rc == AVERROR_EOF) break;
                if (rc < 0) return abandon(export_error(detail::ffmpeg_error_text(rc)));
                if (!routes.contains(pkt->stream_index)) {
                    av_packet_unref(pkt.get());
                    continue;
                }
                if (!tails.take(*input->streams[pkt->stream_index], *pkt)) continue;
            }
            const Route& r = routes.at(pkt->stream_index);
            // pts is used when set, else dts. A packet with neither is never dropped.
            const std::int64_t t = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
            // A packet before the start that the edit list hides is the decoder's priming (AAC's
            // first 1024 samples): it stays, so the first samples of sound decode right. Where the
            // clock moved, the track's end read from the file's last stretch may lie on the clock
            // as it ran there, which the movie's clock carried on past.
            const bool dropped = t != AV_NOPTS_VALUE && r.from != AV_NOPTS_VALUE && r.until != AV_NOPTS_VALUE &&
                                 (t < r.from ? (pkt->flags & AV_PKT_FLAG_DISCARD) == 0
                                             : t >= r.until && clock.moves(pkt->stream_index) == 0);
            if (dropped) {
                av_packet_unref(pkt.get());
                continue;
            }
            if (pkt->pts != AV_NOPTS_VALUE) pkt->pts += r.shift;
            if (pkt->dts != AV_NOPTS_VALUE) pkt->dts += r.shift;
            pkt->stream_index = r.out->index;
            // The source file's byte position means nothing in the output.
            pkt->pos = -1;
            av_packet_rescale_ts(pkt.get(), r.in_tb, r.out->time_base);
            rc = av_interleaved_write_frame(out.get(), pkt.get());
            if (rc < 0) return abandon(export_error(detail::ffmpeg_error_text(rc)));
        }
    }
    rc = av_write_trailer(out.get());
    if (rc < 0) return abandon(export_error(detail::ffmpeg_error_text(rc)));
    // Closing here lets a close error fail the export. avio_closep nulls pb, so the closer does
    // not close the file a second time.
    rc = avio_closep(&out->pb);
    if (rc < 0) return abandon(export_error(detail::ffmpeg_error_text(rc)));
    status_ = ExportStatus::completed;
}

}  // namespace av
