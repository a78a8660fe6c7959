/*
 * Checks the catalog functions by feeding them documents and comparing the exact error text, with
 * an empty string standing for success. Nearly all inputs start from the built-in catalog: it is
 * parsed into an ordered JSON tree, changed in one place, written back as bytes and handed to both
 * the strict and the lenient rules. Where a JSON tree cannot hold the wanted text, such as a
 * repeated member or an unpaired surrogate, the bytes are spliced in by hand. The last tests put
 * such documents into a settings record and check which bytes are chosen and which check answers
 * first. Two tests open data files by relative path, so the working directory matters.
 */
#include "internal/catalog/catalog.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/encoding.hpp"
#include "internal/base/json.hpp"

namespace vq::catalog {
namespace {

using Json = nlohmann::ordered_json;

// The member order each built-in record must have. It is also the order in which a missing member
// is reported: with both display_name and multi_agent_version gone, the text names display_name,
// the earlier of the two.
const std::vector<std::string> kTableOrder = {
    "slug", "display_name", "description", "default_reasoning_level", "supported_reasoning_levels", "shell_type",
    "visibility", "supported_in_api", "priority", "additional_speed_tiers", "service_tiers", "availability_nux",
    "upgrade", "model_messages", "include_skills_usage_instructions", "include_plugin_usage_instructions",
    "include_apps_usage_instructions", "default_reasoning_summary", "support_verbosity", "default_verbosity",
    "apply_patch_tool_type", "web_search_tool_type", "truncation_policy", "supports_image_detail_original",
    "context_window", "max_context_window", "comp_hash", "effective_context_window_percent",
    "experimental_supported_tools", "input_modalities", "supports_search_tool", "use_responses_lite",
    "node_repl_auto_review_required", "node_repl_disabled", "tool_mode", "multi_agent_version"};

// An error object converts to true when it holds a failure, so success becomes "" here. That lets
// one string comparison cover both outcomes and prints the unexpected text when a check fails.
std::string Text(const base::Error& err) { return err ? err.Text() : std::string(); }

// Parses a new tree on each call, so a test may edit the result without touching what another test
// sees.
Json Builtin() { return Json::parse(Bytes()); }

// Two-space indent plus one line feed is the layout of the built-in document. The ordered JSON
// type keeps members in insertion order, so an unedited tree comes back as the same bytes.
std::string Dump(const Json& j) { return j.dump(2) + "\n"; }

// Models applies the lenient rules, which accept records in any order, so comparing its result
// with AllowedModels is what ties the slugs to their positions here.
TEST(BuiltinCatalog, PassesBothRulesAndListsTheAllowedModelsInOrder) {
  const std::string doc = Bytes();
  EXPECT_EQ(Text(Validate(doc)), "");
  EXPECT_EQ(Text(ValidateRemote(doc)), "");
  auto models = Models(doc);
  ASSERT_TRUE(models.has_value()) << models.error().Text();
  EXPECT_EQ(*models, config::AllowedModels());
}

TEST(BuiltinCatalog, IsTheDataFileByteForByte) {
  // The path is resolved from the working directory, so the test has to run where builtin/ can be
  // reached. Binary mode keeps line endings as stored, which a byte comparison needs.
  std::ifstream in("builtin/catalogo-veltrasquimore.json", std::ios::binary);
  ASSERT_TRUE(in.good());
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(Bytes(), ss.str());

  // Changes one returned string and then asks for another. If Bytes handed out shared storage, the
  // second call would start with 'x' instead of '{'.
  std::string copy = Bytes();
  copy[0] = 'x';
  EXPECT_EQ(Bytes()[0], '{') << "Bytes must hand out a fresh copy";
}

TEST(BuiltinCatalog, Layout) {
  const std::string doc = Bytes();
  // The lines below index back() and size() - 2. With fewer than two bytes that subtraction would
  // wrap, so the test stops here instead.
  ASSERT_GE(doc.size(), 2u);
  EXPECT_EQ(doc.back(), '\n');
  EXPECT_NE(doc[doc.size() - 2], '\n') << "exactly one final line feed";
  EXPECT_TRUE(base::ValidUtf8(doc));
  // Non-ASCII text is written as UTF-8, never as \u escapes.
  EXPECT_NE(doc.find("instância"), std::string::npos);
  // In the C++ source this is a backslash followed by u00. The search finds escapes for code
  // points up to U+00FF, which include the accented Latin letters in the Portuguese text.
  EXPECT_EQ(doc.find("\\u00"), std::string::npos);
  EXPECT_EQ(doc.find('\r'), std::string::npos);
  // The canonical two-space rendering of the same tree gives the same bytes.
  EXPECT_EQ(Dump(Builtin()), doc);
}

TEST(BuiltinCatalog, RecordsFollowTheTableAndDifferOnlyInIdentity) {
  // A non-const tree, because the operator[] with a key used below would have undefined behaviour
  // on a const object that lacks the key.
  Json doc = Builtin();
  ASSERT_EQ(doc.size(), 1u);
  const Json& models = doc["models"];
  // Has to stop the test on a mismatch: the loop uses the same index for the slug and name lists,
  // and a sixth record would read past their end.
  ASSERT_EQ(models.size(), 5u);
  const std::vector<std::string> slugs = config::AllowedModels();
  const std::vector<std::string> names = {"GPT-6.2 Kestrel", "GPT-6.2 Wren", "GPT-6 Kestrel", "GPT-6.1 Wren",
                                          "GPT-6.1 Plover"};
  for (size_t i = 0; i < models.size(); ++i) {
    std::vector<std::string> keys;
    // items() walks an ordered object in document order, so the comparison with kTableOrder checks
    // the order of the members as well as their presence. An extra member fails it too.
    for (const auto& [k, v] : models[i].items()) keys.push_back(k);
    EXPECT_EQ(keys, kTableOrder) << "record " << i;
    EXPECT_EQ(models[i]["slug"], slugs[i]);
    EXPECT_EQ(models[i]["display_name"], names[i]);
    EXPECT_EQ(models[i]["priority"], static_cast<int>(i));
    // Copies, since the three identity members are erased from both sides before comparing. The
    // comma in the loop body keeps both erasures inside the loop without braces.
    Json a = models[i];
    Json b = models[0];
    for (const char* k : {"slug", "display_name", "priority"}) a.erase(k), b.erase(k);
    EXPECT_EQ(a, b) << "record " << i << " differs beyond slug, display_name and priority";
  }

  // The loop has compared each record with the first one, so the value checks from here on look at
  // the first record and hold for the others as well.
  const Json& m = models[0];
  std::vector<std::string> efforts;
  for (const auto& level : m["supported_reasoning_levels"]) {
    efforts.push_back(level["effort"]);
    EXPECT_FALSE(level["description"].get<std::string>().empty());
  }
  // Some broken-record cases depend on these positions: they edit level 2 ("high") and erase level
  // 3 ("xhigh"). A level added or moved in the data means adjusting those indexes.
  EXPECT_EQ(efforts, (std::vector<std::string>{"low", "medium", "high", "xhigh", "max", "ultra"}));
  EXPECT_EQ(m["default_reasoning_level"], "low");
  EXPECT_EQ(m["service_tiers"].size(), 1u);
  EXPECT_EQ(m["service_tiers"][0]["id"], "priority");
  EXPECT_EQ(m["service_tiers"][0]["name"], "Fast");
  EXPECT_EQ(m["truncation_policy"], Json::parse(R"({"mode":"tokens","limit":10000})"));
  EXPECT_EQ(m["comp_hash"], "3000");
  EXPECT_EQ(m["input_modalities"], Json::parse(R"(["text","image"])"));

  const Json& messages = m["model_messages"];
  std::vector<std::string> keys;
  for (const auto& [k, v] : messages.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"instructions_template", "instructions_variables", "approvals",
                                            "collaboration_modes", "auto_review", "permissions", "multi_agent",
                                            "token_budget"}));
  const std::string instructions = messages["instructions_template"];
  // A range instead of an exact count: the instruction text may be reworded as long as it stays
  // between 17001 and 18499 runes, while a truncated or doubled text fails.
  EXPECT_GT(base::CountRunes(instructions), 17000u);
  EXPECT_LT(base::CountRunes(instructions), 18500u);
  // Each heading is looked up as a plain substring, so the order of the sections is not checked,
  // and a deeper heading with the same words would match too.
  for (const char* heading : {"# Personality", "# Writing style", "# Technical communication",
                              "# Working with the user", "## Intermediate commentary", "## Final answer",
                              "# Getting work done", "## File editing constraints", "## Autonomy and persistence",
                              "# Destructive actions", "# Using skills"}) {
    EXPECT_NE(instructions.find(heading), std::string::npos) << heading;
  }
  const Json& budget = messages["token_budget"];
  EXPECT_EQ(budget["reminder_threshold_tokens"], 6144);
  EXPECT_EQ(budget["auto_compact_fallback_buffer_tokens"], 16384);
  // The placeholder must survive translation or rewording of the template exactly as written,
  // braces included.
  EXPECT_NE(budget["reminder_message_template"].get<std::string>().find("{n_remaining}"), std::string::npos);
  EXPECT_TRUE(budget["guidance_message"].is_string());
  EXPECT_TRUE(budget["auto_compact_fallback_prompt"].is_string());
  // The built-in records carry their instructions in model_messages alone. This is why setting
  // model_messages to null, as a later case does, leaves a record with no instructions at all.
  EXPECT_FALSE(m.contains("base_instructions"));
}

