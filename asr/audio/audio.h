// Decoding of audio files into the 16 kHz mono float samples the speech
// engine works on.
//
// Thread-safety: decode_file may run on several threads at once (each call
// has its own reader or child process).
#ifndef TESSARINE_ASR_AUDIO_AUDIO_H_
#define TESSARINE_ASR_AUDIO_AUDIO_H_

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tessarine::audio {

// The samples of `path` at 16 kHz, mono. A 16 kHz WAV file is read directly
// (channels averaged per frame, a trailing incomplete frame dropped); anything
// else is converted by `ffmpeg` (found through PATH, run without a shell; a
// relative path is passed as "./path" so that ffmpeg never takes a name like
// "http:x" or "pipe:0" for a protocol).
// Errors: the WAV reader's error for a bad 16 kHz WAV file; "cannot run ffmpeg
// (needed for non 16 kHz WAV input)" when ffmpeg cannot be started;
// "ffmpeg failed: <its trimmed error output>" when it fails.
std::expected<std::vector<float>, std::string> decode_file(
    const std::filesystem::path& path);

// As decode_file, with the converter program named by `ffmpeg` (tests point
// it at a stand-in or a missing program).
std::expected<std::vector<float>, std::string> decode_file_with(
    const std::filesystem::path& path, const std::string& ffmpeg);

}  // namespace tessarine::audio

#endif  // TESSARINE_ASR_AUDIO_AUDIO_H_
