// Checks the hand-written declarations of c_api.h against the linked binary:
// every configuration field is set to a sentinel, the library echoes the
// configuration it parsed (debug on) and then refuses it (the files do not
// exist), and every sentinel must show up under its own field name. The
// struct sits at the start of a buffer filled with pointers to
// "TAIL_SENTINEL", which shows up whenever the library reads past the struct.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "asr/sherpa/c_api.h"

namespace {

// Runs `fn` with file descriptor 2 redirected to a temporary file and returns
// what was written there.
template <class Fn>
std::string CaptureStderr(Fn fn) {
  // A writable array, because mkstemp replaces the X characters in place; unlink later needs the
  // name it produced.
  char path[] = "/tmp/tess_sherpa_abi_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  // Pushes out text buffered before the capture, which would otherwise land in the temporary file
  // and be searched as if the library had written it.
  std::fflush(stderr);
  // Keeps a second descriptor on the real stderr, since the next line closes what descriptor 2
  // refers to now.
  int saved = dup(2);
  // Redirecting the descriptor rather than the stdio stream also catches output from the library's
  // own streams, as long as it goes to descriptor 2.
  dup2(fd, 2);
  fn();
  // Must come before the restore, or text still buffered would go to the real stderr and be
  // missing from the result.
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string out;
  // After dup2 both descriptors share one file offset, which the writes have moved to the end.
  // Without the rewind the first read would return nothing.
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  // Signed, so that the loop stops on end of file (0) and on a read error (-1) alike.
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, n);
  close(fd);
  unlink(path);
  return out;
}

// A 4 KiB buffer whose every 8-byte word points at "TAIL_SENTINEL"; the
// config under test is placed at its start.
struct TailBuffer {
  // The alignment makes the byte array fit for placing a config that holds pointers. The largest
  // config is 624 bytes, which leaves 3472 bytes, or 434 sentinel pointers, behind it.
  alignas(16) unsigned char bytes[4096];
  TailBuffer() {
    static const char* const kTail = "TAIL_SENTINEL";
    for (std::size_t i = 0; i < sizeof bytes; i += sizeof kTail) {
      // Copies the pointer, not the text, so a string member read from beyond the struct leads to
      // a printable string instead of a wild address.
      std::memcpy(bytes + i, &kTail, sizeof kTail);
    }
  }
  template <class T>
  T* Place() {
    // Value-initialisation zeroes the struct's own members and leaves the bytes behind it as the
    // constructor filled them. For the 88-byte detector config, the sentinels start again at byte
    // 88. The object lives inside the buffer, so it must not be deleted or used after the buffer
    // is gone.
    return new (bytes) T{};
  }
};

using Expected = std::vector<std::string>;

// Uses EXPECT rather than ASSERT, so one run lists all missing fields. The search is for
// substrings, independent of the order in which the strings are listed.
void ExpectEchoed(const std::string& out, const Expected& expected) {
  for (const auto& e : expected) {
    EXPECT_NE(out.find(e), std::string::npos) << "missing " << e;
  }
  // Catches a library struct that is longer than the declared one: an extra string member would
  // pick up a pointer from the tail, and its text would appear in the echo.
  EXPECT_EQ(out.find("TAIL_SENTINEL"), std::string::npos)
      << "the library read past the struct";
}

// Reported separately, so that a swapped library shows up as a version mismatch beside whatever
// layout failures it causes.
TEST(SherpaAbiTest, VersionIsThePinnedBuild) {
  EXPECT_STREQ(SherpaOnnxGetVersionStr(), "2.0.3");
  EXPECT_STREQ(SherpaOnnxGetGitSha1(), "38016c6e");
  EXPECT_STREQ(SherpaOnnxGetOnnxruntimeVersionStr(), "1.28.2");
}

