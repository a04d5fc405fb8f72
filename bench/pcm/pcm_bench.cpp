// Cost of recording one track: 48 kHz stereo float input in 10 ms blocks,
// downmixed, resampled to 16 kHz and streamed into a WAV file, against the
// baseline of copying the same input bytes into a file in the same blocks.
// Also measures the audio-callback side (copy into a Chunk and send) with
// the number of allocations it makes per callback.
//
// Prints the ratio pipeline / plain copy and the real-time factor (seconds of
// audio processed per second of one core); the target is at least 500x real
// time per track.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/conditions.h"
#include "capture/writer/writer.h"
#include "core/audio/audio.h"
#include "core/wav/wav_writer.h"

// The replaced global operator new below counts allocations; GCC cannot see
// that it pairs with the replaced operator delete and warns where both are
// inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace fs = std::filesystem;
using tessarine::capture::Chunk;

constexpr std::uint32_t kRate = 48000;  // the rate the target is set for
constexpr std::size_t kChannels = 2;
constexpr std::size_t kFrames = 480;   // 10 ms per callback at 48 kHz
constexpr std::size_t kBlocks = 6000;  // 60 s of audio per iteration
constexpr double kAudioSeconds = 60.0;

// 10 ms of stereo input at `rate`: two tones.
std::vector<float> make_block(std::uint32_t rate) {
  const std::size_t frames = rate / 100;
  std::vector<float> b(frames * kChannels);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    b[2 * i] = static_cast<float>(0.4 * std::sin(2 * M_PI * 440 * t));
    b[2 * i + 1] = static_cast<float>(0.3 * std::sin(2 * M_PI * 1000 * t));
  }
  return b;
}

const std::vector<float>& input_block() {
  static const std::vector<float> block = make_block(kRate);
  return block;
}

fs::path scratch(const char* name) {
  const char* tmp = std::getenv("TMPDIR");
  return fs::path(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") /
         (std::string("tessarine_bench_") + std::to_string(::getpid()) + "_" +
          name);
}

void set_rtf(benchmark::State& state) {
  state.counters["rtf"] = benchmark::Counter(
      kAudioSeconds * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
}

// Baseline: the same input bytes written to a file in the same blocks.
void BM_PlainCopy(benchmark::State& state) {
  const auto path = scratch("copy.raw");
  const auto& block = input_block();
  for (auto _ : state) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (std::size_t b = 0; b < kBlocks; ++b) {
      if (::write(fd, block.data(), block.size() * 4) < 0) {
        state.SkipWithError("write failed");
      }
    }
    ::close(fd);
  }
  set_rtf(state);
  fs::remove(path);
}
BENCHMARK(BM_PlainCopy)->Unit(benchmark::kMillisecond)->UseRealTime();

// Downmix + resample + WAV write with periodic header refresh, as a track
// writer does per block; the argument is the input rate (48 kHz, and
// 44.1 kHz, whose filter positions never repeat).
void BM_Pipeline(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const auto path = scratch("pipeline.wav");
  const auto block = make_block(rate);
  std::vector<float> mono, out;
  for (auto _ : state) {
    auto writer = tessarine::wav::WavWriter::create(path, 16000);
    auto resampler = tessarine::audio::Resampler::to_target(rate);
    if (!writer || !resampler) {
      state.SkipWithError("set-up failed");
      break;
    }
    std::uint64_t last_flush = 0;
    for (std::size_t b = 0; b < kBlocks; ++b) {
      mono.clear();
      tessarine::audio::downmix_into(block, kChannels, mono);
      out.clear();
      resampler->process_into(mono, out);
      if (!writer->write(out)) state.SkipWithError("write failed");
      if (writer->samples_written() - last_flush > 80000) {
        if (!writer->flush_header()) state.SkipWithError("header failed");
        last_flush = writer->samples_written();
      }
    }
    if (!std::move(*writer).finish()) state.SkipWithError("finish failed");
  }
  set_rtf(state);
  fs::remove(path);
}
BENCHMARK(BM_Pipeline)
    ->Arg(48000)
    ->Arg(44100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The whole track writer: chunks through the channel into track_thread.
void BM_TrackWriter(benchmark::State& state) {
  const auto path = scratch("track.wav");
  const auto& block = input_block();
  for (auto _ : state) {
    state.PauseTiming();
    auto [tx, rx] = tessarine::util::make_channel<Chunk>();
    for (std::size_t b = 0; b < kBlocks; ++b) {
      tx.send(Chunk::copy_of(block.data(), kFrames, kChannels, kRate,
                             10 * (b + 1)));
    }
    { auto gone = std::move(tx); }
    state.ResumeTiming();
    auto report = tessarine::capture::track_thread(
        std::move(rx), path, "bench.wav", tessarine::capture::Clock::now());
    if (!report) state.SkipWithError("track failed");
  }
  set_rtf(state);
  fs::remove(path);
}
BENCHMARK(BM_TrackWriter)->Unit(benchmark::kMillisecond)->UseRealTime();

// The audio-callback side: one copy into a Chunk and one send, while a
// consumer thread drains the channel.
void BM_CallbackSide(benchmark::State& state) {
  auto [tx, rx] = tessarine::util::make_channel<Chunk>();
  std::thread consumer([rx = std::move(rx)]() mutable {
    while (rx.recv()) {
    }
  });
  const auto& block = input_block();
  std::uint64_t allocations = 0;
  std::uint64_t callbacks = 0;
  for (auto _ : state) {
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    tx.send(Chunk::copy_of(block.data(), kFrames, kChannels, kRate, 10));
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    ++callbacks;
  }
  { auto gone = std::move(tx); }
  consumer.join();
  state.counters["allocs_per_callback"] =
      static_cast<double>(allocations) / static_cast<double>(callbacks);
}
BENCHMARK(BM_CallbackSide);

// Keeps each run's real time per iteration so that the ratio can be printed
// after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        std::string name = run.run_name.function_name;
        if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
        seconds_[name] =
            run.real_accumulated_time / static_cast<double>(run.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double seconds(const std::string& name) const {
    auto it = seconds_.find(name);
    return it == seconds_.end() ? 0.0 : it->second;
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  tessarine::bench::ConditionsMeter conditions;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  const double copy = reporter.seconds("BM_PlainCopy");
  bool printed = false;
  for (const char* name :
       {"BM_Pipeline/48000", "BM_TrackWriter", "BM_Pipeline/44100"}) {
    const double t = reporter.seconds(name);
    if (t <= 0.0) continue;
    std::printf("%s: %.1fx real time per track (target >= 500x at 48 kHz)",
                name, kAudioSeconds / t);
    if (copy > 0.0) {
      std::printf(", %.2fx the time of a plain copy of the input", t / copy);
    }
    std::printf("\n");
    printed = true;
  }
  if (printed) std::printf("%s\n", conditions.finish().line().c_str());
  return 0;
}
