// The encoding stage of a video job: the encoding workers and the batch writer wired to the
// job's tile stores, exposure statistics and part files.
#pragma once

#include <cstdint>

class OmvFile;
class SourceReader;
struct EncoderWorker;

// Creates the workers (one per processor, halved with bHalfThreads, 1..24), opens their
// encoders and starts them and the batch writer. Returns the number of workers.
int StartPipeline(OmvFile& omv, SourceReader* pReader, SourceReader* pReaderR);
// Stops the workers, then the writer, waiting for each to finish.
void StopPipeline(OmvFile& omv);
// Closes every worker's encoders and frees the workers.
void ReleaseWorkers(OmvFile& omv);
// Hands the batch of frames [first, end) to the workers (see HandOverBatch).
void HandOverRenderedBatch(OmvFile& omv, uint32_t first, uint32_t end);
// Encodes `worker`'s share of the current batch (iBatchFirst..iBatchEnd of the pipeline) into
// the current packet store on the calling thread, from the encoding tile store, with the
// exposure statistics: what a worker thread does with a batch, for a job that encodes one
// picture itself. False when the store, the reader or the pictures are missing.
bool EncodeShareOnJobThread(OmvFile& omv, EncoderWorker& worker);
