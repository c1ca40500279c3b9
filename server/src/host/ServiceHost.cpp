/*
 * Runs a PackageServer together with a pool of worker threads that answer method calls on
 * registered services. registerService finds the ServiceSpec whose type and library names match,
 * binds the object name on the server, and gives it a callback that only queues a Job. Workers
 * take jobs off the queue and run the spec's call, and ServiceSpec::failed turns any exception
 * into a status reply. close stops the server, drops queued jobs and joins the workers under the
 * lifecycle lock, then destroys the server and the registrations outside it, and finally wakes
 * waitClosed.
 */
#include <m2server/ServiceHost.hpp>

#include <m2server/PackageServer.hpp>

#include "ServiceSpec.hpp"

#include <zeb/exceptions.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace m2server {
namespace detail {
namespace {

// The logger is fetched once, on first use, as a function-local static.
log4cplus::Logger& hostLogger() {
    static log4cplus::Logger logger = log4cplus::Logger::getInstance("wex.zeb.server");
    return logger;
}

}  // namespace

// Counts are checked before any types. With two arguments and three inputs, the answer is
// BADTOOMANYARGUMENTS and no input is inspected.
UA_StatusCode ServiceSpec::checkInputs(std::vector<VariantPtr> const& inputs) const noexcept {
    auto const& arguments = method_.arguments;
    if (inputs.size() < arguments.size())
        return UA_STATUSCODE_BADARGUMENTSMISSING;
    if (inputs.size() > arguments.size())
        return UA_STATUSCODE_BADTOOMANYARGUMENTS;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        UA_Variant const& input = *inputs[i];
        ValueSpec const& argument = arguments[i];
        // The variant's type must be the exact UA_TYPES entry named by the table, and a null data
        // pointer is refused.
        if (input.type != &UA_TYPES[argument.uaType] || !input.data)
            return UA_STATUSCODE_BADTYPEMISMATCH;
        bool const scalar = UA_Variant_isScalar(&input);
        if (argument.isArray()) {
            // For an array argument of size 6, a 6-element variant with no dimensions or with
            // dimensions {6} passes, while dimensions {2,3} or a length of 5 fail.
            if (scalar || input.arrayLength != argument.arraySize ||
                (input.arrayDimensionsSize != 0 &&
                 (input.arrayDimensionsSize != 1 || input.arrayDimensions[0] != argument.arraySize)))
                return UA_STATUSCODE_BADTYPEMISMATCH;
        } else if (!scalar) {
            return UA_STATUSCODE_BADTYPEMISMATCH;
        }
    }
    return UA_STATUSCODE_GOOD;
}

// The specific exception types are caught first. Anything else keeps BADINTERNALERROR and only
// contributes its text.
void ServiceSpec::failed(MethodReply& reply, std::exception_ptr error, std::string const& serviceName) noexcept {
    UA_StatusCode status = UA_STATUSCODE_BADINTERNALERROR;
    std::string text;
    try {
        try {
            std::rethrow_exception(error);
        } catch (orv::zeb::TimeoutException const& e) {
            status = UA_STATUSCODE_BADTIMEOUT;
            text = e.what();
        } catch (orv::zeb::IllegalStateException const& e) {
            status = UA_STATUSCODE_BADINVALIDSTATE;
            text = e.what();
        } catch (std::invalid_argument const& e) {
            status = UA_STATUSCODE_BADINVALIDARGUMENT;
            text = e.what();
        } catch (std::exception const& e) {
            text = e.what();
        } catch (...) {
            text = "unknown exception";
        }
        LOG4CPLUS_ERROR(hostLogger(), LOG4CPLUS_TEXT("service " << serviceName << " failed: " << text << " ("
                                                                << UA_StatusCode_name(status) << ")"));
    } catch (...) {
        // Reading or logging the text failed; the status stands.
    }
    // Every path ends here, so the reply is failed exactly once, even when logging throws.
    reply.fail(status);
}

}  // namespace detail

namespace {

using detail::ServiceSpec;

// One registered service.
struct Registration {
    std::shared_ptr<std::string const> name;  // as registered, for the log
    // Keeps the service object alive for as long as any holder of the registration exists.
    std::shared_ptr<orv::zeb::rr::RrEntity> service;
    void* face;  // the service as its interface class
    // Points into the serviceSpecs() list and is not owned.
    ServiceSpec const* spec;
};

// The shared registration keeps the service alive while the job is queued or running.
struct Job {
    std::shared_ptr<Registration const> registration;
    MethodCallRequest request;
};

}  // namespace

struct ServiceHost::Impl {
    // Serialises registerService and close. Taken by no call path.
    std::mutex lifecycle;
    std::unique_ptr<PackageServer> server;
    std::string endpoint;
    std::uint16_t port = 0;
    std::map<std::string, std::shared_ptr<Registration const>> registry;  // by object name; under lifecycle

    // The workers' queue.
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> jobs;
    // Set once, by close, under mutex.
    bool stopping = false;
    std::vector<std::thread> workers;
    bool isClosed = false;  // under lifecycle

    // close() has ended.
    mutable std::mutex doneMutex;
    mutable std::condition_variable doneChanged;
    // Set at the very end of close; waitClosed waits on it.
    bool done = false;

    // On the server thread: never blocks.
    void enqueue(std::shared_ptr<Registration const> const& registration, MethodCallRequest&& request) {
        {
            std::lock_guard lock(mutex);
            if (stopping)
                return;  // the reply is dropped with the request
            jobs.push_back(Job{registration, std::move(request)});
        }
        // The notify comes after the lock is released, so the woken worker can take the mutex at
        // once.
        wake.notify_one();
    }

