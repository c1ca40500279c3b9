find_package(Threads REQUIRED)
find_package(Boost 1.83 REQUIRED COMPONENTS thread chrono system url)
# Debian's CMake package of open62541 insists on tooling we do not use;
# pkg-config describes the library alone.
find_package(PkgConfig REQUIRED)
pkg_check_modules(open62541 REQUIRED IMPORTED_TARGET open62541>=1.4)
add_library(open62541::open62541 ALIAS PkgConfig::open62541)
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
find_package(Python3 3.11 REQUIRED COMPONENTS Interpreter)
