// The bridge's parts that need no broker: the bounded queue of events and the [mqtt] settings.
#include "EventQueue.h"
#include "MqttSettings.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace tbmqtt;

namespace {

// The queue's entries as text: "5" an event, "g1-3" a gap, "*" marks one in flight.
std::string Describe(EventQueue& q) {
  // Each entry is marked sent so the next NextToSend call moves on to the entry after it.
  q.Reset();  // NextToSend walks every entry from the front after a reset
  std::string out;
  std::vector<Outgoing*> all;
  while (Outgoing* e = q.NextToSend()) {
    out += (out.empty() ? "" : " ") + (e->gap ? "g" + std::to_string(e->seq) + "-" + std::to_string(e->gapTo) : std::to_string(e->seq));
    q.Sent(*e, 1000 + static_cast<int>(all.size()));
    all.push_back(e);
  }
  q.Reset();
  return out;
}

void Push(EventQueue& q, std::uint64_t from, std::uint64_t to) {
  // Sequence numbers run from `from` to `to` inclusive, each with topic "t" and payload "p<seq>".
  for (auto s = from; s <= to; ++s) q.Push(s, "t", "p" + std::to_string(s));
}

}  // namespace

TEST(EventQueue, PastTheBoundTheOldestUnsentGoAndOneGapNamesThem) {
  // With a bound of 3, pushing 1..5 drops the unsent 1 and 2 into one gap, g1-2. Events counts
  // only the 3 real events. Pushing 6 then drops 3, which extends the same gap to g1-3 because the
  // gap is not in flight.
  EventQueue q(3);
  Push(q, 1, 5);
  EXPECT_EQ(Describe(q), "g1-2 3 4 5");
  EXPECT_EQ(q.Events(), 3u);
  EXPECT_EQ(q.Dropped(), 2u);
  Push(q, 6, 6);
  EXPECT_EQ(Describe(q), "g1-3 4 5 6");
}

TEST(EventQueue, EventsInFlightStayAndALaterGapStartsAfterThem) {
  EventQueue q(3);
  Push(q, 1, 3);
  Outgoing* first = q.NextToSend();
  q.Sent(*first, 7);
  Outgoing* gap;
  // Bound 3: events 1, 2 and 3 plus 4 and 5 are too many. Event 1 is in flight with message id 7,
  // so the unsent 2 and 3 become g2-3. Pushing 6 later drops 4 into a separate gap, g4-4.
  Push(q, 4, 5);  // 1 in flight: 2 and 3 go
  gap = q.NextToSend();
  ASSERT_NE(gap, nullptr);
  EXPECT_TRUE(gap->gap);
  EXPECT_EQ(gap->seq, 2u);
  EXPECT_EQ(gap->gapTo, 3u);
  q.Sent(*gap, 8);
  Push(q, 6, 6);  // the gap in flight is not extended: a new one follows it
  // Id 7 removes event 1 and id 8 removes the gap; a second 8 matches nothing, leaving g4-4 5 6.
  EXPECT_TRUE(q.Acked(7));
  EXPECT_TRUE(q.Acked(8));
  EXPECT_FALSE(q.Acked(8));
  EXPECT_EQ(Describe(q), "g4-4 5 6");
}

TEST(EventQueue, AcknowledgedEventsGoAndTheRestIsSentAgainInOrderAfterAReset) {
  EventQueue q(100);
  Push(q, 1, 5);
  // Events 1..4 go out with message ids 1..4; event 5 stays unsent.
  for (int mid = 1; mid <= 4; ++mid) q.Sent(*q.NextToSend(), mid);
  EXPECT_EQ(q.InFlight(), 4u);
  EXPECT_TRUE(q.Acked(2));  // acknowledgements may come in any order
  EXPECT_TRUE(q.Acked(1));
  q.Reset();  // connection lost: 3 and 4 were not acknowledged
  std::vector<std::uint64_t> order;
  while (Outgoing* e = q.NextToSend()) {
    order.push_back(e->seq);
    // After the reset, 3, 4 and 5 are sent again with the new ids 53, 54 and 55.
    q.Sent(*e, 50 + static_cast<int>(e->seq));
  }
  EXPECT_EQ(order, (std::vector<std::uint64_t>{3, 4, 5}));
  EXPECT_FALSE(q.Acked(3));  // a message id from before the reset acknowledges nothing
  EXPECT_TRUE(q.Acked(53));
  // Id 53 removes event 3, so events 4 and 5 remain.
  EXPECT_EQ(q.Events(), 2u);
}

namespace {

struct SettingsCase {
  std::vector<std::pair<std::string, std::string>> keys;
  std::string error;  // a part of the error expected, "" for none
};

bool Parse(const SettingsCase& c, MqttSettings& s, std::string& error) {
  boost::property_tree::ptree section;
  // The keys form the section, and both options are empty, so only these keys decide the result.
  for (const auto& [k, v] : c.keys) section.put(k, v);
  return ParseSettings(section, "", "", s, error);
}

}  // namespace

