// Track writers: one thread per recorded track turns the `Chunk`s of its
// channel into a 16 kHz mono WAV file, fills gaps in the audio with silence so
// that the file stays aligned with wall-clock time, and answers with a
// `TrackReport` when the channel closes. `collect` is the stop side.
//
// Per chunk, in arrival order:
//  - a chunk with rate 0 or 0 channels is dropped with a warning in the log
//    (it never sets the offset, changes the resampler or fills a gap);
//  - duration d = (samples / channels) * 1000 / rate whole ms; start
//    s = at_ms - d (0 when at_ms < d);
//  - the first chunk sets offset_ms = s and the resampler's rate; a later
//    chunk with another rate replaces the resampler (held samples are lost);
//  - a backlog at the start (the stream was held up before its first
//    hand-over, and the audio recorded meanwhile comes in many blocks at
//    once) moves the offset earlier: while chunks come within
//    `kBacklogWaitMs` (by `at_ms`) of the first one, with no silence written
//    and nothing held back, the offset is the earliest of at_ms + 1 - (the
//    exact length of all audio taken so far, this chunk's included), whole
//    ms (never below 0);
//  - when s > offset + w + 100 (w = whole ms already in the file), the time
//    between is a gap: lost, or audio still on its way after a stall. The
//    chunks from there on are held back until that is known
//    (capture/writer/backlog.h); 16 zero samples per lost ms go before them;
//  - non-finite input samples are stored as 0 (so "rms" and "peak" stay
//    numbers), then downmix, resample, statistics, write;
//  - the header is refreshed once more than 80,000 samples (5 s) were written
//    since the last refresh.
// Any file error ends the track with the operating system's error text; the
// remaining chunks are not read.
//
// Thread-safety: a writer shares nothing; its chunk receiver and report
// sender belong to its thread. Producers only build a `Chunk` and send it
// (no other allocation, no waiting on the writer).
#ifndef TESSARINE_CAPTURE_WRITER_WRITER_H_
#define TESSARINE_CAPTURE_WRITER_WRITER_H_

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/report/report.h"
#include "capture/writer/backlog.h"
#include "capture/writer/chunk.h"
#include "core/util/channel.h"
#include "core/util/workers.h"

namespace tessarine::capture {

using Clock = std::chrono::steady_clock;

// A track writer's answer: its report or the error that ended it.
using TrackResult = std::expected<TrackReport, std::string>;

// Samples written between two header refreshes before the next one is due
// (a refresh happens once the difference is above this).
inline constexpr std::uint64_t kHeaderRefreshSamples = 80000;
// How long `collect` waits for a writer's answer by default.
inline constexpr std::chrono::milliseconds kCollectTimeout{5000};

// The body of a writer thread: creates `path` (16 kHz), writes every chunk
// until every sender of `chunks` is gone, finishes the file and returns the
// report ("file" = `file_name`; "wall_s" measured from `start`). Blocks the
// calling thread for the whole track.
TrackResult track_thread(util::Receiver<Chunk> chunks,
                         std::filesystem::path path, std::string file_name,
                         Clock::time_point start);

// Starts one thread of `owner` running `track_thread` and returns the
// receiver of its single answer (sent on an unbounded channel; a send to a
// dropped receiver is ignored). The owner joins the thread; the writer ends
// once its chunk channel closes and does not look at the stop request.
// Fails with "failed to spawn thread" when the system cannot start a thread.
std::expected<util::Receiver<TrackResult>, std::string> spawn_writer(
    util::WorkerGroup& owner, util::Receiver<Chunk> chunks,
    std::filesystem::path path, std::string file_name, Clock::time_point start);

// Waits at most `timeout` for the writer's answer and drops the receiver
// afterwards in every case.
// - no receiver: none, at once;
// - a report: returned;
// - an error: "{label} writer: {error}" is appended to `errors`, none;
// - no answer in time, or the writer ended without answering:
//   "{label} writer did not finish in time" is appended, none.
// Call it from one thread per receiver.
std::optional<TrackReport> collect(
    std::optional<util::Receiver<TrackResult>> report, std::string_view label,
    std::vector<std::string>& errors,
    std::chrono::milliseconds timeout = kCollectTimeout);

}  // namespace tessarine::capture

#endif  // TESSARINE_CAPTURE_WRITER_WRITER_H_
