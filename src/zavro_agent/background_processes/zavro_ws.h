// The wake-up channel client: the body of the wake-up process. It keeps a
// WebSocket connection to the wake-up host, announces itself with the legacy
// device token, pings every minute, and sets the service's wake event when
// the server says so. It reconnects for ever, with a back-off after
// connections that did not last.
//
// The connection is TLS (wss://). The clear-text form (ws://), which would
// carry the device token readable on the wire, is tried after a failed TLS
// attempt only when https_config.ini turns it on with
// "allow_unencrypted_wakeup = True"; it is off by default.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zavro_agent/utils/wake_event.h"

namespace zavro_agent::background_processes::zavro_ws {

namespace fs = std::filesystem;

inline constexpr const char* WAKEUP_PATH = "/zavro-agent-api/briskorn/wakeupservice";
inline constexpr const char* INSTANT_WAKEUP = "instantWakeup";
inline constexpr const char* JSON_DATA_PREFIX = "jsonData:";
// Key of https_config.ini (default section) that allows the ws:// fallback.
inline constexpr const char* ALLOW_UNENCRYPTED_KEY = "allow_unencrypted_wakeup";
// A connection that lasted this long or longer resets the back-off.
inline constexpr double LONG_CONNECTION_SECONDS = 60;
inline constexpr double WAIT_AFTER_LONG_CONNECTION = 5;

// The wait before the next connection, by how the last one went.
class ReconnectBackoff {
 public:
  // Waits after 1, 2, 3, 4 and 5 or more short connections in a row.
  static const std::vector<double>& short_connection_waits();
  // The wait after a connection that lasted the given seconds (attempts to
  // connect included).
  double next_wait(double connection_seconds);
  int short_connections() const { return short_connections_; }

 private:
  int short_connections_ = 0;
};

// The TLS settings of one connection, read from https_config.ini.
struct TlsOptions {
  bool agent_ca_file = false;  // trust only the agent's own CA file; else the system's store
  fs::path ca_file;            // the agent's CA file when agent_ca_file
  bool check_host_name = true; // the chain is verified in every case
};
// The TLS settings the client is built with (a connection's client is made
// from them at every attempt). cert_store "certifi" trusts the agent's CA file (the system's store when
// that file is missing); absent, empty or any other value the system's store.
// verify decides the host-name check only. Logs the choice.
TlsOptions get_websocket_object(const fs::path& agent_root);
// True when https_config.ini allows the clear-text fallback.
bool unencrypted_fallback_allowed(const fs::path& agent_root);

// Host, port and Host header of a ws_server text ("host", "host:port",
// "[v6]:port"); nothing when it names no host.
struct ServerAddress {
  std::string host;         // for resolving, SNI and the certificate check (no brackets)
  std::string port;
  std::string host_header;  // as the connection file writes it
};
std::optional<ServerAddress> parse_ws_server(const std::string& ws_server, bool tls);

struct WakeupOptions {
  fs::path agent_root;
  std::string token;                // the legacy device token; never logged
  utils::WakeEvent* wake_event = nullptr;
  std::chrono::milliseconds ping_interval{60000};
  // Bounds the connect, TLS and WebSocket handshakes of one attempt (an
  // open connection waits for messages without limit).
  std::chrono::milliseconds open_timeout{30000};
};

enum class LoopEnd {
  kNotOpened,  // no address could be opened
  kJsonData,   // the server sent "jsonData:..."
};

// One connection from opening to end. Returns when it cannot be opened or
// after a "jsonData:" message; throws std::runtime_error when an open
// connection is closed or breaks, and ConnectionFileRejected from the
// connection file check.
LoopEnd wakeup_loop(const WakeupOptions& options);

// Connects again and again, waiting (through utils::clock()) by the
// back-off between connections. Runs for ever unless max_connections >= 0.
void websocket_subprocess_loop(const WakeupOptions& options, long max_connections = -1);

// The body of the wake-up process: opens its log files ("subprocess_ws"),
// detaches from a console (Windows) and runs websocket_subprocess_loop for
// ever. Throws ConnectionFileRejected when the connection file fails its checks.
void websocket_subprocess(const WakeupOptions& options);

}  // namespace zavro_agent::background_processes::zavro_ws
