/*
 * Feeds decode_file_with small WAV files built byte by byte and shell scripts standing in for
 * ffmpeg, and compares the samples and error texts. MakeWav builds a file from WavOptions, whose
 * defaults describe a 16 kHz mono 16-bit file, so a test names only what it changes. The converter
 * argument tells which path ran: with kNoFfmpeg, a file the decoder reads itself succeeds or gives
 * the reader's error, while one handed to the converter gives "cannot run ffmpeg". Only the
 * resampling part of one test needs ffmpeg installed.
 */
#include "asr/audio/audio.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/test_files/test_files.h"

namespace tessarine::audio {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

constexpr const char* kNoFfmpeg = "tessarine-test-no-such-ffmpeg";

struct WavOptions {
  uint16_t format = 1;
  uint16_t channels = 1;
  uint32_t rate = 16000;
  uint16_t bits = 16;
  bool extensible = false;
  // Unset means the true size; a set 0 is written as 0.
  std::optional<uint32_t> declared;  // data size written in the header
};

void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xFF));
  s.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& s, uint32_t v) {
  put16(s, v & 0xFFFF);
  put16(s, v >> 16);
}

// `data` is appended unchanged, so it must already be in the layout the options describe. The RIFF
// size is that of the bytes really written, even when `declared` differs from them.
std::string MakeWav(const WavOptions& o, const std::string& data) {
  std::string fmtc;
  put16(fmtc, o.extensible ? 0xFFFE : o.format);
  put16(fmtc, o.channels);
  put32(fmtc, o.rate);
  put32(fmtc, o.rate * o.channels * (o.bits / 8));
  put16(fmtc, o.channels * (o.bits / 8));
  put16(fmtc, o.bits);
  if (o.extensible) {
    // Counts the bytes that follow: 2 for the bits, 4 zero bytes, 2 for the format and the 14
    // below. The explicit length 14 keeps the zero bytes, at which a plain literal would end.
    put16(fmtc, 22);
    put16(fmtc, o.bits);
    put32(fmtc, 0);
    put16(fmtc, o.format);
    fmtc += std::string(
        "\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  }
  std::string body = "WAVE";
  body += "JUNK";  // an unrelated chunk before the format is skipped
  put32(body, 4);
  body += "abcd";
  body += "fmt ";
  put32(body, static_cast<uint32_t>(fmtc.size()));
  body += fmtc;
  body += "data";
  put32(body, o.declared.value_or(static_cast<uint32_t>(data.size())));
  body += data;
  std::string out = "RIFF";
  put32(out, static_cast<uint32_t>(body.size()));
  return out + body;
}

template <class T>
std::string Bytes(const std::vector<T>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()),
                     v.size() * sizeof(T));
}

class AudioTest : public testing::Test {
 protected:
  fs::path Write(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the path is used.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // A stand-in converter: a shell script (run as a program, never through a
  // shell line of ours).
  std::string Script(const std::string& name, const std::string& body) {
    fs::path p = Write(name, "#!/bin/sh\n" + body + "\n");
    chmod(p.c_str(), 0755);
    return p.string();
  }

  test_files::TempDir dir_{"audio"};
};

TEST_F(AudioTest, FloatMonoTrackIsReturnedAsStored) {
  // 1e-7 is below one step of 16-bit samples (1/32768), so a detour through integers would turn it
  // to 0.
  std::vector<float> v = {0.0f, 0.5f, -1.0f, 1e-7f, 0.25f};
  auto path = Write("t.wav", MakeWav({.format = 3, .bits = 32}, Bytes(v)));
  auto got = decode_file_with(path, kNoFfmpeg);  // ffmpeg is never needed
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, v);
  got = decode_file_with(
      Write("e.wav",
            MakeWav({.format = 3, .bits = 32, .extensible = true}, Bytes(v))),
      kNoFfmpeg);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, v);
}

