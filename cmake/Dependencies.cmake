find_package(Threads REQUIRED)
find_package(Boost 1.83 REQUIRED COMPONENTS thread system url)
# Debian's CMake package of open62541 insists on tooling we do not use, and
# its pkg-config file names its crypto libraries in a form linkers refuse; the
# shared library records its own dependencies, so the library itself is all
# we link.
find_path(OPEN62541_INCLUDE_DIR open62541/client.h REQUIRED)
find_library(OPEN62541_LIBRARY NAMES open62541 REQUIRED)
file(STRINGS ${OPEN62541_INCLUDE_DIR}/open62541/config.h _ua_version REGEX "define UA_OPEN62541_VER_(MAJOR|MINOR) ")
if(NOT _ua_version MATCHES "MAJOR 1;.*MINOR 4")
    message(FATAL_ERROR "open62541 1.4 is required (${OPEN62541_INCLUDE_DIR})")
endif()
add_library(open62541::open62541 SHARED IMPORTED)
set_target_properties(open62541::open62541 PROPERTIES
    IMPORTED_LOCATION ${OPEN62541_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${OPEN62541_INCLUDE_DIR}
    INTERFACE_LINK_LIBRARIES Threads::Threads)
find_package(log4cplus REQUIRED)

if(M2_BUILD_TESTS)
    find_package(GTest REQUIRED)
    include(GoogleTest)
endif()

# Debian's Python: the interpreter the generator and the extension module are
# built for (a python3 earlier on PATH may be another installation).
if(NOT Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
    set(Python3_EXECUTABLE /usr/bin/python3)
endif()
find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter Development.Module)
# pybind11 finds the same interpreter through the new FindPython.
set(PYBIND11_FINDPYTHON ON)
find_package(pybind11 2.13 CONFIG REQUIRED)
