// zavro_bench: the measurements behind bench/run.sh. Each mode prints rows
// of the benchmark table ("| ... |" lines); figures are printed, never judged.
//
//   zavro_bench spawn  --count N            engine cost per program (/bin/true)
//   zavro_bench output --bytes B --reps R   engine throughput and peak RSS, in-process
//   zavro_bench agent  --noop-jobs N --flood-bytes B ...
//                                           the real agent against the test server:
//                                           per-action cost against the curl floor,
//                                           peak RSS of agent and action child
//   zavro_bench idle   --seconds S [--peer-pid P --peer-name NAME]
//                                           idle footprint beside a peer agent
//   zavro_bench wakeup --reps N             the time from the server's "instantWakeup"
//                                           to the agent's getNextJob (real agent,
//                                           its wake-up process, loopback)
//   zavro_bench inventory --reps N [--peer-name NAME -- PEER-COMMAND ...]
//                                           a full inventory of this machine by the
//                                           agent's own builder (a fresh process each
//                                           time) beside a peer's local inventory
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "proc_stats.h"
#include "support/test_server.h"
#include "support/test_server_websocket.h"
#include "support/test_support.h"
#include "zavro_agent/actions/execute/execute_engine.h"
#include "zavro_agent/inventory/full_inventory.h"
#include "zavro_agent/inventory/inventory_dump.h"
#include "zavro_agent/utils/http_utils.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace engine = zavro_agent::actions::execute_engine;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using zavro_bench::ProcessSample;

std::atomic<bool> g_stop{false};

void on_stop_signal(int) { g_stop = true; }

void check_stop() {
  if (g_stop) throw std::runtime_error("interrupted");
}

// Sleeps in short steps so a stop signal ends the wait.
void pause_for(std::chrono::milliseconds d) {
  const auto until = Clock::now() + d;
  while (Clock::now() < until) {
    check_stop();
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(50), until - Clock::now()));
  }
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string mib(long kib) { return fmt::format("{:.1f} MiB", static_cast<double>(kib) / 1024.0); }

void row(const std::string& id, const std::string& what, const std::string& measured, const std::string& baseline,
         const std::string& compare, const std::string& goal) {
  std::cout << fmt::format("| {} | {} | {} | {} | {} | {} |", id, what, measured, baseline, compare, goal)
            << std::endl;
}

// Starts argv (stdout/stderr to /dev/null unless keep_output) and returns its exit status.
int run_and_wait(const std::vector<std::string>& argv, bool keep_output = false) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!keep_output) {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A status sink in place of the management server: serialises each record
// as the API client would, counts it and answers "no kill".
struct FakeSink {
  std::atomic<long long> posts{0};
  std::atomic<long long> bytes{0};
  engine::StatusPost post() {
    return [this](const json& record) {
      const std::string body = record.dump();
      ++posts;
      bytes += static_cast<long long>(body.size());
      zavro_agent::utils::zavro_api_service::RequestResult result;
      result.ok = true;
      zavro_agent::utils::zavro_api_service::HttpResponse response;
      response.status_code = 200;
      response.body = R"({"kill": false})";
      result.response = std::move(response);
      return result;
    };
  }
};

engine::RunContext run_context(FakeSink& sink, const fs::path& dir) {
  engine::RunContext context;
  context.post = sink.post();
  context.job_data = json{{"jobId", 1}, {"jobTaskId", 1}, {"jobTaskHardwareId", 1}, {"maxRuntime", 600}};
  context.work_directory = dir;
  context.agent_root_directory = dir;
  return context;
}

long self_peak_kib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// ---------------------------------------------------------------------------
// spawn: /bin/true through the engine against posix_spawn + waitpid.

int mode_spawn(int count) {
  zavro_test::TempDir dir;
  FakeSink sink;
  const engine::RunContext context = run_context(sink, dir.path());
  std::vector<double> direct, through_engine;
  int failures = 0;
  for (int i = 0; i < count + 5; ++i) {  // the first five warm up
    check_stop();
    auto start = Clock::now();
    if (run_and_wait({"/bin/true"}) != 0) ++failures;
    const double d = ms_since(start);
    start = Clock::now();
    const engine::ExecutionResult r = engine::execute_action_args({"/bin/true"}, context);
    const double e = ms_since(start);
    if (!r.ok || r.return_code != 0) ++failures;
    if (i >= 5) {
      direct.push_back(d);
      through_engine.push_back(e);
    }
  }
  const double d = median(direct), e = median(through_engine);
  row("1", fmt::format("engine cost per program: /bin/true x{} (median){}", count,
                       failures ? fmt::format(", {} FAILED", failures) : ""),
      fmt::format("engine {:.2f} ms", e), fmt::format("posix_spawn+wait {:.2f} ms", d),
      fmt::format("+{:.2f} ms per program", e - d), "< 5 ms added");
  return 0;
}

// ---------------------------------------------------------------------------
// output: a flood of short lines through the engine against `| cat >/dev/null`.

int mode_output(long long bytes, int reps, const std::string& writer) {
  zavro_test::TempDir dir;
  FakeSink sink;
  const engine::RunContext context = run_context(sink, dir.path());
  const std::string size = std::to_string(bytes);
  const long peak_before = self_peak_kib();
  std::vector<double> piped, through_engine;
  int failures = 0;
  for (int i = 0; i < reps; ++i) {
    check_stop();
    auto start = Clock::now();
    if (run_and_wait({"/bin/sh", "-c", "\"$0\" \"$1\" | cat >/dev/null", writer, size}) != 0) ++failures;
    piped.push_back(ms_since(start) / 1000);
    start = Clock::now();
    const engine::ExecutionResult r = engine::execute_action_args({writer, size}, context);
    through_engine.push_back(ms_since(start) / 1000);
    if (!r.ok || r.return_code != 0) ++failures;
  }
  const long peak_after = self_peak_kib();
  const double mb = static_cast<double>(bytes) / 1e6;
  const double e = median(through_engine), p = median(piped);
  const std::string label = fmt::format("{:.0f} MB", mb);
  row("2a", fmt::format("engine throughput, {} of 32-byte lines (median of {}){}", label, reps,
                        failures ? fmt::format(", {} FAILED", failures) : ""),
      fmt::format("{:.2f} s = {:.0f} MB/s", e, mb / e), fmt::format("piped into cat: {:.2f} s = {:.0f} MB/s", p, mb / p),
      fmt::format("{:.2f}x", p / e), ">= 0.9x");
  row("2b", fmt::format("engine process peak RSS (in-process, = action child's part), {}", label),
      mib(peak_after), fmt::format("before the runs {}", mib(peak_before)),
      fmt::format("+{}; posted {} records, {:.1f} MB", mib(peak_after - peak_before), sink.posts.load(),
                  static_cast<double>(sink.bytes.load()) / 1e6 / reps),
      "no growth with output size");
  return 0;
}

// ---------------------------------------------------------------------------
// The real agent against the in-process test management server.

struct ServerEvent {
  Clock::time_point at;
  std::chrono::system_clock::time_point wall;  // to compare with the agent's log lines
  std::string endpoint;
  json job_id;  // null when the body names none
  std::optional<zavro_test::RecordedRequest> request;  // kept when small
};

struct EventLog {
  std::mutex mutex;
  std::vector<ServerEvent> events;

  void add(const zavro_test::RecordedRequest& r) {
    ServerEvent e{Clock::now(), std::chrono::system_clock::now(), r.endpoint, json(), std::nullopt};
    if (r.body.size() < (1u << 20)) {
      const json body = json::parse(r.body, nullptr, false);
      if (body.is_object()) e.job_id = body.value("jobId", json());
      e.request = r;
    }
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
  std::vector<ServerEvent> copy() {
    std::lock_guard lock(mutex);
    return events;
  }
  size_t count(const std::string& endpoint) {
    std::lock_guard lock(mutex);
    return static_cast<size_t>(
        std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.endpoint == endpoint; }));
  }
};

