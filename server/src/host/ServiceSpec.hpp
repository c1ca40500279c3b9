#pragma once

// How the service host calls a service of one package interface. The
// generator instantiates ServiceSpecOf once per interface class (the
// synchronous m2Types::<Iface> and the asynchronous m2Types::Async<Iface>)
// with the method's member pointer and the package's argument table; the
// template derives from them the input checks, the decoding of the OPC UA
// inputs into the method's parameters, and the call.

#include <m2server/PackageServer.hpp>
#include <m2server/PackageTable.hpp>

#include <open62541/types.h>

#include <zeb/rr.hpp>
#include <zeb/shared_vector.hpp>
#include <zeb/typeTraits.hpp>

#include <boost/thread/future.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace m2server::detail {

/// One service interface of the package, as the host serves it.
class ServiceSpec {
public:
    ServiceSpec(char const* typeName, char const* libraryName, MethodSpec const& method)
        : typeName_(typeName), libraryName_(libraryName), method_(method) {}
    virtual ~ServiceSpec() = default;
    ServiceSpec(ServiceSpec const&) = delete;
    ServiceSpec& operator=(ServiceSpec const&) = delete;

    /// "m2Types_<Iface>" or "m2Types_Async<Iface>".
    std::string typeName() const { return typeName_; }
    std::string libraryName() const { return libraryName_; }
    /// The package interface, its method and its arguments.
    MethodSpec const& method() const { return method_; }

    /// The service seen as this interface class, or null when it is not one.
    virtual void* accept(orv::zeb::rr::RrEntity& service) const = 0;

    /// Checks the inputs against the package's arguments, decodes them and
    /// calls the service (as returned by accept). A synchronous service is
    /// answered before this returns; an asynchronous one when its future
    /// completes. Exceptions of the service leave here (the caller maps
    /// them); so do those of a future, through `failed`.
    virtual void call(void* service, std::vector<VariantPtr> const& inputs, MethodReply& reply,
                      std::shared_ptr<std::string const> const& serviceName) const = 0;

    /// Maps a failure of a call to a status, logs it at ERROR and answers.
    static void failed(MethodReply& reply, std::exception_ptr error, std::string const& serviceName) noexcept;

protected:
    /// Bad status of inputs that do not fit, GOOD when they do.
    UA_StatusCode checkInputs(std::vector<VariantPtr> const& inputs) const noexcept;

private:
    char const* typeName_;
    char const* libraryName_;
    MethodSpec const& method_;
};

template <class E>
struct IsVector : std::false_type {};
template <class E>
struct IsVector<orv::zeb::shared_vector<E const>> : std::true_type {
    using Element = E;
};

// The open62541 type a parameter's value (or element) travels as.
template <class T>
constexpr std::size_t uaTypeOf() {
    if constexpr (IsVector<T>::value)
        return uaTypeOf<typename IsVector<T>::Element>();
    else if constexpr (std::is_same_v<T, bool>)
        return UA_TYPES_BOOLEAN;
    else if constexpr (std::is_same_v<T, unsigned char>)
        return UA_TYPES_BYTE;
    else if constexpr (std::is_same_v<T, short>)
        return UA_TYPES_INT16;
    else if constexpr (std::is_same_v<T, float>)
        return UA_TYPES_FLOAT;
    else if constexpr (std::is_same_v<T, double>)
        return UA_TYPES_DOUBLE;
    else
        static_assert(!sizeof(T), "no OPC UA type for this parameter");
}

// An input already checked against its argument.
template <class T>
T decode(UA_Variant const& input) {
    if constexpr (IsVector<T>::value) {
        using E = typename IsVector<T>::Element;
        auto const* first = static_cast<E const*>(input.data);
        return T(first, first + input.arrayLength);  // the one copy
    } else {
        return *static_cast<T const*>(input.data);
    }
}

template <class M>
struct MethodOf;
template <class C, class R, class... P>
struct MethodOf<R (C::*)(P...)> {
    using Result = R;
    using Arguments = std::tuple<std::decay_t<P>...>;
};

/// The service spec of interface class `Iface` (with traits flag `B`), whose
/// method is `Method`.
template <class Iface, bool B, auto Method>
class ServiceSpecOf final : public ServiceSpec {
    using Traits = orv::zeb::ZebTypeTraits<Iface, B>;
    using Arguments = typename MethodOf<decltype(Method)>::Arguments;
    using Result = typename MethodOf<decltype(Method)>::Result;
    static constexpr std::size_t count = std::tuple_size_v<Arguments>;

public:
    explicit ServiceSpecOf(MethodSpec const& method) : ServiceSpec(Traits::name, Traits::libraryName, method) {
        if (method.arguments.size() != count || !typesAgree(std::make_index_sequence<count>()))
            throw std::logic_error(std::string("m2server: the argument table of ") + method.interfaceName +
                                   " does not fit its method");
    }

    void* accept(orv::zeb::rr::RrEntity& service) const override { return dynamic_cast<Iface*>(&service); }

    void call(void* service, std::vector<VariantPtr> const& inputs, MethodReply& reply,
              std::shared_ptr<std::string const> const& serviceName) const override {
        if (UA_StatusCode const status = checkInputs(inputs); status != UA_STATUSCODE_GOOD) {
            reply.fail(status);
            return;
        }
        auto& target = *static_cast<Iface*>(service);
        // The decoded arguments are gone before the answer leaves: a vector
        // the service kept is then its own.
        auto const invoke = [&] {
            Arguments arguments = decodeAll(inputs, std::make_index_sequence<count>());
            return std::apply([&target](auto const&... a) { return (target.*Method)(a...); }, arguments);
        };
        if constexpr (std::is_same_v<Result, bool>) {
            reply.send(invoke());
        } else {
            static_assert(std::is_same_v<Result, boost::future<bool>>, "a service method returns bool or a future");
            boost::future<bool> pending = invoke();
            if (!pending.valid())
                throw std::runtime_error("the service returned no future");
            if (pending.is_ready()) {
                reply.send(pending.get());  // throws what the future holds
                return;
            }
            // The continuation only answers: it runs on the thread that
            // completes the future (at once when it is ready) and nobody waits
            // for it. The future it makes is dropped; with launch::sync that
            // does not wait.
            auto answer = std::make_shared<MethodReply>(std::move(reply));
            (void)pending.then(boost::launch::sync, [answer, serviceName](boost::future<bool> done) {
                try {
                    answer->send(done.get());
                } catch (...) {
                    failed(*answer, std::current_exception(), *serviceName);
                }
            });
        }
    }

private:
    template <std::size_t... I>
    bool typesAgree(std::index_sequence<I...>) const {
        return ((method().arguments[I].uaType == uaTypeOf<std::tuple_element_t<I, Arguments>>() &&
                 method().arguments[I].isArray() == IsVector<std::tuple_element_t<I, Arguments>>::value) &&
                ...);
    }

    template <std::size_t... I>
    static Arguments decodeAll(std::vector<VariantPtr> const& inputs, std::index_sequence<I...>) {
        return Arguments(decode<std::tuple_element_t<I, Arguments>>(*inputs[I])...);
    }
};

/// The 46 service interfaces of the package (generated).
std::vector<ServiceSpec const*> const& serviceSpecs();

}  // namespace m2server::detail
