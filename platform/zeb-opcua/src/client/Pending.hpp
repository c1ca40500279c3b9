#pragma once

// A request on its way through the client, the caller that waits for it,
// lists of settled requests, and how a request is submitted.

#include <zeb/opcua/OpcUaClient.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <log4cplus/logger.h>
#include <open62541/client.h>

#include "EncodedRequest.hpp"

namespace orv::zeb::opcua::detail {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

log4cplus::Logger& transportLogger();
std::string statusName(UA_StatusCode status);

// open62541 gives up on a request after its timeoutHint and then treats the
// late reply as a protocol error that closes the connection; deadlines are
// kept by the client instead, so open62541 is told to wait as long as it
// can, for every request the client makes: its callers' and its own (the
// subscription and its items).
inline constexpr UA_UInt32 noTimeoutHint = std::numeric_limits<UA_UInt32>::max();

// Whether open62541 ended a request, or refused one, for want of a
// connection rather than for anything of the request's own: the connection
// went (or was never there).
inline bool forWantOfConnection(UA_StatusCode status) {
    switch (status) {
    case UA_STATUSCODE_BADSERVERNOTCONNECTED:
    case UA_STATUSCODE_BADNOTCONNECTED:
    case UA_STATUSCODE_BADCONNECTIONCLOSED:
    case UA_STATUSCODE_BADSECURECHANNELCLOSED:
    case UA_STATUSCODE_BADSECURECHANNELIDINVALID:
    case UA_STATUSCODE_BADSESSIONCLOSED:
    case UA_STATUSCODE_BADSESSIONIDINVALID:
    case UA_STATUSCODE_BADSESSIONNOTACTIVATED:
    case UA_STATUSCODE_BADCONNECTIONREJECTED:
    case UA_STATUSCODE_BADDISCONNECT:
        return true;
    default:
        return false;
    }
}

template <class T>
boost::exception_ptr asBoostException(T const& exception) {
    return boost::exception_ptr(std::make_exception_ptr(exception));
}

inline void* keyToPointer(std::uint64_t key) {
    return reinterpret_cast<void*>(static_cast<std::uintptr_t>(key));
}
inline std::uint64_t pointerToKey(void* pointer) {
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(pointer));
}

struct Pending;

/// A caller waiting for its own request: to be sent, or answered (and then
/// perhaps named to drive the loop). It waits on the request's own
/// condition variable, so that what concerns one request wakes its caller
/// and no other. It lives on the caller's stack; callers waiting for a
/// reply are listed (under the client's mutex_) while they wait.
struct Waiter {
    Pending* pending = nullptr;
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
};

/// A request on its way: owned by the client from submission until
/// open62541 has called back for it (or it ended before it was sent). Its
/// fields are guarded by the client's mutex_.
struct Pending : std::enable_shared_from_this<Pending> {
    /// Where the request is on its way out.
    enum class Stage : unsigned char {
        waiting,  ///< for a connection, encoded
        queued,   ///< in the send queue, for the sender to hand over
        handing,  ///< taken by the sender, which alone touches its request until it is sent
        sent,     ///< handed to open62541, which calls back once for it
    };

    virtual ~Pending() {
        if (response) UA_delete(response, responseType);
    }
    virtual void complete() = 0;                        // hands `response` to the future
    virtual void fail(boost::exception_ptr error) = 0;  // fails the future
    /// Whether `reply`, just received, settles the request with nothing
    /// left to hand to anyone (mutex_ held: it must be quick and call no
    /// user code).
    virtual bool settledBy(void const* /*reply*/) const { return false; }
    /// The failure that `reply`, just received, stands for, if the future
    /// is to fail rather than hold it (mutex_ held, as above).
    virtual std::optional<UA_StatusCode> failureOf(void const* /*reply*/) const { return std::nullopt; }

    std::weak_ptr<OpcUaClient::Impl> client;  // for a caller that waits with awaitReply()
    std::uint64_t id = 0;
    char const* what = "";
    UA_DataType const* requestType = nullptr;
    UA_DataType const* responseType = nullptr;
    EncodedRequest encoded;    // a copy of its own, unless its caller's own thread hands it over at once
    void* view = nullptr;      // else the caller's request, while that thread hands it over
    std::size_t bytes = 0;     // the size of its encoding
    UA_StatusCode sendStatus = UA_STATUSCODE_GOOD;
    void* response = nullptr;  // owned once received, until completed
    std::optional<UA_StatusCode> failure;  // the reply stands for this failure
    std::shared_ptr<void> keepAlive;  // the OpcUaClient, for a call that goes on when its caller lets go
    std::optional<Clock::time_point> deadline;  // the future fails at this time
    std::optional<Clock::time_point> expiry;    // its key in the deadline index
    Stage stage = Stage::waiting;
    bool done = false;     // the outcome is decided: no one else completes it
    bool awaited = false;  // its caller waits for it and completes it itself
    bool answered = false; // the reply came while its caller waited: the caller completes it
    bool lazy = false;     // nobody waits for its reply: read whenever the loop runs
    bool connectionBound = false;  // of the connection up at submission: never waits for another
    Waiter* waiter = nullptr;  // the caller waiting for it, if any
    // What its waiting caller waits on. Part of the request, which whoever
    // wakes the caller holds, so that it may be notified without a lock.
    std::condition_variable wake;
    // The request's place in a list of settled requests (an inbox's, or the
    // list of replies for waiting callers), with the reference that keeps
    // it alive there: linking takes no memory, so open62541's callbacks
    // never fail to.
    Pending* nextSettled = nullptr;
    std::shared_ptr<Pending> listed;
};

