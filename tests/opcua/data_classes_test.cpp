// The OPC UA data classes of all 24 structures: values, sharing, copies and
// the conversion to and from OPC UA data values.

#include <generated/M2OpcUaImpl.hpp>

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <m2Types/PackageLists.hpp>

namespace {

using orv::zeb::shared_vector;

// The plain type of field 0, with const and reference removed; a getter returning std::string
// const& gives std::string.
template <class ST>
using ValueOf = std::remove_cv_t<std::remove_reference_t<decltype(std::declval<ST const&>().getValue0())>>;

// Matches only shared_vector of const elements and exposes the element type; a shared_vector of
// non-const elements counts as no array here.
template <class V>
struct IsSharedVector : std::false_type {};
template <class E>
struct IsSharedVector<shared_vector<E const>> : std::true_type {
    using Element = E;
};

// The OPC UA type a C++ element travels as, written out here on its own.
template <class E>
UA_DataType const* uaTypeOf() {
    // Each branch is a discarded if constexpr. Any type not listed, such as long or a struct,
    // falls through to nullptr.
    if constexpr (std::is_same_v<E, bool>) return &UA_TYPES[UA_TYPES_BOOLEAN];
    if constexpr (std::is_same_v<E, signed char>) return &UA_TYPES[UA_TYPES_SBYTE];
    if constexpr (std::is_same_v<E, unsigned char>) return &UA_TYPES[UA_TYPES_BYTE];
    if constexpr (std::is_same_v<E, short>) return &UA_TYPES[UA_TYPES_INT16];
    if constexpr (std::is_same_v<E, unsigned short>) return &UA_TYPES[UA_TYPES_UINT16];
    if constexpr (std::is_same_v<E, int>) return &UA_TYPES[UA_TYPES_INT32];
    if constexpr (std::is_same_v<E, unsigned int>) return &UA_TYPES[UA_TYPES_UINT32];
    if constexpr (std::is_same_v<E, unsigned long>) return &UA_TYPES[UA_TYPES_UINT64];
    if constexpr (std::is_same_v<E, float>) return &UA_TYPES[UA_TYPES_FLOAT];
    if constexpr (std::is_same_v<E, double>) return &UA_TYPES[UA_TYPES_DOUBLE];
    if constexpr (std::is_same_v<E, std::string>) return &UA_TYPES[UA_TYPES_STRING];
    return nullptr;
}

// Puts every value type into exactly one kind: numeric array, string, list of strings, or scalar
// for everything else.
template <class V>
struct Kind {
    static constexpr bool numericArray = IsSharedVector<V>::value;
    static constexpr bool string = std::is_same_v<V, std::string>;
    static constexpr bool strings = std::is_same_v<V, std::vector<std::string>>;
    static constexpr bool scalar = !numericArray && !string && !strings;
};

template <class V>
auto elementType() {
    // Arrays and string lists report their element's type; a single string is a scalar of type
    // STRING.
    if constexpr (Kind<V>::numericArray) return uaTypeOf<typename IsSharedVector<V>::Element>();
    else if constexpr (Kind<V>::strings) return uaTypeOf<std::string>();
    else return uaTypeOf<V>();
}

// A value far from the default, extremes included.
template <class V>
V sample() {
    if constexpr (Kind<V>::numericArray) {
        using E = typename IsSharedVector<V>::Element;
        // Five elements mixing the extremes with small values. For an unsigned 16-bit element this
        // gives 65535, 0, 0, 1, 42, since lowest() of an unsigned type is 0.
        return V{std::numeric_limits<E>::max(), std::numeric_limits<E>::lowest(), E(0), E(1), E(42)};
    } else if constexpr (Kind<V>::string) {
        // Ten bytes with an embedded NUL. A conversion that stopped at the first NUL would give
        // "nul" and fail the comparison.
        return std::string("nul\0inside", 10);
    } else if constexpr (Kind<V>::strings) {
        // Covers an element that begins with NUL and an empty element inside a list.
        return {"one", std::string("\0x", 2), "", "three"};
    } else if constexpr (std::is_same_v<V, bool>) {
        return true;
    } else if constexpr (std::is_floating_point_v<V>) {
        // Floating types take the most negative finite value, signed integers their minimum, and
        // the remaining unsigned types their maximum, each far from the zero default.
        return std::numeric_limits<V>::lowest();
    } else if constexpr (std::is_signed_v<V>) {
        return std::numeric_limits<V>::min();
    } else {
        return std::numeric_limits<V>::max();
    }
}

template <class V>
bool isEmptyValue(V const& v) {
    // An empty numeric array must also hold no buffer, so a zero-size array that still points at
    // memory does not count as empty.
    if constexpr (Kind<V>::numericArray) return v.size() == 0 && v.data() == nullptr;
    else if constexpr (Kind<V>::string || Kind<V>::strings) return v.empty();
    else return v == V{};
}

// Encodes a data value with open62541's binary codec and decodes it again.
struct Decoded {
    // Going through encoded bytes leaves the decoded value sharing no memory with the source's
    // view. EXPECT, not ASSERT, reports a codec failure and lets construction finish.
    explicit Decoded(UA_DataValue const& value) {
        UA_ByteString bytes = UA_BYTESTRING_NULL;
        EXPECT_EQ(UA_encodeBinary(&value, &UA_TYPES[UA_TYPES_DATAVALUE], &bytes), UA_STATUSCODE_GOOD);
        UA_DataValue_init(&dataValue);
        EXPECT_EQ(UA_decodeBinary(&bytes, &dataValue, &UA_TYPES[UA_TYPES_DATAVALUE], nullptr), UA_STATUSCODE_GOOD);
        // The encoded bytes are freed at once. Only dataValue is owned, and the destructor clears
        // it.
        UA_ByteString_clear(&bytes);
    }
    ~Decoded() { UA_DataValue_clear(&dataValue); }
    UA_DataValue dataValue;
};

// M2TYPES_STRUCTS applies this macro to each structure name, giving the generated OPC UA class of
// each. The macro is undefined at once so the name does not leak.
#define M2_GENERATED(S) generated::opcua::m2Types::S
using AllStructures = ::testing::Types<M2TYPES_STRUCTS(M2_GENERATED)>;
#undef M2_GENERATED

// T is the package's interface type and V the value type of the structure's only field.
template <class ST>
class DataClass : public ::testing::Test {
protected:
    using T = typename ST::Interface;
    using V = ValueOf<ST>;
};
TYPED_TEST_SUITE(DataClass, AllStructures);

TYPED_TEST(DataClass, ANewObjectHoldsTheEmptyValue) {
    using V = typename TestFixture::V;
    TypeParam made;
    EXPECT_TRUE(isEmptyValue<V>(made.getValue0()));
    std::unique_ptr<typename TestFixture::T> const key = made.cloneKey();
    EXPECT_TRUE(isEmptyValue<V>(key->getValue0()));
    EXPECT_FALSE(made.hasKey());
    // Without a key, keyEquals is false even when the object is compared with itself.
    EXPECT_FALSE(made.keyEquals(made));
    EXPECT_EQ(made.getDataValueCount(), 1u);

    UA_DataValue const* view = made.getOpcUaDataValues();
    // A fresh view sets only hasValue; status, timestamps and picoseconds are all absent.
    EXPECT_TRUE(view->hasValue);
    EXPECT_FALSE(view->hasStatus || view->hasSourceTimestamp || view->hasServerTimestamp ||
                 view->hasSourcePicoseconds || view->hasServerPicoseconds);
    EXPECT_EQ(view->value.type, elementType<V>());
    // NODELETE means the variant does not own its data, so clearing the view leaves the object's
    // memory alone.
    EXPECT_EQ(view->value.storageType, UA_VARIANT_DATA_NODELETE);
    EXPECT_EQ(view->value.arrayDimensionsSize, 0u);
    if constexpr (Kind<V>::numericArray || Kind<V>::strings) {
        EXPECT_EQ(view->value.arrayLength, 0u);
        // Empty arrays point at open62541's empty-array sentinel rather than null; the empty
        // string scalar below does the same for its bytes.
        EXPECT_EQ(view->value.data, UA_EMPTY_ARRAY_SENTINEL);
    } else if constexpr (Kind<V>::string) {
        ASSERT_TRUE(UA_Variant_isScalar(&view->value));
        auto const* text = static_cast<UA_String const*>(view->value.data);
        EXPECT_EQ(text->length, 0u);
        EXPECT_EQ(text->data, UA_EMPTY_ARRAY_SENTINEL);
    } else {
        EXPECT_TRUE(UA_Variant_isScalar(&view->value));
        EXPECT_TRUE(isEmptyValue<V>(*static_cast<V const*>(view->value.data)));
    }
    // Two calls give the same address.
    EXPECT_EQ(made.getOpcUaDataValues(), view);
}

TYPED_TEST(DataClass, RoundTripsThroughAnEncodedOpcUaDataValue) {
    using V = typename TestFixture::V;
    TypeParam source;
    source.setValue0(sample<V>());
    UA_DataValue const* view = source.getOpcUaDataValues();
    EXPECT_EQ(view->value.type, elementType<V>());
    // A string travels as a scalar variant, so only arrays and string lists have an array length
    // to check.
    if constexpr (!Kind<V>::scalar && !Kind<V>::string) {
        EXPECT_EQ(view->value.arrayLength, sample<V>().size());
    }

    Decoded const decoded(*view);
    TypeParam target;
    target.setOpcUaDataValues(&decoded.dataValue);
    EXPECT_EQ(target.getValue0(), sample<V>());
    // And once more through the target's own view.
    Decoded const again(*target.getOpcUaDataValues());
    TypeParam third;
    third.setOpcUaDataValues(&again.dataValue);
    EXPECT_EQ(third.getValue0(), sample<V>());
}

TYPED_TEST(DataClass, TheEmptyValueRoundTripsToo) {
    using V = typename TestFixture::V;
    TypeParam source;
    TypeParam target;
    // The target starts with the sample, so the empty result proves the incoming empty value
    // replaced it.
    target.setValue0(sample<V>());
    Decoded const decoded(*source.getOpcUaDataValues());
    target.setOpcUaDataValues(&decoded.dataValue);
    EXPECT_TRUE(isEmptyValue<V>(target.getValue0()));
}

TYPED_TEST(DataClass, AValueOfTheWrongTypeIsRefusedAndChangesNothing) {
    using V = typename TestFixture::V;
    TypeParam object;
    object.setValue0(sample<V>());
    // A type that no member has.
    UA_Int64 wrong = 5;
    UA_DataValue value;
    UA_DataValue_init(&value);
    UA_Variant_setScalar(&value.value, &wrong, &UA_TYPES[UA_TYPES_INT64]);
    // Any std::exception is accepted. The following check shows the refused value leaves the
    // member untouched.
    EXPECT_THROW(object.setOpcUaDataValues(&value), std::exception);
    EXPECT_EQ(object.getValue0(), sample<V>());
    // No value at all.
    UA_DataValue empty;
    UA_DataValue_init(&empty);
    // After UA_DataValue_init the variant has no type at all, which is refused as well.
    EXPECT_THROW(object.setOpcUaDataValues(&empty), std::exception);
    EXPECT_EQ(object.getValue0(), sample<V>());
}

// A node the server cannot read, or refused to monitor, comes as a data value
// without data carrying the status: the refusal says why there is no value.
// A status beside data leaves the data to be taken.
TYPED_TEST(DataClass, AValueLeftEmptyByABadStatusIsRefusedWithThatStatus) {
    using V = typename TestFixture::V;
    TypeParam object;
    object.setValue0(sample<V>());
    UA_DataValue refused;
    UA_DataValue_init(&refused);
    refused.hasStatus = true;
    refused.status = UA_STATUSCODE_BADNODEIDUNKNOWN;
    try {
        object.setOpcUaDataValues(&refused);
        // Runs only if nothing was thrown; an exception of another type escapes the test and fails
        // it.
        ADD_FAILURE() << "taken";
    } catch (std::invalid_argument const& e) {
        // The message is the field name followed by the status code's symbolic name.
        EXPECT_EQ(std::string(e.what()), std::string(TypeParam::fieldName) + ": no value, status BadNodeIdUnknown");
    }
    EXPECT_EQ(object.getValue0(), sample<V>());

    TypeParam source;
    source.setValue0(sample<V>());
    // A shallow struct copy: the variant still points into source's data, which stays alive until
    // the end of the test.
    UA_DataValue uncertain = *source.getOpcUaDataValues();
    uncertain.hasStatus = true;
    uncertain.status = UA_STATUSCODE_UNCERTAINLASTUSABLEVALUE;
    TypeParam target;
    // An uncertain status beside data does not block the data.
    target.setOpcUaDataValues(&uncertain);
    EXPECT_EQ(target.getValue0(), sample<V>());
}

TYPED_TEST(DataClass, AnEmptyArrayIsRefusedWhereOneValueIsExpected) {
    using V = typename TestFixture::V;
    TypeParam object;
    object.setValue0(sample<V>());
    UA_DataValue value;
    UA_DataValue_init(&value);
    UA_Variant_setArray(&value.value, UA_EMPTY_ARRAY_SENTINEL, 0, elementType<V>());
    // A zero-length array is refused where a single value or string is expected, but becomes an
    // empty value for arrays and string lists.
    if constexpr (Kind<V>::scalar || Kind<V>::string) {
        EXPECT_THROW(object.setOpcUaDataValues(&value), std::exception);
        EXPECT_EQ(object.getValue0(), sample<V>());
    } else {
        object.setOpcUaDataValues(&value);
        EXPECT_EQ(object.getValue0().size(), 0u);
    }
}

TYPED_TEST(DataClass, OneValueIsRefusedWhereAnArrayIsExpected) {
    using V = typename TestFixture::V;
    if constexpr (!Kind<V>::scalar && !Kind<V>::string) {
        TypeParam object;
        object.setValue0(sample<V>());
        // One element of the array's own type, as a scalar.
        auto const source = sample<V>();
        ASSERT_FALSE(source.empty());
        // The first element: 65535-style max for numeric arrays, "one" for string lists.
        auto element = source[0];
        UA_DataValue value;
        UA_DataValue_init(&value);
        if constexpr (Kind<V>::strings) {
            // UA_STRING wraps the bytes without copying, and element lives until the call returns.
            UA_String text = UA_STRING(const_cast<char*>(element.c_str()));
            UA_Variant_setScalar(&value.value, &text, elementType<V>());
            EXPECT_THROW(object.setOpcUaDataValues(&value), std::invalid_argument);
        } else {
            UA_Variant_setScalar(&value.value, &element, elementType<V>());
            EXPECT_THROW(object.setOpcUaDataValues(&value), std::invalid_argument);
        }
        EXPECT_EQ(object.getValue0(), sample<V>());
    }
}

TYPED_TEST(DataClass, ACopyOwnsItsOwnOpcUaViews) {
    using V = typename TestFixture::V;
    auto original = std::make_unique<TypeParam>();
    original->setValue0(sample<V>());
    // The views are filled first, so the copy and the assignment start from an object whose views
    // are populated.
    original->getOpcUaDataValues();  // fill the original's views
    TypeParam copy(*original);
    TypeParam assigned;
    assigned = *original;
    original.reset();  // the views of a copy must not point into this object
    for (TypeParam* object : {&copy, &assigned}) {
        Decoded const decoded(*object->getOpcUaDataValues());
        TypeParam target;
        target.setOpcUaDataValues(&decoded.dataValue);
        EXPECT_EQ(target.getValue0(), sample<V>());
    }
}

TYPED_TEST(DataClass, CloneAndCopyTakeTheValue) {
    using V = typename TestFixture::V;
    TypeParam source;
    source.setValue0(sample<V>());
    auto const clone = source.clone();
    // clone returns the interface type; the cast checks that its dynamic type is this data class.
    ASSERT_NE(dynamic_cast<TypeParam const*>(clone.get()), nullptr);
    EXPECT_EQ(clone->getValue0(), sample<V>());
    TypeParam target;
    target.copy(source);
    EXPECT_EQ(target.getValue0(), sample<V>());

    if constexpr (Kind<V>::numericArray) {
        // Numeric arrays are shared, never copied element by element.
        EXPECT_EQ(clone->getValue0().data(), source.getValue0().data());
        EXPECT_EQ(target.getValue0().data(), source.getValue0().data());
    } else if constexpr (Kind<V>::string) {
        // A cloned string is a separate std::string object with its own bytes.
        EXPECT_NE(clone->getValue0().data(), source.getValue0().data());
    }
}

TYPED_TEST(DataClass, TheTraitsMakeAndRecogniseTheDataClass) {
    using T = typename TestFixture::T;
    using Traits = orv::zeb::opcua::detail::binding::ZebOpcUaTraits<T>;
    auto const a = Traits::makeImpl();
    auto const b = Traits::makeImpl();
    // Every makeImpl call makes a new object; isImpl accepts one of these and rejects null.
    EXPECT_NE(a, b);
    EXPECT_TRUE(Traits::isImpl(a.get()));
    EXPECT_FALSE(Traits::isImpl(nullptr));
}

// Numeric arrays: sharing of the element buffer.

template <class ST>
class NumericArray : public DataClass<ST> {};
// The twelve structures whose field is a numeric shared array.
#define M2_ARRAY(S) generated::opcua::m2Types::S
using NumericArrays = ::testing::Types<M2_ARRAY(M2FloatVector6), M2_ARRAY(M2DoubleVector6), M2_ARRAY(M2Uint16Vector3),
                                       M2_ARRAY(M2Uint16Vector6), M2_ARRAY(M2Uint16Vector7), M2_ARRAY(M2Uint16Vector62),
                                       M2_ARRAY(M2DoubleMatrix36), M2_ARRAY(M2DoubleVector15), M2_ARRAY(M2Int32Vector6),
                                       M2_ARRAY(M2Int32Vector15), M2_ARRAY(M2FloatVector9), M2_ARRAY(M2FloatVector8)>;
#undef M2_ARRAY
TYPED_TEST_SUITE(NumericArray, NumericArrays);

TYPED_TEST(NumericArray, GetSetSwapAndTheOpcUaViewShareTheBuffer) {
    using V = typename TestFixture::V;
    V const v = sample<V>();
    TypeParam object;
    object.setValue0(v);
    // One reference is held by the local and one by the object; the copy made by getValue0 adds a
    // third.
    EXPECT_EQ(v.use_count(), 2);
    V const got = object.getValue0();
    EXPECT_EQ(got.data(), v.data());
    EXPECT_EQ(v.use_count(), 3);
    // The OPC UA view points straight into the shared buffer, without any copy.
    EXPECT_EQ(object.getOpcUaDataValues()->value.data, v.data()) << "the view points into the buffer";

    V other = sample<V>();
    auto const* otherData = other.data();
    // swapValue0 exchanges buffers in both directions; the second swap restores the original.
    object.swapValue0(other);
    EXPECT_EQ(other.data(), v.data());
    EXPECT_EQ(object.getValue0().data(), otherData);
    object.swapValue0(other);
    EXPECT_EQ(object.getValue0().data(), v.data());

    // Setting the object's own value keeps the same buffer.
    object.setValue0(object.getValue0());  // its own value: nothing changes
    EXPECT_EQ(object.getValue0().data(), v.data());
}

TYPED_TEST(NumericArray, AnIncomingValueNeverChangesABufferThatOthersHold) {
    using V = typename TestFixture::V;
    using E = typename IsSharedVector<V>::Element;
    V const shared = sample<V>();
    TypeParam object;
    object.setValue0(shared);
    // Six elements, each 7. The buffer is also held by shared, so the object must take a new
    // buffer instead of writing into the shared one.
    std::vector<E> incoming(6, E(7));
    UA_DataValue value;
    UA_DataValue_init(&value);
    UA_Variant_setArray(&value.value, incoming.data(), incoming.size(), elementType<V>());
    object.setOpcUaDataValues(&value);
    EXPECT_EQ(shared, sample<V>()) << "the other holder keeps its elements";
    EXPECT_NE(object.getValue0().data(), shared.data());
    EXPECT_EQ(object.getValue0(), V(incoming.begin(), incoming.end()));
}

TEST(FlexibleSharedArray, ASoleOwnerIsRewrittenInPlaceAndKeepsItsCapacity) {
    generated::opcua::m2Types::M2FloatVector6 object;
    float six[6] = {1, 2, 3, 4, 5, 6};
    UA_DataValue value;
    UA_DataValue_init(&value);
    UA_Variant_setArray(&value.value, six, 6, &UA_TYPES[UA_TYPES_FLOAT]);
    object.setOpcUaDataValues(&value);
    auto const* buffer = object.getValue0().data();
    // Same element type, now three of the six values. As sole owner the object rewrites its buffer
    // in place: same address, size 3, capacity still 6.
    UA_Variant_setArray(&value.value, six, 3, &UA_TYPES[UA_TYPES_FLOAT]);
    object.setOpcUaDataValues(&value);
    auto const now = object.getValue0();
    EXPECT_EQ(now.data(), buffer);
    EXPECT_EQ(now.size(), 3u);
    EXPECT_EQ(now.capacity(), 6u);
}

TEST(FlexibleSharedArray, AnyLengthIsTakenButOneValueIsRefused) {
    generated::opcua::m2Types::M2DoubleVector6 object;
    // Sixty-two elements into a structure named for six: the length is not checked, and the view
    // reports all 62.
    std::vector<double> many(62, 1.5);
    UA_DataValue value;
    UA_DataValue_init(&value);
    UA_Variant_setArray(&value.value, many.data(), many.size(), &UA_TYPES[UA_TYPES_DOUBLE]);
    object.setOpcUaDataValues(&value);
    EXPECT_EQ(object.getValue0().size(), 62u);
    EXPECT_EQ(object.getOpcUaDataValues()->value.arrayLength, 62u);

    double one = 2.0;
    UA_Variant_setScalar(&value.value, &one, &UA_TYPES[UA_TYPES_DOUBLE]);
    try {
        object.setOpcUaDataValues(&value);
        ADD_FAILURE() << "no exception";
    } catch (std::invalid_argument const& e) {
        // A scalar where an array is expected is refused with a message containing this phrase.
        EXPECT_NE(std::string(e.what()).find("expected an array, got one value"), std::string::npos) << e.what();
    }
    EXPECT_EQ(object.getValue0().size(), 62u) << "the member keeps its data";
}

// Strings.

TEST(StringData, ANonEmptyStringWithoutDataIsRefused) {
    // A length of 5 with null data and with the sentinel are both refused; each pass uses a fresh
    // object holding "kept".
    for (void* data : {static_cast<void*>(nullptr), UA_EMPTY_ARRAY_SENTINEL}) {
        generated::opcua::m2Types::M2StringValue0 object;
        object.setValue0("kept");
        UA_String bad{5, static_cast<UA_Byte*>(data)};
        UA_DataValue value;
        UA_DataValue_init(&value);
        UA_Variant_setScalar(&value.value, &bad, &UA_TYPES[UA_TYPES_STRING]);
        EXPECT_THROW(object.setOpcUaDataValues(&value), std::logic_error);
        EXPECT_EQ(object.getValue0(), "kept");
    }
}

TEST(StringData, ARefusedElementLeavesTheWholeListAsItWas) {
    generated::opcua::m2Types::M2StringVector15 object;
    std::vector<std::string> const kept{"a", "b"};
    object.setValue0(kept);
    // Only the middle element is bad: length 3 with null data. The check below shows no element
    // was taken, not even "x".
    UA_String elements[3] = {UA_STRING(const_cast<char*>("x")), UA_String{3, nullptr}, UA_STRING(const_cast<char*>("z"))};
    UA_DataValue value;
    UA_DataValue_init(&value);
    UA_Variant_setArray(&value.value, elements, 3, &UA_TYPES[UA_TYPES_STRING]);
    EXPECT_THROW(object.setOpcUaDataValues(&value), std::logic_error);
    EXPECT_EQ(object.getValue0(), kept);
}

TEST(StringData, ViewsOfAListHaveOneEntryPerStringAndEmptyOnesPointAtTheSentinel) {
    generated::opcua::m2Types::M2StringVector15 object;
    object.setValue0({"a", "", "bc"});
    // One UA_String per element. The empty string points at the sentinel, and an empty list gives
    // length 0 with sentinel data.
    auto const& variant = object.getOpcUaDataValues()->value;
    ASSERT_EQ(variant.arrayLength, 3u);
    auto const* views = static_cast<UA_String const*>(variant.data);
    EXPECT_EQ(views[0].length, 1u);
    EXPECT_EQ(views[1].length, 0u);
    EXPECT_EQ(views[1].data, UA_EMPTY_ARRAY_SENTINEL);
    EXPECT_EQ(views[2].length, 2u);
    object.setValue0({});
    EXPECT_EQ(object.getOpcUaDataValues()->value.arrayLength, 0u);
    EXPECT_EQ(object.getOpcUaDataValues()->value.data, UA_EMPTY_ARRAY_SENTINEL);
}

TEST(ScalarData, TakesAValueEvenWithoutTheHasValueFlag) {
    generated::opcua::m2Types::M2Int16Value0 object;
    UA_Int16 v = -7;
    UA_DataValue value;
    UA_DataValue_init(&value);
    UA_Variant_setScalar(&value.value, &v, &UA_TYPES[UA_TYPES_INT16]);
    // The variant carries data, so it is taken even though hasValue is false.
    value.hasValue = false;
    object.setOpcUaDataValues(&value);
    EXPECT_EQ(object.getValue0(), -7);
}

}  // namespace
