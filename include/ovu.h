/*
 * ovu: speech enhancement for a four-microphone array.
 *
 * The whole public surface of the library: the beamformer (OvuBf_*), which
 * takes 128 interleaved samples from each of four microphones per call and
 * returns 128 samples of one enhanced channel, and the voice activity
 * detector (OvuVad_*), which the beamformer uses internally and which is
 * also offered on its own.
 *
 * The caller owns all memory. Ask for the size of a working buffer, allocate
 * it (aligned to OVU_BF_BUFFER_ALIGNMENT bytes for the beamformer and
 * OVU_VAD_BUFFER_ALIGNMENT for a detector; malloc's memory is), and pass it
 * to the init function; the handle is the buffer's address. Every entry point reports failure through its return
 * value and one line on standard output (or to the sink of OvuLog_Setsink).
 *
 * Usable from C and C++.
 */
#ifndef OVU_H
#define OVU_H

#include <stdint.h>

#if defined(OVU_STATIC_DEFINE)
#define OVU_API
#elif defined(_WIN32)
#define OVU_API
#else
#define OVU_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---------------------------------------------------------------------------
 * Log-line tags. Every tagged line is printed as "[<tag>] <text>".
 * ------------------------------------------------------------------------- */
#define ALGO_MSG_ERR "ALGO_MSG_ERR"
#define ALGO_MSG_MSG "ALGO_MSG_MSG"

/* Where the library's lines go. By default each line is printed on standard
 * output. A sink set here is handed each line instead: one NUL-terminated
 * string holding exactly what would have been printed, its line end
 * included ("\r\n", "\t\n", "\n" or the newline puts adds; one line has
 * none), and the `user` pointer given with the sink. NULL restores standard
 * output. The setting holds for the whole process.
 *
 * The sink runs on the thread that made the library call, inside that call,
 * so a caller can tell one call's lines from another's (in thread-local
 * storage, say). It must not call the library. Each line is formatted into
 * a buffer of OVU_LOG_LINE_MAX bytes on the stack (no line the library
 * prints is longer); no heap and no lock are used.
 *
 * A change while other threads are inside the library is safe: each line
 * goes either to the old sink with its user pointer or to the new one with
 * its own, never a mix of the two. A line under way on another thread may
 * still reach the old sink just after OvuLog_Setsink returns: keep the old
 * sink and its data valid until those calls have ended. Calls of
 * OvuLog_Setsink must not overlap one another. */
#define OVU_LOG_LINE_MAX 512u
typedef void (*OvuLogSink)(const char *line, void *user);
OVU_API void OvuLog_Setsink(OvuLogSink sink, void *user);

/* ---------------------------------------------------------------------------
 * Beamformer
 * ------------------------------------------------------------------------- */

/* The fixed sizes and the accepted values, for callers that check or offer
 * them (the library refuses anything else, with the status codes below). */
#define OVU_FRAME_SAMPLES        128u /* samples per microphone and frame    */
#define OVU_MIC_COUNT            4u   /* microphones                         */
/* Delay from an input sample to the output sample it becomes: each of the
 * two analysis-synthesis passes (the beam, then the suppressor) delays by
 * its 512-sample window less one frame, 384 samples. */
#define OVU_OUTPUT_LATENCY       768u
/* Sample rates of OvuBf_Config, in Hz: an initialiser for an array. */
#define OVU_SUPPORTED_RATES      {8000u, 16000u, 32000u, 48000u}
#define OVU_SUPPORTED_RATE_COUNT 4
/* Accepted ranges of BfConfigParam. noise_gate_dbfs is limited to its
 * range; the others are refused outside theirs. */
#define OVU_NOISE_GATE_DBFS_MIN  (-80)
#define OVU_NOISE_GATE_DBFS_MAX  0
#define OVU_NS_MODE_MAX          30u  /* noise_supression_mode: 0 .. this    */
#define OVU_OUTPUT_GAIN_MIN      0.0f /* output_gain: this or more, finite   */


/* Status codes. The hexadecimal digits count on as decimal numbers:
 * 0x10000310 follows 0x10000309. */
