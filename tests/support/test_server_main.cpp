// zavro_test_server: the test management server as a program of its own, for
// end-to-end runs of the agent and for trying the agent out by hand.
//
//   zavro_test_server --agent-root /opt/zavro-demo --jobs jobs.json
//
// prepares the agent root (connection file, https_config.ini, CA file) and
// serves until SIGINT/SIGTERM, a POST to /_control/stop or --max-runtime.
// While it runs, POST /_control/<command> with a JSON body scripts it (see
// TestServer::control: add_job, next_steps, answer, status_replies, fault,
// untrusted_certificate, compress, signing_key, latest_version, requests,
// accepted_connections, queue_response, clear_requests, stop; files_folder,
// files_put, files_redirect, files_fault, files_clear_faults, files_requests)
// and the wake-up channel (WebSocketEndpoint::control: ws_wakeup, ws_send,
// ws_close, ws_refuse_tls, ws_other_name_certificate, ws_connections).
// --files-dir serves a folder under /files/.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <iostream>

#include <CLI/CLI.hpp>

#include "support/test_server.h"
#include "support/test_server_files.h"

namespace {

zavro_test::json read_json_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  return zavro_test::json::parse(in);
}

// Blocks SIGINT and SIGTERM in every thread; the main thread collects them.
sigset_t block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Test management server for the Zavro agent (HTTPS on the loopback address)"};
  std::string agent_root, port_file, record_file, jobs_file, files_dir;
  zavro_test::TestServerOptions options;
  zavro_test::AgentRootOptions root_options;
  bool no_join_key = false, no_token_check = false, quiet = false;
  long long token_lifetime = options.token_lifetime.count();
  double max_runtime = 0;
  app.add_option("--agent-root", agent_root, "Agent root to prepare: connection file, https_config.ini, CA file");
  app.add_flag("--armoured", root_options.armoured, "Write the connection file in its armoured form");
  app.add_flag("--no-join-key", no_join_key, "Leave the join key out of the connection file");
  app.add_option("--ws-server", root_options.ws_server, "Wake-up host for the connection file (default: this server)");
  app.add_option("--port", options.port, "Port on 127.0.0.1 (default: any free port)");
  app.add_option("--port-file", port_file, "Write the port number to this file once listening");
  app.add_option("--api-host", options.api_host, "API host named in the tokens' audience (default 127.0.0.1:<port>)");
  app.add_option("--keys-dir", options.keys_dir, "Directory with server_key_1.pem .. server_key_3.pem");
  app.add_option("--token-lifetime", token_lifetime, "Seconds a bearer token is valid")->check(CLI::PositiveNumber);
  app.add_option("--idle-wait", options.idle_wait_seconds, "Seconds of the 'nothing todo' answer")
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--no-token-check", no_token_check, "Answer /api/ paths without a valid bearer token too");
  app.add_option("--jobs", jobs_file, "JSON file: a list of jobs, each a list of actions or {actions, encrypted_keys}");
  app.add_option("--record", record_file, "Write every recorded request to this JSON file at the end");
  app.add_option("--files-dir", files_dir, "Serve the files of this folder under /files/ (streamed from disk)");
  app.add_flag("--quiet", quiet, "Do not print a line per request");
  app.add_option("--max-runtime", max_runtime, "Stop after this many seconds (0: run until stopped)")
      ->check(CLI::NonNegativeNumber);
  CLI11_PARSE(app, argc, argv);

  const sigset_t stop_signals = block_stop_signals();
  try {
    options.token_lifetime = std::chrono::seconds(token_lifetime);
    options.require_token = !no_token_check;
    root_options.with_join_key = !no_join_key;
    if (!quiet) {
      options.on_request = [](const zavro_test::RecordedRequest& r, int status) {
        std::cout << r.method << " " << (r.endpoint.empty() ? r.path : r.endpoint) << " -> "
                  << (status ? std::to_string(status) : "no answer") << std::endl;
      };
    }
    zavro_test::TestServer server(options);
    if (!agent_root.empty()) server.write_agent_root(agent_root, root_options);
    if (!files_dir.empty()) server.files().serve_folder(files_dir);
    if (!jobs_file.empty())
      for (const auto& job : read_json_file(jobs_file)) server.control("add_job", job);
    if (!port_file.empty()) std::ofstream(port_file) << server.port() << "\n";
    std::cout << "zavro_test_server listening on " << server.base_url() << "\n"
              << "organisation " << server.org_uuid() << "\n"
              << (server.has_pinned_keys() ? "signing with the build's test key set"
                                           : "no pinned private keys: answers are signed with an unknown key")
              << std::endl;

    const auto started = std::chrono::steady_clock::now();
    const timespec tick{0, 200 * 1000 * 1000};
    for (;;) {
      if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) break;
      if (server.wait_for_stop_request(std::chrono::milliseconds(0))) break;
      if (max_runtime > 0 && std::chrono::steady_clock::now() - started > std::chrono::duration<double>(max_runtime))
        break;
    }
    if (!record_file.empty()) std::ofstream(record_file) << server.control("requests", nullptr).dump(2) << "\n";
    std::cout << "zavro_test_server stopped" << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "zavro_test_server: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
