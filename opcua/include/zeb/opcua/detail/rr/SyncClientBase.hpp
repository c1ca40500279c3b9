#pragma once

// The common part of the synchronous clients: the middleware instance and
// the wait for a call's reply, bounded by the client's reply time.

#include <chrono>
#include <map>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/thread/future.hpp>

#include <zeb/exceptions.hpp>
#include <zeb/opcua/OpcUaClient.hpp>
#include <zeb/opcua/OpcUaZeb.hpp>
#include <zeb/opcua/detail/rr/ClientEntity.hpp>
#include <zeb/qos.hpp>
#include <zeb/rr.hpp>
#include <zeb/util.hpp>

namespace orv::zeb::opcua::detail::rr {

class SyncClientBase : public virtual ::orv::zeb::rr::ClientRrEntity {
public:
    static constexpr char const* timeoutMessage = "timeout when waiting for data";

    SyncClientBase(std::string const& uri, std::vector<std::shared_ptr<::orv::zeb::rr::qos::QoS>> const& qos,
                   std::map<std::string, std::string> const&, std::shared_ptr<OpcUaZeb> const& zeb)
        : zeb(zeb) {
        if (!zeb) throw std::invalid_argument("no middleware instance given for Uri:" + uri);
        std::int64_t const replyTime = ::orv::zeb::util::getReplyTimeQoS(qos);
        if (replyTime != ::orv::zeb::util::noReplyTime && !beyondClock(replyTime)) replyTimeoutMs = replyTime;
    }

    ~SyncClientBase() override = default;

    std::shared_ptr<::orv::zeb::Zeb> getZeb() const override { return zeb; }

    /// The value of `future`, waited for until the reply time has passed
    /// since now. A future of the transport is driven by this thread while it
    /// waits. A timeout cancels nothing: a late result is never read.
    template <class R>
    R unpackAsync(boost::future<R>&& future) const {
        auto const deadline = waitDeadline();
        if (!future.valid()) throw boost::future_uninitialized();
        if (awaitReply(future, deadline) != boost::future_status::ready)
            throw ::orv::zeb::TimeoutException(timeoutMessage);
        try {
            return future.get();
        } catch (::orv::zeb::TimeoutException const&) {
            // The transport gave up on the reply: to the caller it is the
            // same timeout.
            throw ::orv::zeb::TimeoutException(timeoutMessage);
        }
    }

    /// The result of the call `submit()` makes, read by `convert` on this
    /// thread once the reply is there. The transport knows before the call
    /// goes out that this thread waits for its reply, so that the reply
    /// reaches this thread with no hand-over.
    template <class R, class Submit>
    R callAndWait(Submit&& submit, ResultConverter<R> const& convert) const {
        waiting::Announce const announce(waitDeadline());
        return unpackCall<R>(submit(), convert);
    }

    /// The result of a submitted call, read by `convert` on this thread once
    /// the reply is there.
    template <class R>
    R unpackCall(CallFuture&& reply, ResultConverter<R> const& convert) const {
        CallReply const response = unpackAsync(std::move(reply));
        return readCallResult<R>(response, convert);
    }

protected:
    /// Now + the reply time; a reply time of 0 or below has passed already,
    /// none (or one beyond the clock) never passes.
    std::chrono::steady_clock::time_point waitDeadline() const {
        if (!replyTimeoutMs) return std::chrono::steady_clock::time_point::max();
        // A reply time of 0 or less is a deadline already past, however far
        // back: no conversion to the clock's nanoseconds may overflow.
        if (*replyTimeoutMs <= 0) return std::chrono::steady_clock::time_point::min();
        return deadlineAfter(std::chrono::milliseconds(*replyTimeoutMs));
    }

    std::shared_ptr<OpcUaZeb> zeb;
    /// Empty: no limit.
    std::optional<std::int64_t> replyTimeoutMs;
};

}  // namespace orv::zeb::opcua::detail::rr