#define BF_OK                    0x00000000u
#define BF_ERR_NOT_INIT          0x10000301u /* OvuBf_Init was not called  */
#define BF_ERR_NULL_CONFIG       0x10000302u /* configuration record NULL  */
#define BF_ERR_INVALID_HANDLE    0x10000303u /* NULL handle or bad magic   */
#define BF_ERR_NOISE_ESTIMATION  0x10000304u /* noise_estimation not 0/1   */
#define BF_ERR_VAD_ENABLE        0x10000305u /* vad_enable not 0/1         */
#define BF_ERR_OUTPUT_GAIN       0x10000306u /* output_gain below 0        */
#define BF_ERR_NS_MODE           0x10000307u /* noise_supression_mode high */
#define BF_ERR_NULL_INPUT        0x10000308u /* NULL sample or value buffer */
#define BF_ERR_SAMPLE_RATE       0x10000309u /* not 8, 16, 32 or 48 kHz    */
#define BF_ERR_POINT_NUMBER      0x10000310u /* frame length not 128       */
#define BF_ERR_MIC_NUMBER        0x10000311u /* microphone count not 4     */
#define BF_ERR_NOT_CONFIGURED    0x10000312u /* OvuBf_Config not yet called */
#define BF_ERR_BUSY              0x10000313u /* Config and Run overlap     */
#define BF_ERR_ARRAY_GEOMETRY    0x10000314u /* array_geometry not 0/1     */
#define BF_ERR_MISALIGNED        0x10000315u /* handle not on an 8-byte boundary */
#define BF_ERR_LOADING           0x10000316u /* loading not in 0.0001 .. 1       */
#define BF_ERR_LOOK              0x10000317u /* look direction not finite        */
#define BF_ERR_NULL_POSITIONS    0x10000318u /* positions pointer NULL           */
#define BF_ERR_POSITION_VALUE    0x10000319u /* a coordinate not finite          */
#define BF_ERR_COINCIDENT_MICS   0x10000320u /* two microphones closer than 5 mm */
#define BF_ERR_APERTURE          0x10000321u /* two microphones over 0.5 m apart */
#define BF_ERR_NULL_DIRECTION    0x10000322u /* direction output pointer NULL    */
#define BF_NO_DIRECTION          0x10000323u /* no direction estimate yet        */
#define BF_ERR_FOLLOW            0x10000324u /* follow not 0/1                   */
#define BF_ERR_ECHO_MISALIGNED   0x10000325u /* echo buffer not on an 8-byte boundary */
#define BF_ERR_ECHO_BUFFER_SIZE  0x10000326u /* echo buffer smaller than the rate needs */
#define BF_ERR_NULL_PLAYBACK     0x10000327u /* playback pointer NULL            */
#define BF_ERR_NO_ECHO_BUFFER    0x10000328u /* playback given, no echo buffer set */
#define BF_ERR_NULL_ECHO_DELAY   0x10000329u /* echo delay output pointer NULL   */
#define BF_NO_ECHO_DELAY         0x10000330u /* no echo delay found yet          */
#define BF_ERR_LEVEL_TARGET      0x10000331u /* level target not 0 nor -40 .. -10 */
#define BF_ERR_LEVEL_GAIN        0x10000332u /* level max_gain not in 0 .. 40    */
#define BF_ERR_DEREVERB_TAPS     0x10000333u /* dereverberation taps not 0 or 2 .. 8 */
#define BF_ERR_NULL_DEREVERB_BUFFER 0x10000334u /* dereverberation buffer NULL */
#define BF_ERR_DEREVERB_MISALIGNED 0x10000335u /* dereverberation buffer not on an 8-byte boundary */
#define BF_ERR_DEREVERB_BUFFER_SIZE 0x10000336u /* dereverberation buffer smaller than needed */
#define BF_ERR_REVERB            0x10000337u /* late reverberation setting not 0/1 */
#define BF_ERR_NULL_REVERB       0x10000338u /* decay time output pointer NULL */
#define BF_NO_REVERB_ESTIMATE    0x10000339u /* no decay time estimate (yet)     */
#define BF_ERR_DIRECTION_MODE    0x10000340u /* direction mode not 0/1           */

/* Alignment, in bytes, of a beamformer working buffer. OvuBf_Init and
 * OvuBf_Reset refuse (NULL and one line) a buffer that does not start on
 * such a boundary; every other beamformer call refuses such a handle with
 * BF_ERR_MISALIGNED, before reading it. */
#define OVU_BF_BUFFER_ALIGNMENT  8u

