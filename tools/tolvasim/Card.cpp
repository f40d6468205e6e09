/*
 * Card tracks come from command words or are made up. ParseSwipe chooses between the card in hand,
 * a blank card, a random card or tracks that ParseTracks reads. RandomCard builds a Luhn-valid
 * number and fills all three tracks from it. DescribeTracks turns a card back into "tN=" words,
 * quoting each value with Quote so that the tokenizer reads it back.
 */
#include "Card.h"

namespace tolvasim {

bool ParseTracks(const std::vector<Token> &args, size_t first, Card &card, std::string &error)
{
    for (size_t i = first; i < args.size(); ++i) {
        const std::string &a = args[i].text;
        // Only the first '=' splits key from value, so a value may itself contain '=', as track 2
        // usually does: "t2=4000=2903" gives "4000=2903".
        size_t eq = a.find('=');
        int t = 2;
        std::string value = a;
        if (eq != std::string::npos) {
            std::string key = a.substr(0, eq);
            value = a.substr(eq + 1);
            if (key == "t1" || key == "1" || key == "T1")
                t = 1;
            else if (key == "t2" || key == "2" || key == "T2")
                t = 2;
            else if (key == "t3" || key == "3" || key == "T3")
                t = 3;
            else {
                error = "unknown track '" + key + "' (use t1=, t2=, t3=)";
                return false;
            }
        }
        // An empty value ("t1=") still counts as a track present, so giving it again is refused.
        // On any error, the tracks read before it stay in card.
        if (card.track[t - 1]) {
            error = "track " + std::to_string(t) + " given twice";
            return false;
        }
        card.track[t - 1] = value;
    }
    return true;
}

Card RandomCard(std::mt19937 &rng)
{
    static const char *const surnames[] = {"ROSSI", "BIANCHI", "COLOMBO", "RICCI", "MARINO", "GRECO", "BRUNO", "GALLO"};
    static const char *const names[] = {"ANNA", "LUCA", "GIULIA", "MARCO", "SARA", "PAOLO", "ELENA", "DAVIDE"};
    auto digit = [&] { return static_cast<char>('0' + std::uniform_int_distribution<int>(0, 9)(rng)); };
    auto pick = [&](auto &arr) { return arr[std::uniform_int_distribution<size_t>(0, std::size(arr) - 1)(rng)]; };

    std::string pan = "4";
    for (int i = 0; i < 14; ++i)
        pan += digit();
    // i counts from the right end of the 15 digits. Once the check digit is appended, the digits
    // with even i stand second, fourth and so on from the right, so they are doubled. A digit of 7
    // doubles to 14 and counts as 5.
    int sum = 0; // Luhn check digit over the 15 digits so far
    for (size_t i = 0; i < pan.size(); ++i) {
        int d = pan[pan.size() - 1 - i] - '0';
        if (i % 2 == 0)
            d = d * 2 > 9 ? d * 2 - 9 : d * 2;
        sum += d;
    }
    // The check digit brings the sum to a multiple of ten: a sum of 43 gives 7, and a sum of 40
    // gives 0.
    pan += static_cast<char>('0' + (10 - sum % 10) % 10);

    // Expiry is YYMM: year 27 to 35, month zero-padded, so 29 and 3 make "2903".
    std::string expiry = std::to_string(std::uniform_int_distribution<int>(27, 35)(rng));
    int month = std::uniform_int_distribution<int>(1, 12)(rng);
    expiry += (month < 10 ? "0" : "") + std::to_string(month);
    std::string extra;
    for (int i = 0; i < 8; ++i)
        extra += digit();

    Card c;
    c.track[0] = "B" + pan + "^" + pick(surnames) + "/" + pick(names) + "^" + expiry + "101" + extra;
    // Track 2 carries only the first five of track 1's eight extra digits.
    c.track[1] = pan + "=" + expiry + "101" + extra.substr(0, 5);
    // Track 3 is "01" followed by 30 random digits, 32 characters in all.
    std::string t3 = "01";
    for (int i = 0; i < 30; ++i)
        t3 += digit();
    c.track[2] = t3;
    return c;
}

bool ParseSwipe(const std::vector<Token> &args, size_t first, const std::optional<Card> &inHand, std::mt19937 &rng,
                Card &card, std::string &error)
{
    // card is reset first, so "blank" and an empty hand both yield a card with no tracks.
    card = Card{};
    if (args.size() == first) {
        if (inHand)
            card = *inHand;
        return true;
    }
    // Only a lone unquoted word is a keyword: "random" in quotes is read as track 2 text.
    if (args.size() == first + 1 && !args[first].quoted) {
        if (args[first].text == "blank")
            return true;
        if (args[first].text == "random") {
            card = RandomCard(rng);
            return true;
        }
    }
    return ParseTracks(args, first, card, error);
}

std::string DescribeTracks(const Card &card)
{
    std::string out;
    for (int t = 0; t < 3; ++t) {
        if (!card.track[t])
            continue;
        if (!out.empty())
            out += ' ';
        out += "t" + std::to_string(t + 1) + "=" + Quote(*card.track[t]);
    }
    return out;
}

} // namespace tolvasim