    void work() {
        for (;;) {
            Job job;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [this] { return stopping || !jobs.empty(); });
                // A stopping worker returns even if jobs remain; close has already taken them out
                // of the queue.
                if (stopping)
                    return;
                job = std::move(jobs.front());
                jobs.pop_front();
            }
            // Runs outside the lock, so calls on different workers proceed in parallel.
            run(job);
        }
    }

    static void run(Job& job) noexcept {
        Registration const& r = *job.registration;
        MethodReply& reply = job.request.reply;
        try {
            // For an asynchronous service this may return before the answer is sent; the reply
            // then lives on in the future's continuation.
            r.spec->call(r.face, job.request.inputs, reply, r.name);
        } catch (...) {
            ServiceSpec::failed(reply, std::current_exception(), *r.name);
        }
    }
};

ServiceHost::ServiceHost(std::uint16_t port, std::size_t workers, std::chrono::milliseconds callTimeout)
    : impl_(std::make_unique<Impl>()) {
    impl_->server = std::make_unique<PackageServer>(port, callTimeout);
    impl_->endpoint = impl_->server->endpoint();
    impl_->port = impl_->server->port();
    try {
        // The worker count never drops below 2: a request for 0 or 1 gives 2 threads, a request
        // for 8 gives 8. Each thread holds a raw Impl pointer, which stays valid because close
        // joins the threads before impl_ goes.
        for (std::size_t i = 0; i < std::max<std::size_t>(workers, 2); ++i)
            impl_->workers.emplace_back([impl = impl_.get()] { impl->work(); });
    } catch (...) {
        // Joins the threads already started, since destroying a joinable std::thread would
        // terminate the program.
        close();
        throw;
    }
}

ServiceHost::~ServiceHost() {
    // Returns at once if close has already run.
    close();
}

void ServiceHost::registerService(std::string const& name, std::shared_ptr<orv::zeb::rr::RrEntity> service,
                                  std::string libraryName, std::string typeName) {
    ServiceSpec const* spec = nullptr;
    // If several specs share a type name, the last one in the list is chosen.
    for (ServiceSpec const* s : detail::serviceSpecs())
        if (s->typeName() == typeName)
            spec = s;
    if (!spec || libraryName != spec->libraryName()) {
        throw orv::zeb::ZebException("no service type " + typeName + " in library " + libraryName);
    }
    // A null service and a service of the wrong class both end in the same error.
    void* face = service ? spec->accept(*service) : nullptr;
    if (!face)
        throw orv::zeb::ZebException("the service is no " + typeName);
    std::string const interfaceName = spec->method().interfaceName;
    // An empty name registers the service under its interface name.
    std::string const object = name.empty() ? interfaceName : name;

    auto registration = std::make_shared<Registration const>(
        Registration{std::make_shared<std::string const>(object), std::move(service), face, spec});
    std::lock_guard life(impl_->lifecycle);
    if (impl_->isClosed)
        throw orv::zeb::IllegalStateException("service host closed");
    // A second registration under the same name is refused here. A name the server already binds
    // is caught by the invalid_argument handler below.
    if (impl_->registry.count(object) != 0)
        throw orv::zeb::ZebException("service name in use: " + object);
    try {
        impl_->server->bindMethod(object, interfaceName,
                                  [impl = impl_.get(), registration](MethodCallRequest&& request) {
                                      impl->enqueue(registration, std::move(request));
                                  });
    } catch (std::invalid_argument const&) {
        throw orv::zeb::ZebException("service name in use: " + object);
    }
    // The name is recorded only after binding succeeded.
    impl_->registry.emplace(object, std::move(registration));
}

std::string ServiceHost::endpoint() const {
    return impl_->endpoint;
}

std::uint16_t ServiceHost::port() const {
    return impl_->port;
}

void ServiceHost::close() {
    std::unique_ptr<PackageServer> server;
    std::map<std::string, std::shared_ptr<Registration const>> registry;
    std::deque<Job> dropped;
    {
        std::lock_guard life(impl_->lifecycle);
        if (impl_->isClosed)
            return;
        impl_->isClosed = true;
        // No call comes in once the server thread has ended.
        if (impl_->server)
            impl_->server->stop();
        {
            std::lock_guard lock(impl_->mutex);
            impl_->stopping = true;
            // Queued requests are moved out, to be destroyed unanswered after the lock is
            // released.
            dropped.swap(impl_->jobs);
        }
        impl_->wake.notify_all();
        // Each worker first finishes the call it is running.
        for (std::thread& worker : impl_->workers)
            worker.join();  // after the call each one runs
        impl_->workers.clear();
        // The server is moved out so that it is destroyed after the lifecycle lock is released.
        server = std::move(impl_->server);
        registry.swap(impl_->registry);
    }
    // Outside the lock: services may take other locks (an interpreter's)
    // when they go.
    dropped.clear();
    server.reset();
    registry.clear();
    {
        std::lock_guard lock(impl_->doneMutex);
        impl_->done = true;
    }
    // done is written under doneMutex before the notify, so a waiter cannot miss it.
    impl_->doneChanged.notify_all();
}

bool ServiceHost::waitClosed(std::chrono::steady_clock::time_point until) const {
    std::unique_lock lock(impl_->doneMutex);
    // Returns false if the deadline passes before close has ended.
    return impl_->doneChanged.wait_until(lock, until, [this] { return impl_->done; });
}

bool ServiceHost::closed() const {
    std::lock_guard life(impl_->lifecycle);
    return impl_->isClosed;
}

PackageServer& ServiceHost::server() {
    // The lock covers only the closed check. The returned reference points at the server that
    // close later destroys.
    std::lock_guard life(impl_->lifecycle);
    if (impl_->isClosed)
        throw orv::zeb::IllegalStateException("service host closed");
    return *impl_->server;
}

}  // namespace m2server
