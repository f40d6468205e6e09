// Magnetic-card track data shared by the device families: the tracks given on a command line
// and made-up cards.
#pragma once

#include <array>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "CommandLine.h"

namespace tolvasim {

struct Card {
    std::array<std::optional<std::string>, 3> track; // tracks 1-3; empty optional = not on the card
};

// Reads "t1=TEXT t2=TEXT t3=TEXT" (also "1=", "2=", "3="; a word without '=' is track 2) from
// args[first..]. False with a message for an unknown key or a track given twice.
bool ParseTracks(const std::vector<Token> &args, size_t first, Card &card, std::string &error);

// A plausible payment-style card: track 1 "B<number>^<NAME>^<expiry><service><extra>", track 2
// "<number>=<expiry><service><extra>", track 3 digits; the card number passes the Luhn check.
Card RandomCard(std::mt19937 &rng);

// The card of an encoder's "swipe" from args[first..]: no words = the card in hand again (a
// blank card when there is none), "blank", "random", or tracks as ParseTracks reads them.
bool ParseSwipe(const std::vector<Token> &args, size_t first, const std::optional<Card> &inHand, std::mt19937 &rng,
                Card &card, std::string &error);

// "t1=... t2=... t3=..." of the tracks present, each value in Quote form.
std::string DescribeTracks(const Card &card);

} // namespace tolvasim
