// The transport's stop at process exit, and the bound on how long it waits.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace orv::zeb::opcua::detail {

/// How long the process's exit waits, in all, for the transport's threads
/// to end. A callback that never returns (a listener waiting for an event
/// nobody sets) must not keep the process from ending; a thread still busy
/// by then is left to the process's end.
constexpr std::chrono::milliseconds exitWait{1000};

/// Runs `stop` when the process exits, unless `alive` has expired by then,
/// with the time by which every stop must have returned: the stops run one
/// after another and share `exitWait`.
/// The transport's threads log and complete futures: they must be stopped
/// while the process's static objects, logging among them, still stand.
/// The list is made on first use, after the transport's logger, and so is
/// gone before it.
void stopAtExit(std::weak_ptr<void> alive, std::function<void(std::chrono::steady_clock::time_point)> stop);

/// Whether the process's exit has stopped the transport and waited what it
/// waits. A thread still running then is left to the process's end, while
/// static objects (logging among them) go: from then on a delivery thread
/// takes no further task and open62541's records are not logged.
bool exitWaitOver() noexcept;

}  // namespace orv::zeb::opcua::detail