/* Initialisation parameters of OvuBf_Init and OvuBf_Reset. */
typedef struct BfInitParam {
    uint32_t point_number; /* samples per microphone and frame: 128       */
    uint32_t sample_rate;  /* Hz: 8000, 16000, 32000 or 48000             */
    uint32_t mic_distance; /* microphone spacing in whole centimetres     */
    uint32_t mic_number;   /* microphones: 4                              */
} BfInitParam;

/* Run-time configuration of OvuBf_Config, filled by OvuBf_Get_Config. */
typedef struct BfConfigParam {
    uint32_t temperature;           /* air temperature, degrees Celsius   */
    int32_t  noise_gate_dbfs;       /* -80 .. 0; limited and written back */
    uint32_t noise_supression_mode; /* suppressor strength, tenths        */
    uint32_t noise_estimation;      /* 0 exponential, 1 sliding window    */
    float    output_gain;           /* 0 or more                          */
    uint32_t vad_enable;            /* 1: no adaptation on voiced frames  */
} BfConfigParam;

/* Array geometries of OvuBf_Setshape. */
#define BF_GEOMETRY_LINEAR      0u
#define BF_GEOMETRY_HALF_CIRCLE 1u

OVU_API uint32_t OvuBf_GetBufferSize(void);
OVU_API void *OvuBf_Init(void *working_buffer, const BfInitParam *init_param);
/* Checks its arguments before it clears anything: a refused reset (NULL
 * record, frame length or microphone count not supported, misaligned or
 * uninitialised handle) leaves the handle exactly as it was. */
OVU_API void *OvuBf_Reset(void *handle, const BfInitParam *init_param);
OVU_API uint32_t OvuBf_Config(void *handle, BfConfigParam *config);
OVU_API uint32_t OvuBf_Get_Config(void *handle, BfConfigParam *config);
OVU_API uint32_t OvuBf_Setshape(void *handle, uint32_t array_geometry);
/* The diagonal loading of the weight solve: the value added to the real
 * diagonal of the copy of each bin's noise covariance that is solved. The
 * covariance has unit trace by construction, so the value is relative to
 * it: small values null a directional noise deeply (the default, 0.0001,
 * which OvuBf_Init and OvuBf_Reset set), large ones trade that for
 * robustness against reverberation and steering errors (at 1 the beam is
 * close to delay-and-sum). A finite value from OVU_LOADING_MIN to
 * OVU_LOADING_MAX (OVU_LOADING_MIN, the float nearest 0.0001, gives exactly
 * the default); any other is refused with BF_ERR_LOADING and one line, and
 * changes nothing. Takes effect at the next weight solve; the noise
 * statistics are kept. */
#define OVU_LOADING_DEFAULT 0.0001
#define OVU_LOADING_MIN     0.0001f
#define OVU_LOADING_MAX     1.0f
OVU_API uint32_t OvuBf_Setloading(void *handle, float loading);
/* The look direction: an azimuth in the array's plane, in degrees from the
 * +x axis toward +y, the axes of the positions (OvuBf_Setgeometry; the
 * built-in linear array lies along x, the half circle bulges toward +y).
 * 90 (+y, broadside to the linear array) is the direction of a new handle,
 * and OvuBf_Init and OvuBf_Reset set it. Any finite value is accepted and
 * taken modulo 360 (450 and -270 are 90); a NaN or infinite one is refused
 * with BF_ERR_LOOK and one line, and changes nothing. On a linear array
 * (all four microphones on one line) a direction and its mirror image in
 * that line give the same beam: for the built-in linear array 0 to 180 are
 * distinct and 270 is 90. Takes effect at the next weight solve; the
 * noise statistics are kept (they describe the room, not the look). */
#define OVU_LOOK_DEFAULT 90.0f
OVU_API uint32_t OvuBf_Setlook(void *handle, float azimuth_degrees);
/* Microphone positions of any planar four-microphone array, replacing the
 * shape of OvuBf_Setshape until OvuBf_Setshape is called again (or the
 * handle is reset, which clears the positions as after OvuBf_Init).
 * positions: eight floats, x then y of microphones 0 to 3 (the order of the
 * interleaved input), in metres from any origin: the library centres them
 * on their mean. Refused, each with its code and one line, and changing
 * nothing: a NULL pointer (BF_ERR_NULL_POSITIONS), a coordinate that is
 * not finite (BF_ERR_POSITION_VALUE), two microphones closer than
 * OVU_MIC_SEPARATION_MIN (BF_ERR_COINCIDENT_MICS) and two further apart
 * than OVU_APERTURE_MAX (BF_ERR_APERTURE), tested in that order. Takes
 * effect at the next weight solve; the noise statistics are kept, as on a
 * change of shape: they are measured from the microphones' signals, which
 * the stated positions do not change. OvuBf_Get_Config reports the same
 * record with a custom geometry as with a built-in one: neither the shape
 * nor the positions nor the look are part of BfConfigParam. */
