#pragma once
// The server entry: puts the web application together and serves it.
#include <functional>
#include <optional>
#include <string>

namespace hotami {

// Makes sure config.yaml exists, then serves HTTP on host:port (server.host and
// server.port when not given) on the calling thread until the server stops.
// Returns 0 after a normal stop; throws (or returns non-zero) when the start fails,
// for example when the address cannot be bound or the database cannot be prepared.
int run_server(std::optional<std::string> host = std::nullopt, std::optional<int> port = std::nullopt);

// Asks a running server to stop (from any thread); run_server then returns.
void request_server_stop();

// Creates config.yaml when it is missing (copy of config.yaml.example, else the defaults).
void ensure_config();

}  // namespace hotami
