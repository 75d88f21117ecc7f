#include "zavro_agent/utils/action_utils.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zavro_agent/constants/action_constants.h"
#include "zavro_agent/constants/error_codes.h"

namespace {

using zavro_agent::utils::action_utils::filter_action_config_for_server;
using zavro_agent::utils::action_utils::json;
using zavro_agent::utils::action_utils::positive_id;
using zavro_agent::utils::action_utils::update_action_config_return_code;
namespace action_constants = zavro_agent::constants::action_constants;
namespace error_codes = zavro_agent::constants::error_codes;

std::vector<std::string> keys_of(const json& record) {
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  return keys;
}

json sample_action() {
  return json::parse(R"({"jobId": 12, "jobTaskId": 34, "jobTaskHardwareId": 56, "actionId": 7,
                         "stackPosition": 2, "actor": "service", "command": "execute",
                         "arg1": "ls", "maxRuntime": 570})");
}

// One recording as the dispatcher makes it from a handler result, and the
// result keys it must leave in the record.
struct RecordingCase {
  const char* name;
  std::optional<json> earlier_data;  // return_data already in the record
  bool ok;
  json return_code;
  json msg;
  json return_data;
  json error_code;
  json want_return_code;
  json want_msg;
  json want_error_code;
  std::optional<json> want_data;  // nothing: return_data absent
};

TEST(UpdateActionConfigReturnCode, RecordsHandlerResults) {
  const json stored = {{"files", {"a.txt"}}};
  // clang-format off
  const std::vector<RecordingCase> cases = {
      // Handler result shapes.
      {"success only", {}, true, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, {}},
      {"failure only", {}, false, nullptr, nullptr, nullptr, nullptr, 1, nullptr, nullptr, {}},
      {"success only keeps earlier data", stored, true, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr,
       stored},
      {"five values, not implemented", {}, false, action_constants::RETURN_CODE_NOT_IMPLEMENTED,
       "foo/bar not implemented or not allowed", nullptr, error_codes::ACTION_NOT_IMPLEMENTED, 991,
       "foo/bar not implemented or not allowed", "ACTION_NOT_IMPLEMENTED", {}},
      {"five values, feature refused", {}, false, action_constants::RETURN_CODE_FEATURE_NOT_ENABLED,
       "Feature not enabled", nullptr, error_codes::FEATURE_NOT_ENABLED, 996, "Feature not enabled",
       "FEATURE_NOT_ENABLED", {}},
      {"five values, program exit status", {}, false, 3, "exit 3", json{{"stdout", "x"}},
       error_codes::ACTION_EXECUTE_ERROR, 3, "exit 3", "ACTION_EXECUTE_ERROR", json{{"stdout", "x"}}},
      {"success, message, data", {}, true, nullptr, "done", stored, nullptr, 0, "done", nullptr, stored},
      {"success, message, new data replaces earlier", json{{"old", 1}}, true, nullptr, "done", stored, nullptr, 0,
       "done", nullptr, stored},
      {"failure, message, empty data keeps earlier", stored, false, nullptr, "no files", json::object(), nullptr, 1,
       "no files", nullptr, stored},
      {"success, message, error word", {}, false, nullptr, "Timeout reached", nullptr,
       error_codes::ACTION_EXECUTE_TIMEOUT, 1, "Timeout reached", "ACTION_EXECUTE_TIMEOUT", {}},
      {"success, message", {}, true, nullptr, "unzipped", nullptr, nullptr, 0, "unzipped", nullptr, {}},
      {"sender's missing-result code", {}, false, action_constants::RETURN_CODE_NO_RETURN_CODE, "no return code",
       nullptr, nullptr, 999, "no return code", nullptr, {}},
      // Return code conversion.
      {"true code on failure", {}, false, true, nullptr, nullptr, nullptr, 1, nullptr, nullptr, {}},
      {"false code on success", {}, true, false, nullptr, nullptr, nullptr, 0, nullptr, nullptr, {}},
      {"digit text", {}, false, "5", nullptr, nullptr, nullptr, 5, nullptr, nullptr, {}},
      {"digit text with leading zeros", {}, true, "007", nullptr, nullptr, nullptr, 7, nullptr, nullptr, {}},
      {"letters on success", {}, true, "abc", nullptr, nullptr, nullptr, 0, nullptr, nullptr, {}},
      {"negative integer", {}, false, action_constants::RETURN_CODE_NOT_STARTED, nullptr, nullptr, nullptr, -2,
       nullptr, nullptr, {}},
      {"negative text", {}, false, "-2", nullptr, nullptr, nullptr, 1, nullptr, nullptr, {}},
      {"signed text on success", {}, true, "+4", nullptr, nullptr, nullptr, 0, nullptr, nullptr, {}},
      {"decimal text", {}, false, "2.5", nullptr, nullptr, nullptr, 1, nullptr, nullptr, {}},
      {"empty text", {}, true, "", nullptr, nullptr, nullptr, 0, nullptr, nullptr, {}},
      {"digits too large", {}, false, "99999999999999999999999", nullptr, nullptr, nullptr, 1, nullptr, nullptr, {}},
      {"fraction number", {}, true, 2.0, nullptr, nullptr, nullptr, 0, nullptr, nullptr, {}},
      {"success with failing code", {}, true, 1, nullptr, nullptr, nullptr, 1, nullptr, nullptr, {}},
      // Which return data counts as empty.
      {"zero data", {}, true, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr, {}},
      {"zero fraction data", {}, true, nullptr, nullptr, 0.0, nullptr, 0, nullptr, nullptr, {}},
      {"false data", {}, true, nullptr, nullptr, false, nullptr, 0, nullptr, nullptr, {}},
      {"empty text data", {}, true, nullptr, nullptr, "", nullptr, 0, nullptr, nullptr, {}},
      {"empty list data", {}, true, nullptr, nullptr, json::array(), nullptr, 0, nullptr, nullptr, {}},
      {"text data", {}, true, nullptr, nullptr, "x", nullptr, 0, nullptr, nullptr, json("x")},
      {"number data", {}, true, nullptr, nullptr, 42, nullptr, 0, nullptr, nullptr, json(42)},
      {"true data", {}, true, nullptr, nullptr, true, nullptr, 0, nullptr, nullptr, json(true)},
      {"list of zero", {}, true, nullptr, nullptr, json::array({0}), nullptr, 0, nullptr, nullptr, json::array({0})},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json record = sample_action();
    // An earlier recording's message and error word must not survive.
    record["msg"] = "earlier message";
    record["error_code"] = "EARLIER_WORD";
    if (c.earlier_data) record["return_data"] = *c.earlier_data;

    update_action_config_return_code(record, c.ok, c.return_code, c.msg, c.return_data, c.error_code);

    EXPECT_EQ(record["ok"], json(c.ok));
    EXPECT_EQ(record["returnCode"], c.want_return_code);
    EXPECT_TRUE(record["returnCode"].is_number_integer());
    EXPECT_EQ(record["msg"], c.want_msg);
    EXPECT_EQ(record["error_code"], c.want_error_code);
    if (c.want_data) {
      EXPECT_EQ(record.value("return_data", json()), *c.want_data);
    } else {
      EXPECT_FALSE(record.contains("return_data")) << record.dump();
    }
    EXPECT_EQ(record["arg1"], "ls");
  }
}

