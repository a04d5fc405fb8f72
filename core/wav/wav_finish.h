// Finishing a track file whose writer never finished it (the process was
// killed, the power failed): the header is set to the samples that reached
// the disk, and the samples are measured.
//
// Thread-safety: touches only the named file; call it only when no writer
// has the file open any more.
#ifndef TESSARINE_CORE_WAV_WAV_FINISH_H_
#define TESSARINE_CORE_WAV_WAV_FINISH_H_

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace tessarine::wav {

// What a finished file holds.
struct FileSamples {
  std::uint64_t samples = 0;  // whole 4-byte samples after the header
  float rms = 0.0f;           // over every sample (non-finite ones as 0)
  float peak = 0.0f;          // largest absolute sample
  std::uint32_t rate = 0;     // the header's rate, or `rate` when rewritten
};

// Makes the file at `path` a complete mono float WAV file of the
// `WavWriter` layout: bytes of a partial last sample are cut off, and the
// header is rewritten for the whole samples on disk (so a file whose header
// is unreadable or too short gets a fresh one with `rate`; a header naming
// another rate keeps it). Then every sample is read for rms and peak. A
// file that holds exactly the right header is not written. Error: the
// operating system's text of the failed open, read or write.
std::expected<FileSamples, std::string> finish_file(
    const std::filesystem::path& path, std::uint32_t rate);

}  // namespace tessarine::wav

#endif  // TESSARINE_CORE_WAV_WAV_FINISH_H_
