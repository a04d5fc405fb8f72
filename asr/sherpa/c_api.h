// Declarations of the part of the sherpa-onnx flat C interface that the
// speech engine uses, written for the pinned prebuilt library
// (sherpa-onnx-linux-x64 2.0.3, x86-64). The package ships no header, so the
// structs are laid out here by hand, member for member, including the model
// families the engine never sets: the library reads every member, so callers
// must value-initialise every struct ({}), which makes every string NULL (the
// library's default) and every number 0.
//
// Sizes and offsets are pinned by static_asserts below; sherpa_abi_test checks
// them against the binary by letting the library echo a configuration filled
// with sentinels.
//
// Thread-safety is the library's: created objects are used as the engine
// documents it.
#ifndef TESSARINE_ASR_SHERPA_C_API_H_
#define TESSARINE_ASR_SHERPA_C_API_H_

#include <cstddef>
#include <cstdint>

extern "C" {

// ---- Offline recogniser ----------------------------------------------------

struct SherpaOnnxFeatureConfig {
  // Two 4-byte members leave no padding, so model_config follows at offset 8 of the recogniser
  // configuration.
  int32_t sample_rate;
  int32_t feature_dim;
};

// Member order matters more than the size check shows: swapping two of these pointers still gives
// 24 bytes and still compiles. The ABI test is what notices, because the library would echo a
// sentinel under another field name.
struct SherpaOnnxOfflineTransducerModelConfig {
  // Callers pass borrowed C strings here, so the strings behind them must stay alive at least
  // until the create call has returned.
  const char* encoder;
  const char* decoder;
  const char* joiner;
};

// A struct around a single pointer is as large as the pointer itself, 8 bytes, so paraformer at 24
// is followed directly by nemo_ctc at 32.
struct SherpaOnnxOfflineParaformerModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineNemoEncDecCtcModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineWhisperModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  const char* task;
  // Four pointers take 32 bytes and the three integers end at 44; the compiler pads to 48 so that
  // the next struct is aligned to 8. That is why tdnn sits at 40 + 48 = 88.
  int32_t tail_paddings;
  int32_t enable_token_timestamps;
  int32_t enable_segment_timestamps;
};

struct SherpaOnnxOfflineTdnnModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineSenseVoiceModelConfig {
  const char* model;
  const char* language;
  // Ends at byte 20 and is padded to 24. The flag is a 4-byte integer, not a C++ bool, which would
  // put the declaration out of step with the C interface.
  int32_t use_itn;
};

struct SherpaOnnxOfflineMoonshineModelConfig {
  const char* preprocessor;
  const char* encoder;
  const char* uncached_decoder;
  const char* cached_decoder;
  const char* merged_decoder;
};

struct SherpaOnnxOfflineFireRedAsrModelConfig {
  const char* encoder;
  const char* decoder;
};

struct SherpaOnnxOfflineDolphinModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineZipformerCtcModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineCanaryModelConfig {
  const char* encoder;
  const char* decoder;
  const char* src_lang;
  const char* tgt_lang;
  // The four pointers end at 32 and this flag at 36, so four bytes of tail padding bring the size
  // to 40.
  int32_t use_pnc;
};

struct SherpaOnnxOfflineWenetCtcModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineOmnilingualAsrCtcModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineMedAsrCtcModelConfig {
  const char* model;
};

// Strings and numbers are interleaved here, so regrouping members by type would move the later
// ones. The numbers fill bytes 48 to 63, language is at 64, itn at 72, and hotwords at 80 after
// four bytes of padding, for 88 in total.
struct SherpaOnnxOfflineFunASRNanoModelConfig {
  const char* encoder_adaptor;
  const char* llm;
  const char* embedding;
  const char* tokenizer;
  const char* system_prompt;
  const char* user_prompt;
  int32_t max_new_tokens;
  float temperature;
  float top_p;
  int32_t seed;
  const char* language;
  int32_t itn;
  const char* hotwords;
};

struct SherpaOnnxOfflineFireRedAsrCtcModelConfig {
  const char* model;
};

struct SherpaOnnxOfflineQwen3ASRModelConfig {
  const char* conv_frontend;
  const char* encoder;
  const char* decoder;
  const char* tokenizer;
  // The five 4-byte values from here run from offset 32 to 52. Four bytes of padding then put
  // hotwords at 56 and the size at 64.
  int32_t max_total_len;
  int32_t max_new_tokens;
  float temperature;
  float top_p;
  int32_t seed;
  const char* hotwords;
};