TEST(UpdateActionConfigReturnCode, KeepsKeyOrderAndAppendsNewKeys) {
  json record = json::parse(R"({"jobId": 1, "msg": "old", "actor": "service", "ok": null, "command": "zip"})");
  update_action_config_return_code(record, true, nullptr, "first", json{{"n", 1}});
  const std::vector<std::string> want = {"jobId",   "msg",        "actor",      "ok",
                                         "command", "returnCode", "error_code", "return_data"};
  EXPECT_EQ(keys_of(record), want);

  update_action_config_return_code(record, false, 5, "second", nullptr, error_codes::ACTION_KILLED);
  EXPECT_EQ(keys_of(record), want);
  EXPECT_EQ(record.dump(), R"({"jobId":1,"msg":"second","actor":"service","ok":false,"command":"zip","returnCode":5,)"
                           R"("error_code":"ACTION_KILLED","return_data":{"n":1}})");
}

TEST(UpdateActionConfigReturnCode, LeavesRecordThatIsNotAnObjectUnchanged) {
  for (const json& bad : {json(nullptr), json::array({1, 2}), json("text"), json(17)}) {
    SCOPED_TRACE(bad.dump());
    json record = bad;
    EXPECT_NO_THROW(update_action_config_return_code(record, true, 0, "m"));
    EXPECT_EQ(record, bad);
  }
}

TEST(FilterActionConfigForServer, KeepsExactlyTheSixIdentityKeysInFixedOrder) {
  // Keys in a different order than the identity, with extra keys around them.
  const json record = json::parse(R"({"command": null, "maxRuntime": 570, "actor": "service", "actionId": 7,
                                      "jobTaskHardwareId": 56, "password": "secret", "jobTaskId": 34,
                                      "stackPosition": 2, "jobId": 12})");
  const json before = record;
  const json identity = filter_action_config_for_server(record);
  EXPECT_EQ(identity.dump(),
            R"({"jobId":12,"jobTaskId":34,"jobTaskHardwareId":56,"actionId":7,"stackPosition":2,"command":null})");
  EXPECT_EQ(record, before);
}

TEST(FilterActionConfigForServer, MissingKeysBecomeNull) {
  json record = sample_action();
  record.erase("stackPosition");
  const json identity = filter_action_config_for_server(record);
  EXPECT_EQ(identity.dump(), R"({"jobId":12,"jobTaskId":34,"jobTaskHardwareId":56,"actionId":7,"stackPosition":null,)"
                             R"("command":"execute"})");
  EXPECT_FALSE(identity.contains("maxRuntime"));

  for (const json& bad : {json(nullptr), json::array({1}), json("x")}) {
    SCOPED_TRACE(bad.dump());
    EXPECT_EQ(filter_action_config_for_server(bad).dump(),
              R"({"jobId":null,"jobTaskId":null,"jobTaskHardwareId":null,"actionId":null,)"
              R"("stackPosition":null,"command":null})");
  }
}

TEST(PositiveId, AcceptsOnlyJsonIntegersAboveZero) {
  struct Case {
    const char* text;  // the record's jobTaskHardwareId as the server sends it
    std::optional<std::int64_t> want;
  };
  const std::vector<Case> cases = {
      {"17", 17},
      {"9223372036854775807", 9223372036854775807},
      {"0", {}},
      {"-3", {}},
      {"\"17\"", {}},
      {"\"../../etc\"", {}},
      {"17.0", {}},
      {"true", {}},
      {"null", {}},
      {"[17]", {}},
      {"{\"id\": 17}", {}},
      {"18446744073709551615", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const json record = json::parse(std::string(R"({"jobTaskHardwareId": )") + c.text + "}");
    EXPECT_EQ(positive_id(record, "jobTaskHardwareId"), c.want);
  }
  json negative_signed = json::object();
  negative_signed["jobId"] = std::int64_t{-5};
  EXPECT_EQ(positive_id(negative_signed, "jobId"), std::nullopt);
  EXPECT_EQ(positive_id(sample_action(), "missing"), std::nullopt);
  EXPECT_EQ(positive_id(json::array({17}), "jobId"), std::nullopt);
}

}  // namespace
