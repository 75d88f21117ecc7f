#include "zavro_agent/actions/upload/upload.h"

#include <fnmatch.h>

#include <spdlog/spdlog.h>

#include <stdexcept>
#include <system_error>

#include "zavro_agent/actions/upload/file_scan.h"
#include "zavro_agent/constants/feature_constants.h"
#include "zavro_agent/utils/action_utils.h"
#include "zavro_agent/utils/agent_utils.h"
#include "zavro_agent/utils/crypto_utils.h"
#include "zavro_agent/utils/generic_status_update.h"
#include "zavro_agent/utils/json_access.h"
#include "zavro_agent/utils/url_utils.h"

namespace zavro_agent::actions::upload {

namespace {

namespace zas = utils::zavro_api_service;
using utils::generic_status_update::GenericStatusUpdate;
using utils::json_access::find_text;

// The status reporter posts beside the upload and is stopped on every way out.
class PeriodicStatus {
 public:
  PeriodicStatus(Api& api, const json& job_data) : status_(GenericStatusUpdate::fresh()) {
    status_.set_api_service(&api, job_data, false);
    status_.start_periodic_send();
  }
  ~PeriodicStatus() { status_.stop_periodic_send(); }
  PeriodicStatus(const PeriodicStatus&) = delete;
  PeriodicStatus& operator=(const PeriodicStatus&) = delete;

