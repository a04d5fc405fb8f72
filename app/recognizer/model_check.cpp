/*
 * Tries a speech model set in a child process, so that a library call that ends the process takes
 * down the child and not the caller. The calling half finds the helper, spawns it with nine
 * positional arguments and reads the step lines it printed to learn how far it got. The other half
 * is the helper's body: it parses the same nine arguments and names each risky step before it
 * starts. The two halves share the argument order and the step names, so a change to either has to
 * be made in both.
 */
#include "app/recognizer/model_check.h"

#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>
#include <vector>

#include "core/process/process.h"
#include "core/util/json.h"

namespace tessarine::recognizer {
namespace {

namespace fs = std::filesystem;

// The helper's progress lines on standard output: "step <name>" before each
// step that may end the process, then "ok", or "error <text>" as the last
// thing it writes.
constexpr std::string_view kStep = "step ";
constexpr std::string_view kError = "error ";
constexpr std::string_view kOk = "ok";

struct StepInfo {
  std::string_view name;
  std::string_view doing;    // for the log
  std::string_view message;  // the creation error when the helper dies here
};
// The names must match the strings run_model_check passes to step(). A name that is not in this
// table is skipped by the parser, and a death there is then charged to the step before it.
constexpr StepInfo kSteps[] = {
    {"recognizer", "loading the recognizer", "cannot create the recognizer"},
    {"diarizer", "loading the diarizer", "cannot create the diarizer"},
    {"vad", "running the voice activity detector", "cannot create the VAD"},
    {"decode", "decoding with the recognizer", "cannot create the recognizer"},
    {"diarize", "running the diarizer", "cannot create the diarizer"},
};
constexpr std::string_view kCannotCheck = "cannot check the speech models";

void say(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // A library that ends the process with a signal flushes nothing.
  std::fflush(stdout);
}

void step(std::string_view name) {
  say(std::string(kStep) + std::string(name));
}

// The argument list: threads, diarize (0 or 1), then the seven model files
// in the order of ModelFiles.
std::vector<std::string> arguments(const asr::Config& config,
                                   const asr::ModelFiles& f) {
  return {std::to_string(config.num_threads),
          config.diarize ? "1" : "0",
          f.encoder.string(),
          f.decoder.string(),
          f.joiner.string(),
          f.tokens.string(),
          f.vad.string(),
          f.segmentation.string(),
          f.embedding.string()};
}

// A second of quiet noise, the same on every run.
std::vector<float> noise() {
  std::vector<float> out(asr::kSampleRate);
  uint32_t state = 12345;
  for (auto& s : out) {
    state = state * 1664525u + 1013904223u;
    // The shift keeps the upper 24 bits, which a float holds exactly. Dividing by 16777216 (2^24)
    // gives 0 up to but not including 1, so samples lie from -0.1 to just under 0.1: a shifted
    // value of 8388608 becomes 0.5 and then 0.
    s = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.2f;
  }
  return out;
}

}  // namespace

std::vector<fs::path> model_check_places(const fs::path& program) {
  const fs::path dir = program.parent_path();
  // For /usr/bin/app this gives /usr/bin/tessarine-model-check, then
  // /usr/lib/tessarine/tessarine-model-check.
  return {dir / kModelCheckName,
          dir.parent_path() / "lib" / "tessarine" / kModelCheckName};
}

ModelCheck find_model_check(const fs::path& program) {
  const std::vector<fs::path> places = model_check_places(program);
  std::string looked;
  for (const fs::path& place : places) {
    std::error_code ec;
    // With the error_code overload a missing or unreadable place counts as false instead of
    // throwing, so the search goes on to the next one.
    if (fs::is_regular_file(place, ec)) return place;
    looked += (looked.empty() ? "" : ", ") + json::utf8_lossy(place.native());
  }
  return std::unexpected(
      fmt::format("{} not found; looked in {}", kModelCheckName, looked));
}

ModelCheck default_model_check() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    return std::unexpected(
        fmt::format("{} not found: the program's own path is unknown ({})",
                    kModelCheckName, ec.message()));
  }
  return find_model_check(self);
}