// One change to an otherwise valid record and the text expected from each rule set. The name
// becomes part of the test name, so it must be unique within its suite and use letters, digits and
// underscores.
struct RecordCase {
  const char* name;
  // In these edits a braced list of pairs whose first item is a string turns into an object:
  // {{"never", 1}} is {"never": 1}. A list such as {1, "x"} turns into an array.
  std::function<void(Json&)> edit;  // applied to the first record
  const char* strict;               // expected Validate text ("" passes)
  const char* lenient;              // expected ValidateRemote text
};

// Holds no state of its own. Two suites, Cases and ClientTypes, feed it, and their prefixes keep
// the test names apart.
class BrokenRecord : public ::testing::TestWithParam<RecordCase> {};

// Both rule sets get the same bytes, and the rest of the document stays valid, so the text that
// comes back can be put down to the single edit.
TEST_P(BrokenRecord, GivesItsExactText) {
  const RecordCase& c = GetParam();
  Json doc = Builtin();
  c.edit(doc["models"][0]);
  const std::string bytes = Dump(doc);
  EXPECT_EQ(Text(Validate(bytes)), c.strict);
  EXPECT_EQ(Text(ValidateRemote(bytes)), c.lenient);
}

// Covers a missing visibility as well as a wrong one: erasing the member gives this text, not the
// general text for a missing member.
const char kPicker[] = "E_CATALOG: modelo não está disponível no seletor";
// Shared by several faults: a slug that is empty, missing, not text or repeated under both rule
// sets, and an unknown or misplaced slug under the strict one.
const char kIdentity[] = "E_CATALOG: modelo, ordem ou duplicidade inválida";
// Expected when neither the instructions template nor base_instructions holds text. A value of the
// wrong type gives the type text instead.
const char kInstructions[] = "E_CATALOG: instruções obrigatórias ausentes";

