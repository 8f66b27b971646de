/*
 * Tests how Settings::load layers its inputs, using a table of cases. Each case writes its files
 * into a fresh temporary directory and hands the loader a SettingsSource whose base path points
 * there and whose environment is a fixed map. The test then compares either the whole Settings or
 * the error's kind and message texts. Separate tests cover key_configured, a file without read
 * permission, the redacted debug_text and the source built for the real process.
 */
#include "settings/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <vector>

#include "support/temp_dir.hpp"

namespace {

using brenvo_agent::settings::Settings;
using brenvo_agent::settings::SettingsError;
using brenvo_agent::settings::SettingsSource;
using brenvo_agent::test_support::TempDir;
using Kind = SettingsError::Kind;
using Env = std::map<std::string, std::string>;
using Files = std::vector<std::pair<std::string, std::string>>;  // name in the directory, content

// Starts from the default Settings and applies only the listed changes, so an expected value names
// just the fields a case sets. Any field the loader sets wrongly then differs from its default and
// fails the comparison.
Settings defaults_with(const std::function<void(Settings&)>& change) {
  Settings settings;
  change(settings);
  return settings;
}

// An error is described by its kind and texts its message must and must not hold;
// "{dir}" stands for the test's directory.
struct WantError {
  // Compared with SettingsError::kind; every case fixes exactly one kind.
  Kind kind;
  // Substrings the message must contain, after in_dir has replaced "{dir}".
  std::vector<std::string> holds;
  // Substrings the message must not contain, such as a key value that must not leak. They are
  // searched for as written, without the "{dir}" replacement.
  std::vector<std::string> lacks = {};
};

// One table row: the files to write, the environment to offer, and either the exact Settings
// expected or the error expected.
struct Case {
  const char* name;
  Files files;
  Env env;
  // Holds a Settings when loading must succeed and a WantError when it must fail; the test
  // branches on which alternative is present.
  std::variant<Settings, WantError> want;
};

// The base path is "<dir>/agent", so the cases name their files agent.toml, agent.json and so on
// to match it. The map is captured by value, so the lambda stays valid after the caller's map is
// gone. Any name missing from the map yields nullopt, which keeps the real process environment
// away from the loader.
SettingsSource source_in(const TempDir& dir, const Env& env) {
  SettingsSource source;
  source.base_path = dir / "agent";
  source.getenv = [env](const std::string& name) -> std::optional<std::string> {
    auto found = env.find(name);
    return found == env.end() ? std::nullopt : std::optional<std::string>(found->second);
  };
  return source;
}

// Replaces only the first "{dir}", where 5 is its length. For example, "{dir}/agent.toml" with a
// directory /tmp/t1 becomes "/tmp/t1/agent.toml". A second "{dir}" in the same text would stay as
// written.
std::string in_dir(std::string text, const TempDir& dir) {
  if (auto at = text.find("{dir}"); at != std::string::npos) text.replace(at, 5, dir.path().string());
  return text;
}

// Expected result of the per-format cases, which all set the same url and both paths. Only the key
// and the two flags differ from format to format.
Settings all_set(const char* key, bool debug, bool trace) {
  return defaults_with([&](Settings& s) {
    s.api_key = key;
    s.api_url = "https://file.example.com";
    s.configdb_path = "/data/config.db";
    s.datadb_path = "/data/data.db";
    s.debug = debug;
    s.trace = trace;
  });
}

// Each row runs in its own directory, and its name shows in failures through SCOPED_TRACE. The
// groups cover defaults, each format, which file is chosen, key presence, environment overrides,
// API_URL values that cannot be split, value types, and files that fail to parse.
const Case kCases[] = {
    // Defaults.
    {"nothing set", {}, {}, Settings{}},
    {"empty toml file", {{"agent.toml", ""}}, {}, Settings{}},

    // One file per format, each with all six keys, an unknown key and a wrong-case key.
    {"toml",
     {{"agent.toml", "api_key = \"k-toml\"\napi_url = \"https://file.example.com\"\n"
                     "configdb_path = \"/data/config.db\"\ndatadb_path = \"/data/data.db\"\n"
                     "debug = true\ntrace = 1\nDebug = \"nonsense\"\nother = 5\n[section]\ndebug = false\n"}},
     {},
     all_set("k-toml", true, true)},
    {"json",
     {{"agent.json", R"({"api_key": "k-json", "api_url": "https://file.example.com",
         "configdb_path": "/data/config.db", "datadb_path": "/data/data.db",
         "debug": "YES", "trace": 0, "TRACE": true, "other": {"debug": false}})"}},
     {},
     all_set("k-json", true, false)},
    {"yaml",
     {{"agent.yaml", "# comment\napi_key: k-yaml\napi_url: 'https://file.example.com'\n"
                     "configdb_path: /data/config.db\ndatadb_path: \"/data/data.db\"\n"
                     "debug: on\ntrace: 0.0\nother: [1, 2]\n"}},
     {},
     all_set("k-yaml", true, false)},
    {"yml",
     {{"agent.yml", "api_key: k-yml\napi_url: https://file.example.com\nconfigdb_path: /data/config.db\n"
                    "datadb_path: /data/data.db\ndebug: True\ntrace: 0x10\n"}},
     {},
     all_set("k-yml", true, true)},
    {"ini: only keys before the first section count",
     {{"agent.ini", "; comment\napi_key = \"k-ini\"\napi_url = https://file.example.com\n"
                    "configdb_path: /data/config.db\ndatadb_path = '/data/data.db'\ndebug = Yes\n"
                    "[agent]\ntrace = true\napi_key = other\n"}},
     {},
     all_set("k-ini", true, false)},
    {"ini: an indented line is a key of its own, not the previous value continued",
     {{"agent.ini", "  api_key = k-ini\n  debug = true\n\tdatadb_path = /data/data.db\n"}},
     {},
     defaults_with([](Settings& s) {
       // Leading spaces and tabs are dropped, so each of the three indented lines is read as a key
       // of its own.
       s.api_key = "k-ini";
       s.debug = true;
       s.datadb_path = "/data/data.db";
     })},
    {"ron struct",
     {{"agent.ron", "// settings\n#![enable(implicit_some)]\nSettings(\n  api_key: Some(\"k-ron\"),\n"
                    "  api_url: r#\"https://file.example.com\"#, /* inline /* nested */ comment */\n"
                    "  configdb_path: \"/data/config.db\",\n  datadb_path: \"/data/data.db\",\n"
                    "  debug: true,\n  trace: \"off\",\n  other: (x: [1, 2], y: Some(None)),\n)\n"}},
     {},
     all_set("k-ron", true, false)},
    {"ron map",
     {{"agent.ron", "{ \"api_key\": \"k-ron\", \"api_url\": \"https://file.example.com\", "
                    "\"configdb_path\": \"/data/config.db\", \"datadb_path\": \"/data/data.db\", "
                    "\"debug\": 0x1, \"trace\": 1_0, 7: \"ignored\", }"}},
     {},
     all_set("k-ron", true, true)},
    {"json5",
     {{"agent.json5", "// settings\n{\n  api_key: 'k-json5',\n  \"api_url\": 'https://file.example.com',\n"
                      "  configdb_path: \"/data/config.db\", /* block */\n  'datadb_path': '/data/data.db',\n"
                      "  debug: 0x0,\n  trace: +Infinity,\n  $other: [1, {a: 2,},],\n}\n"}},
     {},
     all_set("k-json5", false, true)},

    // Which file is used.
    {"toml wins over json", {{"agent.toml", "api_key = \"t\""}, {"agent.json", R"({"api_key": "j"})"}}, {},
     defaults_with([](Settings& s) { s.api_key = "t"; })},
    {"yml wins over ini and json5",
     {{"agent.json5", "{api_key: 'j5'}"}, {"agent.ini", "api_key = i"}, {"agent.yml", "api_key: y"}}, {},
     defaults_with([](Settings& s) { s.api_key = "y"; })},
    {"plain file without extension empties the file layer",
     {{"agent", "api_key = \"plain\""}, {"agent.toml", "api_key = \"t\"\ndebug = true"}}, {}, Settings{}},
    {"unreadable file empties the file layer and no other name is tried",
     {{"agent.toml/inside", ""}, {"agent.json", R"({"api_key": "j"})"}}, {}, Settings{}},

    // Key presence.
    {"placeholder in file is present but not configured", {{"agent.toml", "api_key = \"__PASTE_HERE__\""}}, {},
     defaults_with([](Settings& s) { s.api_key = "__PASTE_HERE__"; })},
    {"null leaves fields unset", {{"agent.yaml", "api_key: ~\nconfigdb_path:\ndebug: null\n"}}, {}, Settings{}},
    {"quoted number is a text", {{"agent.yaml", "api_key: \"00123\""}}, {},
     defaults_with([](Settings& s) { s.api_key = "00123"; })},

    // Environment overrides.
    {"API_URL with key in user information", {}, {{"API_URL", "https://key1@api.example.com:443"}},
     defaults_with([](Settings& s) {
       s.api_key = "key1";
       s.api_url = "https://@api.example.com:443";
     })},
    {"API_URL with key and path", {}, {{"API_URL", "http://k@127.0.0.1:8080/base"}},
     defaults_with([](Settings& s) {
       // The key is taken out the same way when a port and a path follow the host; the path
       // "/base" stays in the url.
       s.api_key = "k";
       s.api_url = "http://@127.0.0.1:8080/base";
     })},
    {"API_URL without at sign keeps the file's key",
     {{"agent.toml", "api_key = \"file\"\napi_url = \"https://file.example.com\""}},
     {{"API_URL", "https://env.example.com"}},
     defaults_with([](Settings& s) {
       // With no "@" in API_URL, the url alone is replaced and the key from the file stays.
       s.api_key = "file";
       s.api_url = "https://env.example.com";
     })},
    {"at sign in the path is no key", {{"agent.toml", "api_key = \"file\""}}, {{"API_URL", "https://host/p@x"}},
     defaults_with([](Settings& s) {
       // An "@" that comes after the first "/" of the path is not user information, so the whole
       // text is kept as the url.
       s.api_key = "file";
       s.api_url = "https://host/p@x";
     })},
    {"at sign in the query is no key", {}, {{"API_URL", "https://host?u=a@b"}},
     defaults_with([](Settings& s) { s.api_url = "https://host?u=a@b"; })},
    {"at sign in the fragment is no key", {}, {{"API_URL", "https://host#a@b"}},
     defaults_with([](Settings& s) { s.api_url = "https://host#a@b"; })},
    {"API_KEY wins over API_URL's key", {}, {{"API_URL", "https://u@h"}, {"API_KEY", "env"}},
     defaults_with([](Settings& s) {
       // API_KEY is applied after the key taken from API_URL, so it wins. The url still loses its
       // user information.
       s.api_key = "env";
       s.api_url = "https://@h";
     })},
    {"API_KEY placeholder keeps API_URL's key", {}, {{"API_URL", "https://u@h"}, {"API_KEY", "__PASTE_HERE__"}},
     defaults_with([](Settings& s) {
       // A placeholder API_KEY does not replace a key that is already set, whether that key came
       // from API_URL or from the file.
       s.api_key = "u";
       s.api_url = "https://@h";
     })},
    {"API_KEY placeholder keeps the file's key", {{"agent.toml", "api_key = \"file\""}},
     {{"API_KEY", "__PASTE_HERE__"}}, defaults_with([](Settings& s) { s.api_key = "file"; })},
    {"API_KEY placeholder alone leaves no key", {}, {{"API_KEY", "__PASTE_HERE__"}}, Settings{}},
    {"empty API_KEY is taken", {{"agent.toml", "api_key = \"file\""}}, {{"API_KEY", ""}},
     defaults_with([](Settings& s) { s.api_key = ""; })},
    {"variables that are not UTF-8 are ignored", {{"agent.toml", "api_key = \"file\""}},
     {{"API_URL", "https://k@h\xFF"}, {"API_KEY", "bad\xC3"}}, defaults_with([](Settings& s) { s.api_key = "file"; })},

    // API_URL that cannot be cut.
    {"API_URL without slash", {}, {{"API_URL", "https:k@host"}}, WantError{Kind::ApiUrl, {"API_URL"}, {"k@host"}}},
    {"empty API_URL", {}, {{"API_URL", ""}}, WantError{Kind::ApiUrl, {"API_URL"}}},
    {"API_URL ending in its first slash", {}, {{"API_URL", "secret/"}}, WantError{Kind::ApiUrl, {"API_URL"}, {"secret"}}},
    {"API_URL cut inside a character", {}, {{"API_URL", "x/\xC3\xA9@host"}}, WantError{Kind::ApiUrl, {"API_URL"}}},

    // Booleans and types.
    {"boolean texts ignore case", {{"agent.toml", "debug = \"On\"\ntrace = \"NO\""}}, {},
     defaults_with([](Settings& s) { s.debug = true; })},
    {"boolean numbers", {{"agent.toml", "debug = -0.5\ntrace = 0"}}, {},
     defaults_with([](Settings& s) { s.debug = true; })},
    {"boolean text outside the list", {{"agent.toml", "debug = \"maybe\""}}, {},
     WantError{Kind::Type, {"`debug`", "a string", "{dir}/agent.toml"}}},
    {"boolean as table", {{"agent.json", R"({"trace": {}})"}}, {},
     WantError{Kind::Type, {"`trace`", "a table", "{dir}/agent.json"}}},
    {"toml integer beyond 64 bits does not parse", {{"agent.toml", "api_key = 12345678901234567890"}}, {},
     WantError{Kind::Parse, {"{dir}/agent.toml"}}},
    {"toml integer and boolean where texts are needed", {{"agent.toml", "api_key = 9007199254740993\nconfigdb_path = true\ndatadb_path = -42"}}, {},
     defaults_with([](Settings& s) {
       s.api_key = "9007199254740993";  // beyond a double's exact range: kept digit for digit
       s.configdb_path = "true";
       s.datadb_path = "-42";
     })},
    {"json, json5 and ron numbers where texts are needed", {{"agent.json5", "{api_key: 00123, api_url: -7, datadb_path: 1.5}"}}, {},
     defaults_with([](Settings& s) {
       // Numbers in json5 where a text is expected are kept as they were written. The leading
       // zeros of 00123 survive, and 1.5 is not reformatted.
       s.api_key = "00123";
       s.api_url = "-7";
       s.datadb_path = "1.5";
     })},
    {"table where the key is needed", {{"agent.json", R"({"api_key": {"secret": "v"}})"}}, {},
     WantError{Kind::Type, {"`api_key`", "a table"}}},
    {"array where a path is needed", {{"agent.json5", "{configdb_path: ['/a']}"}}, {},
     WantError{Kind::Type, {"`configdb_path`", "an array"}}},
    {"unquoted yaml number where the key is needed", {{"agent.yaml", "api_key: 12345"}}, {},
     defaults_with([](Settings& s) { s.api_key = "12345"; })},
    {"ron and json integers keep their digits", {{"agent.ron", "(api_key: 18446744073709551615)"}}, {},
     defaults_with([](Settings& s) { s.api_key = "18446744073709551615"; })},
    {"json integers keep their digits", {{"agent.json", R"({"api_key": 18446744073709551615, "api_url": -3})"}}, {},
     defaults_with([](Settings& s) {
       // 18446744073709551615 is the largest unsigned 64-bit value; it is kept as its exact digits
       // rather than going through a double.
       s.api_key = "18446744073709551615";
       s.api_url = "-3";
     })},
    {"toml date where a path is needed", {{"agent.toml", "datadb_path = 2024-01-02"}}, {},
     WantError{Kind::Type, {"`datadb_path`", "a date"}}},

    // Files that do not parse.
    {"toml syntax", {{"agent.toml", "api_key = "}}, {}, WantError{Kind::Parse, {"{dir}/agent.toml", "line 1"}}},
    {"json syntax keeps the key out of the message", {{"agent.json", "{\"api_key\": \"sekrit"}}, {},
     WantError{Kind::Parse, {"{dir}/agent.json"}, {"sekrit"}}},
    {"json top level not an object", {{"agent.json", "[1]"}}, {}, WantError{Kind::Parse, {"{dir}/agent.json"}}},
    {"empty json file", {{"agent.json", ""}}, {}, WantError{Kind::Parse, {"{dir}/agent.json"}}},
    {"yaml syntax", {{"agent.yaml", "api_key: [k\n"}}, {}, WantError{Kind::Parse, {"{dir}/agent.yaml"}}},
    {"yaml top level a list", {{"agent.yml", "- a\n- b\n"}}, {}, WantError{Kind::Parse, {"{dir}/agent.yml"}}},
    {"ini syntax", {{"agent.ini", "api_key = k\nnot a setting\n"}}, {},
     WantError{Kind::Parse, {"{dir}/agent.ini", "line 2"}}},
    {"ini line too long to read whole", {{"agent.ini", "api_url = https://h/" + std::string(300, 'p') + "\n"}}, {},
     WantError{Kind::Parse, {"{dir}/agent.ini", "line 1"}}},
    {"ron syntax", {{"agent.ron", "(\n  api_key: \"secret\"\n  debug: true\n)"}}, {},
     WantError{Kind::Parse, {"{dir}/agent.ron", "line 3 column 3"}, {"secret"}}},
    {"json5 syntax", {{"agent.json5", "{api_key: }"}}, {}, WantError{Kind::Parse, {"{dir}/agent.json5", "line 1"}}},
    {"file that is not UTF-8", {{"agent.toml", "api_key = \"k\xFF\""}}, {},
     WantError{Kind::Parse, {"{dir}/agent.toml", "UTF-8"}}},
};

// Parent directories are created so that a name like "agent.toml/inside" turns agent.toml into a
// directory, which is how the unreadable-file case is built. Binary mode writes bytes such as
// "\xFF" and line endings unchanged.
void write_files(const TempDir& dir, const Files& files) {
  for (const auto& [name, content] : files) {
    auto path = dir.path() / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }
}

// Every case gets a new TempDir, so no file from one case can be seen by another.
TEST(Settings, LayersFormatsOverridesAndFailures) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_files(dir, c.files);
    auto got = Settings::load(source_in(dir, c.env));
    if (const auto* want = std::get_if<Settings>(&c.want)) {
      // The error message is printed on failure, so an unexpected load error shows its text.
      ASSERT_TRUE(got.has_value()) << got.error().message;
      // The key is compared on its own because debug_text redacts it, and the whole-object
      // comparison alone would not show which field differs.
      EXPECT_EQ(got->api_key, want->api_key);
      EXPECT_EQ(got->debug_text(), want->debug_text());
      EXPECT_EQ(*got, *want);
      // The expected result is derived from the expected key: it must be present and must not be
      // the placeholder. An empty key therefore counts as configured.
      EXPECT_EQ(got->key_configured(), want->api_key && *want->api_key != "__PASTE_HERE__");
      continue;
    }
    const auto& want = std::get<WantError>(c.want);
    // If loading wrongly succeeds, the redacted debug_text of what was loaded is printed.
    ASSERT_FALSE(got.has_value()) << got->debug_text();
    EXPECT_EQ(got.error().kind, want.kind) << got.error().message;
    // Only the texts that must appear go through in_dir; the texts that must be absent are matched
    // literally on the next line.
    for (const auto& text : want.holds) EXPECT_NE(got.error().message.find(in_dir(text, dir)), std::string::npos) << got.error().message;
    for (const auto& text : want.lacks) EXPECT_EQ(got.error().message.find(text), std::string::npos) << got.error().message;
  }
}