#define OVU_MIC_SEPARATION_MIN 0.005f /* metres */
#define OVU_APERTURE_MAX       0.5f   /* metres */
OVU_API uint32_t OvuBf_Setgeometry(void *handle, const float positions[8]);
/* The talker's direction, estimated on every frame from the four
 * microphones' spectra (steered response power with the phase transform,
 * over frames the built-in detector marks as speech, smoothed with a
 * quarter-second memory), in the look direction's convention: degrees from
 * +x toward +y, in [0, 360); on a linear array, which cannot tell a
 * direction from its mirror image, in the half plane (0 to 180 for the
 * built-in linear array). The estimate is kept, not aged, through pauses.
 * confidence: from 0 to 1, the response's peak less its mean over all
 * directions, as a share of the peak of one perfectly coherent plane wave
 * (every bin and pair of microphones in phase). One talker well above the
 * noise gives 0.6 to 0.76, one 5 dB above diffuse noise about 0.5, one at
 * 0 dB about 0.3, diffuse noise alone under 0.05: OVU_FOLLOW_CONFIDENCE
 * (0.2) is the level follow mode trusts, and a fair one for callers.
 * Returns BF_OK with both written, or BF_NO_DIRECTION (no line printed,
 * both outputs untouched) until the first estimate: after about 0.1 s of
 * speech once the shape or positions and the configuration are set, and
 * again after OvuBf_Setshape, OvuBf_Setgeometry or an OvuBf_Config that
 * changes the temperature, which start the estimate afresh. Refused, each with its code and one line: the
 * handle as by the other calls, then a NULL output pointer
 * (BF_ERR_NULL_DIRECTION). */
OVU_API uint32_t OvuBf_Get_Direction(void *handle, float *azimuth_degrees, float *confidence);
/* Follow mode: on (1), the look direction moves to the direction estimate
 * once the estimate has stood, with a confidence of OVU_FOLLOW_CONFIDENCE
 * or more, further than OVU_FOLLOW_HYSTERESIS_DEGREES from the look (or
 * from its mirror image on a linear array) on every frame for
 * OVU_FOLLOW_HOLD_SECONDS; a frame that is close, or unsure, starts the
 * count again. The beam therefore stays where it is through pauses (the
 * estimate does not move without speech), through low-confidence stretches
 * and through an interjection from elsewhere shorter than the hold. The
 * move is the same as OvuBf_Setlook's: it takes effect at the next weight
 * solve and keeps the noise statistics; OvuBf_Setlook still sets the look
 * at any time. Off (0) by default and after OvuBf_Init and OvuBf_Reset; off
 * leaves the look alone. Any other value is refused with BF_ERR_FOLLOW and
 * one line, and changes nothing. */
#define OVU_FOLLOW_CONFIDENCE         0.2f
#define OVU_FOLLOW_HYSTERESIS_DEGREES 10.0f
#define OVU_FOLLOW_HOLD_SECONDS       0.3f
OVU_API uint32_t OvuBf_Setfollow(void *handle, uint32_t on);
/* The direction estimate's weighting of the bins. OVU_DIRECTION_PLAIN (0),
 * the default and the state after OvuBf_Init and OvuBf_Reset: as described
 * at OvuBf_Get_Direction. OVU_DIRECTION_NOISE_AWARE (1): each bin's frame
 * also counts by how little of its spatial signature the beamformer's
 * noise statistics explain, so that a steady directional noise source that
 * rises above its average in a bin does not add its own direction there
 * (nor, in follow mode, draw the look toward it); the bins' weights, and so
 * the confidence, include this. The smoothed estimate is kept across the
 * change, which takes effect from the next frame; a configuration that
 * restarts the estimate keeps the mode. Any other value is refused with
 * BF_ERR_DIRECTION_MODE and one line, and changes nothing. */