struct SherpaOnnxOfflineCohereTranscribeModelConfig {
  const char* encoder;
  const char* decoder;
  const char* language;
  // The two flags fill the last 8 bytes after three pointers, so the struct is 32 bytes without
  // padding.
  int32_t use_punct;
  int32_t use_itn;
};

// The family configurations are embedded by value, not pointed to. Adding, removing or resizing a
// member in one of them therefore shifts what follows it here, and shifts the recogniser
// configuration after model_config as well.
struct SherpaOnnxOfflineModelConfig {
  SherpaOnnxOfflineTransducerModelConfig transducer;
  SherpaOnnxOfflineParaformerModelConfig paraformer;
  SherpaOnnxOfflineNemoEncDecCtcModelConfig nemo_ctc;
  SherpaOnnxOfflineWhisperModelConfig whisper;
  SherpaOnnxOfflineTdnnModelConfig tdnn;
  // Shared by the model families rather than part of one of them. The benchmark's baseline
  // recogniser sets it together with the transducer paths.
  const char* tokens;
  // This and debug share one 8-byte slot, at 104 and 108, so provider follows at 112 without
  // padding.
  int32_t num_threads;
  int32_t debug;
  const char* provider;
  // Names the kind of model for the library; the benchmark's baseline passes "nemo_transducer"
  // beside the three transducer files.
  const char* model_type;
  const char* modeling_unit;
  const char* bpe_vocab;
  const char* telespeech_ctc;
  SherpaOnnxOfflineSenseVoiceModelConfig sense_voice;
  SherpaOnnxOfflineMoonshineModelConfig moonshine;
  SherpaOnnxOfflineFireRedAsrModelConfig fire_red_asr;
  SherpaOnnxOfflineDolphinModelConfig dolphin;
  SherpaOnnxOfflineZipformerCtcModelConfig zipformer_ctc;
  SherpaOnnxOfflineCanaryModelConfig canary;
  SherpaOnnxOfflineWenetCtcModelConfig wenet_ctc;
  SherpaOnnxOfflineOmnilingualAsrCtcModelConfig omnilingual;
  SherpaOnnxOfflineMedAsrCtcModelConfig medasr;
  SherpaOnnxOfflineFunASRNanoModelConfig funasr_nano;
  SherpaOnnxOfflineFireRedAsrCtcModelConfig fire_red_asr_ctc;
  SherpaOnnxOfflineQwen3ASRModelConfig qwen3_asr;
  SherpaOnnxOfflineCohereTranscribeModelConfig cohere_transcribe;
};

struct SherpaOnnxOfflineLMConfig {
  const char* model;
  // A lone float after a pointer ends at 12 and is padded to 16, which puts decoding_method at 512
  // + 16 = 528.
  float scale;
};

struct SherpaOnnxHomophoneReplacerConfig {
  const char* dict_dir;
  const char* lexicon;
  const char* rule_fsts;
};

struct SherpaOnnxOfflineCtcFstDecoderConfig {
  const char* graph;
  int32_t max_active;
};

// Integers and floats alternate with pointers here, so max_active_paths, hotwords_score and
// blank_penalty are each followed by four bytes of padding. For example, max_active_paths at 536
// ends at 540, yet hotwords_file starts at 544.
struct SherpaOnnxOfflineRecognizerConfig {
  SherpaOnnxFeatureConfig feat_config;
  SherpaOnnxOfflineModelConfig model_config;
  SherpaOnnxOfflineLMConfig lm_config;
  const char* decoding_method;
  int32_t max_active_paths;
  const char* hotwords_file;
  float hotwords_score;
  const char* rule_fsts;
  const char* rule_fars;
  float blank_penalty;
  SherpaOnnxHomophoneReplacerConfig hr;
  SherpaOnnxOfflineCtcFstDecoderConfig ctc_fst_decoder_config;
};

// The handle types stay incomplete on purpose of use: callers can hold and pass pointers but
// cannot copy, size or delete the objects. Giving recogniser and stream separate types also lets
// the compiler refuse one where the other is expected.
struct SherpaOnnxOfflineRecognizer;
struct SherpaOnnxOfflineStream;

