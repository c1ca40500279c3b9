/*
 * Parses URI text with Boost.URL's parse_uri and copies each part, still percent-encoded, into the
 * members the header's accessors return, with a flag for each part that may be absent. Both
 * failures, bad syntax in the constructor and a bad escape in decode, are reported as
 * uri_syntax_error.
 */
#include <network/uri.hpp>

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url_view.hpp>

namespace network {

uri_syntax_error::uri_syntax_error(std::string const& message) : std::invalid_argument(message) {}
uri_syntax_error::~uri_syntax_error() = default;

namespace {

// A URI can be arbitrarily long: messages show its beginning.
std::string head(std::string_view text) {
    constexpr std::size_t shown = 200;
    // A 250-character text shows its first 200 characters plus "..."; one of 200 characters or
    // fewer shows whole.
    return text.size() > shown ? std::string(text.substr(0, shown)) + "..." : std::string(text);
}

}  // namespace

uri::uri(std::string const& text) : text_(text) {
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) throw uri_syntax_error("invalid URI \"" + head(text) + "\": " + parsed.error().message());
    boost::urls::url_view const& view = *parsed;
    scheme_ = view.scheme();
    hasAuthority_ = view.has_authority();
    // Without an authority, user info, host and port stay empty and their flags false.
    if (hasAuthority_) {
        authority_ = view.encoded_authority();
        hasUserInfo_ = view.has_userinfo();
        if (hasUserInfo_) userInfo_ = view.encoded_userinfo();
        host_ = view.encoded_host();
        if (view.has_port()) port_ = view.port();
    }
    // Every URI has a path, though it may be empty, so it needs no flag.
    path_ = view.encoded_path();
    hasQuery_ = view.has_query();
    if (hasQuery_) query_ = view.encoded_query();
    hasFragment_ = view.has_fragment();
    if (hasFragment_) fragment_ = view.encoded_fragment();
}

std::string uri::decode(std::string_view text) {
    // Checks that every escape is well formed before anything is decoded.
    auto encoded = boost::urls::make_pct_string_view(text);
    if (!encoded)
        throw uri_syntax_error("invalid percent-encoding in \"" + head(text) + "\": " +
                               encoded.error().message());
    return encoded->decode();
}

}  // namespace network
