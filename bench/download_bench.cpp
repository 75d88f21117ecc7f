// zavro_download_bench: the download engine beside curl, both fetching the
// same file from the test management server (zavro_test_server serving a
// folder over HTTPS on 127.0.0.1). Prints table rows for bench/run.sh:
// throughput of both (transfer time as each reports it), their ratio, and
// the peak RSS of the process that ran the engine, per file size.
//
//   zavro_download_bench --base-url https://127.0.0.1:PORT --agent-root ROOT
//                        --files-dir DIR --size 10485760 --size 1073741824 [--reps 3]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "zavro_agent/actions/download/download_engine.h"
#include "zavro_agent/utils/http_utils.h"

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
namespace dl = zavro_agent::actions::download2;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string size_label(long long bytes) {
  if (bytes >= 1LL << 30) return fmt::format("{:.0f} GiB", static_cast<double>(bytes) / (1LL << 30));
  return fmt::format("{:.0f} MiB", static_cast<double>(bytes) / (1LL << 20));
}

void make_file(const fs::path& path, long long size) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path.string());
  std::vector<unsigned char> block(1 << 20);
  unsigned long long x = 0x9e3779b97f4a7c15ULL;
  for (long long left = size; left > 0;) {
    for (auto& b : block) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      b = static_cast<unsigned char>(x);
    }
    const size_t n = static_cast<size_t>(std::min<long long>(left, static_cast<long long>(block.size())));
    if (std::fwrite(block.data(), 1, n, f) != n) throw std::runtime_error("cannot write " + path.string());
    left -= static_cast<long long>(n);
  }
  std::fclose(f);
}

// curl's own transfer time for the file (-w %{time_total}).
double curl_seconds(const std::string& url, const fs::path& ca_file, const fs::path& out) {
  const std::string command = fmt::format("/usr/bin/curl -sS -o '{}' --cacert '{}' -w '%{{time_total}}' '{}'",
                                          out.string(), ca_file.string(), url);
  std::FILE* p = ::popen(command.c_str(), "r");
  if (!p) throw std::runtime_error("cannot start curl");
  char buf[64] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  if (::pclose(p) != 0 || n == 0) throw std::runtime_error("curl failed for " + url);
  return std::stod(std::string(buf, n));
}

struct EngineRun {
  double seconds = 0;
  long peak_rss_kib = 0;
};

// The engine in a process of its own, so that its peak RSS is the engine's.
EngineRun engine_run(const std::string& url, const fs::path& agent_root, const fs::path& out_dir) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    spdlog::set_level(spdlog::level::warn);
    const json action = {{"destinationDirectory", out_dir.string()},
                         {"downloads", json::array({{{"filename_after_download", "engine.bin"},
                                                     {"sources", json::array({{{"url", url}, {"timeout", 600}}})}}})}};
    auto& status = dl::GenericStatusUpdate::fresh();
    const auto r = dl::download_files(action, agent_root, status);
    double seconds = -1;
    if (r.ok) seconds = r.data["download_results"][0]["sources"][0]["download_time_sec"].get<double>();
    const std::string text = std::to_string(seconds);
    if (::write(fds[1], text.data(), text.size()) < 0) _exit(3);
    _exit(r.ok ? 0 : 1);
  }
  ::close(fds[1]);
  char buf[64] = {};
  ssize_t n = 0;
  while ((n = ::read(fds[0], buf, sizeof buf - 1)) < 0 && errno == EINTR) {
  }
  ::close(fds[0]);
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || n <= 0)
    throw std::runtime_error("the engine's download of " + url + " failed");
  return {std::stod(std::string(buf, static_cast<size_t>(n))), usage.ru_maxrss};
}

void row(const std::string& id, const std::string& what, const std::string& measured, const std::string& baseline,
         const std::string& compare, const std::string& goal) {
  std::cout << fmt::format("| {} | {} | {} | {} | {} | {} |", id, what, measured, baseline, compare, goal)
            << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The download engine beside curl against the test management server"};
  std::string base_url, agent_root, files_dir;
  std::vector<long long> sizes;
  int reps = 3;
  app.add_option("--base-url", base_url, "https://127.0.0.1:<port> of zavro_test_server")->required();
  app.add_option("--agent-root", agent_root, "Agent root the server prepared (CA file, https_config.ini)")->required();
  app.add_option("--files-dir", files_dir, "The folder the server serves under /files/")->required();
  app.add_option("--size", sizes, "File size in bytes (repeatable)")->required();
  app.add_option("--reps", reps, "Repetitions per size (median; the largest size runs once)")->check(CLI::PositiveNumber);
  CLI11_PARSE(app, argc, argv);

  try {
    const fs::path ca_file = zavro_agent::utils::http_utils::agent_ca_file(agent_root);
    const fs::path out_dir = fs::path(files_dir).parent_path() / "download-out";
    fs::create_directories(out_dir);
    std::vector<std::string> rss_texts;
    std::vector<long> rss;
    const long long largest = *std::max_element(sizes.begin(), sizes.end());
    for (const long long size : sizes) {
      const std::string name = fmt::format("bench-{}.bin", size);
      make_file(fs::path(files_dir) / name, size);
      const std::string url = base_url + "/files/" + name;
      std::vector<double> curl_times, engine_times;
      long peak = 0;
      const int runs = size == largest && sizes.size() > 1 ? 1 : reps;
      for (int i = 0; i < runs; ++i) {
        curl_times.push_back(curl_seconds(url, ca_file, out_dir / "curl.bin"));
        fs::remove(out_dir / "curl.bin");
        const EngineRun e = engine_run(url, agent_root, out_dir);
        engine_times.push_back(e.seconds);
        peak = std::max(peak, e.peak_rss_kib);
        fs::remove(out_dir / "engine.bin");
      }
      fs::remove(fs::path(files_dir) / name);
      const double mb = static_cast<double>(size) / 1e6;
      const double agent_speed = mb / median(engine_times);
      const double curl_speed = mb / median(curl_times);
      row(size == largest ? "6b" : "6a",
          fmt::format("download2 of {} from the test server over HTTPS (median of {})", size_label(size), runs),
          fmt::format("{:.0f} MB/s", agent_speed), fmt::format("curl -o {:.0f} MB/s", curl_speed),
          fmt::format("{:.2f}x curl", agent_speed / curl_speed), ">= 0.95x curl");
      rss_texts.push_back(fmt::format("{} {:.1f} MiB", size_label(size), static_cast<double>(peak) / 1024));
      rss.push_back(peak);
    }
    std::string measured;
    for (const auto& t : rss_texts) measured += (measured.empty() ? "" : ", ") + t;
    const auto [low, high] = std::minmax_element(rss.begin(), rss.end());
    row("6c", "download2: peak RSS of the process running the engine", measured, "",
        fmt::format("+{:.1f} MiB from smallest to largest", static_cast<double>(*high - *low) / 1024), "flat");
    fs::remove_all(out_dir);
  } catch (const std::exception& e) {
    std::cerr << "zavro_download_bench: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