// NULL when the configuration is refused or a model cannot be loaded.
const SherpaOnnxOfflineRecognizer* SherpaOnnxCreateOfflineRecognizer(
    const SherpaOnnxOfflineRecognizerConfig* config);
// Releases what the create function returned. The handle comes from the library, so it goes back
// through this call and not through delete or free; the benchmark wires it into a unique_ptr
// deleter.
void SherpaOnnxDestroyOfflineRecognizer(
    const SherpaOnnxOfflineRecognizer* recognizer);
// A stream carries one utterance from its samples to its result. The order of calls is create,
// accept the waveform, decode, read the JSON, then destroy the JSON and the stream; the benchmark
// makes a new stream for each piece.
const SherpaOnnxOfflineStream* SherpaOnnxCreateOfflineStream(
    const SherpaOnnxOfflineRecognizer* recognizer);
// The result string has its own destroy function, and the benchmark calls that one first, while
// the stream still exists.
void SherpaOnnxDestroyOfflineStream(const SherpaOnnxOfflineStream* stream);
// Takes mono float samples, and `n` counts samples, not bytes. It is a 32-bit integer, so a caller
// holding a std::size_t length has to narrow it, and the length must fit: at 16 kHz the limit of
// 2147483647 samples is about 37 hours.
void SherpaOnnxAcceptWaveformOffline(const SherpaOnnxOfflineStream* stream,
                                     int32_t sample_rate, const float* samples,
                                     int32_t n);
// Returns nothing: the text is left in the stream, which is why the result is read from the stream
// and not from the recogniser.
void SherpaOnnxDecodeOfflineStream(
    const SherpaOnnxOfflineRecognizer* recognizer,
    const SherpaOnnxOfflineStream* stream);
// A JSON object; freed with SherpaOnnxDestroyOfflineStreamResultJson.
const char* SherpaOnnxGetOfflineStreamResultAsJson(
    const SherpaOnnxOfflineStream* stream);
// Copy what is needed out of the string first, since the pointer is dangling after this call.
void SherpaOnnxDestroyOfflineStreamResultJson(const char* json);

// ---- Voice activity detection ----------------------------------------------

struct SherpaOnnxSileroVadModelConfig {
  // Same member types in the same order as the ten_vad configuration below, so mixing the two up
  // would not change a single offset. The pointer and five 4-byte values end at 28, padded to 32.
  const char* model;
  float threshold;
  float min_silence_duration;
  float min_speech_duration;
  // An integer between floats of the same width. Swapping it with a neighbour would keep the size,
  // and the library would read the bits of one type as the other; its offset is therefore pinned
  // at 20.
  int32_t window_size;
  float max_speech_duration;
};

struct SherpaOnnxTenVadModelConfig {
  const char* model;
  float threshold;
  float min_silence_duration;
  float min_speech_duration;
  int32_t window_size;
  float max_speech_duration;
};

struct SherpaOnnxVadModelConfig {
  SherpaOnnxSileroVadModelConfig silero_vad;
  // The detector's feeding function has no rate argument, so this value is what tells the library
  // how fast the samples run.
  int32_t sample_rate;
  int32_t num_threads;
  const char* provider;
  // Ends at 52; four bytes of padding align the pointer that opens ten_vad, at 56.
  int32_t debug;
  SherpaOnnxTenVadModelConfig ten_vad;
};

// One detected stretch of speech: `start` is the index of its first sample,
// counted from the first sample fed to the detector.
struct SherpaOnnxSpeechSegment {
  // A 32-bit sample index that keeps counting over the whole input, so at 16 kHz it reaches its
  // limit after about 37 hours. Four bytes of padding follow before the pointer at offset 8.
  int32_t start;
  float* samples;
  // Number of floats behind `samples`. The segment therefore covers the half-open range from start
  // to start + n: start 16000 with n 8000 ends before sample 24000.
  int32_t n;
};

struct SherpaOnnxVoiceActivityDetector;

// Returns NULL when the configuration is refused, as the ABI test expects for a model file that
// does not exist. The buffer size is in seconds, while the sizes passed with samples are counts.
const SherpaOnnxVoiceActivityDetector* SherpaOnnxCreateVoiceActivityDetector(
    const SherpaOnnxVadModelConfig* config, float buffer_size_in_seconds);
void SherpaOnnxDestroyVoiceActivityDetector(
    const SherpaOnnxVoiceActivityDetector* vad);
