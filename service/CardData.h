// What the daemon shows of a card instead of its data: the masked card number and the token,
// an HMAC-SHA256 of the data with a per-machine key kept in a file only the daemon reads.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tb::service {

// The card number (the first run of digits of the card data) with all but the first 6 and the last
// 4 replaced by '*'; with fewer than 11 digits all but the last 4 are replaced.
std::string MaskCardNumber(std::string_view cardData);

class TokenKey {
public:
    // Reads the key (32 bytes) from path, or creates the file (mode 0600, its directory 0700 when
    // missing) with 32 random bytes. Throws std::runtime_error with the reason (a file of another
    // size, a key readable by others, ...).
    static TokenKey LoadOrCreate(const std::string &path);
    explicit TokenKey(const std::array<unsigned char, 32> &key) : key_(key) {}
    ~TokenKey();

    // 64 hex digits: HMAC-SHA256(key, cardData).
    std::string Token(std::string_view cardData) const;

private:
    std::array<unsigned char, 32> key_;
};

// The default key file: $STATE_DIRECTORY/key under systemd (its first directory), else
// /var/lib/tolvabadge/key.
std::string DefaultKeyFile();

} // namespace tb::service
