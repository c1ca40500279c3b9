#pragma once

namespace orv::zeb {

/// Names by which the middleware is asked for an entity of type T: the type
/// name and the name of the library that implements it. The package's type
/// library defines the two members for each of its types.
template <class T, bool B>
struct ZebTypeTraits {
    static char const* name;
    static char const* libraryName;
};

}  // namespace orv::zeb
