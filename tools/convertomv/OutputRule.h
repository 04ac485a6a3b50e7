// The output rule every command of the tool that writes a file keeps: an input is never the
// output (by file identity, not by spelling), the output's folder must exist, the result is
// written under a temporary name beside the target and renamed over it only when complete, and
// a failure or cancel leaves no partial file and an existing target as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cli {

// Why a command may not write `output`, as an English reason with the exit status to give
// (the engine's codes for the same refusals: kOutputIsSource, kBadOutputName); `status` 0 when
// it may. Inputs are compared by device and inode with the output and with every
// `output + suffix` of `besideSuffixes` (files the command writes beside it); an empty input
// name stands for standard input.
struct OutputCheck {
    int status = 0;
    std::string reason;
};
OutputCheck CheckOutput(const std::string& output, const std::vector<std::string>& inputs,
                        const std::vector<std::string>& besideSuffixes = {});

// The files a container job (convert, push) writes beside its output, as suffixes of its name:
// the part files, the container being assembled and the lock.
std::vector<std::string> ContainerJobSuffixes();

// Prints "convertomv: <reason>" and returns the check's status.
int RefuseOutput(const OutputCheck& check);

// Ctrl+C and SIGTERM for the commands that write without an engine job: the first signal asks
// for a clean cancel (CancelRequested), a third ends the tool at once after removing the
// temporary file of the PendingOutput in progress. Also makes a write past a file-size limit
// fail with EFBIG instead of ending the process with SIGXFSZ.
void CatchInterrupts();
bool CancelRequested();

// A file being written for `target`: a temporary name beside it (same folder, so the final
// rename stays on one file system) that is removed on destruction unless committed.
class PendingOutput {
public:
    explicit PendingOutput(std::string target);
    ~PendingOutput();
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;

    const std::string& Target() const { return m_target; }
    const std::string& Temporary() const { return m_temporary; }

    // Writes `size` bytes as the whole file: created anew (never through an existing name),
    // flushed to the disk and closed. An error text, empty on success.
    std::string WriteAll(const uint8_t* data, size_t size);
    // Renames the finished temporary file over the target, unless a cancel was asked for
    // (then the text "cancelled"). An error text, empty on success.
    std::string Commit();
    // Removes the temporary file now.
    void Discard();

private:
    std::string m_target;
    std::string m_temporary;
    bool m_committed = false;
};

// The exit status and last line of a command cancelled by Ctrl+C before it replaced `target`.
int CancelledBeforeWriting(const std::string& target);

}  // namespace cli