zavro_test::TestServerOptions server_options(EventLog& log) {
  zavro_test::TestServerOptions options;
  options.on_request = [&log](const zavro_test::RecordedRequest& r, int) { log.add(r); };
  return options;
}

// The agent program in its root; stopping ends its whole tree.
class Agent {
 public:
  Agent(const std::string& binary, const fs::path& root)
      : program_(std::vector<std::string>{binary}, root, root / "agent.out") {}
  ~Agent() { stop(); }
  pid_t pid() const { return program_.pid(); }
  bool running() { return program_.running(); }
  void stop() {
    if (stopped_) return;
    stopped_ = true;
    const std::vector<pid_t> tree = zavro_bench::process_tree(pid());
    program_.terminate(std::chrono::seconds(5));
    for (size_t i = 1; i < tree.size(); ++i) kill(tree[i], SIGKILL);  // action children left behind
  }

 private:
  zavro_test::BackgroundProgram program_;
  bool stopped_ = false;
};

void wait_until(const std::function<bool()>& done, std::chrono::seconds limit, const std::string& what,
                Agent& agent, const fs::path& root) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    check_stop();
    if (!agent.running() || Clock::now() > deadline) {
      std::cerr << "zavro_bench: " << (agent.running() ? "timed out waiting for " : "the agent ended before ")
                << what << "\n--- agent output:\n"
                << zavro_test::read_text(root / "agent.out") << "\n--- core_service-INFO.log (end):\n";
      const std::string log = zavro_test::read_text(root / "log/core_service-INFO.log");
      std::cerr << log.substr(log.size() > 4000 ? log.size() - 4000 : 0) << std::endl;
      throw std::runtime_error("timed out waiting for " + what);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Samples the agent's tree: the agent's own peak and the peaks of its children.
class TreeSampler {
 public:
  explicit TreeSampler(pid_t agent) : agent_(agent), thread_([this] { loop(); }) {}
  ~TreeSampler() {
    done_ = true;
    thread_.join();
  }
  struct Child {
    Clock::time_point first_seen;
    long hwm_kib = 0;
  };
  struct Point {
    Clock::time_point at;
    long agent_rss_kib = 0;
    long agent_hwm_kib = 0;
  };
  std::map<pid_t, Child> children() {
    std::lock_guard lock(mutex_);
    return children_;
  }
  std::vector<Point> points() {
    std::lock_guard lock(mutex_);
    return points_;
  }

 private:
  void loop() {
    while (!done_) {
      const auto now = Clock::now();
      for (const ProcessSample& s : zavro_bench::sample_tree(agent_)) {
        std::lock_guard lock(mutex_);
        if (s.pid == agent_) {
          points_.push_back({now, s.rss_kib, s.hwm_kib});
        } else if (s.ppid == agent_) {
          auto [it, added] = children_.try_emplace(s.pid, Child{now, 0});
          it->second.hwm_kib = std::max(it->second.hwm_kib, s.hwm_kib);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  pid_t agent_;
  std::mutex mutex_;
  std::map<pid_t, Child> children_;
  std::vector<Point> points_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

json execute_action(const std::string& command_line) {
  return json{{"actor", "service"}, {"command", "execute"}, {"arg1", command_line}, {"maxRuntime", 600}};
}

// The times of the log lines that hold `what` ("2024-01-31 12:00:00,123 ..."
// local time, to the millisecond), with the text after `what`.
std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> log_lines(const fs::path& file,
                                                                                     const std::string& what) {
  std::vector<std::pair<std::chrono::system_clock::time_point, std::string>> out;
  std::istringstream in(zavro_test::read_text(file));
  for (std::string line; std::getline(in, line);) {
    const auto at = line.find(what);
    if (at == std::string::npos || line.size() < 23) continue;
    std::tm tm{};
    if (!strptime(line.substr(0, 19).c_str(), "%Y-%m-%d %H:%M:%S", &tm)) continue;
    tm.tm_isdst = -1;
    const auto seconds = std::chrono::system_clock::from_time_t(std::mktime(&tm));
    out.emplace_back(seconds + std::chrono::milliseconds(std::atoi(line.c_str() + 20)), line.substr(at + what.size()));
  }
  return out;
}

// One curl process making the requests in order over one connection, then
// /bin/true; the time of both.
double curl_floor(const std::vector<zavro_test::RecordedRequest>& requests, const std::string& base_url,
                  const fs::path& ca_file, const fs::path& dir, int& failures) {
  std::vector<std::string> argv{"/usr/bin/curl"};
  int n = 0;
  for (const auto& r : requests) {
    if (n) argv.push_back("--next");
    argv.insert(argv.end(), {"-sS", "-o", "/dev/null", "--cacert", ca_file.string(), "-X", r.method});
    for (const auto& [name, value] : r.headers) {
      std::string lower = name;
      std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
      if (lower == "host" || lower == "content-length" || lower == "connection" || lower == "expect" ||
          lower == "transfer-encoding")
        continue;
      argv.insert(argv.end(), {"-H", name + ": " + value});
    }
    if (!r.body.empty()) {
      const fs::path body = dir / fmt::format("body{}", n);
      std::ofstream(body, std::ios::binary) << r.body;
      argv.insert(argv.end(), {"--data-binary", "@" + body.string()});
    }
    argv.push_back(base_url + r.target);
    ++n;
  }
  const auto start = Clock::now();
  if (run_and_wait(argv, true) != 0) ++failures;
  if (run_and_wait({"/bin/true"}) != 0) ++failures;
  return ms_since(start);
}

int mode_agent(const std::string& agent_binary, int noop_jobs, const std::vector<long long>& flood_bytes,
               const std::string& writer) {
  EventLog log;
  zavro_test::TestServer server(server_options(log));
  if (!server.has_pinned_keys()) throw std::runtime_error("the build has no test key set (ZAVRO_SERVER_KEYS_FILE)");
  zavro_test::TempDir root;
  server.write_agent_root(root.path());
  // Poll again right after each job (the main loop's own 10-second pause stays).
  server.add_job({json{{"actor", "service"}, {"command", "set_waiting_time"}, {"maxRuntime", 0}}});
  std::vector<json> noop, flood;
  for (int i = 0; i < noop_jobs; ++i) noop.push_back(server.add_job({execute_action("/bin/true")})["jobId"]);
  for (long long b : flood_bytes)
    flood.push_back(server.add_job({execute_action(writer + " " + std::to_string(b))})["jobId"]);

  // The benchmark build's time stamps (the service's and its children's).
  zavro_test::TempDir probe_dir;
  const fs::path probe_file = probe_dir.path() / "probes";
  ::setenv("ZAVRO_BENCH_PROBE_FILE", probe_file.c_str(), 1);
  Agent agent(agent_binary, root.path());
  TreeSampler sampler(agent.pid());
  auto result_of = [&](const json& job) {
    for (const auto& e : log.copy())
      if (e.endpoint == "sendLastActionResult" && e.job_id == job) return true;
    return false;
  };
  const auto total = noop.size() + flood.size();
  wait_until([&] { return log.count("getNextJob") > 0; }, std::chrono::seconds(120), "the first getNextJob", agent,
             root.path());
  for (size_t i = 0; i < total; ++i) {
    const json& job = i < noop.size() ? noop[i] : flood[i - noop.size()];
    wait_until([&] { return result_of(job); }, std::chrono::seconds(120), fmt::format("the result of job {}", job.dump()),
               agent, root.path());
    server.clear_requests();  // the server keeps every body; the flood's would pile up
  }
  const std::vector<ServerEvent> events = log.copy();
  const auto children = sampler.children();
  const auto points = sampler.points();
  agent.stop();
  if (const char* keep = std::getenv("ZAVRO_BENCH_KEEP_LOGS")) {
    std::error_code ec;
    fs::create_directories(keep, ec);
    fs::copy(root.path() / "log", keep, fs::copy_options::overwrite_existing | fs::copy_options::recursive, ec);
    fs::copy_file(root.path() / "agent.out", fs::path(keep) / "agent.out", fs::copy_options::overwrite_existing, ec);
  }

  // The window of a job: from the getNextJob that handed it out to its result.
  struct Window {
    size_t first, last;
    Clock::time_point from, to;
  };
  auto window_of = [&](const json& job) -> std::optional<Window> {
    size_t first = events.size(), last = events.size();
    for (size_t i = 0; i < events.size(); ++i) {
      if (events[i].job_id != job) continue;
      if (first == events.size()) first = i;
      if (events[i].endpoint == "sendLastActionResult") {
        last = i;
        break;
      }
    }
    if (first == events.size() || last == events.size()) return std::nullopt;
    for (size_t i = first; i-- > 0;)
      if (events[i].endpoint == "getNextJob") return Window{i, last, events[i].at, events[last].at};
    return std::nullopt;
  };

  std::vector<double> agent_ms;
  std::optional<Window> sample_window;
  for (const json& job : noop) {
    if (auto w = window_of(job)) {
      agent_ms.push_back(std::chrono::duration<double, std::milli>(w->to - w->from).count());
      if (!sample_window) sample_window = w;
    }
  }
  std::vector<zavro_test::RecordedRequest> sequence;
  std::string names;
  if (sample_window)
    for (size_t i = sample_window->first + 1; i <= sample_window->last; ++i) {
      if (!events[i].request) continue;
      sequence.push_back(*events[i].request);
      names += (names.empty() ? "" : ", ") + events[i].endpoint;
    }
  std::vector<double> floor_ms;
  int curl_failures = 0;
  if (!sequence.empty()) {
    zavro_test::TempDir bodies;
    const fs::path ca = zavro_agent::utils::http_utils::agent_ca_file(root.path());
    curl_floor(sequence, server.base_url(), ca, bodies.path(), curl_failures);  // warm-up
    for (size_t i = 0; i < std::max<size_t>(agent_ms.size(), 3); ++i)
      floor_ms.push_back(curl_floor(sequence, server.base_url(), ca, bodies.path(), curl_failures));
  }
  // Where the time goes: the median gap before each request of a window,
  // as the server saw them (printed in the notes below the table).
  std::vector<std::vector<double>> gaps;
  std::vector<std::string> gap_names;
  for (const json& job : noop) {
    auto w = window_of(job);
    if (!w) continue;
    std::vector<double> step;
    std::vector<std::string> names_here;
    for (size_t i = w->first + 1; i <= w->last; ++i) {
      step.push_back(std::chrono::duration<double, std::milli>(events[i].at - events[i - 1].at).count());
      names_here.push_back(events[i].endpoint);
    }
    if (gaps.empty()) gap_names = names_here;
    if (names_here == gap_names) gaps.push_back(step);
  }
  if (!gaps.empty()) {
    std::string text = "per-action steps (median ms before each request, as the server saw them): getNextJob";
    for (size_t k = 0; k < gap_names.size(); ++k) {
      std::vector<double> column;
      for (const auto& g : gaps) column.push_back(g[k]);
      text += fmt::format(" -> {:.1f} -> {}", median(column), gap_names[k]);
    }
    std::cerr << text << "\n";
  }
  for (const auto& r : sequence)
    std::cerr << fmt::format("  {} {}: body {} bytes{}\n", r.method, r.endpoint, r.body.size(),
                             r.header("Expect") ? ", Expect: " + *r.header("Expect") : "");
  const double a = median(agent_ms), f = median(floor_ms);
  row("3", fmt::format("per-action cost: no-op execute, getNextJob answer -> result (median of {}); floor: "
                       "one curl process, same {} requests ({}) + /bin/true{}",
                       agent_ms.size(), sequence.size(), names,
                       curl_failures ? fmt::format(", curl FAILED {}x", curl_failures) : ""),
      fmt::format("agent {:.1f} ms", a), fmt::format("floor {:.1f} ms", f), fmt::format("+{:.1f} ms", a - f),
      "<= 5 ms above floor");

  // An action child's start, from the time stamps of the benchmark build:
  // the service's request to the launcher -> the child's entry -> its first
  // request as the server saw it, with the child's own steps between.
  struct Probe {
    std::string name;
    int pid;
    std::chrono::system_clock::time_point at;
  };
  std::vector<Probe> probes;
  {
    std::istringstream in(zavro_test::read_text(probe_file));
    std::string name;
    int pid = 0;
    long long ns = 0;
    while (in >> name >> pid >> ns)
      probes.push_back({name, pid,
                        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
                            std::chrono::nanoseconds(ns)))});
  }
  const std::vector<std::string> steps = {"logging", "banner", "reporting", "work-directory", "api-client", "perform"};
  std::vector<double> spawn_ms, start_ms;
  std::vector<std::vector<double>> step_ms(steps.size() + 1);
  auto ms_between = [](auto from, auto to) { return std::chrono::duration<double, std::milli>(to - from).count(); };
  for (const json& job : noop) {
    auto w = window_of(job);
    if (!w) continue;
    const auto from = events[w->first].wall - std::chrono::milliseconds(1);
    auto launch = std::find_if(probes.begin(), probes.end(), [&](const Probe& p) { return p.name == "launch" && p.at >= from; });
    if (launch == probes.end()) continue;
    auto entry = std::find_if(launch, probes.end(), [&](const Probe& p) { return p.name == "entry"; });
    if (entry == probes.end()) continue;
    std::optional<std::chrono::system_clock::time_point> first_request;
    for (size_t i = w->first + 1; i <= w->last && !first_request; ++i)
      if (events[i].job_id == job) first_request = events[i].wall;
    if (!first_request) continue;
    spawn_ms.push_back(ms_between(launch->at, entry->at));
    start_ms.push_back(ms_between(entry->at, *first_request));
    auto previous = entry->at;
    for (size_t k = 0; k < steps.size(); ++k) {
      auto step = std::find_if(entry, probes.end(), [&](const Probe& p) { return p.pid == entry->pid && p.name == steps[k]; });
      if (step == probes.end()) break;
      step_ms[k].push_back(ms_between(previous, step->at));
      previous = step->at;
      if (k + 1 == steps.size()) step_ms[k + 1].push_back(ms_between(previous, *first_request));
    }
  }
  auto spread = [](const std::vector<double>& v) {
    return v.empty() ? std::string("-")
                     : fmt::format("min {:.2f}, max {:.2f}", *std::min_element(v.begin(), v.end()),
                                   *std::max_element(v.begin(), v.end()));
  };
  row("3a", fmt::format("action child start (median of {}): the service's request to the launcher -> the child's "
                        "entry; the child's entry -> its first request",
                        start_ms.size()),
      fmt::format("process {:.2f} ms ({})", median(spawn_ms), spread(spawn_ms)),
      fmt::format("entry -> request {:.2f} ms ({})", median(start_ms), spread(start_ms)), "",
      "<= 4 ms, start to first request");
  if (!step_ms[0].empty()) {
    std::string text = "action child's steps (median ms): entry";
    for (size_t k = 0; k < steps.size(); ++k)
      if (!step_ms[k].empty()) text += fmt::format(" -> {:.2f} -> {}", median(step_ms[k]), steps[k]);
    if (!step_ms.back().empty()) text += fmt::format(" -> {:.2f} -> first request at the server", median(step_ms.back()));
    std::cerr << text << "\n";
  }

  for (size_t k = 0; k < flood.size(); ++k) {
    auto w = window_of(flood[k]);
    if (!w) continue;
    long child_peak = 0, agent_peak_rss = 0, agent_hwm_before = 0, agent_hwm_after = 0;
    for (const auto& [pid, child] : children)
      if (child.first_seen >= w->from && child.first_seen <= w->to) child_peak = std::max(child_peak, child.hwm_kib);
    for (const auto& p : points) {
      if (p.at < w->from) agent_hwm_before = p.agent_hwm_kib;
      if (p.at >= w->from && p.at <= w->to + std::chrono::milliseconds(100)) {
        agent_peak_rss = std::max(agent_peak_rss, p.agent_rss_kib);
        agent_hwm_after = p.agent_hwm_kib;
      }
    }
    const double seconds = std::chrono::duration<double>(w->to - w->from).count();
    row("2c", fmt::format("peak RSS through the agent, {:.0f} MB of output ({:.1f} s getNextJob -> result)",
                          static_cast<double>(flood_bytes[k]) / 1e6, seconds),
        fmt::format("action child {}", mib(child_peak)),
        fmt::format("agent {} (peak before {})", mib(std::max(agent_peak_rss, agent_hwm_after)), mib(agent_hwm_before)),
        "", "no growth with output size");
  }
  return 0;
}

// ---------------------------------------------------------------------------
// idle: the agent polling with nothing to do, beside a peer agent.

struct Totals {
  int processes = 0;
  long rss_kib = 0, pss_kib = 0, private_dirty_kib = 0;
  int threads = 0;
  long long wakeups = 0;
  double cpu_seconds = 0;
};

Totals difference(const std::vector<ProcessSample>& start, const std::vector<ProcessSample>& end) {
  Totals t;
  for (const auto& e : end) {
    ++t.processes;
    t.rss_kib += e.rss_kib;
    t.pss_kib += e.pss_kib;
    t.private_dirty_kib += e.private_dirty_kib;
    t.threads += e.threads;
    auto s = std::find_if(start.begin(), start.end(), [&](const auto& x) { return x.pid == e.pid; });
    t.wakeups += e.context_switches - (s == start.end() ? 0 : s->context_switches);
    t.cpu_seconds += e.cpu_seconds - (s == start.end() ? 0 : s->cpu_seconds);
  }
  return t;
}

std::string describe(const std::vector<ProcessSample>& samples) {
  std::string out;
  for (const auto& s : samples)
    out += fmt::format("{}{} {}: RSS {}, PSS {} (private clean {}, private dirty {}), threads {}",
                       out.empty() ? "" : "; ", s.name, s.pid, mib(s.rss_kib), mib(s.pss_kib),
                       mib(s.private_clean_kib), mib(s.private_dirty_kib), s.threads);
  return out;
}

int mode_idle(const std::string& agent_binary, int seconds, pid_t peer_pid, const std::string& peer_name) {
  EventLog log;
  zavro_test::TestServer server(server_options(log));
  if (!server.has_pinned_keys()) throw std::runtime_error("the build has no test key set (ZAVRO_SERVER_KEYS_FILE)");
  zavro_test::TempDir root;
  server.write_agent_root(root.path());
  Agent agent(agent_binary, root.path());
  wait_until([&] { return log.count("getNextJob") > 0; }, std::chrono::seconds(120), "the first getNextJob", agent,
             root.path());
  // The wake-up process is part of the idle service: its connection is open.
  wait_until([&] { return server.websocket().announced_connections() > 0; }, std::chrono::seconds(60),
             "the wake-up connection", agent, root.path());
  pause_for(std::chrono::seconds(2));  // the first job thread ends
  const size_t polls_before = log.count("getNextJob");
  const auto agent_start = zavro_bench::sample_tree(agent.pid());
  const auto peer_start = peer_pid > 0 ? zavro_bench::sample_tree(peer_pid) : std::vector<ProcessSample>{};
  pause_for(std::chrono::seconds(seconds));
  const auto agent_end = zavro_bench::sample_tree(agent.pid());
  const auto peer_end = peer_pid > 0 ? zavro_bench::sample_tree(peer_pid) : std::vector<ProcessSample>{};
  const size_t polls = log.count("getNextJob") - polls_before;
  if (!agent.running()) throw std::runtime_error("the agent ended during the idle time");
  agent.stop();
  if (peer_pid > 0 && peer_end.empty()) throw std::runtime_error("the peer agent ended during the idle time");

  // The launcher names itself in the service's log, the wake-up process on the agent's standard output.
  pid_t launcher = -1, wakeup = -1;
  for (const auto& [at, rest] : log_lines(root.path() / "log/core_service-INFO.log", "launcher of the agent's children: pid "))
    launcher = std::atoi(rest.c_str());
  {
    std::istringstream out(zavro_test::read_text(root.path() / "agent.out"));
    const std::string ws = "ws: websocket_subprocess: ";
    for (std::string line; std::getline(out, line);)
      if (line.rfind(ws, 0) == 0) wakeup = std::atoi(line.c_str() + ws.size());
  }
  const Totals a = difference(agent_start, agent_end);
  const Totals p = difference(peer_start, peer_end);
  const bool with_peer = peer_pid > 0;
  auto peer = [&](const std::string& text) { return with_peer ? peer_name + " " + text : std::string("-"); };
  auto ratio = [&](double x, double y) { return with_peer && y > 0 ? fmt::format("{:.2f}x", x / y) : std::string(); };
  const std::string over = fmt::format("idle {} s, getNextJob polls: {}", seconds, polls);
  row("4a", "idle processes (" + over + ")", fmt::format("agent {}", a.processes), peer(std::to_string(p.processes)),
      "", "");
  row("4b", "idle RSS, all processes", fmt::format("agent {}", mib(a.rss_kib)), peer(mib(p.rss_kib)),
      ratio(a.rss_kib, p.rss_kib), "below the peer's");
  row("4c", "idle PSS, all processes", fmt::format("agent {}", mib(a.pss_kib)), peer(mib(p.pss_kib)),
      ratio(a.pss_kib, p.pss_kib), "<= the peer's");
  // PSS divides each shared page among the processes mapping it, so it moves
  // with whatever else runs on the machine; the written pages do not.
  row("4c", "idle written memory (private dirty: heap, stacks, relocated data), all processes",
      fmt::format("agent {}", mib(a.private_dirty_kib)), peer(mib(p.private_dirty_kib)),
      ratio(a.private_dirty_kib, p.private_dirty_kib), "<= 2x the peer's");
  row("4d", "idle threads, all processes", fmt::format("agent {}", a.threads), peer(std::to_string(p.threads)), "",
      "");
  row("4e", "idle wake-ups (context switches) over the window",
      fmt::format("agent {} ({:.2f}/s)", a.wakeups, static_cast<double>(a.wakeups) / seconds),
      peer(fmt::format("{} ({:.2f}/s)", p.wakeups, static_cast<double>(p.wakeups) / seconds)), "", "");
  row("4f", "idle CPU seconds over the window", fmt::format("agent {:.2f} s", a.cpu_seconds),
      peer(fmt::format("{:.2f} s", p.cpu_seconds)), "", "");
  // Each process on its own: the service, its launcher and its wake-up process.
  auto role = [&](pid_t pid) -> std::string {
    if (pid == agent.pid()) return " (service)";
    if (pid == launcher) return " (launcher)";
    if (pid == wakeup) return " (wake-up process)";
    return "";
  };
  auto per_process = [&](const std::vector<ProcessSample>& start, const std::vector<ProcessSample>& end) {
    std::string out;
    for (const auto& e : end) {
      auto s = std::find_if(start.begin(), start.end(), [&](const auto& x) { return x.pid == e.pid; });
      const double cpu = e.cpu_seconds - (s == start.end() ? 0 : s->cpu_seconds);
      out += fmt::format("{}{}{}: RSS {}, PSS {}, private dirty {}, {} threads, {:.3f} CPU s/h",
                         out.empty() ? "" : "; ", e.name, role(e.pid), mib(e.rss_kib), mib(e.pss_kib),
                         mib(e.private_dirty_kib), e.threads, cpu * 3600.0 / seconds);
    }
    return out;
  };
  const auto wakeup_sample =
      std::find_if(agent_end.begin(), agent_end.end(), [&](const auto& e) { return e.pid == wakeup; });
  row("4i", "idle wake-up process: RSS (private dirty)",
      wakeup_sample == agent_end.end()
          ? std::string("not found")
          : fmt::format("{} ({})", mib(wakeup_sample->rss_kib), mib(wakeup_sample->private_dirty_kib)),
      "", "", "< 10 MiB RSS");
  row("4g", "idle, each process (service, launcher and wake-up process; CPU seconds per hour of idle)",
      "agent: " + per_process(agent_start, agent_end), with_peer ? peer_name + ": " + per_process(peer_start, peer_end) : "-",
      "", "");
  row("4h", "idle CPU seconds per hour, all processes", fmt::format("agent {:.2f} s/h", a.cpu_seconds * 3600.0 / seconds),
      peer(fmt::format("{:.2f} s/h", p.cpu_seconds * 3600.0 / seconds)), "", "");
  std::cerr << "agent processes: " << describe(agent_end) << "\n";
  if (with_peer) std::cerr << peer_name << " processes: " << describe(peer_end) << "\n";
  return 0;
}

// --- wake-up latency ---------------------------------------------------------

// Waits until the service sleeps on the wake event: its last sleep line is
// a fresh "sleeping for 60 seconds" that a set event did not cut short.
void wait_for_event_sleep(Agent& agent, const fs::path& root, size_t sleeps_seen) {
  const fs::path file = root / "log/core_service-INFO.log";
  const std::string sleeping = "sleeping for 60 seconds";
  const std::string skipped = "sleep_event is set, no need to sleep";
  auto count_of = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  for (;;) {
    wait_until([&] { return count_of(zavro_test::read_text(file), sleeping) > sleeps_seen; },
               std::chrono::seconds(120), "the service's sleep", agent, root);
    pause_for(std::chrono::milliseconds(300));
    const std::string text = zavro_test::read_text(file);
    sleeps_seen = count_of(text, sleeping);
    if (text.rfind(skipped) == std::string::npos || text.rfind(skipped) < text.rfind(sleeping)) return;
  }
}

int mode_wakeup(const std::string& agent_binary, int reps) {
  EventLog log;
  auto options = server_options(log);
  options.idle_wait_seconds = 1;  // each poll's job thread ends at once and never polls again
  zavro_test::TestServer server(options);
  if (!server.has_pinned_keys()) throw std::runtime_error("the build has no test key set (ZAVRO_SERVER_KEYS_FILE)");
  zavro_test::TempDir root;
  server.write_agent_root(root.path());
  // The main loop's fixed pauses between two wake-ups, a tenth as long.
  ::setenv("LD_PRELOAD", ZAVRO_BENCH_FAST_PAUSES, 1);
  Agent agent(agent_binary, root.path());
  ::unsetenv("LD_PRELOAD");
  wait_until([&] { return server.websocket().announced_connections() > 0; }, std::chrono::seconds(120),
             "the wake-up connection", agent, root.path());
  std::vector<double> gaps;
  size_t sleeps_seen = 0;
  for (int i = 0; i < reps; ++i) {
    const std::string text = zavro_test::read_text(root.path() / "log/core_service-INFO.log");
    sleeps_seen = 0;
    for (size_t at = text.find("sleeping for 60 seconds"); at != std::string::npos;
         at = text.find("sleeping for 60 seconds", at + 1))
      ++sleeps_seen;
    wait_for_event_sleep(agent, root.path(), sleeps_seen);
    const size_t polls = log.count("getNextJob");
    const auto sent = Clock::now();
    if (server.websocket().send_instant_wakeup() == 0) throw std::runtime_error("no wake-up connection is open");
    wait_until([&] { return log.count("getNextJob") > polls; }, std::chrono::seconds(120), "the getNextJob", agent,
               root.path());
    for (const auto& e : log.copy())
      if (e.endpoint == "getNextJob" && e.at >= sent) {
        gaps.push_back(std::chrono::duration<double, std::milli>(e.at - sent).count());
        break;
      }
    std::cerr << "wake-up " << i + 1 << "/" << reps << ": " << fmt::format("{:.1f} ms", gaps.back()) << std::endl;
  }
  agent.stop();
  std::sort(gaps.begin(), gaps.end());
  row("6", fmt::format("instantWakeup to getNextJob (median of {})", reps), fmt::format("{:.1f} ms", median(gaps)),
      fmt::format("min {:.1f} ms, max {:.1f} ms", gaps.front(), gaps.back()), "", "< 50 ms on loopback");
  return 0;
}

// --- full inventory -----------------------------------------------------------

struct RunFigures {
  double wall_ms = 0;
  long peak_kib = 0;  // largest resident size of the process and every descendant it reaped
  int status = 0;
};

// Runs argv in its own process group, stdout to out_file (stderr to
// /dev/null), in cwd; kills the group after limit. The peak RSS is the one
// wait4 reports, so the children the program waited for are counted too.
RunFigures run_measured(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& out_file,
                        std::chrono::seconds limit) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const auto start = Clock::now();
  const int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);

  // The watchdog ends the whole group on a time-out or a stop signal.
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    const auto until = Clock::now() + limit;
    while (!done && Clock::now() < until && !g_stop) cv.wait_for(lock, std::chrono::milliseconds(50));
    if (!done) kill(-pid, SIGKILL);
  });
  // Waits without reaping first: while the program is a zombie its group id
  // cannot be taken by another process, so the kills below reach only its own.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  RunFigures figures;
  figures.wall_ms = ms_since(start);
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  watchdog.join();
  kill(-pid, SIGKILL);  // whatever the program left behind in its group
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  check_stop();
  figures.peak_kib = usage.ru_maxrss;
  figures.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  if (figures.status != 0)
    throw std::runtime_error(fmt::format("{} ended with status {} (after {:.0f} ms)", argv[0], figures.status,
                                         figures.wall_ms));
  return figures;
}