// Feeding does not return segments. Finished ones queue up inside the detector and are taken out
// with Empty, Front and Pop.
void SherpaOnnxVoiceActivityDetectorAcceptWaveform(
    const SherpaOnnxVoiceActivityDetector* vad, const float* samples,
    int32_t n);
// Nonzero means that no finished segment is waiting. Check it before Front, and again after each
// Pop, as one feeding call can complete several segments.
int32_t SherpaOnnxVoiceActivityDetectorEmpty(
    const SherpaOnnxVoiceActivityDetector* vad);
// A heap copy: free with SherpaOnnxDestroySpeechSegment, then Pop.
const SherpaOnnxSpeechSegment* SherpaOnnxVoiceActivityDetectorFront(
    const SherpaOnnxVoiceActivityDetector* vad);
// Frees the copy together with its samples, so a pointer into `samples` must not outlive this
// call. The detector's own queue is untouched.
void SherpaOnnxDestroySpeechSegment(const SherpaOnnxSpeechSegment* segment);
// Removes the oldest segment from the queue. A loop that skips it gets the same segment from Front
// again and does not end.
void SherpaOnnxVoiceActivityDetectorPop(
    const SherpaOnnxVoiceActivityDetector* vad);
// Call it once the input has ended: speech still open at that point is closed and queued as a
// segment. Without it, a recording that stops in mid-sentence would lose its tail, so drain the
// queue again afterwards.
void SherpaOnnxVoiceActivityDetectorFlush(
    const SherpaOnnxVoiceActivityDetector* vad);
// Back to the state of a new detector: segments, buffered samples and the
// model's state are dropped.
void SherpaOnnxVoiceActivityDetectorReset(
    const SherpaOnnxVoiceActivityDetector* vad);

// ---- Offline speaker diarization --------------------------------------------

struct SherpaOnnxOfflineSpeakerSegmentationPyannoteModelConfig {
  const char* model;
  // Ends at 12 and is padded to 16, so num_threads of the enclosing configuration starts there.
  float window_shift_ratio;
};

struct SherpaOnnxOfflineSpeakerSegmentationModelConfig {
  SherpaOnnxOfflineSpeakerSegmentationPyannoteModelConfig pyannote;
  // The segmentation and embedding models have their own thread count, debug flag and provider, so
  // setting them on one leaves the other unchanged.
  int32_t num_threads;
  int32_t debug;
  const char* provider;
};

struct SherpaOnnxSpeakerEmbeddingExtractorConfig {
  const char* model;
  int32_t num_threads;
  int32_t debug;
  const char* provider;
};

struct SherpaOnnxFastClusteringConfig {
  // A positive number of clusters fixes how many speakers come out; the threshold matters when
  // that number is not known beforehand.
  int32_t num_clusters;
  float threshold;
  int32_t compute_confidence;
};

struct SherpaOnnxOfflineSpeakerDiarizationConfig {
  SherpaOnnxOfflineSpeakerSegmentationModelConfig segmentation;
  SherpaOnnxSpeakerEmbeddingExtractorConfig embedding;
  // Twelve bytes with 4-byte alignment, so min_duration_on follows at 56 + 12 = 68 without
  // padding. The last float ends at 76, and the pointers inside the struct round the size up to
  // 80.
  SherpaOnnxFastClusteringConfig clustering;
  float min_duration_on;
  float min_duration_off;
};

struct SherpaOnnxOfflineSpeakerDiarizationSegment {
  // Start and end are seconds as floats, unlike the detector's segments, which count samples.
  float start;
  float end;
  int32_t speaker;
  float confidence;
};

struct SherpaOnnxOfflineSpeakerDiarization;
struct SherpaOnnxOfflineSpeakerDiarizationResult;

// Returns NULL when the configuration is refused, for instance when a model file is missing, so
// check the handle before processing.
const SherpaOnnxOfflineSpeakerDiarization*
SherpaOnnxCreateOfflineSpeakerDiarization(
    const SherpaOnnxOfflineSpeakerDiarizationConfig* config);
void SherpaOnnxDestroyOfflineSpeakerDiarization(
    const SherpaOnnxOfflineSpeakerDiarization* sd);
// Takes the whole recording in one call, because speakers are told apart by clustering over the
// full track. The result is a separate object with its own destroy function.
const SherpaOnnxOfflineSpeakerDiarizationResult*
SherpaOnnxOfflineSpeakerDiarizationProcess(
    const SherpaOnnxOfflineSpeakerDiarization* sd, const float* samples,
    int32_t n);
