// Test helper: another process that holds the reservation table's lock, as one stopped in a
// debugger in the middle of a reservation does, until the helper goes. The child uses plain
// system calls only (the parent may have threads).
#pragma once
#include "drivers/lsu20/SharedDeviceTable.h"

#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tbtest {

class TableLockHolder {
public:
    explicit TableLockHolder(const std::string &table)
    {
        int up[2], down[2];
        if (::pipe(up) != 0 || ::pipe(down) != 0)
            throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(up[0]);
            ::close(down[1]);
            const int fd = ::shm_open(table.c_str(), O_RDWR, 0);
            struct flock fl {};
            fl.l_type = F_WRLCK;
            fl.l_whence = SEEK_SET;
            fl.l_start = TSharedDeviceTable::kSize; // the table lock's byte
            fl.l_len = 1;
            const char r = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &fl) == 0 ? 'L' : 'F';
            (void)!::write(up[1], &r, 1);
            char c;
            while (::read(down[0], &c, 1) > 0) { // hold until the parent closes its end
            }
            ::_exit(0);
        }
        ::close(up[1]);
        ::close(down[0]);
        to_ = down[1];
        pollfd p{up[0], POLLIN, 0};
        char r = 0;
        if (::poll(&p, 1, 10000) != 1 || ::read(up[0], &r, 1) != 1)
            r = 0;
        ::close(up[0]);
        if (r != 'L') {
            Release();
            throw std::runtime_error("the child could not lock " + table);
        }
    }
    ~TableLockHolder() { Release(); }
    TableLockHolder(const TableLockHolder &) = delete;
    TableLockHolder &operator=(const TableLockHolder &) = delete;

    // Ends the child, which lets go of the lock.
    void Release()
    {
        if (to_ >= 0)
            ::close(to_);
        to_ = -1;
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1;
};

} // namespace tbtest
