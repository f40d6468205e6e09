/*
 * Holds the bridge's outgoing events in a deque whose first m_inFlight entries have been handed to
 * the library with a nonzero mid. Push appends an event; over the bound, it turns the oldest
 * unsent event into a gap or merges it into an unsent gap just before it. NextToSend returns the
 * entry at index m_inFlight. Acked removes an acknowledged entry from the in-flight prefix, and
 * Reset zeroes every mid so all entries are sent again.
 */
#include "EventQueue.h"

#include <algorithm>

namespace tbmqtt {

void EventQueue::Push(std::uint64_t seq, std::string topic, std::string payload) {
  Outgoing entry;
  entry.seq = seq;
  entry.topic = std::move(topic);
  entry.payload = std::move(payload);
  m_entries.push_back(std::move(entry));
  ++m_events;
  // Gap entries don't count as events, so Entries() can exceed the bound. Example with bound 2 and
  // nothing sent: pushes 1, 2, 3 turn 1 into gap 1..1; pushing 4 then merges 2 into that gap,
  // making it 1..2.
  while (m_events > m_bound) {
    // The oldest event not handed over; an unsent gap just before it absorbs it.
    auto it = std::find_if(m_entries.begin(), m_entries.end(), [](const Outgoing& e) { return e.mid == 0 && !e.gap; });
    if (it == m_entries.end()) break;  // everything held is in flight: the acknowledgements will make room
    ++m_dropped;
    --m_events;
    if (it != m_entries.begin() && std::prev(it)->gap && std::prev(it)->mid == 0) {
      std::prev(it)->gapTo = it->seq;
      m_entries.erase(it);
    } else {
      it->gap = true;
      it->gapTo = it->seq;
      it->topic.clear();
      it->payload.clear();
      it->topic.shrink_to_fit();
      it->payload.shrink_to_fit();
    }
  }
}

Outgoing* EventQueue::NextToSend() {
  if (m_inFlight >= m_entries.size()) return nullptr;
  return &m_entries[m_inFlight];
}

bool EventQueue::Acked(int mid) {
  if (mid == 0) return false;
  // Only the in-flight prefix is searched. Removing one entry and decrementing m_inFlight keeps
  // the prefix holding exactly the entries still in flight.
  const auto end = m_entries.begin() + static_cast<std::ptrdiff_t>(m_inFlight);
  const auto it = std::find_if(m_entries.begin(), end, [mid](const Outgoing& e) { return e.mid == mid; });
  if (it == end) return false;
  if (!it->gap) --m_events;
  --m_inFlight;
  m_entries.erase(it);
  return true;
}

void EventQueue::Reset() {
  // After this, NextToSend starts from the front again.
  for (auto& entry : m_entries) entry.mid = 0;
  m_inFlight = 0;
}

}  // namespace tbmqtt