// The sorted array carries no length of its own, so read this count while the result still exists.
int32_t SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments(
    const SherpaOnnxOfflineSpeakerDiarizationResult* r);
// An array of GetNumSegments segments, freed with ...DestroySegment.
const SherpaOnnxOfflineSpeakerDiarizationSegment*
SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime(
    const SherpaOnnxOfflineSpeakerDiarizationResult* r);
// Takes the pointer to the first element and frees the whole array, so it is called once per array
// and not once per segment.
void SherpaOnnxOfflineSpeakerDiarizationDestroySegment(
    const SherpaOnnxOfflineSpeakerDiarizationSegment* s);
// Does not stand in for the array's destroy call: result and sorted array are released separately.
void SherpaOnnxOfflineSpeakerDiarizationDestroyResult(
    const SherpaOnnxOfflineSpeakerDiarizationResult* r);

// ---- Version --------------------------------------------------------------

const char* SherpaOnnxGetVersionStr(void);
// The version functions hand out strings that have no destroy function here; callers read them and
// leave them alone.
const char* SherpaOnnxGetGitSha1(void);
const char* SherpaOnnxGetGitDate(void);
const char* SherpaOnnxGetOnnxruntimeVersionStr(void);

}  // extern "C"

// Layout of the pinned binary (x86-64). A mismatch here means the
// declarations above no longer describe the library that is linked.
#define TESS_SHERPA_LAYOUT(type, member, offset) \
  static_assert(offsetof(type, member) == (offset), #type "." #member)
// Checked first because the numbers below rest on 8-byte pointers; a 32-bit build stops here with
// a readable message.
static_assert(sizeof(void*) == 8, "the pinned library is x86-64");
static_assert(sizeof(SherpaOnnxFeatureConfig) == 8);
static_assert(sizeof(SherpaOnnxOfflineTransducerModelConfig) == 24);
static_assert(sizeof(SherpaOnnxOfflineWhisperModelConfig) == 48);
static_assert(sizeof(SherpaOnnxOfflineSenseVoiceModelConfig) == 24);
static_assert(sizeof(SherpaOnnxOfflineMoonshineModelConfig) == 40);
static_assert(sizeof(SherpaOnnxOfflineFireRedAsrModelConfig) == 16);
static_assert(sizeof(SherpaOnnxOfflineCanaryModelConfig) == 40);
static_assert(sizeof(SherpaOnnxOfflineFunASRNanoModelConfig) == 88);
static_assert(sizeof(SherpaOnnxOfflineQwen3ASRModelConfig) == 64);
static_assert(sizeof(SherpaOnnxOfflineCohereTranscribeModelConfig) == 32);
static_assert(sizeof(SherpaOnnxOfflineLMConfig) == 16);
static_assert(sizeof(SherpaOnnxHomophoneReplacerConfig) == 24);
static_assert(sizeof(SherpaOnnxOfflineCtcFstDecoderConfig) == 16);
// The last member closes the sum: cohere_transcribe at 472 plus its 32 bytes gives 504.
static_assert(sizeof(SherpaOnnxOfflineModelConfig) == 504);
// The offsets form a chain, which also covers the one-pointer structs that have no size check of
// their own: dolphin at 232 and zipformer_ctc at 240 leave exactly 8 bytes for dolphin.
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineModelConfig, transducer, 0);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineModelConfig, paraformer, 24);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineModelConfig, nemo_ctc, 32);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineModelConfig, whisper, 40);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineModelConfig, tdnn, 88);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineModelConfig, tokens, 96);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineModelConfig, num_threads, 104);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineModelConfig, debug, 108);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineModelConfig, provider, 112);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineModelConfig, model_type, 120);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineModelConfig, modeling_unit, 128);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineModelConfig, bpe_vocab, 136);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineModelConfig, telespeech_ctc, 144);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineModelConfig, sense_voice, 152);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineModelConfig, moonshine, 176);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineModelConfig, fire_red_asr, 216);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineModelConfig, dolphin, 232);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineModelConfig, zipformer_ctc, 240);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineModelConfig, canary, 248);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineModelConfig, wenet_ctc, 288);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineModelConfig, omnilingual, 296);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineModelConfig, medasr, 304);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineModelConfig, funasr_nano, 312);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineModelConfig, fire_red_asr_ctc, 400);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineModelConfig, qwen3_asr, 408);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineModelConfig, cohere_transcribe, 472);
// ctc_fst_decoder_config at 608 plus its 16 bytes gives 624.
static_assert(sizeof(SherpaOnnxOfflineRecognizerConfig) == 624);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineRecognizerConfig, feat_config, 0);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineRecognizerConfig, model_config, 8);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineRecognizerConfig, lm_config, 512);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineRecognizerConfig, decoding_method, 528);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineRecognizerConfig, max_active_paths, 536);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineRecognizerConfig, hotwords_file, 544);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineRecognizerConfig, hotwords_score, 552);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineRecognizerConfig, rule_fsts, 560);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineRecognizerConfig, rule_fars, 568);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineRecognizerConfig, blank_penalty, 576);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineRecognizerConfig, hr, 584);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineRecognizerConfig, ctc_fst_decoder_config,
                   608);

