// The check installed on each thread for its interruptible waits.

#include <zeb/interruption.hpp>

namespace orv::zeb::interruption {

namespace {
Check*& installed() noexcept {
    thread_local Check* check = nullptr;
    return check;
}
}  // namespace

Check::~Check() = default;
Abandoned::~Abandoned() = default;

Check* current() noexcept { return installed(); }

Scope::Scope(Check& check) noexcept : outer(installed()) { installed() = &check; }

Scope::~Scope() { installed() = outer; }

}  // namespace orv::zeb::interruption
