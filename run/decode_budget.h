// One memory budget shared by the photographs a run decodes at the same
// time. Each decode reserves what it will hold at once (a progressive
// photograph keeps all its coefficients) before it starts, and waits while
// the others hold too much; so a folder of small files whose headers claim
// huge sizes is decoded one after the other instead of all at once.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace ortholay {

class DecodeBudget {
public:
    // A budget of 0 bytes is no budget: every reservation is granted at once.
    explicit DecodeBudget(std::size_t bytes) : total_(bytes) {}

    // Reserves `bytes`, waiting until they fit beside what is reserved. A
    // reservation larger than the whole budget waits until nothing else is
    // reserved and then runs alone (its decode may still fail for memory).
    // Returns what was reserved, to be handed back to release().
    std::size_t acquire(std::size_t bytes) {
        if (total_ == 0) {
            return 0;
        }
        const std::size_t wanted = std::min(bytes, total_);
        std::unique_lock<std::mutex> lock(mutex_);
        freed_.wait(lock, [&] { return used_ == 0 || used_ + wanted <= total_; });
        used_ += wanted;
        peak_ = std::max(peak_, used_);
        return wanted;
    }

    void release(std::size_t reserved) {
        if (reserved == 0) {
            return;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            used_ -= reserved;
        }
        freed_.notify_all();
    }

    // The most that was reserved at any one time.
    std::size_t peak() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return peak_;
    }

private:
    const std::size_t total_;
    mutable std::mutex mutex_;
    std::condition_variable freed_;
    std::size_t used_ = 0;
    std::size_t peak_ = 0;
};

// Holds a reservation for the time of one decode, released on every path.
class DecodeReservation {
public:
    DecodeReservation(DecodeBudget& budget, std::size_t bytes)
        : budget_(budget), reserved_(budget.acquire(bytes)) {}
    ~DecodeReservation() { budget_.release(reserved_); }
    DecodeReservation(const DecodeReservation&) = delete;
    DecodeReservation& operator=(const DecodeReservation&) = delete;

private:
    DecodeBudget& budget_;
    const std::size_t reserved_;
};

}  // namespace ortholay