static_assert(sizeof(SherpaOnnxSileroVadModelConfig) == 32);
TESS_SHERPA_LAYOUT(SherpaOnnxSileroVadModelConfig, threshold, 8);
TESS_SHERPA_LAYOUT(SherpaOnnxSileroVadModelConfig, min_silence_duration, 12);
TESS_SHERPA_LAYOUT(SherpaOnnxSileroVadModelConfig, min_speech_duration, 16);
TESS_SHERPA_LAYOUT(SherpaOnnxSileroVadModelConfig, window_size, 20);
TESS_SHERPA_LAYOUT(SherpaOnnxSileroVadModelConfig, max_speech_duration, 24);
static_assert(sizeof(SherpaOnnxTenVadModelConfig) == 32);
static_assert(sizeof(SherpaOnnxVadModelConfig) == 88);
TESS_SHERPA_LAYOUT(SherpaOnnxVadModelConfig, sample_rate, 32);
TESS_SHERPA_LAYOUT(SherpaOnnxVadModelConfig, num_threads, 36);
TESS_SHERPA_LAYOUT(SherpaOnnxVadModelConfig, provider, 40);
TESS_SHERPA_LAYOUT(SherpaOnnxVadModelConfig, debug, 48);
TESS_SHERPA_LAYOUT(SherpaOnnxVadModelConfig, ten_vad, 56);
static_assert(sizeof(SherpaOnnxSpeechSegment) == 24);
TESS_SHERPA_LAYOUT(SherpaOnnxSpeechSegment, samples, 8);
TESS_SHERPA_LAYOUT(SherpaOnnxSpeechSegment, n, 16);

static_assert(sizeof(SherpaOnnxOfflineSpeakerSegmentationPyannoteModelConfig) ==
              16);
static_assert(sizeof(SherpaOnnxOfflineSpeakerSegmentationModelConfig) == 32);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineSpeakerSegmentationModelConfig, num_threads,
                   16);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineSpeakerSegmentationModelConfig, debug, 20);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineSpeakerSegmentationModelConfig, provider,
                   24);
static_assert(sizeof(SherpaOnnxSpeakerEmbeddingExtractorConfig) == 24);
TESS_SHERPA_LAYOUT(SherpaOnnxSpeakerEmbeddingExtractorConfig, num_threads, 8);
TESS_SHERPA_LAYOUT(SherpaOnnxSpeakerEmbeddingExtractorConfig, debug, 12);
TESS_SHERPA_LAYOUT(SherpaOnnxSpeakerEmbeddingExtractorConfig, provider, 16);
static_assert(sizeof(SherpaOnnxFastClusteringConfig) == 12);
static_assert(sizeof(SherpaOnnxOfflineSpeakerDiarizationConfig) == 80);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineSpeakerDiarizationConfig, embedding, 32);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineSpeakerDiarizationConfig, clustering, 56);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineSpeakerDiarizationConfig, min_duration_on,
                   68);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineSpeakerDiarizationConfig, min_duration_off,
                   72);
static_assert(sizeof(SherpaOnnxOfflineSpeakerDiarizationSegment) == 16);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineSpeakerDiarizationSegment, speaker, 8);
TESS_SHERPA_LAYOUT(SherpaOnnxOfflineSpeakerDiarizationSegment, confidence, 12);
#undef TESS_SHERPA_LAYOUT

#endif  // TESSARINE_ASR_SHERPA_C_API_H_
