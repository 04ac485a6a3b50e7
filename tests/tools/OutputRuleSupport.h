// Running the tool for the output-rule cases: a child process with its own standard input, an
// optional file-size limit (a full disk) and Ctrl+C at a chosen moment, and a record of a
// folder's files to show that a run left it exactly as it was.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "container/ContainerTestData.h"

namespace outputrule {

struct Launch {
    std::vector<std::string> args;  // after the tool's name
    std::string input;              // standard input from this file; empty: /dev/null
    rlim_t fileSizeLimit = 0;       // > 0: no file may grow beyond it (SIGXFSZ ignored)
    // The tool starts with a Ctrl+C already pending (blocked until it takes the signal itself).
    bool pendingInterrupt = false;
    // Standard input is a pipe the test holds open until the run ends.
    bool pipeInput = false;
    // When given: polled while the tool runs; once it holds, one SIGINT is sent.
    std::function<bool()> interruptWhen;
    // Written to the pipe (with pipeInput) before interruptWhen is polled.
    std::string pipeBytes;
    // Where the tool's output goes while it runs, for interruptWhen to read; empty: a file of
    // its own.
    std::string log;
};

struct Outcome {
    int status = -1;  // the exit status, or 128 + the signal that ended the tool
    std::string output;
    bool interrupted = false;
    bool endedBySignal = false;  // no handler took it
};

inline Outcome RunTool(const Launch& launch) {
    // Without a log file the output comes through a pipe, which the file-size limit of a full
    // disk does not cut short.
    const bool ownLog = launch.log.empty();
    const int logFd = ownLog ? -1 : open(launch.log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int outputFds[2] = {-1, -1};
    if (ownLog && pipe(outputFds) != 0) return {};
    int pipeFds[2] = {-1, -1};
    if (launch.pipeInput && pipe(pipeFds) != 0) return {};
    // A tool that ends before reading all of pipeBytes must not end the test with SIGPIPE.
    std::signal(SIGPIPE, SIG_IGN);
    const pid_t child = fork();
    if (child == 0) {
        dup2(ownLog ? outputFds[1] : logFd, 1);
        dup2(ownLog ? outputFds[1] : logFd, 2);
        if (ownLog) {
            close(outputFds[0]);
            close(outputFds[1]);
        }
        if (launch.pipeInput) {
            dup2(pipeFds[0], 0);
            close(pipeFds[1]);
        } else {
            const int in = open(launch.input.empty() ? "/dev/null" : launch.input.c_str(), O_RDONLY);
            dup2(in, 0);
        }
        if (launch.fileSizeLimit > 0) {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{launch.fileSizeLimit, launch.fileSizeLimit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (launch.pendingInterrupt) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGINT);
            sigprocmask(SIG_BLOCK, &set, nullptr);
            raise(SIGINT);
        }
        std::vector<char*> argv{const_cast<char*>("convertomv")};
        for (const std::string& a : launch.args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(CONVERTOMV_TOOL_PATH, argv.data());
        _exit(127);
    }
    Outcome outcome;
    std::thread reader;
    if (ownLog) {
        close(outputFds[1]);
        reader = std::thread([&outcome, fd = outputFds[0]] {
            char buffer[4096];
            ssize_t n = 0;
            while ((n = read(fd, buffer, sizeof buffer)) > 0) outcome.output.append(buffer, static_cast<size_t>(n));
        });
    }
    if (launch.pipeInput) {
        close(pipeFds[0]);
        if (!launch.pipeBytes.empty()) {
            const ssize_t written = write(pipeFds[1], launch.pipeBytes.data(), launch.pipeBytes.size());
            (void)written;
        }
    }
    int status = 0;
    bool ended = false;
    if (launch.interruptWhen) {
        // Until the moment comes or the tool ends by itself.
        while (!(ended = waitpid(child, &status, WNOHANG) == child) && !launch.interruptWhen())
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (!ended) {
            kill(child, SIGINT);
            outcome.interrupted = true;
        }
    }
    if (launch.pipeInput) close(pipeFds[1]);
    if (!ended) waitpid(child, &status, 0);
    outcome.endedBySignal = WIFSIGNALED(status);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (ownLog) {
        reader.join();
        close(outputFds[0]);
    } else {
        const containertest::Bytes text = containertest::ReadFile(launch.log);
        outcome.output.assign(text.begin(), text.end());
        close(logFd);
    }
    return outcome;
}

// Every entry below a folder: a file's bytes, a link's target, or a mark for a folder.
using FolderState = std::map<std::string, std::string>;

inline FolderState ReadFolder(const std::filesystem::path& folder) {
    FolderState state;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().lexically_relative(folder).string();
        if (entry.is_symlink())
            state[name] = "link to " + std::filesystem::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            state[name] = "folder";
        else {
            const containertest::Bytes bytes = containertest::ReadFile(entry.path().string());
            state[name] = std::string(bytes.begin(), bytes.end());
        }
    }
    return state;
}

inline void ExpectSameFolder(const FolderState& before, const FolderState& after) {
    for (const auto& [name, content] : after) {
        const auto it = before.find(name);
        if (it == before.end())
            ADD_FAILURE() << "left behind: " << name;
        else if (it->second != content)
            ADD_FAILURE() << "changed: " << name;
    }
    for (const auto& [name, content] : before)
        if (after.count(name) == 0) ADD_FAILURE() << "removed: " << name;
}

}  // namespace outputrule