#define OVU_DIRECTION_PLAIN       0u
#define OVU_DIRECTION_NOISE_AWARE 1u
OVU_API uint32_t OvuBf_Setdirection_mode(void *handle, uint32_t mode);
/* input: 512 samples, microphones interleaved (4t + m); output: 128 samples;
 * values: three signed 32-bit values, -32768 meaning "no change".
 * On a silent frame the output buffer is not written; callers that need
 * samples write zeros. A frame is silent when microphone 0's last 512
 * samples (this frame and the three before it) are all zero. Such a frame
 * still enters the history and the detector, and OvuBf_Run returns
 * BF_OK. The sample buffers may start at any address (a buffer off the
 * 2-byte boundary is read and written through an aligned copy). */
OVU_API uint32_t OvuBf_Run(void *handle, const int16_t *input, int16_t *output,
                           const int32_t *values);
OVU_API uint32_t OvuBf_Free(void *handle);

/* Echo cancellation: what the device sends to its own loudspeaker (the
 * playback reference) is taken out of each microphone before the
 * beamformer, and what is left of it is suppressed with the noise. The
 * canceller finds the delay from the playback to the microphones by itself
 * (0 to OVU_ECHO_MAX_DELAY_MS) and follows it and the echo path as they
 * change; each microphone's filter spans OVU_ECHO_TAIL_MS after that delay
 * (at 32 and 48 kHz below 4 kHz, half of it from 4 to 8 kHz, and above 8 kHz
 * the echo is suppressed only).
 *
 * Its memory is a second block of the caller's, apart from the working
 * buffer: ask OvuBf_GetEchoBufferSize for the bytes at the handle's rate
 * (0 and one line for a rate the library does not support), allocate them
 * (aligned to OVU_ECHO_BUFFER_ALIGNMENT; malloc's memory is) and attach
 * them with OvuBf_SetEchoBuffer, which starts the canceller afresh. A NULL
 * buffer detaches it; OvuBf_Init and OvuBf_Reset leave the handle without
 * one, as does OvuBf_Free, and the block stays the caller's throughout.
 * Refused, each with its code and one line, changing nothing: the handle
 * as by the other calls, a misaligned block (BF_ERR_ECHO_MISALIGNED), a
 * handle made with a rate, frame or microphone count OvuBf_Run refuses
 * (its code: BF_ERR_SAMPLE_RATE, BF_ERR_POINT_NUMBER, BF_ERR_MIC_NUMBER)
 * and a block smaller than the rate needs (BF_ERR_ECHO_BUFFER_SIZE).
 *
 * OvuBf_Run_Playback is OvuBf_Run with the frame's 128 playback samples:
 * those the device sent to its loudspeaker in the same frame period, mono,
 * at the handle's rate. Refused, each with its code and one line, before
 * anything changes: NULL input, output or values as by OvuBf_Run, a NULL
 * playback (BF_ERR_NULL_PLAYBACK), the handle and configuration as by
 * OvuBf_Run, then a handle without an echo buffer (BF_ERR_NO_ECHO_BUFFER).
 * A playback that has been all zero gives exactly OvuBf_Run's output. On a
 * handle with an echo buffer, OvuBf_Run counts as a frame of silent
 * playback (a frame the caller has no playback for), so the canceller
 * stays in step with the microphones.
 *
 * OvuBf_Get_EchoDelay: the found delay from the playback to the
 * microphones, in samples (a multiple of the frame), or BF_NO_ECHO_DELAY
 * (no line, nothing written) until the canceller has heard enough playback
 * to find it. Refused with a line: the handle as by the other calls, a
 * NULL output (BF_ERR_NULL_ECHO_DELAY), no echo buffer
 * (BF_ERR_NO_ECHO_BUFFER). */
#define OVU_ECHO_BUFFER_ALIGNMENT 8u
#define OVU_ECHO_MAX_DELAY_MS     120u
#define OVU_ECHO_TAIL_MS          128u
OVU_API uint32_t OvuBf_GetEchoBufferSize(uint32_t sample_rate);
OVU_API uint32_t OvuBf_SetEchoBuffer(void *handle, void *echo_buffer, uint32_t bytes);
OVU_API uint32_t OvuBf_Run_Playback(void *handle, const int16_t *input, const int16_t *playback,
                                    int16_t *output, const int32_t *values);
OVU_API uint32_t OvuBf_Get_EchoDelay(void *handle, int32_t *delay_samples);