TEST_F(AudioTest, IntegerLayoutsAreScaledAndChannelsAveraged) {
  // First frame: 16384 / 32768 = 0.5 and -0.5 average to 0; second: 32767 / 32768 =
  // 0.999969482421875 on both channels.
  std::vector<int16_t> stereo = {16384, -16384, 32767, 32767};
  auto got = decode_file_with(
      Write("s.wav", MakeWav({.channels = 2}, Bytes(stereo))), kNoFfmpeg);
  ASSERT_TRUE(got) << got.error();
  EXPECT_THAT(*got, ElementsAre(0.0f, 0.999969482421875f));

  // Five values in two channels are two whole frames and a half one, which is dropped.
  std::vector<int16_t> five = {1, 2, 3, 4, 5};
  got = decode_file_with(Write("5.wav", MakeWav({.channels = 2}, Bytes(five))),
                         kNoFfmpeg);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->size(), 2u);

  // 24-bit: -8388608 and 4194304; 8-bit (unsigned): 0 and 192; 32-bit.
  got = decode_file_with(
      Write("24.wav", MakeWav({.bits = 24, .extensible = true},
                              std::string("\x00\x00\x80\x00\x00\x40", 6))),
      kNoFfmpeg);
  ASSERT_TRUE(got) << got.error();
  // Three little-endian bytes per sample: -8388608 / 8388608 = -1 and 4194304 / 8388608 = 0.5.
  EXPECT_THAT(*got, ElementsAre(-1.0f, 0.5f));
  got = decode_file_with(
      Write("8.wav", MakeWav({.bits = 8}, std::string("\x00\xC0", 2))),
      kNoFfmpeg);
  ASSERT_TRUE(got) << got.error();
  // Eight-bit samples are centred on 128: (0 - 128) / 128 = -1 and (192 - 128) / 128 = 0.5.
  EXPECT_THAT(*got, ElementsAre(-1.0f, 0.5f));
  // -2147483648 is written as a difference since 2147483648 does not fit an int; 2^29 / 2^31 =
  // 0.25.
  std::vector<int32_t> i32 = {-2147483647 - 1, 1 << 29};
  got = decode_file_with(Write("32.wav", MakeWav({.bits = 32}, Bytes(i32))),
                         kNoFfmpeg);
  ASSERT_TRUE(got) << got.error();
  EXPECT_THAT(*got, ElementsAre(-1.0f, 0.25f));
}

TEST_F(AudioTest, HeaderDataSizeDecides) {
  std::vector<int16_t> v(100, 8192);
  // A header refreshed before the end: only the samples counted then.
  auto got = decode_file_with(
      Write("cut.wav", MakeWav({.declared = 40}, Bytes(v))), kNoFfmpeg);
  ASSERT_TRUE(got) << got.error();
  // 40 announced bytes are 20 two-byte samples; the other 160 bytes of data are ignored.
  EXPECT_EQ(got->size(), 20u);
  got = decode_file_with(Write("zero.wav", MakeWav({.declared = 0}, Bytes(v))),
                         kNoFfmpeg);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->empty());
}

TEST_F(AudioTest, BadSixteenKilohertzWavFilesGiveTheReadersError) {
  std::vector<int16_t> v(100, 1);
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  // The header announces 200 bytes of data; cutting 51 leaves 149.
  std::string full = MakeWav({}, Bytes(v));
  // Every case keeps the 16 kHz rate, and WavReader::open has to accept each: a file it refuses
  // goes to the converter, and the error would then be about ffmpeg.
  const Case cases[] = {
      {"lies", MakeWav({.declared = 0x7FFFFFF0}, Bytes(v)),
       "truncated WAV file"},
      {"streaming", MakeWav({.declared = 0xFFFFFFFF}, Bytes(v)),
       "truncated WAV file"},
      {"short", full.substr(0, full.size() - 51), "truncated WAV file"},
      {"alaw", MakeWav({.format = 6, .bits = 8}, "\x01\x02"),
       "unsupported WAV sample layout"},
      {"double", MakeWav({.format = 3, .bits = 64}, std::string(16, '\0')),
       "unsupported WAV sample layout"},
      {"int12", MakeWav({.bits = 12}, std::string(4, '\0')),
       "unsupported WAV sample layout"},
      {"nochan", MakeWav({.channels = 0}, std::string(4, '\0')), "0 channels"},
  };
  for (const auto& c : cases) {
    auto got = decode_file_with(Write(c.name + ".wav", c.bytes), kNoFfmpeg);
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got.error(), HasSubstr(c.error)) << c.name;
  }
}

// A header announcing gigabytes of samples in a small file is refused
// without first allocating room for what it announces: the decode runs in a
// child whose address space is capped far below that.
TEST_F(AudioTest, LyingHeaderAllocatesNothingItAnnounces) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory cannot live under an "
                  "address-space cap";
