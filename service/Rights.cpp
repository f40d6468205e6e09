/*
 * Turns the configuration's rights and origin sections into name grants per reader and rights
 * masks per origin, and answers what a peer or an origin may do. Peer::FromCredentials looks up a
 * socket peer's user name and every group name once, so ForPeer only compares strings. ForPeer
 * joins the grants of the all-readers entry ("") with those of the reader's own section, matching
 * by user name or by any group name. ForOrigin returns the origin's stored mask, or read alone.
 */
#include "Rights.h"

#include <boost/property_tree/ptree.hpp>

#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <unistd.h>

namespace tb::service {

namespace {

// The order here sets both the order of RightNames' output and the ini keys that are read for each
// right.
constexpr std::pair<Right, const char *> kRightKeys[] = {
    {Right::Read, "read"}, {Right::CardData, "card_data"}, {Right::Control, "control"}, {Right::Admin, "admin"}};

// Any other value, including the "no" default and an empty value, grants nothing.
bool Yes(const std::string &v) { return v == "yes" || v == "true" || v == "1" || v == "on"; }

} // namespace

std::vector<std::string> RightNames(Rights r)
{
    std::vector<std::string> names;
    for (auto [right, key] : kRightKeys)
        if (Has(r, right))
            names.emplace_back(key);
    return names;
}

Peer Peer::FromCredentials(uid_t uid, gid_t gid, pid_t pid)
{
    Peer p;
    p.uid = uid;
    p.gid = gid;
    p.pid = pid;
    // sysconf may return -1 when there is no limit, so 16384 bytes is used then; on ERANGE the
    // buffer doubles until 1 MiB. If the lookup fails, pwr stays null and the peer has no user
    // name.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{}, *pwr = nullptr;
    while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &pwr) == ERANGE && buf.size() < (1u << 20))
        buf.resize(buf.size() * 2);
    // Without a passwd entry the primary gid is the only group looked up.
    std::vector<gid_t> gids{gid};
    if (pwr) {
        p.user = pwr->pw_name;
        int n = 64;
        gids.resize(static_cast<size_t>(n));
        // getgrouplist fails when n is too small and sets n to the count it needs: with 100
        // groups, the first call turns n from 64 into 100, gids grows to 100, and the retry
        // succeeds. The final resize trims to the count returned.
        while (::getgrouplist(pwr->pw_name, gid, gids.data(), &n) < 0 && n < 65536)
            gids.resize(static_cast<size_t>(n > static_cast<int>(gids.size()) ? n : 2 * gids.size()));
        gids.resize(static_cast<size_t>(n));
    }
    long gsize = ::sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> gbuf(gsize > 0 ? static_cast<size_t>(gsize) : 16384);
    for (gid_t g : gids) {
        group gr{}, *grr = nullptr;
        while (::getgrgid_r(g, &gr, gbuf.data(), gbuf.size(), &grr) == ERANGE && gbuf.size() < (1u << 20))
            gbuf.resize(gbuf.size() * 2);
        // A gid with no group entry adds no name.
        if (grr)
            p.groups.insert(grr->gr_name);
    }
    return p;
}

std::string Peer::Describe() const
{
    std::string s = "uid " + std::to_string(uid);
    if (!user.empty())
        s += " (" + user + ")";
    return s;
}

void RightsTable::AddNames(Grants &g, const std::string &list)
{
    std::istringstream in(list);
    std::string name;
    while (in >> name) {
        // "@ops" grants the group "ops" and "alice" the user "alice"; a lone "@" matches neither
        // branch and is dropped.
        if (name.size() > 1 && name[0] == '@')
            g.groups.insert(name.substr(1));
        else if (name[0] != '@')
            g.users.insert(name);
    }
}

bool RightsTable::Matches(const Grants &g, const Peer &peer)
{
    // An unnamed peer can only match through its groups.
    if (!peer.user.empty() && g.users.count(peer.user))
        return true;
    for (const std::string &grp : peer.groups)
        if (g.groups.count(grp))
            return true;
    return false;
}

RightsTable::RightsTable(const boost::property_tree::ptree &ini)
{
    for (const auto &[section, tree] : ini) {
        std::string reader;
        if (section == "rights")
            reader = "";
        else if (section.rfind("rights.", 0) == 0)
            reader = section.substr(7);
        else if (section.rfind("origin.", 0) == 0) {
            // An origin always has read, and a "read" key in its section is not looked at.
            Rights r = static_cast<unsigned>(Right::Read);
            for (auto [right, key] : kRightKeys)
                if (right != Right::Read && Yes(tree.get<std::string>(key, "no")))
                    r = r | right;
            origins_[section.substr(7)] = r;
            continue;
        } else
            continue;
        for (auto [right, key] : kRightKeys)
            if (auto v = tree.get_optional<std::string>(key))
                AddNames(byReader_[reader][right], *v);
    }
}

Rights RightsTable::ForPeer(const Peer &peer, const std::string &reader, uid_t ownUid) const
{
    // Root and the daemon's own user are checked before the table, so no section can take rights
    // from them.
    if (peer.uid == 0 || peer.uid == ownUid)
        return kAllRights;
    Rights r = 0;
    auto add = [&](const std::string &key) {
        auto it = byReader_.find(key);
        if (it != byReader_.end())
            for (const auto &[right, grants] : it->second)
                if (Matches(grants, peer))
                    r |= static_cast<unsigned>(right);
    };
    // The all-readers grants and the reader's grants add up, and neither can remove a right: a
    // peer with control in [rights] and card_data in [rights.a] has both on reader "a".
    add("");
    if (!reader.empty())
        add(reader);
    // Every right includes seeing the reader.
    return r ? (r | Right::Read) : 0;
}

Rights RightsTable::ForOrigin(const std::string &origin) const
{
    auto it = origins_.find(origin);
    // An origin without its own section gets read alone.
    return it == origins_.end() ? static_cast<unsigned>(Right::Read) : it->second;
}

} // namespace tb::service