TEST(MqttSettings, BadOrUnsafeSettingsAreRefusedWithTheReason) {
  // mkstemp replaces the X's with a unique name; the file holds a password that the error checks
  // below look for.
  char passwordFile[] = "/tmp/tbmqtt-password-XXXXXX";
  const int fd = mkstemp(passwordFile);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "secret\n", 7), 7);
  close(fd);
  const std::string pw = passwordFile;
  const std::vector<SettingsCase> cases = {
      {{{"url", "http://broker"}, {"site", "s"}}, "expected mqtt://"},
      {{{"url", "mqtt://broker:0"}, {"site", "s"}}, "bad port"},
      {{{"url", "mqtt://broker:99999"}, {"site", "s"}}, "bad port"},
      {{{"url", "mqtt://user:pw@broker"}, {"site", "s"}}, "do not go in the URL"},
      {{{"url", "mqtt://broker"}}, "no site name"},
      {{{"url", "mqtt://broker"}, {"site", "s"}, {"password", "x"}, {"username", "u"}}, "password_file"},
      {{{"url", "mqtts://broker"}, {"site", "s"}}, "ca_file"},
      {{{"url", "mqtt://broker"}, {"site", "s"}, {"raw_tracks", "yes"}}, "raw_tracks=yes refused"},
      {{{"url", "mqtts://broker"}, {"site", "s"}, {"ca_file", "/ca"}, {"raw_tracks", "yes"}}, "authentication"},
      {{{"url", "mqtt://broker"}, {"site", "s"}, {"username", "u"}, {"password_file", pw}, {"raw_tracks", "yes"}}, "TLS"},
      {{{"url", "mqtt://broker"}, {"site", "s"}, {"commands", "yes"}}, "commands=yes refused"},
      {{{"url", "mqtts://broker"}, {"site", "s"}, {"ca_file", "/ca"}, {"username", "u"}, {"password_file", pw}, {"commands", "yes"}, {"protocol", "3.1.1"}}, "MQTT 5"},
      {{{"url", "mqtt://broker"}, {"site", "s"}, {"queue", "0"}}, "queue=0"},
      {{{"url", "mqtt://broker"}, {"site", "s"}, {"raw_tracks", "maybe"}}, "yes or no"},
      {{{"url", "mqtt://broker"}, {"site", "s"}, {"prefix", "a/+/b"}}, "prefix"},
      {{{"url", "mqtt://broker"}, {"site", "s"}, {"username", "u"}, {"password_file", "/nonexistent/pw"}}, "cannot be read"},
      // Accepted: raw tracks over TLS with a password; defaults.
      {{{"url", "mqtts://broker"}, {"site", "s"}, {"ca_file", "/ca"}, {"username", "u"}, {"password_file", pw}, {"raw_tracks", "yes"}}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    MqttSettings s;
    std::string error;
    const bool ok = Parse(c, s, error);
    std::string keys;
    for (const auto& [k, v] : c.keys) keys += k + "=" + v + " ";
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << keys << ": " << error;
    } else {
      EXPECT_FALSE(ok) << keys;
      EXPECT_NE(error.find(c.error), std::string::npos) << keys << ": " << error;
      // No error text may contain the password read from the file.
      EXPECT_EQ(error.find("secret"), std::string::npos) << error;
    }
  }
  unlink(passwordFile);
}

TEST(MqttSettings, DefaultsAndTopicLevels) {
  MqttSettings s;
  std::string error;
  // A bracketed IPv6 host loses its brackets. The host name "desk/1#" becomes desk_1_ in the
  // default prefix, and SiteRoot drops that last level.
  ASSERT_TRUE(Parse({{{"url", "mqtts://[::1]:8884"}, {"site", "campus"}, {"host", "desk/1#"}, {"ca_file", "/ca"}}, ""}, s, error)) << error;
  EXPECT_TRUE(s.enabled);
  EXPECT_TRUE(s.tls);
  EXPECT_EQ(s.brokerHost, "::1");
  EXPECT_EQ(s.brokerPort, 8884);
  EXPECT_EQ(s.prefix, "tolvabadge/campus/desk_1_");
  EXPECT_EQ(s.SiteRoot(), "tolvabadge/campus");
  EXPECT_FALSE(s.rawTracks || s.commands || s.homeAssistant);
  // The same settings object is parsed again and its port falls back to 1883, so a parse
  // overwrites earlier values here.
  ASSERT_TRUE(Parse({{{"url", "mqtt://b"}, {"site", "x"}}, ""}, s, error));
  EXPECT_EQ(s.brokerPort, 1883);
  EXPECT_FALSE(s.host.empty());  // the machine's name
  // The explicit length 9 keeps the embedded NUL in the string, and the NUL also becomes '_'.
  EXPECT_EQ(TopicLevel(std::string("a+b/c#d\0e", 9)), "a_b_c_d_e");
  EXPECT_EQ(TopicLevel(""), "_");
}