// Checks the rule directly: no key or the placeholder means not configured, while an empty string
// counts as configured.
TEST(Settings, KeyConfiguredOnlyWhenPresentAndNotThePlaceholder) {
  Settings settings;
  EXPECT_FALSE(settings.key_configured());
  settings.api_key = "__PASTE_HERE__";
  EXPECT_FALSE(settings.key_configured());
  settings.api_key = "";
  EXPECT_TRUE(settings.key_configured());
}

TEST(Settings, FileWithoutReadPermissionIsLikeNoFile) {
  // root can read a file whose mode is 0, so the test would not test anything under root.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files without read permission";
  TempDir dir;
  write_files(dir, {{"agent.toml", "api_key = \"k\"\ndebug = true"}, {"agent.json", R"({"api_key": "j"})"}});
  // Mode 0 removes every permission from agent.toml while agent.json stays readable.
  ASSERT_EQ(::chmod((dir / "agent.toml").c_str(), 0), 0);
  auto got = Settings::load(source_in(dir, {{"API_KEY", "env"}}));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  // debug stays false, which shows that agent.toml was not read. The key comes from API_KEY, which
  // would outrank a key from either file anyway.
  EXPECT_EQ(*got, defaults_with([](Settings& s) { s.api_key = "env"; }));
}

