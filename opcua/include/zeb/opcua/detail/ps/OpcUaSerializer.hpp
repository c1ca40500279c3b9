#pragma once

#include <cstddef>

#include <open62541/types.h>

#include <zeb/ps.hpp>

namespace orv::zeb::opcua::detail::ps {

/// The OPC UA side of a data entity: its value as OPC UA data values, one
/// per node of the entity's URI, and back.
class OpcUaSerializer : public virtual orv::zeb::ps::DataEntityBase {
public:
    ~OpcUaSerializer() override = default;
    /// How many data values (and nodes) the structure maps to.
    virtual std::size_t getDataValueCount() const = 0;
    /// Takes getDataValueCount() values, in node order, into the entity.
    virtual void setOpcUaDataValues(UA_DataValue const* values) = 0;
    /// The entity's value as getDataValueCount() data values that point into
    /// the entity and own nothing; valid until the entity changes, is
    /// destroyed, or this is called again.
    virtual UA_DataValue const* getOpcUaDataValues() const = 0;
};

/// A data entity of T that converts to and from OPC UA.
template <class T>
class OpcUaDataEntity : public virtual orv::zeb::ps::DataEntity<T>, public virtual OpcUaSerializer {
public:
    ~OpcUaDataEntity() override = default;
    /// Makes this entity's value equal to `source`'s.
    virtual void copy(T const& source) = 0;
};

}  // namespace orv::zeb::opcua::detail::ps