/* Gain control, after the noise suppressor: a digital gain that brings the
 * active speech level of the output (its RMS over the frames with speech,
 * as ITU-T P.56 measures it) toward target_dbfs, for talkers near and far.
 * The gain adapts only on frames that stand clearly above the output's own
 * noise floor (so it never rises on noise, whatever the absolute level)
 * and slowly: up by at most 10 dB and down by at most 20 dB per second of
 * speech, from 0 dB on a fresh start, within -20 dB and max_gain_db. In
 * pauses the gain falls back to at most 2 dB and to no more than the
 * suppressor removed there, so the floor of the pauses is not raised
 * above the suppressor's input; a limiter keeps every sample at or below
 * -1 dBFS, so nothing clips. target_dbfs OVU_LEVEL_OFF (0) turns it off,
 * as OvuBf_Init and OvuBf_Reset leave it: then the output is exactly as
 * without it. While on, new values take effect from the next frame and
 * what has been learnt is kept; turned on from off it starts afresh.
 * Refused, each with its code and one line, changing nothing: the handle
 * as by the other calls, a target neither OVU_LEVEL_OFF nor within
 * OVU_LEVEL_TARGET_MIN .. OVU_LEVEL_TARGET_MAX (BF_ERR_LEVEL_TARGET), a
 * max_gain_db not within 0 .. OVU_LEVEL_GAIN_MAX (BF_ERR_LEVEL_GAIN; also
 * when turning off). */
#define OVU_LEVEL_OFF        0.0f
#define OVU_LEVEL_TARGET_MIN (-40.0f) /* dBFS */
#define OVU_LEVEL_TARGET_MAX (-10.0f) /* dBFS */
#define OVU_LEVEL_GAIN_MAX   40.0f    /* dB   */
OVU_API uint32_t OvuBf_Setlevel(void *handle, float target_dbfs, float max_gain_db);

/* Late reverberation in the suppressor: on (1), the room's tail (the beam's
 * power of 50 ms before, decayed as the room's decay time says) is added to
 * the noise the suppressor's gain works against, so that the reverberation
 * that fills the speech's pauses and blurs its offsets is suppressed like
 * noise. The decay time is estimated blind, on every frame while this is
 * on, from the free decays of the beam's band levels after speech offsets
 * (in free field it stays short and adds little). Off (0) by default and
 * after OvuBf_Init and OvuBf_Reset, which also clear the estimate; off
 * leaves every output as it was. Any other value is refused with
 * BF_ERR_REVERB and one line, and changes nothing; turning it on starts the
 * estimate afresh.
 *
 * OvuBf_Get_Reverberation: the decay-time estimate (RT60, seconds), or
 * BF_NO_REVERB_ESTIMATE (no line, nothing written) while this is off or the
 * estimate has seen too few decays (a few seconds of speech in a room).
 * Refused with a line: the handle as by the other calls, a NULL output
 * (BF_ERR_NULL_REVERB). */
OVU_API uint32_t OvuBf_Setreverb(void *handle, uint32_t on);
OVU_API uint32_t OvuBf_Get_Reverberation(void *handle, float *rt60_seconds);
/* Dereverberation ahead of the beamformer: each microphone's late
 * reverberation is predicted from the four microphones' frames of 64 ms and
 * more before (multichannel linear prediction, adapted online)
 * and taken out, in every bin up to 8 kHz, before the beamformer, the
 * direction estimate and the noise statistics see the spectra. Off by
 * default; costly (several times the rest of a frame), so meant for the
 * larger cores. taps: the past frames per microphone the prediction uses,
 * OVU_DEREVERB_TAPS_MIN to OVU_DEREVERB_TAPS_MAX (more reach further into
 * the room's tail and cost more: the work grows with the square of taps).
 *
 * Its memory is a block of the caller's, like the echo canceller's: ask
 * OvuBf_GetDereverbBufferSize for the bytes at a rate and tap count (0 and
 * one line for a rate or tap count the library does not support), allocate
 * them (aligned to OVU_DEREVERB_BUFFER_ALIGNMENT; malloc's memory is) and
 * attach them with OvuBf_Setdereverb(handle, taps, buffer, bytes), which
 * starts the stage afresh; taps 0 detaches it (buffer and bytes are not
 * read). OvuBf_Init, OvuBf_Reset and OvuBf_Free leave the handle without
 * one; the block stays the caller's throughout. Refused, each with its code
 * and one line, changing nothing: the handle as by the other calls, taps
 * out of range (BF_ERR_DEREVERB_TAPS), a NULL buffer
 * (BF_ERR_NULL_DEREVERB_BUFFER), a misaligned one
 * (BF_ERR_DEREVERB_MISALIGNED), a handle made with a rate, frame or
 * microphone count OvuBf_Run refuses (its code, as OvuBf_Run gives it) and
 * a block smaller than needed (BF_ERR_DEREVERB_BUFFER_SIZE). */
