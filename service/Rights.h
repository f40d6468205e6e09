// Rights per reader: read, card data, control, admin. Unix socket clients get theirs from the
// configuration by user name and groups (peer credentials), root and the daemon's own user have
// all; WebSocket clients by their origin.
#pragma once

#include <boost/property_tree/ptree_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

namespace tb::service {

enum class Right : unsigned { Read = 1, CardData = 2, Control = 4, Admin = 8 };
using Rights = unsigned;
constexpr Rights kAllRights = 15;
constexpr bool Has(Rights r, Right x) { return (r & static_cast<unsigned>(x)) != 0; }
constexpr Rights operator|(Right a, Right b) { return static_cast<unsigned>(a) | static_cast<unsigned>(b); }
constexpr Rights operator|(Rights a, Right b) { return a | static_cast<unsigned>(b); }

// The rights' names as the protocol spells them, in order: read, card_data, control, admin.
std::vector<std::string> RightNames(Rights r);

// A Unix socket peer: its credentials, and its user and group names looked up once at connect.
struct Peer {
    uid_t uid = 0;
    gid_t gid = 0;
    pid_t pid = 0;
    std::string user;                // empty when the uid has no name
    std::set<std::string> groups;    // names of the primary and supplementary groups
    static Peer FromCredentials(uid_t uid, gid_t gid, pid_t pid);
    std::string Describe() const;    // "uid 1000 (alice)"
};

// The rights of a client on a reader (by its id).
using RightsFn = std::function<Rights(const std::string &reader)>;

// [rights] and [rights.ID] of the configuration, [origin.ORIGIN] for browser pages.
class RightsTable {
public:
    RightsTable() = default;
    // The ini tree of the configuration file (sections rights, rights.ID, origin.ORIGIN).
    explicit RightsTable(const boost::property_tree::ptree &ini);

    // A socket peer's rights on a reader; root and ownUid have all.
    Rights ForPeer(const Peer &peer, const std::string &reader, uid_t ownUid) const;
    // A browser page's rights (allowed origins and the daemon's own page): read, plus what its
    // [origin.ORIGIN] section grants.
    Rights ForOrigin(const std::string &origin) const;

private:
    struct Grants { std::set<std::string> users, groups; };
    static void AddNames(Grants &g, const std::string &list);
    static bool Matches(const Grants &g, const Peer &peer);
    // right -> grants, for every reader ("") and per reader id.
    std::map<std::string, std::map<Right, Grants>> byReader_;
    std::map<std::string, Rights> origins_;
};

} // namespace tb::service