/// Requests settled and not yet handed on, in the order they were added.
/// Taking a request out of the list hands its reference over.
class SettledList {
public:
    SettledList() = default;
    SettledList(SettledList&& other) noexcept
        : first_(std::exchange(other.first_, nullptr)), last_(std::exchange(other.last_, nullptr)) {}
    SettledList& operator=(SettledList&& other) noexcept {
        std::swap(first_, other.first_);
        std::swap(last_, other.last_);
        return *this;
    }
    ~SettledList() {
        while (!empty()) take();
    }
    bool empty() const { return first_ == nullptr; }
    void push(std::shared_ptr<Pending> p) noexcept {
        Pending* const raw = p.get();
        raw->listed = std::move(p);
        raw->nextSettled = nullptr;
        (last_ ? last_->nextSettled : first_) = raw;
        last_ = raw;
    }
    std::shared_ptr<Pending> take() noexcept {
        Pending* const raw = first_;
        first_ = raw->nextSettled;
        if (!first_) last_ = nullptr;
        raw->nextSettled = nullptr;
        return std::move(raw->listed);
    }

private:
    Pending* first_ = nullptr;
    Pending* last_ = nullptr;
};

template <class Response>
struct PendingOf : Pending {
    void complete() override {
        unhook();
        if (failure) {
            promise.set_exception(asBoostException(std::runtime_error(std::string("OPC UA ") + what +
                                                                      " failed: " + statusName(*failure))));
            return;
        }
        auto* owned = static_cast<Response*>(std::exchange(response, nullptr));
        if (!owned) {
            promise.set_exception(boost::exception_ptr(std::make_exception_ptr(std::bad_alloc())));
            return;
        }
        promise.set_value(UaCpp<Response>::adopt(owned));
    }
    void fail(boost::exception_ptr error) override {
        unhook();
        promise.set_exception(error);
    }
    /// A method call whose service failed has no results to give: its
    /// future fails with the service's status instead.
    std::optional<UA_StatusCode> failureOf([[maybe_unused]] void const* reply) const override {
        if constexpr (std::is_same_v<Response, UA_CallResponse>) {
            UA_StatusCode const status = static_cast<UA_CallResponse const*>(reply)->responseHeader.serviceResult;
            if (status != UA_STATUSCODE_GOOD) return status;
        }
        return std::nullopt;
    }

    boost::promise<UaCpp<Response>> promise;

private:
    struct NoHook {
        using result_type = void;
        void operator()(boost::promise<UaCpp<Response>>&) const {}
    };
    /// A settled request's future has nothing left to drive: the hook that
    /// lets its waiting caller drive the client goes. It holds a weak
    /// reference to this record, and with it the record's memory, which is
    /// one block with the reference counts: a future its caller keeps long
    /// after would pin that memory, and through it the client's pool of
    /// records, for as long.
    void unhook() { promise.set_wait_callback(NoHook{}); }
};

/// A write nobody waits for: no future, only its judge, which hears of a
/// reply that is not Good throughout and of a failure.
struct UnwaitedWrite final : Pending {
    bool settledBy(void const* reply) const override {
        auto const* r = static_cast<UA_WriteResponse const*>(reply);
        if (r->responseHeader.serviceResult != UA_STATUSCODE_GOOD || r->resultsSize != values) return false;
        for (std::size_t i = 0; i < r->resultsSize; ++i)
            if (r->results[i] != UA_STATUSCODE_GOOD) return false;
        return true;
    }
    void complete() override;  // the reply was not Good throughout
    void fail(boost::exception_ptr error) override;

    std::shared_ptr<WriteJudge const> judge;
    std::size_t values = 0;
};

/// How a request is submitted.
struct Submission {
    /// The future fails with TimeoutException at this time; none: no limit
    /// once sent.
    std::optional<Clock::time_point> deadline;
    /// The caller waits for the reply until `deadline`: while the backlog is
    /// full it waits for room until then, and it goes ahead of requests
    /// whose callers do not wait.
    bool waited = false;
    /// The call itself waits until the request is sent, until
    /// `sendDeadline`, and throws when it cannot be.
    bool mustSend = false;
    Clock::time_point sendDeadline{};
    /// The request keeps its client alive until it is settled.
    bool keepsClient = false;
    /// The request is of the connection that is up as it is submitted: it
    /// is refused at once when there is none (one submitted before the
    /// client's first connection waits for that one), and fails when its
    /// connection ends before it is sent (open62541 fails it when the
    /// connection ends after), instead of waiting for the next one.
    bool connectionBound = false;
};

}  // namespace orv::zeb::opcua::detail