// One full inventory in this process, as the fullInventory action builds and
// stores it (without the upload): the record's JSON text goes to stdout.
int mode_inventory_once(const std::string& root) {
  namespace inventory = zavro_agent::inventory;
  const json record = inventory::dump_inventory(inventory::get_full_inventory_dict(root),
                                                inventory::FULL_INVENTORY_FILE);
  std::cout << record.dump() << std::endl;
  return record.at("softwareList").empty() ? 3 : 0;
}

int mode_inventory(const std::string& self, int reps, const std::vector<std::string>& peer_command,
                   const std::string& peer_name) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("zavro-bench-inventory-{}", getpid());
  fs::create_directories(dir / "agent");
  fs::create_directories(dir / "peer");
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};
  constexpr auto kLimit = std::chrono::seconds(300);
  const std::vector<std::string> agent_argv = {self, "inventory-once", "--root", (dir / "agent").string()};
  const bool with_peer = !peer_command.empty();

  // One untimed run of each first, so both find the same warm file cache.
  run_measured(agent_argv, dir / "agent", dir / "agent.out", kLimit);
  if (with_peer) run_measured(peer_command, dir / "peer", dir / "peer.out", kLimit);
  std::vector<double> agent_ms, peer_ms, agent_kib, peer_kib;
  for (int i = 0; i < reps; ++i) {  // alternating, so a disturbance hits both
    const auto a = run_measured(agent_argv, dir / "agent", dir / "agent.out", kLimit);
    agent_ms.push_back(a.wall_ms);
    agent_kib.push_back(static_cast<double>(a.peak_kib));
    if (!with_peer) continue;
    const auto p = run_measured(peer_command, dir / "peer", dir / "peer.out", kLimit);
    peer_ms.push_back(p.wall_ms);
    peer_kib.push_back(static_cast<double>(p.peak_kib));
  }
  const auto size_of = [](const fs::path& f) {
    std::error_code ec;
    const auto n = fs::file_size(f, ec);
    return ec ? std::string("?") : fmt::format("{:.0f} KiB", static_cast<double>(n) / 1024.0);
  };
  const double a_ms = median(agent_ms), a_kib = median(agent_kib);
  const double p_ms = with_peer ? median(peer_ms) : NAN, p_kib = with_peer ? median(peer_kib) : NAN;
  const std::string what = fmt::format("full inventory of this machine, new process each (median of {}); agent record {}",
                                       reps, size_of(dir / "agent.out"));
  const std::string peer_what = with_peer ? fmt::format(", {} record {}", peer_name, size_of(dir / "peer.out")) : "";
  row("5a", what + peer_what + ": wall time", fmt::format("{:.0f} ms", a_ms),
      with_peer ? fmt::format("{} {:.0f} ms", peer_name, p_ms) : "no peer",
      with_peer ? fmt::format("{:.1f}x faster", p_ms / a_ms) : "", ">= 3x faster");
  row("5b", "full inventory: peak RSS, largest process of the tree (wait4, children counted)",
      mib(static_cast<long>(a_kib)),
      with_peer ? fmt::format("{} {}", peer_name, mib(static_cast<long>(p_kib))) : "no peer",
      with_peer ? fmt::format("{:.2f}x of the peer's", a_kib / p_kib) : "", "less than the peer");
  return 0;
}

