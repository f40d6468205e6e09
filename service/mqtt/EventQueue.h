// The bridge's events on their way to the broker: held, in order, until the broker acknowledges
// them (QoS 1 PUBACK), resent after a reconnect. Bounded: past the bound the oldest event not yet
// handed to the network goes, and a gap entry in its place names the seqs dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

namespace tbmqtt {

struct Outgoing {
  bool gap = false;
  std::uint64_t seq = 0;      // the event's seq; for a gap, the first seq dropped
  std::uint64_t gapTo = 0;    // for a gap, the last seq dropped
  std::string topic;          // event only
  std::string payload;        // event only
  int mid = 0;                // message id while handed to the client library, else 0
};

class EventQueue {
 public:
  explicit EventQueue(std::size_t bound) : m_bound(bound ? bound : 1) {}

  // Adds an event at the end; drops the oldest unsent event past the bound.
  void Push(std::uint64_t seq, std::string topic, std::string payload);
  // The first entry not handed over yet (entries handed over form the front of the queue), or nullptr.
  Outgoing* NextToSend();
  void Sent(Outgoing& entry, int mid) { entry.mid = mid; ++m_inFlight; }
  // The broker acknowledged `mid`: its entry goes. False if no entry has it.
  bool Acked(int mid);
  // The connection went: every entry will be handed over again.
  void Reset();

  std::size_t Events() const { return m_events; }   // events held (gap entries aside)
  std::size_t Entries() const { return m_entries.size(); }
  std::size_t InFlight() const { return m_inFlight; }
  std::uint64_t Dropped() const { return m_dropped; }
  bool Empty() const { return m_entries.empty(); }

 private:
  std::size_t m_bound;
  std::deque<Outgoing> m_entries;
  std::size_t m_events = 0;
  std::size_t m_inFlight = 0;
  std::uint64_t m_dropped = 0;
};

}  // namespace tbmqtt
