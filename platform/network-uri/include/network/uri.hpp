#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#define NETWORK_URI_API __attribute__((visibility("default")))

namespace network {

/// Text that is not a URI.
class NETWORK_URI_API uri_syntax_error : public std::invalid_argument {
public:
    explicit uri_syntax_error(std::string const& message);
    ~uri_syntax_error() override;
};

/// An absolute URI (RFC 3986) parsed into its parts. The parts are returned
/// as they stand in the text, percent-encoded; decode() decodes them.
class NETWORK_URI_API uri {
public:
    uri() = default;
    /// Parses `text`; throws uri_syntax_error when it is not an absolute URI.
    explicit uri(std::string const& text);
    explicit uri(char const* text) : uri(std::string(text)) {}

    std::string const& string() const noexcept { return text_; }
    bool empty() const noexcept { return text_.empty(); }

    std::string const& scheme() const noexcept { return scheme_; }
    bool has_authority() const noexcept { return hasAuthority_; }
    /// user info, host and port, without the leading "//".
    std::string const& authority() const noexcept { return authority_; }
    bool has_user_info() const noexcept { return hasUserInfo_; }
    std::string const& user_info() const noexcept { return userInfo_; }
    std::string const& host() const noexcept { return host_; }
    std::string const& port() const noexcept { return port_; }
    std::string const& path() const noexcept { return path_; }
    bool has_query() const noexcept { return hasQuery_; }
    std::string const& query() const noexcept { return query_; }
    bool has_fragment() const noexcept { return hasFragment_; }
    std::string const& fragment() const noexcept { return fragment_; }

    /// Percent-decodes `text`; throws uri_syntax_error on a malformed escape.
    static std::string decode(std::string_view text);

    friend bool operator==(uri const& a, uri const& b) noexcept { return a.text_ == b.text_; }
    friend bool operator!=(uri const& a, uri const& b) noexcept { return a.text_ != b.text_; }

private:
    std::string text_;
    std::string scheme_;
    std::string authority_;
    std::string userInfo_;
    std::string host_;
    std::string port_;
    std::string path_;
    std::string query_;
    std::string fragment_;
    bool hasAuthority_ = false;
    bool hasUserInfo_ = false;
    bool hasQuery_ = false;
    bool hasFragment_ = false;
};

}  // namespace network
