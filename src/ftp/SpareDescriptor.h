#pragma once
// One descriptor held in reserve for the moment the process has run out of them.
// When accept fails for want of descriptors, the waiting client stays in the listen
// queue and would hear nothing until it gives up. Giving the spare back for an instant
// lets the listener take that client, tell it 421 and close it, so every client gets
// an answer however many descriptors the others hold.

#include <fcntl.h>
#include <unistd.h>

namespace ftp {

class SpareDescriptor {
public:
    SpareDescriptor() { take(); }
    ~SpareDescriptor() { release(); }
    SpareDescriptor(const SpareDescriptor&) = delete;
    SpareDescriptor& operator=(const SpareDescriptor&) = delete;

    bool held() const { return fd_ >= 0; }
    void release()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    // Takes the spare again; false when the descriptors are still all in use.
    bool take()
    {
        if (fd_ < 0)
            fd_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        return fd_ >= 0;
    }

private:
    int fd_ = -1;
};

} // namespace ftp
