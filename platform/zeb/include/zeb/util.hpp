#pragma once

#include <memory>
#include <string>
#include <vector>

#include <zeb/export.hpp>
#include <zeb/qos.hpp>

namespace orv::zeb::util {

/// Wall-clock time in milliseconds since the Unix epoch.
ZEB_API long currentTimeMillis();

/// Seconds since the Unix epoch to milliseconds since the Unix epoch, on the
/// scale of currentTimeMillis(), rounded to the nearest millisecond. Values
/// outside the range of long saturate; NaN gives 0.
ZEB_API long timestampFromDouble(double seconds);

/// Milliseconds since the Unix epoch to seconds since the Unix epoch.
ZEB_API double timestampToDouble(long milliseconds);

/// A new identifier in UUID text form, never returned before. Identifiers
/// made later in the process compare greater, byte by byte, than earlier
/// ones.
ZEB_API std::string newUUID();

/// Checks that `uri` is an absolute URI with a scheme and a host. A query is
/// refused unless `allowQuery`; a fragment is required when
/// `requireFragment`. Throws std::invalid_argument (a network::uri_syntax_error
/// for text that is not a URI) naming the URI and the reason.
ZEB_API void checkUri(std::string const& uri, bool allowQuery, bool requireFragment);

/// The reply time, in milliseconds, of the last ReplyTime entry of `qos`;
/// 2147483647 when the list has none.
ZEB_API long getReplyTimeQoS(std::vector<std::shared_ptr<rr::qos::QoS>> const& qos);

/// The reply time that getReplyTimeQoS reports when there is none.
constexpr long noReplyTime = 2147483647;

/// Loads the shared library `file` for the rest of the process (RTLD_NOW,
/// RTLD_GLOBAL), looking for it in the directories of the environment
/// variable `pathVariable` (separated by ':'), then in `buildDirectory`
/// (unless empty) when this library is the build tree's own copy, else (an
/// installed copy) in the directory this library was loaded from, then by
/// the dynamic linker's usual search of the bare file name. Returns the
/// handle of the first that loads; null when none does, with each attempt's
/// error on a line of its own in `errors`.
ZEB_API void* loadLibrary(std::string const& file, char const* pathVariable, std::string const& buildDirectory,
                          std::string& errors);

}  // namespace orv::zeb::util
