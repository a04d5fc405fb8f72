// The native platform module: plain C entry points for the system-audio tap,
// the second microphone path, the microphone permission, the list of processes
// that use audio, and user notifications.
//
// Error-buffer contract (every function that takes `err`/`err_len`): on
// failure, when `err` is non-null and `err_len` > 0, the failure text is copied
// with at most err_len - 1 bytes, the rest of the first err_len - 1 bytes is
// zero-filled and byte err_len - 1 is set to 0. With a null buffer or
// err_len <= 0 nothing is written. On success the buffer is not touched.
//
// Audio callback contract: `samples` holds frames * channels interleaved
// 32-bit floats owned by the module and valid only during the call; `frames`
// may be 0; the call comes on an audio thread and must not block.
#ifndef TESSARINE_QZTAP_QZTAP_H_
#define TESSARINE_QZTAP_QZTAP_H_

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*qz_audio_callback)(void* ctx, const float* samples,
                                  uint32_t frames, uint32_t channels,
                                  double rate);
typedef void (*qz_click_handler)(void);

// Starts the system-audio tap. 0: running; -1: failure (text in `err`),
// also when a tap runs or is being started already. A failed start leaves
// nothing behind: `ctx` may be freed at once. On Linux the running tap
// follows the default output: when another output becomes the default it
// records that one from then on (the blocks may change rate and channel
// count; the switch leaves a short gap in time). When the sound server goes
// away the tap connects again once it is back (again a gap in time). A
// server that cannot be reached at the start (stopped, swapped out, turning
// new clients away, not started yet) is no failure either: the tap starts
// without it (`qz_tap_lost` gives "cannot connect to the sound server: " and
// the server's text) and records once the server answers.
int32_t qz_tap_start(qz_audio_callback callback, void* ctx, char* err,
                     int32_t err_len);
// Stops the tap: first hands on what the server still holds for it (the
// audio of a stall of this process), waiting at most 1 s for it. Returns
// only when no callback can run any more. Always safe,
// from any thread but the callback's own; a start still under way on another
// thread is made to fail instead of being waited for.
void qz_tap_stop(void);

// Whether the running tap has lost its sound server and not got it back
// (it tries again on its own until stopped): 1 with the server's error text
// in `err`; 0 when it records, or no tap runs.
int32_t qz_tap_lost(char* err, int32_t err_len);

// Microphone permission: 0 not determined, 1 restricted, 2 denied,
// 3 authorized; -2 any other status.
int32_t qz_mic_auth_status(void);
// Asks for microphone access, waiting at most `seconds`. 0..3 as above;
// -1 no answer within the wait; -2 any other status.
int32_t qz_mic_request_access(int32_t seconds);

// Starts the second microphone path on the input named by `uid` (null: the
// default input). 0: running; -1: failure (text in `err`), also when the path
// runs or is being started already.
int32_t qz_avmic_start(const char* uid, qz_audio_callback callback, void* ctx,
                       char* err, int32_t err_len);
// Stops the second microphone path: first hands on what the server still
// holds for it, as qz_tap_stop (the last block may be shorter than the
// others). Returns only when no callback can run any more. Always safe, as
// qz_tap_stop.
void qz_avmic_stop(void);

// Writes the process-list text (lines "pid\tbundle\tinput\toutput\n") into
// `out`, cut to out_len - 1 bytes and NUL-terminated. Returns the number of
// bytes written before the NUL; 0 with `out` untouched on any failure.
int32_t qz_input_processes(char* out, int32_t out_len);

// Shows a user notification. 0 shown; 1 permission not granted; 2 adding the
// request failed; 3 no application identity; 4 no answer within 10 s.
int32_t qz_notify(const char* title, const char* body, char* err,
                  int32_t err_len);
// Registers the handler called when the user clicks one of our notifications
// (a later call replaces it). The handler runs on the application's main loop
// (the default GLib context) when one runs, else on the module's own loop.
void qz_notify_set_click_handler(qz_click_handler handler);

#ifdef __cplusplus
}
#endif

#endif  // TESSARINE_QZTAP_QZTAP_H_