#else
  std::vector<int16_t> v(100, 1);
  // 0xFFFFFFF0 bytes are about 2^31 two-byte samples, or 8 GiB once each becomes a four-byte
  // float.
  auto path = Write("huge.wav", MakeWav({.declared = 0xFFFFFFF0}, Bytes(v)));
  // A child, because the lowered limit would otherwise hold for the tests after this one.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    rlimit cap{};
    getrlimit(RLIMIT_AS, &cap);
    cap.rlim_cur = rlim_t{1} << 30;  // 1 GiB; the header asks for 8 GiB
    setrlimit(RLIMIT_AS, &cap);
    try {
      auto got = decode_file_with(path, kNoFfmpeg);
      // _exit ends the child without running the test program's exit handlers. 0 is the expected
      // error, 1 any other outcome, 2 an exception.
      _exit(!got && got.error().find("truncated WAV file") != std::string::npos
                ? 0
                : 1);
    } catch (...) {
      _exit(2);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the decode ran out of memory";
#endif
}

TEST_F(AudioTest, OtherInputGoesToFfmpeg) {
  // Without ffmpeg: a 44.1 kHz WAV file, a text file and a missing file.
  std::vector<int16_t> v(441, 1000);
  auto wav44 = Write("44.wav", MakeWav({.rate = 44100}, Bytes(v)));
  auto txt = Write("notes.txt", "not audio at all\n");
  for (const auto& p : {wav44, txt, dir_ / "missing.wav"}) {
    auto got = decode_file_with(p, kNoFfmpeg);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(),
              "cannot run ffmpeg (needed for non 16 kHz WAV input)");
  }
  // The real ffmpeg resamples the WAV file and refuses the text file.
  auto got = decode_file(wav44);
  ASSERT_TRUE(got) << got.error();  // needs the package ffmpeg
  // 441 samples at 44100 Hz last 10 ms, which is 160 samples at 16 kHz; the margin allows for the
  // resampler's edges.
  EXPECT_NEAR(static_cast<double>(got->size()), 160.0, 8.0);
  got = decode_file(txt);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error(), StartsWith("ffmpeg failed: "));
  EXPECT_GT(got.error().size(), std::string("ffmpeg failed: ").size());
  EXPECT_NE(got.error().back(), '\n');
}

TEST_F(AudioTest, ConverterOutputAndErrors) {
  // The octal bytes are the little-endian floats 0x3F800000 (1.0) and 0x40000000 (2.0); with "xy"
  // the output is 10 bytes, 10 / 4 = 2 samples, and the rest is dropped.
  auto ten =
      Script("ten", "printf '\\000\\000\\200\\077\\000\\000\\000\\100xy'");
  auto got = decode_file_with(dir_ / "in.mp3", ten);
  ASSERT_TRUE(got) << got.error();
  EXPECT_THAT(*got, ElementsAre(1.0f, 2.0f));

  // The byte \377 is not UTF-8 and becomes U+FFFD, which trimming leaves in place while the
  // blanks, newlines and tab around the text go.
  auto fails =
      Script("fails", "printf '  \\n bad input \\377 \\n\\t' >&2; exit 1");
  got = decode_file_with(dir_ / "in.mp3", fails);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "ffmpeg failed: bad input \uFFFD");

  auto empty = Script("empty", "exit 0");
  got = decode_file_with(dir_ / "in.mp3", empty);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->empty());
}

TEST_F(AudioTest, CommandLineAndEmptyInput) {
  // The converter gets exactly its arguments and an empty standard input
  // (wc reports 0 bytes and returns at once instead of waiting for ours).
  // "pipe:0" would make ffmpeg read its standard input instead of the file.
  auto args = Script("args",
                     "for a in \"$@\"; do echo \"$a\"; done >&2; "
                     "echo \"stdin $(wc -c)\" >&2; exit 1");
  // The relative name is looked up in the temporary directory, which holds no such file. The old
  // directory is restored before the first assertion, because a failed one returns and the change
  // holds for the whole process.
  fs::path cwd = fs::current_path();
  fs::current_path(dir_.path());
  auto got = decode_file_with("pipe:0", args);
  auto abs = decode_file_with(dir_ / "x.mp3", args);
  fs::current_path(cwd);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "ffmpeg failed: "
            "-loglevel\nerror\n-i\n./pipe:0\n-f\nf32le\n-ac\n1\n-ar\n"
            "16000\npipe:1\nstdin 0");
  ASSERT_FALSE(abs);
  EXPECT_THAT(abs.error(),
              HasSubstr("\n-i\n" + (dir_ / "x.mp3").string() + "\n"));
}

}  // namespace
}  // namespace tessarine::audio