// Adjacent string literals are joined at compile time, so the argument must itself be a literal.
// For members nested in model_messages it may be a dotted path such as
// model_messages.token_budget.enabled.
#define TYPE_ERR(m) "E_CATALOG: tipo de metadado inválido (" m ")"
#define MISSING(m) "E_CATALOG: metadado obrigatório ausente (" m ")"

// The two expected texts differ in just two of these cases: an unknown slug and an upgrade target
// outside the allowed list fail the strict rules and pass the lenient ones. Null is judged per
// member: fine for tool_mode and context_window, refused for priority. The numeric limits are
// tested at their edges: priority accepts 2147483647 and refuses 2147483648, as a signed 32-bit
// value would, and context_window refuses 9223372036854775808, one past the signed 64-bit range.
// Members with unknown names pass with any content.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokenRecord,
    ::testing::Values(
        RecordCase{"visibility_hide", [](Json& r) { r["visibility"] = "hide"; }, kPicker, kPicker},
        RecordCase{"visibility_missing", [](Json& r) { r.erase("visibility"); }, kPicker, kPicker},
        RecordCase{"visibility_escaped_list", [](Json& r) { r["visibility"] = "List"; }, kPicker, kPicker},
        RecordCase{"tool_mode_missing", [](Json& r) { r.erase("tool_mode"); }, MISSING("tool_mode"),
                   MISSING("tool_mode")},
        RecordCase{"tool_mode_null", [](Json& r) { r["tool_mode"] = nullptr; }, "", ""},
        RecordCase{"first_missing_in_table_order",
                   [](Json& r) {
                     // Erases the later table entry first, so the expected display_name shows that
                     // the report follows the table and not the order of the edits.
                     r.erase("multi_agent_version");
                     r.erase("display_name");
                   },
                   MISSING("display_name"), MISSING("display_name")},
        RecordCase{"priority_null", [](Json& r) { r["priority"] = nullptr; }, TYPE_ERR("priority"),
                   TYPE_ERR("priority")},
        RecordCase{"priority_past_int32", [](Json& r) { r["priority"] = 2147483648LL; }, TYPE_ERR("priority"),
                   TYPE_ERR("priority")},
        RecordCase{"priority_below_int32", [](Json& r) { r["priority"] = -2147483649LL; }, TYPE_ERR("priority"),
                   TYPE_ERR("priority")},
        RecordCase{"priority_int32_edges_pass", [](Json& r) { r["priority"] = 2147483647; }, "", ""},
        RecordCase{"priority_fraction", [](Json& r) { r["priority"] = 1.5; }, TYPE_ERR("priority"),
                   TYPE_ERR("priority")},
        RecordCase{"context_window_as_text", [](Json& r) { r["context_window"] = "272000"; },
                   TYPE_ERR("context_window"), TYPE_ERR("context_window")},
        RecordCase{"context_window_null", [](Json& r) { r["context_window"] = nullptr; }, "", ""},
        RecordCase{"context_window_past_int64", [](Json& r) { r["context_window"] = 9223372036854775808ULL; },
                   TYPE_ERR("context_window"), TYPE_ERR("context_window")},
        RecordCase{"levels_empty", [](Json& r) { r["supported_reasoning_levels"] = Json::array(); },
                   "E_CATALOG: níveis de raciocínio inválidos", "E_CATALOG: níveis de raciocínio inválidos"},
        RecordCase{"level_without_effort", [](Json& r) { r["supported_reasoning_levels"][2].erase("effort"); },
                   TYPE_ERR("supported_reasoning_levels"), TYPE_ERR("supported_reasoning_levels")},
        RecordCase{"level_empty_effort", [](Json& r) { r["supported_reasoning_levels"][2]["effort"] = ""; },
                   TYPE_ERR("supported_reasoning_levels"), TYPE_ERR("supported_reasoning_levels")},
        RecordCase{"default_level_unsupported",
                   [](Json& r) {
                     // Leaves low, medium, high, max and ultra. The new default is well-formed
                     // text but matches none of them, which has its own message, apart from the
                     // type text an empty default gets.
                     r["supported_reasoning_levels"].erase(3);  // xhigh
                     r["default_reasoning_level"] = "xhigh";
                   },
                   "E_CATALOG: raciocínio padrão não é suportado", "E_CATALOG: raciocínio padrão não é suportado"},
        RecordCase{"default_level_null", [](Json& r) { r["default_reasoning_level"] = nullptr; }, "", ""},
        RecordCase{"default_level_empty", [](Json& r) { r["default_reasoning_level"] = ""; },
                   TYPE_ERR("default_reasoning_level"), TYPE_ERR("default_reasoning_level")},
        RecordCase{"upgrade_to_kestrel_6_3",
                   [](Json& r) {
                     // The strict rules accept this target and refuse gpt-7-heron in the next
                     // case; the lenient rules take both. The case also shows that retirement_at
                     // may be left out.
                     r["upgrade"] = Json::parse(R"({"model":"gpt-6.3-kestrel","migration_markdown":"m"})");
                   },
                   "", ""},
        RecordCase{"upgrade_outside_allowed",
                   [](Json& r) { r["upgrade"] = Json::parse(R"({"model":"gpt-7-heron","migration_markdown":""})"); },
                   "E_CATALOG: upgrade fora da lista permitida", ""},
        RecordCase{"upgrade_retirement_date_only",
                   [](Json& r) {
                     // A date without time and offset is refused. The error names the outer
                     // member, upgrade, and not retirement_at.
                     r["upgrade"] = Json::parse(
                         R"({"model":"gpt-6.2-wren","migration_markdown":"","retirement_at":"2027-03-01"})");
                   },
                   TYPE_ERR("upgrade"), TYPE_ERR("upgrade")},
        RecordCase{"upgrade_retirement_with_fraction",
                   [](Json& r) {
                     // A fraction of a second and a numeric offset are both accepted, so the check
                     // cannot insist on whole seconds or on a final Z.
                     r["upgrade"] = Json::parse(
                         R"({"model":"gpt-6.2-wren","migration_markdown":"","retirement_at":"2027-03-01T10:00:00.25-03:00"})");
                   },
                   "", ""},
        RecordCase{"upgrade_retirement_outside_clock_range",
                   [](Json& r) {
                     // A signed 64-bit count of nanoseconds since 1970 ends in the year 2262, and
                     // ten fraction digits are finer than a nanosecond. The text must still pass,
                     // so the check must not depend on converting it to such a clock.
                     r["upgrade"] = Json::parse(
                         R"({"model":"gpt-6.2-wren","migration_markdown":"","retirement_at":"9999-12-31T23:59:59.1234567891Z"})");
                   },
                   "", ""},
        RecordCase{"upgrade_retirement_zero_time",
                   [](Json& r) {
                     // Year 1 lies before the range of that kind of clock as well. It counts as a
                     // normal timestamp and not as an absent value.
                     r["upgrade"] = Json::parse(
                         R"({"model":"gpt-6.2-wren","migration_markdown":"","retirement_at":"0001-01-01T00:00:00Z"})");
                   },
                   "", ""},
        RecordCase{"upgrade_retirement_no_leap_day",
                   [](Json& r) {
                     // The shape is right but the day does not exist: 2300 divides by 100 and not
                     // by 400, so its February has 28 days. Matching digits and separators alone
                     // would let this through.
                     r["upgrade"] = Json::parse(
                         R"({"model":"gpt-6.2-wren","migration_markdown":"","retirement_at":"2300-02-29T00:00:00Z"})");
                   },
                   TYPE_ERR("upgrade"), TYPE_ERR("upgrade")},
        RecordCase{"upgrade_without_markdown",
                   [](Json& r) { r["upgrade"] = Json::parse(R"({"model":"gpt-6.2-wren"})"); }, TYPE_ERR("upgrade"),
                   TYPE_ERR("upgrade")},
        RecordCase{"messages_null", [](Json& r) { r["model_messages"] = nullptr; }, kInstructions, kInstructions},
        RecordCase{"messages_null_with_base_instructions",
                   [](Json& r) {
                     // Text in base_instructions makes up for null messages. The built-in record
                     // has no such member, so the assignment adds it.
                     r["model_messages"] = nullptr;
                     r["base_instructions"] = "Você é um agente.";
                   },
                   "", ""},
        RecordCase{"messages_null_base_instructions_null",
                   [](Json& r) {
                     // Null is an allowed value for base_instructions, as a later case beside a
                     // template shows, but it does not count as instructions. With both members
                     // null the record has none.
                     r["model_messages"] = nullptr;
                     r["base_instructions"] = nullptr;
                   },
                   kInstructions, kInstructions},
        RecordCase{"template_null", [](Json& r) { r["model_messages"]["instructions_template"] = nullptr; },
                   kInstructions, kInstructions},
        RecordCase{"template_number", [](Json& r) { r["model_messages"]["instructions_template"] = 1; },
                   TYPE_ERR("model_messages"), TYPE_ERR("model_messages")},
        RecordCase{"approvals_with_number", [](Json& r) { r["model_messages"]["approvals"] = {{"never", 1}}; },
                   TYPE_ERR("model_messages"), TYPE_ERR("model_messages")},
        RecordCase{"token_budget_not_object", [](Json& r) { r["model_messages"]["token_budget"] = "x"; },
                   TYPE_ERR("model_messages"), TYPE_ERR("model_messages")},
        RecordCase{"unknown_message_member", [](Json& r) { r["model_messages"]["anything"] = 42; }, "", ""},
        RecordCase{"messages_not_object", [](Json& r) { r["model_messages"] = "text"; },
                   TYPE_ERR("model_messages"), TYPE_ERR("model_messages")},
        RecordCase{"slug_empty", [](Json& r) { r["slug"] = ""; }, kIdentity, kIdentity},
        RecordCase{"slug_number", [](Json& r) { r["slug"] = 7; }, kIdentity, kIdentity},
        RecordCase{"slug_missing", [](Json& r) { r.erase("slug"); }, kIdentity, kIdentity},
        RecordCase{"slug_unknown", [](Json& r) { r["slug"] = "gpt-local"; }, kIdentity, ""},
        RecordCase{"shell_type_unknown", [](Json& r) { r["shell_type"] = "bash"; }, TYPE_ERR("shell_type"),
                   TYPE_ERR("shell_type")},
        RecordCase{"modality_unknown", [](Json& r) { r["input_modalities"].push_back("video"); },
                   TYPE_ERR("input_modalities"), TYPE_ERR("input_modalities")},
        RecordCase{"truncation_without_limit", [](Json& r) { r["truncation_policy"].erase("limit"); },
                   TYPE_ERR("truncation_policy"), TYPE_ERR("truncation_policy")},
        RecordCase{"tier_without_name", [](Json& r) { r["service_tiers"][0].erase("name"); },
                   TYPE_ERR("service_tiers"), TYPE_ERR("service_tiers")},
        RecordCase{"nux_message_number", [](Json& r) { r["availability_nux"] = {{"message", 1}}; },
                   TYPE_ERR("availability_nux"), TYPE_ERR("availability_nux")},
        RecordCase{"nux_message_text", [](Json& r) { r["availability_nux"] = {{"message", "novo"}}; }, "", ""},
        RecordCase{"patch_tool_other", [](Json& r) { r["apply_patch_tool_type"] = "function"; },
                   TYPE_ERR("apply_patch_tool_type"), TYPE_ERR("apply_patch_tool_type")},
        RecordCase{"boolean_as_text", [](Json& r) { r["supports_search_tool"] = "true"; },
                   TYPE_ERR("supports_search_tool"), TYPE_ERR("supports_search_tool")},
        RecordCase{"extra_member", [](Json& r) { r["something_new"] = {{"a", 1}}; }, "", ""},
        RecordCase{"upgrade_retirement_leap_second",
                   [](Json& r) {
                     // Second 60 is accepted, so a check built on a time type that stops at 59
                     // would wrongly refuse this record.
                     r["upgrade"] = Json::parse(
                         R"({"model":"gpt-6.2-wren","migration_markdown":"","retirement_at":"2026-12-31T23:59:60Z"})");
                   },
                   "", ""}),
    [](const ::testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

// Catalogs the official client cannot read although the record rules above
// let them through: members it types, nested ones included.
INSTANTIATE_TEST_SUITE_P(
    ClientTypes, BrokenRecord,
    ::testing::Values(
        RecordCase{"base_instructions_number",
                   [](Json& r) {
                     // With the messages null and base_instructions a number, the record has no
                     // usable instructions either. The expected text shows that the wrong type is
                     // reported ahead of the missing instructions.
                     r["model_messages"] = nullptr;
                     r["base_instructions"] = 5;
                   },
                   TYPE_ERR("base_instructions"), TYPE_ERR("base_instructions")},
        RecordCase{"base_instructions_object_beside_template", [](Json& r) { r["base_instructions"] = Json::object(); },
                   TYPE_ERR("base_instructions"), TYPE_ERR("base_instructions")},
        RecordCase{"base_instructions_null_beside_template", [](Json& r) { r["base_instructions"] = nullptr; }, "", ""},
        RecordCase{"experimental_context_text", [](Json& r) { r["supports_experimental_context"] = "true"; },
                   TYPE_ERR("supports_experimental_context"), TYPE_ERR("supports_experimental_context")},
        RecordCase{"effort_updates_number", [](Json& r) { r["supports_reasoning_effort_updates"] = 1; },
                   TYPE_ERR("supports_reasoning_effort_updates"), TYPE_ERR("supports_reasoning_effort_updates")},
        RecordCase{"service_tier_number", [](Json& r) { r["default_service_tier"] = 5; },
                   TYPE_ERR("default_service_tier"), TYPE_ERR("default_service_tier")},
        RecordCase{"service_tier_null", [](Json& r) { r["default_service_tier"] = nullptr; }, "", ""},
        RecordCase{"specialty_boolean", [](Json& r) { r["model_specialty"] = true; }, TYPE_ERR("model_specialty"),
                   TYPE_ERR("model_specialty")},
        RecordCase{"agent_effort_object", [](Json& r) { r["multi_agent_reasoning_effort"] = Json::object(); },
                   TYPE_ERR("multi_agent_reasoning_effort"), TYPE_ERR("multi_agent_reasoning_effort")},
        RecordCase{"budget_enabled_text", [](Json& r) { r["model_messages"]["token_budget"]["enabled"] = "yes"; },
                   TYPE_ERR("model_messages.token_budget.enabled"), TYPE_ERR("model_messages.token_budget.enabled")},
        RecordCase{"budget_threshold_text",
                   [](Json& r) { r["model_messages"]["token_budget"]["reminder_threshold_tokens"] = "6144"; },
                   TYPE_ERR("model_messages.token_budget.reminder_threshold_tokens"),
                   TYPE_ERR("model_messages.token_budget.reminder_threshold_tokens")},
        RecordCase{"budget_template_number",
                   [](Json& r) { r["model_messages"]["token_budget"]["reminder_message_template"] = 1; },
                   TYPE_ERR("model_messages.token_budget.reminder_message_template"),
                   TYPE_ERR("model_messages.token_budget.reminder_message_template")},
        RecordCase{"budget_without_guidance", [](Json& r) { r["model_messages"]["token_budget"].erase("guidance_message"); },
                   MISSING("model_messages.token_budget.guidance_message"),
                   MISSING("model_messages.token_budget.guidance_message")},
        RecordCase{"budget_switched_on", [](Json& r) { r["model_messages"]["token_budget"]["enabled"] = true; }, "", ""},
        RecordCase{"agent_role_text", [](Json& r) { r["model_messages"]["multi_agent"] = {{"role", "root"}}; },
                   TYPE_ERR("model_messages.multi_agent.role"), TYPE_ERR("model_messages.multi_agent.role")},
        RecordCase{"agent_roles",
                   [](Json& r) { r["model_messages"]["multi_agent"] = {{"role", {{"root", "r"}, {"subagent", nullptr}}}}; },
                   "", ""},
        RecordCase{"guardian_instructions_number",
                   [](Json& r) { r["model_messages"]["guardian_v2"] = {{"classifier_instructions", 3}}; },
                   TYPE_ERR("model_messages.guardian_v2.classifier_instructions"),
                   TYPE_ERR("model_messages.guardian_v2.classifier_instructions")},
        RecordCase{"turn_budget_text", [](Json& r) { r["model_messages"]["persistent_turn_budget"] = "24h"; },
                   TYPE_ERR("model_messages.persistent_turn_budget"), TYPE_ERR("model_messages.persistent_turn_budget")},
        RecordCase{"turn_budget_negative_seconds",
                   [](Json& r) {
                     // The object is complete apart from the negative number, so the error names
                     // the full path down to budget_seconds. A value that is not an object at all,
                     // as in the case before, is reported at the level of persistent_turn_budget.
                     r["model_messages"]["persistent_turn_budget"] =
                         Json::parse(R"({"budget_seconds":-1,"deadline_template":"d","instructions":"i"})");
                   },
                   TYPE_ERR("model_messages.persistent_turn_budget.budget_seconds"),
                   TYPE_ERR("model_messages.persistent_turn_budget.budget_seconds")},
        RecordCase{"turn_budget_largest_seconds",
                   [](Json& r) {
                     // 4294967295 is 2^32 - 1, the largest unsigned 32-bit value, and must pass.
                     // Reading the number into a signed 32-bit type would break this case.
                     r["model_messages"]["persistent_turn_budget"] =
                         Json::parse(R"({"budget_seconds":4294967295,"deadline_template":"d","instructions":"i"})");
                   },
                   "", ""},
        RecordCase{"tier_id_number", [](Json& r) { r["service_tiers"].push_back({{"id", 1}, {"name", "n"}, {"description", ""}}); },
                   TYPE_ERR("service_tiers"), TYPE_ERR("service_tiers")},
        RecordCase{"unknown_nested_member_any_type", [](Json& r) { r["model_messages"]["token_budget"]["later"] = {1, "x"}; },
                   "", ""}),
    [](const ::testing::TestParamInfo<RecordCase>& info) { return std::string(info.param.name); });

// Holds a whole document as raw bytes, unlike RecordCase, because several cases are texts that a
// parsed tree cannot represent. The lenient text is also what Models is expected to report.
struct DocCase {
  const char* name;
  std::string doc;
  const char* strict;
  const char* lenient;
};

class Document : public ::testing::TestWithParam<DocCase> {};

TEST_P(Document, GivesItsExactText) {
  const DocCase& c = GetParam();
  EXPECT_EQ(Text(Validate(c.doc)), c.strict);
  EXPECT_EQ(Text(ValidateRemote(c.doc)), c.lenient);
  // Models must fail with the same text as ValidateRemote and succeed when it does. The
  // conditional turns success into "" so that one comparison covers both.
  auto models = Models(c.doc);
  EXPECT_EQ(models ? std::string() : models.error().Text(), c.lenient);
}

// Used for more than syntax errors. A top-level array, an object in place of the models list, a
// number as a record, a repeated member and nesting that is too deep all give this text.
const char kJson[] = "E_CATALOG: JSON inválido";
// Also the lenient answer for a list that is null, absent, empty or longer than 256, although the
// wording speaks of five models.
const char kCount[] = "E_CATALOG: a lista precisa conter exatamente os cinco modelos permitidos";

// The edit receives the models array, not the document, so it can remove, add or swap records. The
// result is written in the built-in layout.
std::string WithModels(const std::function<void(Json&)>& edit) {
  Json doc = Builtin();
  edit(doc["models"]);
  return Dump(doc);
}

// The built-in catalog with one value of the first record written as `raw`
// (text the JSON library would not keep as written); `place` puts "@@" there.
std::string WithRaw(const std::function<void(Json&)>& place, const std::string& raw) {
  // The marker goes into the first record, and the search below replaces the first match in the
  // document. The callback must store the plain string "@@", otherwise find returns npos and
  // replace throws.
  std::string doc = WithModels([&](Json& m) { place(m[0]); });
  // The four characters replaced are the marker and its two quotes, so the raw text lands
  // unquoted: "priority": "@@" becomes "priority": -0.
  return doc.replace(doc.find("\"@@\""), 4, raw);
}

std::string WithEscape(const std::string& member, const std::string& escaped) {
  return WithRaw([&](Json& r) { r[member] = "@@"; }, "\"" + escaped + "\"");
}

// The strict rules look at the number of records before the records themselves: a list of one null
// gives the count text, while a null among five gives the identity text. The lenient rules treat a
// null record as one without a slug. An unpaired surrogate is refused wherever it stands, even in
// a member no rule knows, because the text as a whole is then invalid. Negative zero is different:
// it is refused where an integer is required and passes in an unknown member.
INSTANTIATE_TEST_SUITE_P(
    Cases, Document,
    ::testing::Values(
        DocCase{"null", "null", kCount, kCount}, DocCase{"empty_object", "{}", kCount, kCount},
        DocCase{"models_null", R"({"models": null, "other": 1})", kCount, kCount},
        DocCase{"models_empty", R"({"models": []})", kCount, kCount},
        DocCase{"top_level_array", "[]", kJson, kJson}, DocCase{"empty_text", "", kJson, kJson},
        DocCase{"models_object", R"({"models": {}})", kJson, kJson},
        DocCase{"element_number", R"({"models": [1]})", kJson, kJson},
        DocCase{"element_null", R"({"models": [null]})", kCount, kIdentity},
        DocCase{"trailing_text", Bytes() + "x", kJson, kJson},
        DocCase{"duplicate_member", "{\"models\": [], " + Bytes().substr(1), kJson, kJson},
        DocCase{"four_models", WithModels([](Json& m) { m.erase(4); }), kCount, ""},
        DocCase{"six_models", WithModels([](Json& m) { m.push_back(m[0]); m[5]["slug"] = "gpt-extra"; }), kCount,
                ""},
        DocCase{"reordered", WithModels([](Json& m) { std::swap(m[0], m[1]); }), kIdentity, ""},
        DocCase{"duplicate_slug", WithModels([](Json& m) { m[1]["slug"] = m[0]["slug"]; }), kIdentity, kIdentity},
        DocCase{"null_record_in_place", WithModels([](Json& m) { m[2] = nullptr; }), kIdentity, kIdentity},
        // Unpaired surrogate escapes, wherever they stand; a pair is fine.
        DocCase{"lone_high_surrogate", WithEscape("description", "\\ud800"), kJson, kJson},
        DocCase{"lone_low_surrogate", WithEscape("x_note", "\\udc00"), kJson, kJson},
        DocCase{"high_surrogate_then_letter", WithEscape("x_note", "\\ud800\\u0041"), kJson, kJson},
        DocCase{"surrogate_pair", WithEscape("x_note", "\\ud83d\\ude00"), "", ""},
        // The client reads "-0" as a float, never as an integer.
        DocCase{"priority_negative_zero", WithRaw([](Json& r) { r["priority"] = "@@"; }, "-0"),
                TYPE_ERR("priority"), TYPE_ERR("priority")},
        DocCase{"context_window_negative_zero", WithRaw([](Json& r) { r["context_window"] = "@@"; }, "-0"),
                TYPE_ERR("context_window"), TYPE_ERR("context_window")},
        DocCase{"limit_negative_zero", WithRaw([](Json& r) { r["truncation_policy"]["limit"] = "@@"; }, "-0"),
                TYPE_ERR("truncation_policy"), TYPE_ERR("truncation_policy")},
        DocCase{"threshold_negative_zero",
                WithRaw([](Json& r) { r["model_messages"]["token_budget"]["reminder_threshold_tokens"] = "@@"; }, "-0"),
                TYPE_ERR("model_messages.token_budget.reminder_threshold_tokens"),
                TYPE_ERR("model_messages.token_budget.reminder_threshold_tokens")},
        DocCase{"negative_zero_in_an_unknown_member", WithRaw([](Json& r) { r["x_count"] = "@@"; }, "-0"), "", ""},
        DocCase{"lone_surrogate_in_a_top_level_member", "{\"x\": \"\\udfff\", " + Bytes().substr(1), kJson, kJson}),
    [](const ::testing::TestParamInfo<DocCase>& info) { return std::string(info.param.name); });

// Builds n valid records that differ in their slug. The slugs have to be distinct because a
// repeated one is refused by the lenient rules too, which would hide the limit under test.
std::string ManyModels(size_t n) {
  Json doc = Builtin();
  // Must be a copy and must be taken before the list is emptied below; a reference into the old
  // array would dangle.
  Json record = doc["models"][0];
  Json& models = doc["models"];
  models = Json::array();
  for (size_t i = 0; i < n; ++i) {
    record["slug"] = "model-" + std::to_string(i);
    models.push_back(record);
  }
  return doc.dump();
}

// Tests both sides of kMaxRemoteModels: 256 records pass and 257 are refused. The first and last
// slug show that the result keeps document order and drops nothing.
TEST(Models, LenientLimitIs256Records) {
  auto ok = Models(ManyModels(256));
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->size(), 256u);
  EXPECT_EQ(ok->front(), "model-0");
  EXPECT_EQ(ok->back(), "model-255");
  EXPECT_EQ(Text(ValidateRemote(ManyModels(257))), kCount);
}