#define OVU_DEREVERB_BUFFER_ALIGNMENT 8u
#define OVU_DEREVERB_TAPS_MIN         2u
#define OVU_DEREVERB_TAPS_MAX         8u
OVU_API uint32_t OvuBf_GetDereverbBufferSize(uint32_t sample_rate, uint32_t taps);
OVU_API uint32_t OvuBf_Setdereverb(void *handle, uint32_t taps, void *buffer, uint32_t bytes);
/* ---------------------------------------------------------------------------
 * Voice activity detector
 * ------------------------------------------------------------------------- */

typedef struct VadInitParam {
    uint32_t point_number;   /* samples per channel and frame (128; at most 256) */
    uint32_t channel_number; /* 1 mono; anything else: two interleaved channels */
    uint32_t sample_rate;    /* Hz; informational                           */
} VadInitParam;

#define VAD_SENSITIVITY_LOW    0u /* speech when 6 or more frames are voiced */
#define VAD_SENSITIVITY_MIDDLE 1u /* 4 or more                               */
#define VAD_SENSITIVITY_HIGH   2u /* 2 or more                               */

/* Limits of the detector's records: VadInitParam.point_number at most
 * OVU_VAD_FRAME_MAX, VadConfigParam.delay_frame 1 .. OVU_VAD_WINDOW_MAX. */
#define OVU_VAD_FRAME_MAX  256u
#define OVU_VAD_WINDOW_MAX 100u

typedef struct VadConfigParam {
    uint32_t delay_frame; /* decision window in frames, 1 .. 100          */
    uint32_t sensitivity; /* VAD_SENSITIVITY_*                            */
} VadConfigParam;

/* Alignment, in bytes, of a detector's memory: OvuVad_Init refuses other
 * memory (NULL and one line); OvuVad_Config and OvuVad_Run refuse such a
 * handle with -1. */
#define OVU_VAD_BUFFER_ALIGNMENT 4u

/* Bytes one detector needs (1060). Prints nothing. */
OVU_API uint32_t OvuVad_GetBufferSize(void);
/* Clears the memory and returns it as the handle, or NULL. */
OVU_API void *OvuVad_Init(void *workingBufferAddress, const VadInitParam *vad_init);
/* 0, or -1 for a NULL handle or a refused configuration. */
OVU_API int32_t OvuVad_Config(void *VadHandle, const VadConfigParam *config);
/* 1 speech, 0 no speech, -1 refused. The frame may start at any address. */
OVU_API int32_t OvuVad_Run(void *VadHandle, const int16_t *input);
/* The level-relative floor, an addition to the detector above (which
 * reacts only to loud voiced sound, peaks near -12 dBFS, whatever the
 * background): on, the detector hears the input raised (by 0.38 dB a
 * frame at most, up to OVU_VAD_FLOOR_SHIFT_MAX_DB; never lowered) until
 * its background noise stands floor_db under the level the detector
 * reacts to, so that speech floor_db or more over its background counts
 * at any level. The background is the input's quietest level, rising by
 * 0.0235 dB a frame while the input stays above it. floor_db 0 turns it
 * off, as OvuVad_Init leaves it: then the detector is exactly the one
 * above. OvuVad_Config keeps it; a new floor_db keeps the background.
 * 0, or -1 with one line for a NULL or misaligned handle or a floor_db
 * neither 0 nor within OVU_VAD_FLOOR_DB_MIN .. OVU_VAD_FLOOR_DB_MAX (and
 * nothing changes). The beamformer's own detector keeps the fixed floor. */
#define OVU_VAD_FLOOR_DB_MIN        3
#define OVU_VAD_FLOOR_DB_MAX        30
#define OVU_VAD_FLOOR_SHIFT_MAX_DB  48
OVU_API int32_t OvuVad_Setfloor(void *VadHandle, int32_t floor_db);
/* Releases a detector whose memory came from malloc; -1 for NULL. */
OVU_API int32_t OvuVad_Free(void *VadHandle);

#ifdef __cplusplus
}
#endif

#endif /* OVU_H */