TEST(Settings, DebugTextNeverShowsTheKey) {
  auto with_key = defaults_with([](Settings& s) {
    s.api_key = "very-secret";
    s.api_url = "https://h/\"q\"";
    s.trace = true;
  });
  // The key appears only as "<redacted>" inside Some(...). Quotes in other texts are escaped with
  // a backslash, as the url shows.
  EXPECT_EQ(with_key.debug_text(),
            R"(Settings { api_key: Some("<redacted>"), api_url: "https://h/\"q\"", )"
            R"(configdb_path: "/var/lib/brenvo/agent-config.db", datadb_path: "/var/lib/brenvo/agent-data.db", )"
            "debug: false, trace: true }");
  // An absent key prints as None, and the remaining fields show their defaults.
  EXPECT_EQ(Settings{}.debug_text(),
            R"(Settings { api_key: None, api_url: "https://api.brenvo.io", )"
            R"(configdb_path: "/var/lib/brenvo/agent-config.db", datadb_path: "/var/lib/brenvo/agent-data.db", )"
            "debug: false, trace: false }");
}

// The process's own source is the fixed settings path and the real environment;
// nothing redirects it.
TEST(Settings, ProcessSourceIsTheFixedPathAndTheRealEnvironment) {
  // Built without any argument, so the test cannot redirect the path or the environment.
  const auto source = SettingsSource::process();
  EXPECT_EQ(source.base_path, "/etc/brenvo/agent");
  const char* path = std::getenv("PATH");
  ASSERT_NE(path, nullptr);
  // PATH is asserted to be set first, so this lookup has a known value to match against the real
  // environment.
  EXPECT_EQ(source.getenv("PATH"), std::string(path));
  // A name chosen to be unset must come back as nullopt, not as an empty string.
  EXPECT_EQ(source.getenv("BRENVO_SURELY_UNSET_VARIABLE_1f3a"), std::nullopt);
}

}  // namespace