// The client reads at most 127 nested containers: the root, the models list,
// a record and what the record's members nest.
TEST(Models, NestingLimitIs127Containers) {
  // The root, the list and the record already make three levels, so the inserted value adds total
  // - 3. For 127 that is 124 opening brackets, for 128 it is 125.
  auto nested = [](size_t total) {
    std::string bytes = Dump(Builtin());
    std::string deep = std::string(total - 3, '[') + std::string(total - 3, ']');
    // The first "slug" is the first member of the first record, so the new member goes in front of
    // it, inside the record. The trailing comma keeps the JSON valid.
    bytes.insert(bytes.find("\"slug\""), "\"x_deep\": " + deep + ", ");
    return bytes;
  };
  EXPECT_EQ(Text(Validate(nested(127))), "");
  EXPECT_EQ(Text(ValidateRemote(nested(127))), "");
  // One container more changes the answer from a pass to the JSON text, under both rule sets.
  EXPECT_EQ(Text(Validate(nested(128))), kJson);
  EXPECT_EQ(Text(ValidateRemote(nested(128))), kJson);
}

// A record of the client's own bundled catalog, unchanged.
TEST(Models, BundledRecordOfTheClientPasses) {
  // Like the built-in data file, this one is found relative to the working directory.
  std::ifstream in("testdata/bundled-record.json", std::ios::binary);
  ASSERT_TRUE(in.good());
  Json doc;
  // Json::array makes the one-element list explicit. A single record is too few for the strict
  // rules, so this test goes through Models, which applies the lenient ones.
  doc["models"] = Json::array({Json::parse(in)});
  auto models = Models(Dump(doc));
  ASSERT_TRUE(models.has_value()) << models.error().Text();
  // The expected slug is read from the same file, so replacing the record with another valid one
  // needs no change here.
  EXPECT_EQ(*models, std::vector<std::string>{doc["models"][0]["slug"].get<std::string>()});
}

