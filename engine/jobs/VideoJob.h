// The video conversion job: the setup that the video exports call after their own checks, and
// the job thread that scans the source, renders and encodes it batch by batch, converts the
// sound and saves the container.
#pragma once

#include <string>

class OmvFile;
class SourceReader;

// Checks the source against the chosen output, prepares the part files and the job's buffers
// and starts the job thread. Returns 0 when the job runs, else the refusal code (3, 4, 6, 7, 8
// or 9) after posting its message.
int StartVideoJob(OmvFile& omv, SourceReader* pReader, SourceReader* pReaderR, int iSpeed, int iQuality,
                  int iResolutionType, const char* szDstFile);

// The same setup for a frame-by-frame job on `pReader` in push mode: no picture is known yet, so
// the source is not checked; the pushes count the frames and build the key-frame plan.
// iFrameRate must be positive (kFrameRateOutOfRange otherwise).
int StartPushJob(OmvFile& omv, SourceReader* pReader, int iSpeed, int iQuality, int iFrameRate, int iResolutionType,
                 const char* szDstFile);

// Frees what a job holds: batch records, window memory and levels, layer streams, luminance
// accumulator, part-file writers, tile-frame index and tile stores.
void ReleaseJobResources(OmvFile& omv);

// The bit-rate reference of an output of N tiles per face edge, in bits per second: 20 MiB/s
// for every 1920 x 1080 output pixels, half as much again for stereo.
long long ReferenceBitRate(int N, bool isStereo);

// What runs on the job thread of a video job. The ordinary body scans, renders, encodes and
// saves; other bodies (the range jobs of a conversion split over several machines) take the
// same setup and checks and do part of the work.
using VideoJobBody = void (*)(OmvFile* pOmv);
// StartVideoJob with another body on the job thread. The body owns the job from then on: it
// takes the job lock and ends with FinishVideoJob or LeaveVideoJobThread. A body that renders
// nothing (bRenders false) gets no tile stores: they are gigabytes to fill for nothing.
int StartVideoJobWith(OmvFile& omv, SourceReader* pReader, SourceReader* pReaderR, int iSpeed, int iQuality,
                      int iResolutionType, const char* szDstFile, VideoJobBody body, bool bRenders = true);
// The end of a video job whose batches are in the part files: stops the pipeline, closes the
// part files, converts the sound, writes the container and its preview beside `output` and
// renames it into place, then leaves the job thread.
void FinishVideoJob(OmvFile& omv, SourceReader* reader, SourceReader* readerR, const std::string& output, int num,
                    int den);
// The last acts of every job thread: releases the output lock and the readers, clears the
// cancel request and marks the engine idle.
void LeaveVideoJobThread(OmvFile& omv);
// Frame rate of the source as (num, den); (pushed rate, 1) in frame-by-frame mode.
void VideoFrameRate(const SourceReader& reader, int& num, int& den);
