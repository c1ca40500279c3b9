#pragma once

// The hand-over protocol's test build: random pauses at the hand-over
// points, and the record of any breach of the protocol.

namespace orv::zeb::opcua::detail {

#ifdef ZEB_OPCUA_PERTURB
// A build for tests of the hand-over protocol only: every hand-over point
// yields or sleeps a little, at random, so that the schedules a loaded
// machine may give come up in a short run; and every thread about to wait
// checks that it does not leave the loop without a driver.
void perturb() noexcept;
void handOverViolated(char const* what) noexcept;
#else
inline void perturb() noexcept {}
#endif

}  // namespace orv::zeb::opcua::detail
