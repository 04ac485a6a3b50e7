// The engine's one lock type: re-entrant, so a thread that holds it may enter it again.
#pragma once

#include <atomic>
#include <mutex>

class EngineLock {
public:
    EngineLock() = default;
    EngineLock(const EngineLock&) = delete;
    EngineLock& operator=(const EngineLock&) = delete;

    void Enter() {
        m_mutex.lock();
        m_iEntries.fetch_add(1, std::memory_order_relaxed);
    }
    void Leave() {
        m_iEntries.fetch_sub(1, std::memory_order_relaxed);
        m_mutex.unlock();
    }
    bool TryEnter() {
        if (!m_mutex.try_lock()) return false;
        m_iEntries.fetch_add(1, std::memory_order_relaxed);
        return true;
    }
    // How many entries are outstanding (all by the owning thread).
    int EntryCount() const { return m_iEntries.load(std::memory_order_relaxed); }

    // Standard lockable names, so std::lock_guard and std::scoped_lock work too.
    void lock() { Enter(); }
    void unlock() { Leave(); }
    bool try_lock() { return TryEnter(); }

private:
    std::recursive_mutex m_mutex;
    std::atomic<int> m_iEntries{0};
};

class EngineLockGuard {
public:
    explicit EngineLockGuard(EngineLock& lock) : m_lock(lock) { m_lock.Enter(); }
    ~EngineLockGuard() { m_lock.Leave(); }
    EngineLockGuard(const EngineLockGuard&) = delete;
    EngineLockGuard& operator=(const EngineLockGuard&) = delete;

private:
    EngineLock& m_lock;
};
