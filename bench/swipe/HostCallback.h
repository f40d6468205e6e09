// The host's side of the benchmark: one callback for every reader, which takes the card number
// from the card data and records the time from the card leaving the bench to the callback. Used
// on the host thread only, but for the send times, which the threads playing devices write.
#pragma once
#include "swipe/BenchSupport.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace swipebench {

struct Host {
    std::vector<int32_t> handles;           // index = reader
    std::atomic<int64_t> *sentNs = nullptr; // per card number: when its last byte left the bench
    std::vector<double> latencyUs;
    std::vector<int> seen; // per card number: deliveries
    int reads = 0, others = 0;
};
extern Host g_host;

// The cards numbered 0 to count - 1 and their send times: g_host starts afresh, expecting them.
class CardSchedule {
public:
    explicit CardSchedule(int count);
    // Stamps card id as sent now; right before its last byte is written.
    void MarkSent(long id) { sent_[static_cast<size_t>(id)].store(NowNs(), std::memory_order_release); }

private:
    std::unique_ptr<std::atomic<int64_t>[]> sent_;
};

void TBAPI OnNotify(int32_t handle, uint32_t code, uint32_t, int32_t);

// Starts a reader of model with the callback on port (the pty's slave path when empty); exits on
// failure.
int32_t StartReader(const Pty &pty, const char *model = "LSR-73", const std::string &port = {});
int32_t StartReader(const char *model, const std::string &port);

// The line of a path's result: its latencies, cards read of samples.
void PrintHostLatency(const std::string &label, int samples);

} // namespace swipebench
