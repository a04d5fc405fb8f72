// Helpers for tests that inspect WAV files written by WavWriter: raw bytes,
// little-endian fields, the sample data, and sox's independent reading.
// Test code only.
#ifndef TESSARINE_CORE_WAV_WAV_TEST_SUPPORT_H_
#define TESSARINE_CORE_WAV_WAV_TEST_SUPPORT_H_

#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tessarine::wav::testing {

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline std::uint32_t u32_at(const std::vector<std::uint8_t>& b,
                            std::size_t at) {
  return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) |
         (std::uint32_t{b[at + 2]} << 16) | (std::uint32_t{b[at + 3]} << 24);
}

inline float float_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  const std::uint32_t u = u32_at(b, at);
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// The samples after the 44-byte header.
inline std::vector<float> data_samples(const std::filesystem::path& p) {
  const auto b = read_bytes(p);
  if (b.size() < 44) return {};
  std::vector<float> out((b.size() - 44) / 4);
  if (!out.empty()) std::memcpy(out.data(), b.data() + 44, out.size() * 4);
  return out;
}

// Standard output of a shell command built from fixed text and test paths,
// without trailing newlines; "<failed>" is appended when it fails.
inline std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "<popen failed>";
  char buf[256];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  const int status = pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "<failed>";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// One property of a WAV file as sox's own reader sees it (`soxi <flag>`).
inline std::string soxi(const char* flag, const std::filesystem::path& p) {
  return run(std::string("soxi ") + flag + " '" + p.string() + "' 2>/dev/null");
}

}  // namespace tessarine::wav::testing

#endif  // TESSARINE_CORE_WAV_WAV_TEST_SUPPORT_H_