std::vector<long long> parse_sizes(const std::vector<std::string>& texts) {
  std::vector<long long> out;
  for (const auto& t : texts) out.push_back(std::stoll(t));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Measurements of the Zavro agent for bench/run.sh"};
  app.require_subcommand(1);
  std::string agent_binary = zavro_test::service_binary();
  std::string writer = ZAVRO_BENCH_LINE_WRITER;
  app.add_option("--agent", agent_binary, "The agent program");
  app.add_option("--writer", writer, "The line writer program");

  int count = 200;
  auto* spawn = app.add_subcommand("spawn", "engine cost per program");
  spawn->add_option("--count", count)->check(CLI::PositiveNumber);

  long long bytes = 200'000'000;
  int reps = 3;
  auto* output = app.add_subcommand("output", "engine throughput and peak RSS, in-process");
  output->add_option("--bytes", bytes)->check(CLI::PositiveNumber);
  output->add_option("--reps", reps)->check(CLI::PositiveNumber);

  int noop_jobs = 5;
  std::vector<std::string> flood_texts;
  auto* agent = app.add_subcommand("agent", "per-action cost and peak RSS through the real agent");
  agent->add_option("--noop-jobs", noop_jobs)->check(CLI::PositiveNumber);
  agent->add_option("--flood-bytes", flood_texts);

  int seconds = 120;
  pid_t peer_pid = 0;
  std::string peer_name = "peer";
  auto* idle = app.add_subcommand("idle", "idle footprint beside a peer agent");
  idle->add_option("--seconds", seconds)->check(CLI::PositiveNumber);
  idle->add_option("--peer-pid", peer_pid);
  idle->add_option("--peer-name", peer_name);

  int wakeup_reps = 20;
  auto* wakeup = app.add_subcommand("wakeup", "instantWakeup to getNextJob through the real agent");
  wakeup->add_option("--reps", wakeup_reps)->check(CLI::PositiveNumber);

  int inventory_reps = 5;
  std::vector<std::string> peer_command;
  auto* inventory = app.add_subcommand("inventory", "full inventory of this machine beside a peer's");
  inventory->add_option("--reps", inventory_reps)->check(CLI::PositiveNumber);
  inventory->add_option("--peer-name", peer_name);
  inventory->add_option("peer", peer_command, "After --: the peer's local inventory, program and arguments");
  std::string inventory_root;
  auto* inventory_once = app.add_subcommand("inventory-once", "one full inventory to stdout (run by inventory)");
  inventory_once->add_option("--root", inventory_root)->required();
  CLI11_PARSE(app, argc, argv);

  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  spdlog::set_level(spdlog::level::off);  // the engine's own log lines
  try {
    if (*spawn) return mode_spawn(count);
    if (*output) return mode_output(bytes, reps, writer);
    if (*agent) return mode_agent(agent_binary, noop_jobs, parse_sizes(flood_texts), writer);
    if (*idle) return mode_idle(agent_binary, seconds, peer_pid, peer_name);
    if (*wakeup) return mode_wakeup(agent_binary, wakeup_reps);
    if (*inventory) return mode_inventory(fs::read_symlink("/proc/self/exe").string(), inventory_reps, peer_command,
                                          peer_name);
    if (*inventory_once) return mode_inventory_once(inventory_root);
  } catch (const std::exception& e) {
    std::cerr << "zavro_bench: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
