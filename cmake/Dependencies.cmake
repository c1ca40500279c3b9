find_package(Threads REQUIRED)
find_package(Boost 1.83 REQUIRED COMPONENTS thread chrono system url)

if(M2_BUILD_TESTS)
    find_package(GTest REQUIRED)
    include(GoogleTest)
endif()