TEST(SherpaAbiTest, RecognizerConfigLandsFieldByField) {
  TailBuffer buf;
  auto* c = buf.Place<SherpaOnnxOfflineRecognizerConfig>();
  // Unlike neighbouring values make a swap visible: with the two exchanged, the echo would read
  // sampling_rate=71.
  c->feat_config = {22050, 71};
  auto& m = c->model_config;
  m.transducer = {"S_TR_ENC", "S_TR_DEC", "S_TR_JOIN"};
  m.paraformer.model = "S_PARA";
  m.nemo_ctc.model = "S_NEMO_CTC";
  // Brace lists fill members by position, while the echo prints the library's names for them.
  // Comparing the two is what ties the declared order to the binary, so designated initialisers
  // would weaken the test.
  m.whisper = {"S_WH_ENC", "S_WH_DEC", "S_WH_LANG", "S_WH_TASK", 77, 1, 1};
  m.tdnn.model = "S_TDNN";
  m.tokens = "S_TOKENS";
  m.num_threads = 13;
  m.debug = 1;
  m.provider = "S_PROVIDER";
  m.model_type = "S_MODEL_TYPE";
  m.modeling_unit = "S_UNIT";
  m.bpe_vocab = "S_BPE";
  m.telespeech_ctc = "S_TELE";
  m.sense_voice = {"S_SV_MODEL", "S_SV_LANG", 1};
  m.moonshine = {"S_MS_PRE", "S_MS_ENC", "S_MS_UNC", "S_MS_CACHED",
                 "S_MS_MERGED"};
  m.fire_red_asr = {"S_FR_ENC", "S_FR_DEC"};
  m.dolphin.model = "S_DOLPHIN";
  m.zipformer_ctc.model = "S_ZCTC";
  m.canary = {"S_CAN_ENC", "S_CAN_DEC", "S_CAN_SRC", "S_CAN_TGT", 1};
  m.wenet_ctc.model = "S_WENET";
  m.omnilingual.model = "S_OMNI";
  m.medasr.model = "S_MED";
  // The fractions are sums of powers of two, such as 0.375 = 1/4 + 1/8, so a float holds them
  // exactly and they print without rounding digits.
  m.funasr_nano = {"S_FN_ADAPT", "S_FN_LLM", "S_FN_EMB", "S_FN_TOK", "S_FN_SYS",
                   "S_FN_USER",  333,        0.25f,      0.375f,     4321,
                   "S_FN_LANG",  1,          "S_FN_HOT"};
  m.fire_red_asr_ctc.model = "S_FRCTC";
  m.qwen3_asr = {"S_Q_CONV", "S_Q_ENC", "S_Q_DEC", "S_Q_TOK", 555,
                 66,         0.125f,    0.625f,    8765,      "S_Q_HOT"};
  m.cohere_transcribe = {"S_CO_ENC", "S_CO_DEC", "S_CO_LANG", 1, 1};
  c->lm_config = {"S_LM", 2.5f};
  c->decoding_method = "S_METHOD";
  c->max_active_paths = 17;
  c->hotwords_file = "S_HOTFILE";
  c->hotwords_score = 3.25f;
  c->rule_fsts = "S_RULE_FSTS";
  c->rule_fars = "S_RULE_FARS";
  c->blank_penalty = 4.75f;
  // The expected text for this struct opens with lexicon, so the first string has no counterpart
  // in the list below.
  c->hr = {"S_HR_DICT", "S_HR_LEX", "S_HR_FSTS"};
  c->ctc_fst_decoder_config = {"S_GRAPH", 2999};

  // The sentinel paths name no files, so creation has to return NULL and there is no handle to
  // destroy.
  std::string out = CaptureStderr(
      [&] { EXPECT_EQ(SherpaOnnxCreateOfflineRecognizer(c), nullptr); });
  // The strings follow the library's print order, not the struct's: hotwords of qwen3_asr is its
  // last member but is printed before max_total_len. Where several families share a field name,
  // the type name or neighbouring fields are included to show which one is meant.
  ExpectEchoed(
      out,
      {"sampling_rate=22050",
       "feature_dim=71",
       "encoder_filename=\"S_TR_ENC\"",
       "decoder_filename=\"S_TR_DEC\"",
       "joiner_filename=\"S_TR_JOIN\"",
       "OfflineParaformerModelConfig(model=\"S_PARA\")",
       "OfflineNemoEncDecCtcModelConfig(model=\"S_NEMO_CTC\")",
       "encoder=\"S_WH_ENC\", decoder=\"S_WH_DEC\", language=\"S_WH_LANG\", "
       "task=\"S_WH_TASK\", tail_paddings=77, enable_token_timestamps=True, "
       "enable_segment_timestamps=True",
       "OfflineTdnnModelConfig(model=\"S_TDNN\")",
       "tokens=\"S_TOKENS\"",
       "num_threads=13",
       "debug=True",
       "provider=\"S_PROVIDER\"",
       "model_type=\"S_MODEL_TYPE\"",
       "modeling_unit=\"S_UNIT\"",
       "bpe_vocab=\"S_BPE\"",
       "telespeech_ctc=\"S_TELE\"",
       "model=\"S_SV_MODEL\", language=\"S_SV_LANG\", use_itn=True",
       "preprocessor=\"S_MS_PRE\", encoder=\"S_MS_ENC\", "
       "uncached_decoder=\"S_MS_UNC\", cached_decoder=\"S_MS_CACHED\", "
       "merged_decoder=\"S_MS_MERGED\"",
       "OfflineFireRedAsrModelConfig(encoder=\"S_FR_ENC\", "
       "decoder=\"S_FR_DEC\")",
       "OfflineDolphinModelConfig(model=\"S_DOLPHIN\")",
       "OfflineZipformerCtcModelConfig(model=\"S_ZCTC\")",
       "encoder=\"S_CAN_ENC\", decoder=\"S_CAN_DEC\", src_lang=\"S_CAN_SRC\", "
       "tgt_lang=\"S_CAN_TGT\", use_pnc=True",
       "OfflineWenetCtcModelConfig(model=\"S_WENET\")",
       "OfflineOmnilingualAsrCtcModelConfig(model=\"S_OMNI\")",
       "OfflineMedAsrCtcModelConfig(model=\"S_MED\")",
       "encoder_adaptor=\"S_FN_ADAPT\", llm=\"S_FN_LLM\", "
       "embedding=\"S_FN_EMB\", tokenizer=\"S_FN_TOK\", "
       "system_prompt=\"S_FN_SYS\", user_prompt=\"S_FN_USER\", "
       "max_new_tokens=333, temperature=0.25, top_p=0.375, seed=4321, "
       "language=\"S_FN_LANG\", itn=True, hotwords=\"S_FN_HOT\"",
       "OfflineFireRedAsrCtcModelConfig(model=\"S_FRCTC\")",
       "conv_frontend=\"S_Q_CONV\", encoder=\"S_Q_ENC\", decoder=\"S_Q_DEC\", "
       "tokenizer=\"S_Q_TOK\", hotwords=\"S_Q_HOT\", max_total_len=555, "
       "max_new_tokens=66, temperature=0.125, top_p=0.625, seed=8765",
       "encoder=\"S_CO_ENC\", decoder=\"S_CO_DEC\", language=\"S_CO_LANG\", "
       "use_punct=True, use_itn=True",
       "OfflineLMConfig(model=\"S_LM\", scale=2.5",
       "OfflineCtcFstDecoderConfig(graph=\"S_GRAPH\", max_active=2999)",
       "decoding_method=\"S_METHOD\"",
       "max_active_paths=17",
       "hotwords_file=\"S_HOTFILE\"",
       "hotwords_score=3.25",
       "blank_penalty=4.75",
       "rule_fsts=\"S_RULE_FSTS\"",
       "rule_fars=\"S_RULE_FARS\"",
       "HomophoneReplacerConfig(lexicon=\"S_HR_LEX\", "
       "rule_fsts=\"S_HR_FSTS\")"});
}

