// The folders under src/ form layers: a file includes only from its own folder and the folders
// below it. Platform sub-folders (gtk, headless, posix) belong to platform.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Lowest first; only the composition root on top knows every subsystem.
constexpr std::array<std::string_view, 8> kLayers = {"base",   "context", "platform",     "host",
                                                     "caller", "shell",   "task_windows", "main"};

std::optional<std::size_t> layer_of(std::string_view folder) {
  for (std::size_t i = 0; i < kLayers.size(); ++i) {
    if (kLayers[i] == folder) return i;
  }
  return std::nullopt;
}

// One line per fault under `src`: an include that runs up the order, or a folder (of a file, or
// named by an include) that has no place in it.
std::vector<std::string> layer_faults(const fs::path& src) {
  static const std::regex kInclude(R"(^\s*#\s*include\s*"([^"/]+)/[^"]*")");
  std::vector<std::string> faults;
  for (const auto& entry : fs::recursive_directory_iterator(src)) {
    if (!entry.is_regular_file()) continue;
    const fs::path relative = entry.path().lexically_relative(src);
    if (std::distance(relative.begin(), relative.end()) < 2) continue;  // src/CMakeLists.txt
    const std::string folder = relative.begin()->string();
    const auto own = layer_of(folder);
    if (!own) {
      faults.push_back(relative.string() + ": folder " + folder + " has no place in the layers");
      continue;
    }
    std::ifstream in(entry.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      std::smatch match;
      if (!std::regex_search(line, match, kInclude)) continue;
      const std::string target = match[1].str();
      const auto used = layer_of(target);
      if (!used) {
        faults.push_back(relative.string() + ":" + std::to_string(number) + ": " + line +
                         " (folder " + target + " has no place in the layers)");
      } else if (*used > *own) {
        faults.push_back(relative.string() + ":" + std::to_string(number) + ": " + line + " (" +
                         folder + " lies below " + target + ")");
      }
    }
  }
  return faults;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

TEST(Layers, NoIncludeRunsUpTheOrder) {
  const auto faults = layer_faults(fs::path(MORVEX_SOURCE_DIR) / "src");
  EXPECT_TRUE(faults.empty()) << joined(faults);
}

// The check itself, on a small tree: it must see what it is there to catch.
TEST(Layers, TheCheckFindsUpwardAndUnplacedIncludes) {
  const fs::path root = fs::temp_directory_path() / ("morvex-layers-" + std::to_string(::getpid()));
  fs::remove_all(root);
  struct File {
    const char* path;
    const char* text;
  };
  const std::array<File, 6> files = {{
      {"shell/ok.cpp", "#include \"shell/ok.h\"\n#include \"host/host.h\"\n#include <vector>\n"},
      {"platform/gtk/ok.cpp", "#include \"gtk_internal.h\"\n#include \"platform/app.h\"\n"},
      {"host/up.cpp", "#include \"host/host.h\"\n  #  include \"shell/setup.h\"\n"},
      {"platform/headless/up.h", "// #include \"main/x.h\"\n#include \"caller/x.h\"\n"},
      {"main/ok.cpp", "#include \"task_windows/t.h\"\n#include \"base/json.h\"\n"},
      {"stray/x.cpp", "#include \"base/json.h\"\n"},
  }};
  for (const auto& file : files) {
    fs::create_directories((root / file.path).parent_path());
    std::ofstream(root / file.path) << file.text;
  }
  auto faults = layer_faults(root);
  fs::remove_all(root);
  std::sort(faults.begin(), faults.end());
  const std::vector<std::string> expected = {
      "host/up.cpp:2:   #  include \"shell/setup.h\" (host lies below shell)",
      "platform/headless/up.h:2: #include \"caller/x.h\" (platform lies below caller)",
      "stray/x.cpp: folder stray has no place in the layers",
  };
  EXPECT_EQ(faults, expected);
}

}  // namespace