TEST(Models, DeepNestingInAnUnvalidatedMemberIsRefused) {
  // A real catalog nests a few levels; this one is refused before any rule runs.
  Json doc = Builtin();
  std::string deep(200, '[');
  deep += std::string(200, ']');
  std::string bytes = Dump(doc);
  // Position 1 is just after the opening brace, so the member sits at the top level, outside the
  // models list. With the root it reaches 201 nested containers, well over the 127 allowed.
  bytes.insert(1, "\"deep\": " + deep + ",");
  EXPECT_EQ(Text(ValidateRemote(bytes)), kJson);
}

// The name is looked up first: base_instructions is not in the record table, so it is refused here
// even with a proper string. Spaces around a value are ignored. An integer is judged by how it is
// written: 1e2 equals 100 and is still refused for priority.
TEST(MetadataField, UnknownNameIsRejected) {
  EXPECT_FALSE(detail::validMetadataField("base_instructions", "\"x\""));
  EXPECT_FALSE(detail::validMetadataField("", "null"));
  EXPECT_TRUE(detail::validMetadataField("tool_mode", " null "));
  EXPECT_FALSE(detail::validMetadataField("priority", "-0"));
  EXPECT_TRUE(detail::validMetadataField("priority", "-1"));
  EXPECT_FALSE(detail::validMetadataField("priority", "1e2"));
}

