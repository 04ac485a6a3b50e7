#include "frame/Messages.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <deque>

#include "frame/EngineClock.h"
#include "frame/EngineGlobals.h"
#include "frame/EngineLock.h"

namespace {

EngineLock& MessagesLock() {
    static EngineLock lock;  // g_csMessages
    return lock;
}

std::deque<std::string>& Messages() {
    static std::deque<std::string> queue;  // g_vMessages
    return queue;
}

}  // namespace

std::string CutUtf8(std::string text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    std::size_t cut = maxBytes;
    // Step back over continuation bytes so the cut falls before a lead byte.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
    return text;
}

bool PostMessageText(const char* format, ...) {
    EngineLockGuard guard(MessagesLock());
    if (g_pfnMessage.load() == nullptr || Messages().size() >= kMaxQueuedMessages) return true;

    char buffer[4096];
    va_list args;
    va_start(args, format);
    const int written = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (written < 0) return true;

    std::string text(buffer, std::min<std::size_t>(static_cast<std::size_t>(written), sizeof buffer - 1));
    text = CutUtf8(std::move(text), kMaxMessageBytes);
    text += '\n';
    Messages().push_back(std::move(text));
    return true;
}

std::size_t QueuedMessageCount() {
    EngineLockGuard guard(MessagesLock());
    return Messages().size();
}

void ClearMessageQueue() {
    EngineLockGuard guard(MessagesLock());
    Messages().clear();
}

std::vector<std::string> TakeQueuedMessages() {
    EngineLockGuard guard(MessagesLock());
    std::vector<std::string> texts(std::make_move_iterator(Messages().begin()),
                                   std::make_move_iterator(Messages().end()));
    Messages().clear();
    return texts;
}

void MessageThread() {
    g_bMessageThreadRunning = true;
    for (;;) {
        // Read before the queue is looked at: once a stop is seen, one more pass hands over
        // every text posted before it, so the last words of a job (often its reason for ending)
        // reach the caller before the engine stops.
        const bool bStopping = g_bStopThreads.load();
        std::string text;
        bool taken = false;
        {
            EngineLockGuard guard(MessagesLock());
            if (!Messages().empty()) {
                text = std::move(Messages().front());
                Messages().pop_front();
                taken = true;
            }
        }
        if (taken) {
            if (ConvertOmvMessageCallback callback = g_pfnMessage.load()) callback(text.c_str());
        } else if (bStopping) {
            break;
        } else {
            SleepMs(200);
        }
    }
    g_bMessageThreadRunning = false;
}
