// The video conversion job: the setup that the video exports call after their own checks, and
// the job thread that scans the source, renders and encodes it batch by batch, converts the
// sound and saves the container.
#pragma once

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