// Settings in snapshot mode, with the catalog URL left at its default. The default model is listed
// in the built-in catalog, so tests about size or bytes are not stopped by the check that the
// snapshot lists the model.
config::Settings SnapshotSettings(std::string snapshot, std::string model = "gpt-6.1-wren") {
  config::Settings s;
  s.Model = std::move(model);
  s.CatalogSnapshot = std::move(snapshot);
  return s;
}

// The bytes passed to ValidateForSettings are a valid catalog, so the error can come from the mode
// alone. Both functions must give the same text for URL settings.
TEST(ForSettings, UrlModeHasNoLocalCatalog) {
  config::Settings s;
  s.Model = "gpt-6.2-kestrel";
  s.CatalogURL = "https://example.invalid/catalog.json";
  auto r = ForSettings(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "E_CATALOG_MODE: URL mode has no local snapshot");
  EXPECT_EQ(Text(ValidateForSettings(Bytes(), s)), "E_CATALOG_MODE: URL mode has no local snapshot");
}

// With neither a URL nor a snapshot, the result must be the built-in document byte for byte.
TEST(ForSettings, BuiltInWithoutSnapshot) {
  config::Settings s;
  s.Model = "gpt-6.2-kestrel";
  auto r = ForSettings(s);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(*r, Bytes());
}

