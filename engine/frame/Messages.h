// The engine's message queue. Any thread posts; the message thread alone calls the caller's
// message callback, outside every engine lock, so a slow caller never stalls a job.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// Most texts that may wait; further messages are dropped.
constexpr std::size_t kMaxQueuedMessages = 200;
// Longest formatted text in bytes, before the line feed is appended.
constexpr std::size_t kMaxMessageBytes = 2046;

// printf-style; appends one line feed. Dropped silently when no callback is registered or the
// queue is full. A text longer than the limit is cut on a UTF-8 character boundary.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
bool PostMessageText(const char* format, ...);

// Cuts `text` to at most `maxBytes` bytes without splitting a UTF-8 character.
std::string CutUtf8(std::string text, std::size_t maxBytes);

// Number of texts waiting (for tests and diagnostics).
std::size_t QueuedMessageCount();
// Drops every waiting text (engine start-up).
void ClearMessageQueue();
// Removes and returns every waiting text, oldest first (for tests that run no message thread).
std::vector<std::string> TakeQueuedMessages();

void MessageThread();
