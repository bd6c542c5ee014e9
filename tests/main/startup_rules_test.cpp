// The start-up rules: data directory, baseline suffix, forwarded options and background flag.
#include <gtest/gtest.h>

#include "main/host_main.h"

namespace morvex {
namespace {

// The expected data_dir is compared as the exact native string, so trailing slashes and ".." in a
// given path are kept as written.
struct Case {
  std::vector<std::string> args;
  std::string data_dir;
  std::vector<std::string> backend_args;
  std::optional<std::string> source_root;
  bool background;
};

// With LOCALAPPDATA set, home and temp are never used, as DataBaseFolder shows. With "/l" the base
// folder is "/l/MorvexAgent/data".
StartupEnvironment local_app_data(std::string value) {
  StartupEnvironment env;
  env.local_app_data = std::move(value);
  env.home = "/home/u";
  env.temp_dir = "/tmp";
  return env;
}

TEST(StartupRules, OptionsAndDataDirectory) {
  const std::string base = "/home/u/.local/share/MorvexAgent/data";
  // The suffix is added unless the path's last name already equals it; the match is
  // case-sensitive, so "Baseline-Local-217" gets one more. "/w/.." and "/" have no last name, so
  // they get the suffix. --standalone and the verify options drop the suffix, and the verify
  // options set background. --data-dir with no value is ignored, while "--data-dir --background"
  // takes the flag as its value. The last --source-root wins, and one with no value is ignored.
  // Company options and their values are forwarded, and a forwarded "--background" or
  // "--standalone" still counts. Stray words, differently cased flags and "--data-dir=" are
  // dropped.
  const std::vector<Case> cases = {
      {{}, "/l/MorvexAgent/data/baseline-local-217", {}, std::nullopt, false},
      {{"--data-dir", "/w"}, "/w/baseline-local-217", {}, std::nullopt, false},
      {{"--data-dir", "/w/baseline-local-217"}, "/w/baseline-local-217", {}, std::nullopt, false},
      {{"--data-dir", "/w/baseline-local-217/"}, "/w/baseline-local-217/", {}, std::nullopt, false},
      {{"--data-dir", "/w/Baseline-Local-217"},
       "/w/Baseline-Local-217/baseline-local-217",
       {},
       std::nullopt,
       false},
      {{"--data-dir", "/w/.."}, "/w/../baseline-local-217", {}, std::nullopt, false},
      {{"--data-dir", "/"}, "/baseline-local-217", {}, std::nullopt, false},
      {{"--standalone", "--data-dir", "/w"}, "/w", {"--standalone"}, std::nullopt, false},
      {{"--verify-upgrade", "--data-dir", "/w"}, "/w", {"--verify-upgrade"}, std::nullopt, true},
      {{"--verify-package"}, "/l/MorvexAgent/data", {"--verify-package"}, std::nullopt, true},
      {{"--data-dir"}, "/l/MorvexAgent/data/baseline-local-217", {}, std::nullopt, false},
      {{"--source-root", "/src", "--source-root"},
       "/l/MorvexAgent/data/baseline-local-217",
       {},
       std::nullopt,
       false},
      {{"--source-root", "/a", "--source-root", "/b"},
       "/l/MorvexAgent/data/baseline-local-217",
       {},
       "/b",
       false},
      {{"--company-name", "--background"},
       "/l/MorvexAgent/data/baseline-local-217",
       {"--company-name", "--background"},
       std::nullopt,
       true},
      {{"--data-dir", "--background"}, "--background/baseline-local-217", {}, std::nullopt, false},
      {{"--company-slug", "acme", "--background", "--background", "x"},
       "/l/MorvexAgent/data/baseline-local-217",
       {"--company-slug", "acme", "--background", "--background"},
       std::nullopt,
       true},
      {{"--company-slug", "--standalone"},
       "/l/MorvexAgent/data",
       {"--company-slug", "--standalone"},
       std::nullopt,
       false},
      {{"--company-name"},
       "/l/MorvexAgent/data/baseline-local-217",
       {"--company-name"},
       std::nullopt,
       false},
      {{"--Background", "--data-dir=/w", "-background"},
       "/l/MorvexAgent/data/baseline-local-217",
       {},
       std::nullopt,
       false},
  };
  // The baseline's "directory" field supplies the suffix "baseline-local-217" (see BaselineText).
  auto baseline = parse_json(DESKTOP_BASELINE);
  ASSERT_TRUE(baseline);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto options = startup_options(c.args, *baseline, local_app_data("/l"));
    ASSERT_TRUE(options) << options.error();
    EXPECT_EQ(options->data_dir.native(), c.data_dir);
    EXPECT_EQ(options->backend_args, c.backend_args);
    EXPECT_EQ(options->source_root.has_value(), c.source_root.has_value());
    // Values are compared only when both sides have one; the line above already checks that they
    // agree on having one.
    if (c.source_root && options->source_root) {
      EXPECT_EQ(*options->source_root, *c.source_root);
    }
    EXPECT_EQ(options->background, c.background);
  }
}

TEST(StartupRules, DataBaseFolder) {
  auto baseline = parse_json(DESKTOP_BASELINE);
  ASSERT_TRUE(baseline);
  struct EnvCase {
    StartupEnvironment env;
    std::string data_dir;
  };
  const std::vector<EnvCase> cases = {
      // LOCALAPPDATA wins, even empty (a relative path then).
      {{"", "/x", "/home/u", "/tmp"}, "MorvexAgent/data/baseline-local-217"},
      {{"/l/", "/x", "/home/u", "/tmp"}, "/l/MorvexAgent/data/baseline-local-217"},
      {{std::nullopt, "/x", "/home/u", "/tmp"}, "/x/MorvexAgent/data/baseline-local-217"},
      // A relative or empty XDG_DATA_HOME is not used.
      {{std::nullopt, "rel", "/home/u", "/tmp"},
       "/home/u/.local/share/MorvexAgent/data/baseline-local-217"},
      {{std::nullopt, "", "/home/u", "/tmp"},
       "/home/u/.local/share/MorvexAgent/data/baseline-local-217"},
      {{std::nullopt, std::nullopt, std::nullopt, "/tmp"},
       "/tmp/MorvexAgent/data/baseline-local-217"},
      {{std::nullopt, std::nullopt, "", "/var/tmp"},
       "/var/tmp/MorvexAgent/data/baseline-local-217"},
  };
  // With no arguments the data folder is the chosen base folder plus the suffix. For example,
  // "/l/" joins to "/l/MorvexAgent/data/baseline-local-217" without a doubled slash.
  for (const auto& c : cases) {
    auto options = startup_options({}, *baseline, c.env);
    ASSERT_TRUE(options);
    EXPECT_EQ(options->data_dir.native(), c.data_dir);
  }
}

TEST(StartupRules, BaselineWithoutDirectoryFailsOnlyWhenTheSuffixApplies) {
  // A baseline with only an id has no "directory". That is an error only where a suffix is needed:
  // --standalone succeeds, and a non-string directory fails like a missing one.
  const Json baseline = {{"id", "local-217"}};
  auto plain = startup_options({}, baseline, local_app_data("/l"));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error(), "Missing desktop baseline directory");
  std::vector<std::string> standalone = {"--standalone"};
  EXPECT_TRUE(startup_options(standalone, baseline, local_app_data("/l")));
  EXPECT_FALSE(startup_options({}, Json{{"directory", 7}}, local_app_data("/l")));
}

TEST(StartupRules, BaselineText) {
  // The length of 92 pins the exact baseline text, so any edit to it shows up here.
  EXPECT_EQ(DESKTOP_BASELINE.size(), 92u);
  auto baseline = parse_json(DESKTOP_BASELINE);
  ASSERT_TRUE(baseline);
  EXPECT_EQ((*baseline)["directory"], "baseline-local-217");
}

TEST(StartupRules, LastPathName) {
  // A trailing slash or "." is skipped to reach the name. "..", "/", "." and "" have no last name,
  // which is why such data folders get the suffix appended.
  EXPECT_EQ(last_path_name("/a/b"), "b");
  EXPECT_EQ(last_path_name("/a/b/"), "b");
  EXPECT_EQ(last_path_name("/a/b/."), "b");
  EXPECT_EQ(last_path_name("b"), "b");
  EXPECT_EQ(last_path_name("/a/.."), std::nullopt);
  EXPECT_EQ(last_path_name("/"), std::nullopt);
  EXPECT_EQ(last_path_name("."), std::nullopt);
  EXPECT_EQ(last_path_name(""), std::nullopt);
}

}  // namespace
}  // namespace morvex