TEST(SherpaAbiTest, VadConfigLandsFieldByField) {
  TailBuffer buf;
  auto* c = buf.Place<SherpaOnnxVadModelConfig>();
  // Both detector configs have the same layout, so their values differ throughout; otherwise an
  // exchange of silero_vad and ten_vad could pass.
  c->silero_vad = {"S_SILERO", 0.375f, 1.25f, 0.625f, 1024, 7.5f};
  c->sample_rate = 8000;
  c->num_threads = 3;
  c->provider = "S_VAD_PROVIDER";
  c->debug = 1;
  c->ten_vad = {"S_TEN", 0.125f, 2.25f, 0.875f, 128, 9.5f};
  std::string out = CaptureStderr([&] {
    EXPECT_EQ(SherpaOnnxCreateVoiceActivityDetector(c, 30.0f), nullptr);
  });
  // Here too the print order differs from memory: window_size is at offset 20 and
  // max_speech_duration at 24, but the echo prints the duration first.
  ExpectEchoed(out,
               {"SileroVadModelConfig(model=\"S_SILERO\", threshold=0.375, "
                "min_silence_duration=1.25, min_speech_duration=0.625, "
                "max_speech_duration=7.5, window_size=1024",
                "TenVadModelConfig(model=\"S_TEN\", threshold=0.125, "
                "min_silence_duration=2.25, min_speech_duration=0.875, "
                "max_speech_duration=9.5, window_size=128)",
                "sample_rate=8000, num_threads=3, provider=\"S_VAD_PROVIDER\", "
                "debug=True)"});
}

TEST(SherpaAbiTest, DiarizationConfigLandsFieldByField) {
  TailBuffer buf;
  auto* c = buf.Place<SherpaOnnxOfflineSpeakerDiarizationConfig>();
  // The inner braces fill the nested pyannote struct. Thread counts 5 and 6 and separate provider
  // names keep the segmentation and embedding settings apart in the echo.
  c->segmentation = {{"S_PYANNOTE", 0.25f}, 5, 1, "S_SEG_PROVIDER"};
  c->embedding = {"S_EMBEDDING", 6, 1, "S_EMB_PROVIDER"};
  c->clustering = {4, 0.625f, 1};
  c->min_duration_on = 0.875f;
  c->min_duration_off = 1.125f;
  std::string out = CaptureStderr([&] {
    EXPECT_EQ(SherpaOnnxCreateOfflineSpeakerDiarization(c), nullptr);
  });
  // The first string runs on past the pyannote bracket into num_threads, debug and provider, which
  // proves that those values belong to the segmentation config.
  ExpectEchoed(
      out,
      {"OfflineSpeakerSegmentationPyannoteModelConfig(model=\"S_PYANNOTE\", "
       "window_shift_ratio=0.25), num_threads=5, debug=True, "
       "provider=\"S_SEG_PROVIDER\")",
       "SpeakerEmbeddingExtractorConfig(model=\"S_EMBEDDING\", "
       "num_threads=6, debug=True, provider=\"S_EMB_PROVIDER\")",
       "FastClusteringConfig(num_clusters=4, threshold=0.625, "
       "compute_confidence=True)",
       "min_duration_on=0.875, min_duration_off=1.125)"});
}

}  // namespace
