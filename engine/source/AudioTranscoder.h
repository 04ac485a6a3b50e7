// Turns the sound of an open source into the container's FLAC streams: one stereo or mono
// stream, four mono streams for four-channel sound, or seven mono streams decoded from
// first-order Ambisonics, all in 1024-sample packets that are interleaved time step by time
// step in the audio index.
#pragma once

#include <cstdint>

class iArc;
struct JobStatus;
class SourceReader;

// The container rate nearest to the source rate among 8000, 44100, 48000 and 192000 (the
// lower one on a tie).
int32_t ChooseAudioSampleRate(int32_t iSourceRate);

// Transcodes the reader's audio track from its beginning into the audio index stream (pairs of
// uint32 packet size and position) and the audio data stream (FLAC packets), stopping at the
// first decoded frame that starts at or after iLimitMs. Returns the number of audio frames
// (packets of stream 0). Returns 0 and leaves the three outputs untouched when the reader has
// no audio decoder, the job is missing or the reader takes pushed frames; returns 0 with the
// outputs set, writing nothing, when an encoder or the sample converter cannot be set up.
uint32_t TranscodeAudio(SourceReader* reader, iArc* audioIndex, iArc* audioData, uint64_t iLimitMs, JobStatus* job,
                        int32_t& iLayoutCode, int32_t& iSampleRate, int32_t& iSampleFormat);
