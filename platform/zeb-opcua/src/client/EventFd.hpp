#pragma once

// A counter that one thread waits on in poll() and others wake it by.

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace orv::zeb::opcua::detail {

class EventFd {
public:
    EventFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (fd_ < 0) throw std::runtime_error("cannot make an eventfd");
    }
    ~EventFd() { ::close(fd_); }
    EventFd(EventFd const&) = delete;
    EventFd& operator=(EventFd const&) = delete;

    int fd() const { return fd_; }
    /// Makes the next (or current) poll of fd() for reading return. Never
    /// blocks.
    void wake() const noexcept {
        std::uint64_t const one = 1;
        [[maybe_unused]] ssize_t const written = ::write(fd_, &one, sizeof one);
    }
    /// Takes the wakes so far.
    void drain() const noexcept {
        std::uint64_t count = 0;
        [[maybe_unused]] ssize_t const read = ::read(fd_, &count, sizeof count);
    }

private:
    int fd_;
};

}  // namespace orv::zeb::opcua::detail
