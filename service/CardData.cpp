/*
 * Turns raw badge data into what may be shown: a masked card number, and an HMAC-SHA256 token
 * under a 32-byte key that LoadOrCreate reads from, or first creates in, a file with owner-only
 * permissions. The key is wiped from each local buffer after use and from a TokenKey when it is
 * destroyed.
 */
#include "CardData.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tb::service {

std::string MaskCardNumber(std::string_view cardData)
{
    // The card number is the first run of digits: a track's first field (a track 2 or 3 number
    // before its "=" separator, a track 1 number after its format code). Later fields such as an
    // expiry date are not part of it and are not shown.
    size_t first = cardData.find_first_of("0123456789");
    if (first == std::string_view::npos)
        return {};
    size_t last = cardData.find_first_not_of("0123456789", first);
    std::string digits(cardData.substr(first, last == std::string_view::npos ? std::string_view::npos : last - first));
    size_t n = digits.size();
    // For 16 digits 4111111111111111 positions 6 to 11 become '*', giving 411111******1111; for 8
    // digits 12345678 only the front is hidden, giving ****5678; with 4 or fewer digits nothing is
    // hidden.
    size_t keepFront = n >= 11 ? 6 : 0;
    size_t keepBack = n >= 4 ? 4 : n;
    for (size_t i = keepFront; i + keepBack < n; ++i)
        digits[i] = '*';
    return digits;
}

namespace {

std::runtime_error KeyError(const std::string &path, const std::string &what, int err = 0)
{
    std::string text = "key file " + path + ": " + what;
    if (err)
        text += std::string(": ") + std::strerror(err);
    return std::runtime_error(text);
}

bool ReadAll(int fd, unsigned char *buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = ::read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

} // namespace

TokenKey TokenKey::LoadOrCreate(const std::string &path)
{
    std::array<unsigned char, 32> key{};
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
        // The directory is everything before the last '/'; a bare name or a path directly under /
        // yields an empty string and no directory is made. Only that one level is created.
        std::string dir = path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
        if (!dir.empty() && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
            throw KeyError(path, "cannot make its directory", errno);
        size_t got = 0;
        // getrandom may return fewer bytes than asked, so it is called until all 32 are filled;
        // EINTR retries.
        while (got < key.size()) {
            ssize_t n = ::getrandom(key.data() + got, key.size() - got, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                throw KeyError(path, "no random bytes", errno);
            got += static_cast<size_t>(n);
        }
        // Written to a temporary name and renamed, so that a crash never leaves a short key.
        std::string tmp = path + ".new";
        int w = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (w < 0)
            throw KeyError(path, "cannot create it", errno);
        bool ok = ::write(w, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(w) == 0;
        // errno is saved before close can overwrite it; a short write counts as a failure.
        int err = errno;
        ::close(w);
        if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
            // The reported error is the write's or fsync's when they failed, otherwise the
            // rename's.
            err = ok ? errno : err;
            ::unlink(tmp.c_str());
            OPENSSL_cleanse(key.data(), key.size());
            throw KeyError(path, "cannot write it", err);
        }
        TokenKey k(key);
        OPENSSL_cleanse(key.data(), key.size());
        return k;
    }
    if (fd < 0)
        throw KeyError(path, "cannot open it", errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw KeyError(path, "not a regular file");
    }
    // Any group or other permission bit rejects the key, as does a size other than 32 bytes, both
    // checked before reading.
    if (st.st_mode & 0077) {
        ::close(fd);
        throw KeyError(path, "readable or writable by others (make it mode 0600)");
    }
    if (st.st_size != static_cast<off_t>(key.size())) {
        ::close(fd);
        throw KeyError(path, "must hold exactly 32 bytes");
    }
    bool ok = ReadAll(fd, key.data(), key.size());
    ::close(fd);
    if (!ok)
        throw KeyError(path, "cannot read it", errno);
    TokenKey k(key);
    OPENSSL_cleanse(key.data(), key.size());
    return k;
}

TokenKey::~TokenKey() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::string TokenKey::Token(std::string_view cardData) const
{
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
         reinterpret_cast<const unsigned char *>(cardData.data()), cardData.size(), mac, &len);
    static const char hex[] = "0123456789abcdef";
    std::string s;
    // Each byte becomes two lowercase hex digits, high nibble first (0xA7 gives "a7"); SHA-256
    // yields 32 bytes, so 64 characters.
    for (unsigned int i = 0; i < len; ++i) {
        s += hex[mac[i] >> 4];
        s += hex[mac[i] & 15];
    }
    return s;
}

std::string DefaultKeyFile()
{
    const char *state = std::getenv("STATE_DIRECTORY");
    if (state && *state) {
        std::string dir(state);
        // STATE_DIRECTORY may list several directories separated by ':'; only the first is used,
        // so "/var/lib/a:/var/lib/b" gives "/var/lib/a/key". An empty first entry falls back to
        // the fixed path.
        dir = dir.substr(0, dir.find(':'));
        if (!dir.empty())
            return dir + "/key";
    }
    return "/var/lib/tolvabadge/key";
}

} // namespace tb::service
