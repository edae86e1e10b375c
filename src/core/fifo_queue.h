#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

// Thread-safe first-in first-out queue: any thread puts, any thread takes,
// without blocking or with a bounded wait.
template <typename T>
class fifo_queue
{
public:
    void put(T value)
    {
        {
            std::lock_guard<std::mutex> lock(m_);
            q_.push_back(std::move(value));
        }
        cv_.notify_one();
    }

    // The oldest item, or none at once when the queue is empty.
    std::optional<T> try_take()
    {
        std::lock_guard<std::mutex> lock(m_);
        return pop_locked();
    }

    // The oldest item, waiting up to `timeout` for one to arrive.
    std::optional<T> take_for(std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait_for(lock, timeout, [this] { return !q_.empty(); });
        return pop_locked();
    }

    std::size_t size() const
    {
        std::lock_guard<std::mutex> lock(m_);
        return q_.size();
    }

private:
    std::optional<T> pop_locked()
    {
        if (q_.empty())
            return std::nullopt;
        std::optional<T> v(std::move(q_.front()));
        q_.pop_front();
        return v;
    }

    mutable std::mutex m_;
    std::condition_variable cv_;
    std::deque<T> q_;
};
