# Build-wide settings every library, module and test links through m2::settings.
# Everything that changes the layout or the ABI of a type shared between our
# libraries belongs here, so that all of them agree.

add_library(m2_settings INTERFACE)
add_library(m2::settings ALIAS m2_settings)

target_compile_definitions(m2_settings INTERFACE
    # futures with then() continuations and boost::launch::sync
    BOOST_THREAD_VERSION=4
    # Debian's boost 1.83 ships Boost.Chrono without its shared library; its
    # header-only form serves the futures' timed waits.
    BOOST_CHRONO_HEADER_ONLY)

# Installed with the libraries (as m2Types::settings): a user's program must
# agree with them on the definitions above, not on our warnings.
set_target_properties(m2_settings PROPERTIES EXPORT_NAME settings)
target_compile_options(m2_settings INTERFACE "$<BUILD_INTERFACE:-Wall;-Wextra>")
if(M2_WERROR)
    target_compile_options(m2_settings INTERFACE $<BUILD_INTERFACE:-Werror>)
endif()

if(SANITIZE)
    if(SANITIZE STREQUAL "address")
        set(_san -fsanitize=address,undefined -fno-sanitize-recover=undefined)
    elseif(SANITIZE STREQUAL "undefined")
        set(_san -fsanitize=undefined -fno-sanitize-recover=undefined)
    elseif(SANITIZE STREQUAL "thread")
        # -Wtsan: Boost.Asio uses a bare atomic_thread_fence, which the
        # sanitizer cannot see; the locks around it are what it checks.
        set(_san -fsanitize=thread -Wno-tsan)
    else()
        message(FATAL_ERROR "SANITIZE must be address, undefined or thread, not '${SANITIZE}'")
    endif()
    # GCC's flow analysis reports uninitialised reads inside the standard
    # library that the instrumentation itself makes up.
    target_compile_options(m2_settings INTERFACE ${_san} -fno-omit-frame-pointer
                           $<BUILD_INTERFACE:-Wno-maybe-uninitialized>)
    target_link_options(m2_settings INTERFACE ${_san})
    message(STATUS "Sanitizer: ${SANITIZE}")
endif()

# Shared libraries refuse undefined symbols, so a missing definition shows up
# when the library is linked, not when it is loaded.
set(M2_SHARED_LINK_OPTIONS -Wl,--no-undefined)
if(SANITIZE STREQUAL "thread")
    # Header functions the compiler keeps out of line (shared_ptr's counting,
    # among others) are exported by every library that has a copy, and the
    # loader hands a library the first copy it finds: log4cplus's, which the
    # sanitizer does not instrument. Counting done there is invisible to it,
    # so a record freed on one thread and reused on another looks unordered.
    # Our libraries and modules call their own, instrumented copies.
    target_link_options(m2_settings INTERFACE
        "$<BUILD_INTERFACE:$<$<IN_LIST:$<TARGET_PROPERTY:TYPE>,SHARED_LIBRARY;MODULE_LIBRARY>:-Wl,-Bsymbolic-functions>>")
endif()