 private:
  GenericStatusUpdate& status_;
};

json upload_params(const json& action_config, const FileScan& scan, const std::string& only_filename,
                   const fs::path& filename_with_path) {
  json params = utils::action_utils::filter_action_config_for_server(action_config);
  params["JobTaskHardwareId"] = params["jobTaskHardwareId"];
  params["fileHashSHA1B64"] = utils::crypto_utils::base64_encode(scan.sha1);
  params["fileHashSHA1HEX"] = utils::crypto_utils::hex_encode(scan.sha1);
  params["fileSize"] = scan.size;
  params["fileName"] = only_filename;
  params["fileNameWithPath"] = filename_with_path.string();
  return params;
}

// A pattern matches as the shell does, case-sensitively.
bool matches(const std::string& pattern, const std::string& name) {
  return ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

}  // namespace

std::string requested_content_type(const json& arg3) {
  if (!arg3.is_string()) return OCTET_STREAM;
  const std::string& text = arg3.get_ref<const std::string&>();
  if (text.empty() || text == "SAVE_FILE" || text == "JOB") return OCTET_STREAM;
  return text;
}

std::string content_type(const std::string& requested, const std::optional<std::string>& charset) {
  if (requested == "system" || requested == "ansi") return charset ? "text/plain; charset=" + *charset : "text/plain";
  return charset ? requested + "; charset=" + *charset : requested;
}

std::string upload_address(const std::string& only_filename, const std::optional<std::string>& upload_url) {
  if (upload_url && !upload_url->empty()) return *upload_url;
  return std::string(zas::ZAVRO_API_UPLOAD) + "/" + utils::url_utils::percent_encode(only_filename, "/");
}

SizeCheck check_upload_size(std::uint64_t size) {
  if (size > MAX_UPLOAD_SIZE) return SizeCheck::kTooBig;
  if (size < MIN_UPLOAD_SIZE) return SizeCheck::kTooSmall;
  return SizeCheck::kSent;
}

UploadResult upload_single_file(Api& api, const json& action_config, const fs::path& filename_with_path,
                                const std::string& only_filename, const std::optional<std::string>& requested_contentype,
                                const std::optional<std::string>& upload_url) {
  const std::string path_text = filename_with_path.string();
  const std::string address = upload_address(only_filename, upload_url);
  // An address from the server may carry a signed query; the path template holds nothing secret.
  spdlog::info("uploading file to {}", upload_url && !upload_url->empty() ? utils::url_utils::loggable_url(address) : address);
  UploadResult result{false, filename_with_path, ""};

  std::error_code ec;
  if (!fs::exists(filename_with_path, ec)) {
    result.msg = "File " + path_text + " does not exist";
    spdlog::error("{}", result.msg);
    return result;
  }
  try {
    const std::uint64_t size = fs::file_size(filename_with_path);
    const SizeCheck size_check = check_upload_size(size);
    if (size_check == SizeCheck::kTooBig) {
      result.msg = "file " + path_text + " too big " + std::to_string(size);
      spdlog::error("{}", result.msg);
      return result;
    }
    if (size_check == SizeCheck::kTooSmall) {
      spdlog::warn("file {} size {} seems too small for upload, skipping upload", path_text, size);
      result.msg = "file too small";
      return result;
    }
    const std::string requested =
        requested_contentype && !requested_contentype->empty() ? *requested_contentype : OCTET_STREAM;
    const bool detect = requested != OCTET_STREAM && requested != "application/xml";
    const FileScan scan = scan_file(filename_with_path, detect);
    // A file that changed since it was measured: the limits hold for what is sent.
    if (check_upload_size(scan.size) != SizeCheck::kSent)
      throw std::runtime_error("the file changed its size to " + std::to_string(scan.size) + " while it was read");
    if (scan.charset_error) spdlog::warn("unable to detect charset {}", *scan.charset_error);
    if (detect && scan.charset) spdlog::info("charset detected: {}", *scan.charset);

    zas::RequestOptions options;
    options.body_file = filename_with_path;
    options.body_file_length = scan.size;  // what was hashed, of a file that may still grow (a log)
    options.headers = {{"Content-type", content_type(requested, scan.charset)}};
    options.params = upload_params(action_config, scan, only_filename, filename_with_path);
    options.validate = false;
    const zas::RequestResult answer = api.request("post", address, options);
    if (answer.ok) {
      spdlog::info("upload ok. Status Code {}", answer.response->status_code);
      result.ok = true;
      return result;
    }
    result.msg = "Unable to upload file " + path_text + " " +
                 (answer.response ? std::to_string(answer.response->status_code) : std::string("no response"));
    spdlog::error("{}", result.msg);
    if (answer.response) spdlog::debug("{}", answer.response->body);
    return result;
  } catch (const std::exception& e) {
    result.ok = false;
    result.msg = "Exception in uploading file " + path_text + ", " + e.what();
    spdlog::critical("{}", result.msg);
    return result;
  }
}

bool run_upload(Api& api, json& action_config, const fs::path& agent_root_directory, const fs::path& work_directory) {
  const std::string requested = requested_content_type(action_config.value("arg3", json()));
  PeriodicStatus status(api, action_config);

  const std::string* arg2 = find_text(action_config, "arg2");
  if (!arg2) throw std::invalid_argument("arg2 (the file name or pattern) is required");
  bool ok = false;
  std::string msg;
  std::string filename;
  if (utils::agent_utils::has_feature_enabled(agent_root_directory, constants::feature_constants::FEATURE_EXECUTE)) {
    const std::string* arg1 = find_text(action_config, "arg1");
    const fs::path given = arg1 ? fs::path(*arg1) : fs::path();
    const fs::path folder = given.is_absolute() ? given : given.empty() ? work_directory : work_directory / given;
    if (arg2->find('*') == std::string::npos) {
      const fs::path file = folder / *arg2;
      const UploadResult r = upload_single_file(api, action_config, file, *arg2, requested);
      ok = r.ok;
      msg = r.msg;
      filename = file.string();
    } else {
      filename = "multiple";
      ok = true;
      std::error_code ec;
      fs::directory_iterator entries(folder, ec);
      if (ec) {
        ok = false;
        msg = "Unable to list " + folder.string() + ": " + ec.message();
        spdlog::error("{}", msg);
      }
      for (; !ec && entries != fs::directory_iterator(); entries.increment(ec)) {
        const fs::path file = entries->path();
        const std::string name = file.filename().string();
        if (!matches(*arg2, name)) {
          spdlog::debug("Skip file {}", file.string());
          continue;
        }
        const UploadResult r = upload_single_file(api, action_config, file, name, requested);
        if (!r.ok) {
          ok = false;
          msg += r.msg;
        }
      }
    }
  } else {
    spdlog::error("full upload not enabled");
    // Only a file of the work directory itself is read.
    const fs::path file = work_directory / fs::path(*arg2).filename();
    const UploadResult r = upload_single_file(api, action_config, file, *arg2, requested);
    ok = r.ok;
    msg = r.msg;
    filename = file.string();
  }
  utils::action_utils::write_file_result(action_config, ok, msg, filename);
  return ok;
}

bool process_upload(Api& api, json& action_config, const fs::path& agent_root_directory) {
  return run_upload(api, action_config, agent_root_directory, fs::current_path());
}

bool process_service_uploadBriskornServiceLog(Api& api, json& action_config, const fs::path& agent_root_directory,
                                              const std::string& /*server_host*/) {
  json upload_action = utils::action_utils::filter_action_config_for_server(action_config);
  upload_action["arg1"] = (fs::absolute(agent_root_directory) / "log").string();
  upload_action["arg2"] = AGENT_LOG_PATTERN;
  upload_action["arg3"] = "system";
  spdlog::info("executing upload via {}", upload_action.dump(-1, ' ', false, json::error_handler_t::replace));
  const bool ok = process_upload(api, upload_action, agent_root_directory);
  spdlog::info("upload finished {}", ok ? "True" : "False");
  return ok;
}

}  // namespace zavro_agent::actions::upload
