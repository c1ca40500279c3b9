// The package classes checked against a table of their own: names, member
// and parameter types, bases, and which operations exist.

#include <m2Types/M2.hpp>

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <vector>

namespace {

// Arrays in the package classes travel as shared vectors of const elements.
template <class E>
using SV = orv::zeb::shared_vector<E const>;
using Strings = std::vector<std::string>;

// Detects whether the class declares swapValue0 by trying to take its address; when that fails,
// the primary template's false applies.
template <class S, class = void>
struct HasSwap : std::false_type {};
template <class S>
struct HasSwap<S, std::void_t<decltype(&S::swapValue0)>> : std::true_type {};

// Holds at compile time for one data class: S is abstract and has a virtual destructor, derives
// from DataEntity<S>, and is reachable as DataEntityBase. Its getter is a const method returning
// V, its setter takes P, and swapValue0 exists exactly when swaps says so.
template <class S, class V, class P, bool swaps>
constexpr bool structShape() {
    static_assert(std::is_abstract_v<S>);
    static_assert(std::has_virtual_destructor_v<S>);
    static_assert(std::is_base_of_v<orv::zeb::ps::DataEntity<S>, S>);
    static_assert(std::is_convertible_v<S*, orv::zeb::ps::DataEntityBase*>);
    static_assert(std::is_same_v<decltype(&S::getValue0), V (S::*)() const>);
    static_assert(std::is_same_v<decltype(&S::setValue0), void (S::*)(P)>);
    static_assert(HasSwap<S>::value == swaps);
    // When swapValue0 exists, it must take the value type by non-const reference.
    if constexpr (swaps) static_assert(std::is_same_v<decltype(&S::swapValue0), void (S::*)(V&)>);
    return true;
}

// Array classes return the vector by value, take it by const reference and offer a swap. Scalar
// classes take and return the value by value and have no swap.
#define NUMERIC_ARRAY(S, E) static_assert(structShape<m2Types::S, SV<E>, SV<E> const&, true>());
#define SCALAR(S, V) static_assert(structShape<m2Types::S, V, V, false>());
NUMERIC_ARRAY(M2FloatVector6, float)
NUMERIC_ARRAY(M2DoubleVector6, double)
NUMERIC_ARRAY(M2Uint16Vector3, unsigned short)
NUMERIC_ARRAY(M2Uint16Vector6, unsigned short)
NUMERIC_ARRAY(M2Uint16Vector7, unsigned short)
NUMERIC_ARRAY(M2Uint16Vector62, unsigned short)
SCALAR(M2Uint16Scalar, unsigned short)
NUMERIC_ARRAY(M2DoubleMatrix36, double)
NUMERIC_ARRAY(M2DoubleVector15, double)
SCALAR(M2BooleanValue0, bool)
SCALAR(M2Int32Value0, int)
SCALAR(M2Uint32Value0, unsigned int)
SCALAR(M2Uint16Value0, unsigned short)
SCALAR(M2Int16Value0, short)
SCALAR(M2Uint8Value0, unsigned char)
SCALAR(M2Int8Value0, signed char)
SCALAR(M2Uint64Value0, unsigned long)
static_assert(structShape<m2Types::M2StringValue0, std::string, std::string const&, false>());
NUMERIC_ARRAY(M2Int32Vector6, int)
static_assert(structShape<m2Types::M2StringVector15, Strings, Strings const&, false>());
NUMERIC_ARRAY(M2Int32Vector15, int)
NUMERIC_ARRAY(M2FloatVector9, float)
NUMERIC_ARRAY(M2FloatVector8, float)
SCALAR(M2FloatValue0, float)
#undef NUMERIC_ARRAY
#undef SCALAR
static_assert(sizeof(unsigned long) == 8, "M2Uint64Value0 holds 64 bits");

template <class I, class AI, class IS, class IA>
constexpr bool interfaceShape() {
    using orv::zeb::rr::ClientRrEntity;
    using orv::zeb::rr::RrEntity;
    static_assert(std::is_abstract_v<I> && std::is_abstract_v<AI> && std::is_abstract_v<IS> && std::is_abstract_v<IA>);
    static_assert(std::has_virtual_destructor_v<I> && std::has_virtual_destructor_v<IA>);
    // One shared RrEntity reached through two virtual paths: the conversions
    // are unambiguous only when the bases are virtual.
    static_assert(std::is_convertible_v<IS*, I*> && std::is_convertible_v<IS*, ClientRrEntity*>);
    static_assert(std::is_convertible_v<IS*, RrEntity*>);
    static_assert(std::is_convertible_v<IA*, AI*> && std::is_convertible_v<IA*, ClientRrEntity*>);
    static_assert(std::is_convertible_v<IA*, RrEntity*>);
    // A synchronous client is not an asynchronous interface, nor the reverse.
    static_assert(!std::is_convertible_v<IA*, I*> && !std::is_convertible_v<IS*, AI*>);
    // Both interface flavours offer serviceDescription as a static function returning a string.
    static_assert(std::is_same_v<decltype(&I::serviceDescription), std::string (*)()>);
    static_assert(std::is_same_v<decltype(&AI::serviceDescription), std::string (*)()>);
    return true;
}

// Also checks the method's parameter list: the synchronous interface returns bool, the
// asynchronous one boost::future<bool>.
#define INTERFACE(I, METHOD, ...)                                                                         \
    static_assert(interfaceShape<m2Types::I, m2Types::Async##I, m2Types::I##Sync, m2Types::I##Async>()); \
    static_assert(std::is_same_v<decltype(&m2Types::I::METHOD), bool (m2Types::I::*)(__VA_ARGS__)>);      \
    static_assert(std::is_same_v<decltype(&m2Types::Async##I::METHOD),                                    \
                                 boost::future<bool> (m2Types::Async##I::*)(__VA_ARGS__)>);

#define D6 double, double, double, double, double, double
// 6 + 6 + 3, that is 15 doubles.
#define D15 D6, D6, double, double, double
#define F15 float, float, float, float, float, float, float, float, float, float, float, float, float, float, float
// RPC_Stop takes a single bool.
INTERFACE(OpRpcSystemStop, RPC_Stop, bool)
INTERFACE(OpRpcSystemSaveConfiguration, RPC_SaveConfiguration, bool)
INTERFACE(OpRpcSystemReloadConfig, RPC_ReloadConfig, unsigned char, unsigned char)
INTERFACE(OpRpcSystemResetErrors, RPC_ResetErrors, unsigned char)
INTERFACE(OpRpcSystemBuiltInTest, RPC_BuiltInTest, unsigned char, short, short)
INTERFACE(OpRpcSystemSetDegradedMode, RPC_SetDegradedMode, bool, unsigned char)
INTERFACE(PsRpcEnableActuation, RPC_EnableActuation, unsigned char)
INTERFACE(PsRpcSetpower, RPC_SetPower, bool)
INTERFACE(PsRpcInitLinearEncoders, RPC_InitLinearEncoders, bool)
INTERFACE(PsRpcLegPositionSetpoint, RPC_LegPositionSetpoint, SV<double> const&)
INTERFACE(PsRpcLegPositionSetpointAds, RPC_LegPositionSetpointAds, D6)
INTERFACE(PsRpcMirrorPositionSetpoint, RPC_MirrorPositionSetpoint, SV<double> const&)
INTERFACE(PsRpcMirrorPositionSetpointAds, RPC_MirrorPositionSetpointAds, D6)
INTERFACE(PsRpcRearmPositioningStage, RPC_RearmPositioningStage, bool)
INTERFACE(WhRpcEnableActuation, RPC_EnableActuation, unsigned char)
INTERFACE(WhRpcDeadZoneCalibration, RPC_DeadZoneCalibration, SV<float> const&)
INTERFACE(WhRpcDeadZoneCalibrationAds, RPC_DeadZoneCalibrationAds, bool, F15)
INTERFACE(WhRpcForceSetpoint, RPC_ForceSetpoint, SV<double> const&)
INTERFACE(WhRpcForceSetpointAds, RPC_ForceSetpointAds, D15)
INTERFACE(WhRpcPositionSetpoint, RPC_PositionSetpoint, SV<double> const&)
INTERFACE(WhRpcPositionSetpointAds, RPC_PositionSetpointAds, D15)
INTERFACE(WhRpcSetpower, RPC_SetPower, bool)
INTERFACE(WhRpcRearmWarpingHarness, RPC_RearmRearmWarpingHarness, bool)
#undef INTERFACE

// Minimal implementations, to see the classes work as bases.
class Vector6 : public m2Types::M2DoubleVector6 {
public:
    // The test passes a flag that the destructor sets, to show that deletion reached this class.
    explicit Vector6(bool* destroyed) : destroyed_(destroyed) {}
    ~Vector6() override { *destroyed_ = true; }
    // Bodies that only satisfy the pure virtual members; no test calls them.
    std::unique_ptr<m2Types::M2DoubleVector6> clone() const override { return nullptr; }
    bool keyEquals(m2Types::M2DoubleVector6 const&) const override { return false; }
    std::unique_ptr<m2Types::M2DoubleVector6> cloneKey() const override { return nullptr; }
    bool hasKey() const override { return false; }
    // Returns a copy of the held shared vector.
    SV<double> getValue0() const override { return value_; }
    void setValue0(SV<double> const& value) override { value_ = value; }
    void swapValue0(SV<double>& value) override { value_.swap(value); }

private:
    bool* destroyed_;
    SV<double> value_;
};

class StopClient : public m2Types::OpRpcSystemStopSync {
public:
    explicit StopClient(bool* destroyed) : destroyed_(destroyed) {}
    ~StopClient() override { *destroyed_ = true; }
    // Returns the negation of its argument, so the test's call with false expects true.
    bool RPC_Stop(bool arg0) override { return !arg0; }
    std::shared_ptr<orv::zeb::Zeb> getZeb() const override { return nullptr; }
    boost::future<void> asyncConnect() override { return boost::make_ready_future(); }
    orv::zeb::rr::ListenerRegistration registerConnectionListener(std::function<void(bool)>) override { return {}; }

private:
    bool* destroyed_;
};

TEST(PackageClasses, DataClassesAreDeletedWholeThroughEveryBase) {
    bool destroyed = false;
    // The object is owned only through DataEntityBase; resetting it must run Vector6's destructor.
    std::unique_ptr<orv::zeb::ps::DataEntityBase> entity(new Vector6(&destroyed));
    // A cross-cast from the base to the data class must succeed.
    auto* data = dynamic_cast<m2Types::M2DoubleVector6*>(entity.get());
    ASSERT_NE(data, nullptr);
    data->setValue0(SV<double>{1, 2, 3, 4, 5, 6});
    // The six values set just before come back through the getter.
    EXPECT_EQ(data->getValue0().size(), 6u);
    entity.reset();
    EXPECT_TRUE(destroyed);
}

TEST(PackageClasses, ClientsAreReachedAsInterfaceAndAsClientEntity) {
    bool destroyed = false;
    auto* client = new StopClient(&destroyed);
    // Binding to the interface class works without a cast.
    m2Types::OpRpcSystemStop& service = *client;
    EXPECT_TRUE(service.RPC_Stop(false));
    orv::zeb::rr::ClientRrEntity* entity = client;
    entity->close();  // the default close does nothing
    // Going from ClientRrEntity up to RrEntity and back down to the sync class yields the same
    // object, so the single RrEntity is reached unambiguously.
    EXPECT_EQ(dynamic_cast<m2Types::OpRpcSystemStopSync*>(static_cast<orv::zeb::rr::RrEntity*>(entity)), client);
    // Deleting through the ClientRrEntity pointer must run StopClient's destructor.
    delete entity;
    EXPECT_TRUE(destroyed);
}

}  // namespace