TEST(ForSettings, SnapshotSizeLimit) {
  std::string doc = Builtin().dump();
  // The padding length below is an unsigned subtraction; a document larger than the limit would
  // wrap it to a huge count.
  ASSERT_LT(doc.size(), kMaxSnapshotBytes);
  // JSON allows white space after the document, so spaces bring it to exactly 1048576 bytes
  // without changing its meaning. The returned bytes must still include them.
  std::string exact = doc + std::string(kMaxSnapshotBytes - doc.size(), ' ');
  auto ok = ForSettings(SnapshotSettings(exact));
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(*ok, exact);

  // One space past the limit. The error is the bare code without a message, and it comes although
  // the document itself is valid.
  auto big = ForSettings(SnapshotSettings(exact + " "));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Text(), "E_CATALOG_SIZE");

  // At the limit the snapshot goes on to the catalog rules.
  auto bad = ForSettings(SnapshotSettings(std::string(kMaxSnapshotBytes, ' ')));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), kJson);
}

TEST(ForSettings, SnapshotMustListTheModel) {
  // Four records with one unknown slug would fail the strict rules on the count, so the accepted
  // result further down shows that a snapshot is held to the lenient ones. Removing gpt-6.1-wren
  // leaves gpt-6.1-plover in the list.
  std::string remote = WithModels([](Json& m) {
    m.erase(3);  // gpt-6.1-wren
    m[0]["slug"] = "gpt-remote-only";
  });
  auto r = ForSettings(SnapshotSettings(remote, "gpt-6.1-wren"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "E_CATALOG_DEFAULT: modelo padrao ausente do catalogo remoto");
  auto ok = ForSettings(SnapshotSettings(remote, "gpt-6.1-plover"));
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(*ok, remote);

  // This snapshot does not list the model either, yet the count text is expected: the catalog
  // rules run before the model is looked up.
  auto invalid = ForSettings(SnapshotSettings(R"({"models": []})"));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(invalid.error().Text(), kCount);
}

// Without a snapshot the file is judged by content: other white space is fine, but swapped records
// are refused, although the lenient rules would take them.
TEST(ValidateForSettings, FileModeAcceptsAnyStrictCatalog) {
  config::Settings s;
  s.Model = "gpt-6.2-kestrel";
  const std::string compact = Builtin().dump();
  // Makes sure the compact form really differs from the built-in bytes. Were they equal, the next
  // line would not show that a different layout is accepted.
  ASSERT_NE(compact, Bytes());
  EXPECT_EQ(Text(ValidateForSettings(compact, s)), "");
  EXPECT_EQ(Text(ValidateForSettings(WithModels([](Json& m) { std::swap(m[0], m[1]); }), s)), kIdentity);
}

TEST(ValidateForSettings, SnapshotModeNeedsTheExactBytes) {
  // No final line feed is added, so these bytes differ from the built-in document and the match
  // has to be with the snapshot.
  const std::string remote = Builtin().dump(2);
  config::Settings s = SnapshotSettings(remote);
  EXPECT_EQ(Text(ValidateForSettings(remote, s)), "");
  std::string changed = remote;
  size_t at = changed.find(": ");
  ASSERT_NE(at, std::string::npos);
  // The match position is the colon, so the byte after it is the space: "models": [ becomes
  // "models":[. The file remains a valid catalog with the same content, and it is refused because
  // the comparison is by bytes.
  changed.erase(at + 1, 1);  // one space less, same meaning
  EXPECT_EQ(Text(ValidateForSettings(changed, s)),
            "E_CATALOG_SNAPSHOT: catalogo local diverge do snapshot aprovado");
  // File and snapshot are identical here, so the bytes cannot be the reason. Equal bytes are not
  // enough when the snapshot lacks the chosen model.
  EXPECT_EQ(Text(ValidateForSettings(remote, SnapshotSettings(remote, "gpt-none"))),
            "E_CATALOG_DEFAULT: modelo padrao ausente do catalogo remoto");
}

}  // namespace
}  // namespace vq::catalog
