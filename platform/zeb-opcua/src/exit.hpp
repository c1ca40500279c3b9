#pragma once

#include <functional>
#include <memory>

namespace orv::zeb::opcua::detail {

/// Runs `stop` when the process exits, unless `alive` has expired by then.
/// The transport's threads log and complete futures: they must be stopped
/// while the process's static objects, logging among them, still stand.
/// The list is made on first use, after the transport's logger, and so is
/// gone before it.
void stopAtExit(std::weak_ptr<void> alive, std::function<void()> stop);

}  // namespace orv::zeb::opcua::detail
