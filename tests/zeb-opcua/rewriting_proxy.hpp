#pragma once

// A server that names another host than the one connected to, as many real
// servers do: the package's server behind a loopback proxy that rewrites
// "//127.0.0.1:" into "//otherhost:" in everything the server sends, so
// that the endpoint and discovery URLs it answers with name a host the
// client did not connect to. OPC UA's binary messages are sent in chunks
// with their size in an 8-byte header; the rewrite keeps every size.

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <loopback_proxy.hpp>

namespace m2test {

class RewritingProxy {
public:
    /// Listens on a free loopback port and forwards to 127.0.0.1:`port`.
    explicit RewritingProxy(std::uint16_t port)
        : proxy_(port, [](int client, int server) -> std::vector<std::function<void()>> {
              return {[client, server] { copy(client, server); }, [client, server] { rewrite(server, client); }};
          }) {}

    std::string endpoint() const { return proxy_.endpoint(); }

private:
    static void copy(int from, int to) {
        char buffer[65536];
        for (;;) {
            ssize_t const n = ::recv(from, buffer, sizeof buffer, 0);
            if (n <= 0 || !LoopbackProxy::writeAll(to, buffer, static_cast<std::size_t>(n))) break;
        }
        ::shutdown(to, SHUT_WR);
    }
    static void rewrite(int from, int to) {
        static constexpr char seen[] = "//127.0.0.1:";
        static constexpr char said[] = "//otherhost:";
        static_assert(sizeof seen == sizeof said);
        std::vector<char> chunk;
        while (LoopbackProxy::readChunk(from, chunk)) {
            for (std::size_t i = 0; i + sizeof seen - 1 <= chunk.size(); ++i)
                if (std::memcmp(chunk.data() + i, seen, sizeof seen - 1) == 0)
                    std::memcpy(chunk.data() + i, said, sizeof said - 1);
            if (!LoopbackProxy::writeAll(to, chunk.data(), chunk.size())) break;
        }
        ::shutdown(to, SHUT_WR);
    }

    LoopbackProxy proxy_;
};

}  // namespace m2test