std::expected<void, CheckFailure> check_models(const asr::Config& config,
                                               const ModelCheck& found,
                                               std::chrono::milliseconds limit,
                                               std::stop_token stop) {
  if (!found) {
    return std::unexpected(
        CheckFailure{std::string(kCannotCheck), found.error()});
  }
  const fs::path& helper = *found;
  // The helper's path goes first as argv[0]; its main drops that entry, which leaves the nine
  // arguments run_model_check counts.
  std::vector<std::string> argv = {helper.string()};
  for (auto& a : arguments(config, asr::ModelFiles::in(config.models_dir))) {
    argv.push_back(std::move(a));
  }
  auto child = process::spawn(
      argv, {.in = process::Stdio::kNull, .out = process::Stdio::kPipe});
  // A spawn error is put into the same result type as a failed wait, so one branch below reports
  // both.
  auto run = child ? child->wait_for(limit, std::move(stop))
                   : std::unexpected(child.error());
  if (!run) {
    // Timed out, or could not start; what it said is lost with it, so the
    // time-out is charged to no step in particular.
    const bool started = child.has_value();
    return std::unexpected(CheckFailure{
        std::string(kCannotCheck),
        fmt::format("{} {}: {}", started ? "the model check" : "cannot run",
                    json::utf8_lossy(helper.native()), run.error())});
  }
  std::string_view out = run->out;
  std::optional<StepInfo> last;
  std::optional<std::string> error;
  bool ok = false;
  // Splits the output into lines; a last line without a line break is taken whole. A step line cut
  // off in the middle matches no name and changes nothing.
  while (!out.empty()) {
    auto nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out =
        nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
    if (line.starts_with(kStep)) {
      for (const auto& s : kSteps) {
        // The latest known step wins, so at the end this is the step the helper was in when it
        // stopped.
        if (line.substr(kStep.size()) == s.name) last = s;
      }
    } else if (line.starts_with(kError)) {
      // The last thing written; the text may hold line breaks of its own
      // (from a path).
      std::string_view rest(
          line.data() + kError.size(),
          run->out.data() + run->out.size() - (line.data() + kError.size()));
      // Takes off the one line break say() added; others in the text stay.
      if (rest.ends_with('\n')) rest.remove_suffix(1);
      error = json::utf8_lossy(rest);
      break;
    } else if (line == kOk) {
      ok = true;
    }
  }
  // Both signs are needed: a library that calls exit(0) half way through gives status 0 without
  // the "ok" line, and that must not pass.
  if (run->exit_code == 0 && ok) return {};
  // Status 1 without an error line is not an ordinary creation error, since the library may have
  // exited with 1 itself; it is handled below as a death in the last step.
  if (run->exit_code == 1 && error) {
    return std::unexpected(CheckFailure{*error, ""});
  }
  const std::string how = run->exit_code < 0
                              ? std::string("killed by a signal")
                              : fmt::format("exit status {}", run->exit_code);
  if (!last) {
    return std::unexpected(CheckFailure{
        std::string(kCannotCheck),
        fmt::format("the model check ended with {} before loading anything",
                    how)});
  }
  // Status 3 after "step decode" gives the message "cannot create the recognizer" and a detail
  // ending in "exit status 3 while decoding with the recognizer".
  return std::unexpected(CheckFailure{
      std::string(last->message),
      fmt::format("the model check ended with {} while {}", how, last->doing)});
}

int run_model_check(std::span<char* const> args) {
  if (args.size() != 9) {
    std::fprintf(stderr,
                 "usage: %s THREADS DIARIZE ENCODER DECODER JOINER TOKENS VAD "
                 "SEGMENTATION EMBEDDING\n",
                 kModelCheckName);
    // Nothing has gone to standard output yet, so check_models sees status 2 with no step and
    // reports that the models cannot be checked.
    return 2;
  }
  asr::Config config = asr::Config::defaults();
  std::string_view threads = args[0];
  auto parsed = std::from_chars(threads.data(), threads.data() + threads.size(),
                                config.num_threads);
  std::string_view diarize = args[1];
  // from_chars stops at the first character that is not part of the number, so the end pointer is
  // compared too: "4x" parses as 4 but is refused. Empty text and values too large for the type
  // set ec.
  if (parsed.ec != std::errc() ||
      parsed.ptr != threads.data() + threads.size() || config.num_threads < 1 ||
      (diarize != "0" && diarize != "1")) {
    std::fprintf(stderr, "%s: bad THREADS or DIARIZE\n", kModelCheckName);
    return 2;
  }
  config.diarize = diarize == "1";
  asr::ModelFiles files{.encoder = args[2],
                        .decoder = args[3],
                        .joiner = args[4],
                        .tokens = args[5],
                        .vad = args[6],
                        .segmentation = args[7],
                        .embedding = args[8]};

  auto engine = asr::Engine::create_from(files, config, [](asr::CreateStep s) {
    step(s == asr::CreateStep::kRecognizer ? "recognizer" : "diarizer");
  });
  if (!engine) {
    say(std::string(kError) + engine.error());
    return 1;
  }
  const std::vector<float> samples = noise();
  // Printed before the detector is built, so that a death in its constructor or in detect() is
  // charged to this step.
  step("vad");
  asr::Detectors detectors(files.vad);
  auto spans = detectors.detect(samples, asr::kFirstPassSilence);
  if (!spans) {
    say(std::string(kError) + spans.error());
    return 1;
  }
  // The results of this step and the next are thrown away; what counts is that the process
  // survives the calls.
  step("decode");
  (void)(*engine)->recognize(samples);
  if ((*engine)->has_diarizer()) {
    step("diarize");
    (void)(*engine)->diarize(samples);
  }
  // Reached after every step has returned, which is why the caller can take this line as proof of
  // a full run.
  say(kOk);
  return 0;
}

}  // namespace tessarine::recognizer
