#include "shell/policy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/url.h"
#include "base/utf8.h"
#include "platform/process.h"
#include "support/backend_fixture.h"

namespace morvex {
namespace {

namespace fs = std::filesystem;

Url url(std::string_view text) {
  auto parsed = Url::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return *parsed;
}

enum class Stage { before_ready, ready, connection_lost };

HostHandle host_at(Stage stage) {
  auto host = std::make_shared<Host>();
  if (stage != Stage::before_ready) *host->workbench_url.write() = url("http://127.0.0.1:43000/");
  host->workbench_ready.store(stage == Stage::ready);
  return host;
}

struct NavigationCase {
  const char* target;
  Stage stage;
  bool main_allowed;
  bool task_allowed;
};

TEST(NavigationPolicy, MainAndTaskWindowsFollowTheWorkbenchState) {
  const NavigationCase cases[] = {
      {"morvex://app.morvex.localhost/index.html", Stage::before_ready, true, false},
      {"http://app.morvex.localhost/index.html", Stage::before_ready, true, false},
      {"http://127.0.0.1:43000/", Stage::before_ready, false, false},
      {"https://example.com/", Stage::before_ready, false, false},
      {"http://127.0.0.1:43000/tasks?id=1", Stage::ready, true, true},
      {"http://127.0.0.1:43000", Stage::ready, true, true},
      {"morvex://app.morvex.localhost/index.html", Stage::ready, false, false},
      {"http://127.0.0.1:43001/", Stage::ready, false, false},
      {"https://127.0.0.1:43000/", Stage::ready, false, false},
      {"http://user@127.0.0.1:43000/", Stage::ready, false, false},
      {"http://localhost:43000/", Stage::ready, false, false},
      {"https://example.com/", Stage::ready, false, false},
      {"morvex://app.morvex.localhost/index.html", Stage::connection_lost, true, false},
      {"http://127.0.0.1:43000/", Stage::connection_lost, true, true},
      {"http://127.0.0.1:43001/", Stage::connection_lost, false, false},
      {"data:text/html,hi", Stage::connection_lost, false, false},
  };
  for (const auto& c : cases) {
    auto host = host_at(c.stage);
    Url target = url(c.target);
    EXPECT_EQ(on_main_navigation(host)(target), c.main_allowed)
        << c.target << " stage " << static_cast<int>(c.stage);
    EXPECT_EQ(on_task_navigation(host)(target), c.task_allowed)
        << c.target << " stage " << static_cast<int>(c.stage);
  }
}

TEST(NavigationPolicy, NewWindowsNeverOpen) {
  auto handler = on_new_window();
  EXPECT_EQ(handler({url("http://127.0.0.1:43000/"), ""}), platform::NewWindowDecision::deny);
  EXPECT_EQ(handler({std::nullopt, "width=100"}), platform::NewWindowDecision::deny);
}

TEST(DownloadNames, NumberedNames) {
  struct Case {
    std::optional<std::string> name;
    const char* first;
    const char* second;
  };
  const Case cases[] = {
      {"report.pdf", "report (1).pdf", "report (2).pdf"},
      {"archive.tar.gz", "archive.tar (1).gz", "archive.tar (2).gz"},
      {"README", "README (1).", "README (2)."},
      {".env", ".env (1).", ".env (2)."},
      {"notes.", "notes (1).", "notes (2)."},
      {std::nullopt, " (1).", " (2)."},
  };
  for (const auto& c : cases) {
    auto parts = download_names::split_file_name(c.name);
    EXPECT_EQ(download_names::numbered_name(parts, 1), c.first);
    EXPECT_EQ(download_names::numbered_name(parts, 2), c.second);
  }
  auto invalid = download_names::split_file_name(std::string("a\xff.b\xc3"));
  EXPECT_EQ(invalid.stem, "a\xEF\xBF\xBD");
  EXPECT_EQ(invalid.extension, "b\xEF\xBF\xBD");
}

TEST(DownloadNames, OnlyAPlainLastComponentNamesTheFile) {
  using download_names::suggested_file_name;
  EXPECT_EQ(suggested_file_name("/home/u/Downloads/report.pdf"), "report.pdf");
  EXPECT_EQ(suggested_file_name("../../etc/passwd"), "passwd");
  EXPECT_EQ(suggested_file_name("report.pdf"), "report.pdf");
  EXPECT_EQ(suggested_file_name("/tmp/x/.."), std::nullopt);
  EXPECT_EQ(suggested_file_name("/tmp/x/."), std::nullopt);
  EXPECT_EQ(suggested_file_name("/tmp/x/"), std::nullopt);
  EXPECT_EQ(suggested_file_name("/"), std::nullopt);
  EXPECT_EQ(suggested_file_name(""), std::nullopt);
}

TEST(DownloadNames, NumberingStopsAtTheLastCounterValue) {
  auto always_taken = [](const fs::path&) { return true; };
  EXPECT_EQ(download_names::first_free_destination("/d", "a.txt", 255, always_taken, 4294967294u),
            std::nullopt);
  auto free_at_last = [](const fs::path& p) { return p != fs::path("/d/a (4294967295).txt"); };
  EXPECT_EQ(download_names::first_free_destination("/d", "a.txt", 255, free_at_last, 4294967294u),
            fs::path("/d/a (4294967295).txt"));
}

std::string repeated(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

TEST(DownloadNames, NamesTooLongForTheLimitAreCutAtACharacterBoundary) {
  const std::string cjk = "报告";  // two characters of three bytes each
  struct Case {
    std::string name;
    std::size_t longest;
    int taken;  // how many candidates before the chosen one are taken
    std::optional<std::string> chosen;
  };
  const Case cases[] = {
      // At the limit the first candidate stays as it is; one byte over, the stem gives way.
      {"report.pdf", 10, 0, "report.pdf"},
      {"report.pdf", 9, 0, "repor.pdf"},
      {"report.pdf", 14, 1, "report (1).pdf"},
      {"report.pdf", 13, 1, "repor (1).pdf"},
      {"report.pdf", 14, 10, "repor (10).pdf"},
      {"archive.tar.gz", 10, 0, "archive.gz"},
      {"README", 4, 0, "READ"},
      {"README", 9, 1, "READ (1)."},
      {"notes.", 5, 0, "note."},
      {"notes.", 8, 1, "not (1)."},
      // Never half a character: 11 bytes of stem room hold three of these, not three and a bit.
      {cjk + cjk + ".pdf", 16, 0, cjk + cjk + ".pdf"},
      {cjk + cjk + ".pdf", 15, 0, cjk + "报.pdf"},
      {cjk + cjk + ".pdf", 16, 1, cjk + " (1).pdf"},
      {cjk + cjk + ".pdf", 13, 1, "报 (1).pdf"},
      // A byte that is no character became U+FFFD, which is cut whole or not at all.
      {"ab\xff"
       "cde.txt",
       8, 0, "ab.txt"},
      {"ab\xff"
       "cde.txt",
       9, 0, "ab\xEF\xBF\xBD.txt"},
      // What a folder of 255-byte names allows beside the engine's 11 bytes.
      {repeated("x", 251) + ".pdf", 244, 0, repeated("x", 240) + ".pdf"},
      {repeated("x", 251) + ".pdf", 244, 1, repeated("x", 236) + " (1).pdf"},
      {repeated("x", 240) + ".pdf", 244, 0, repeated("x", 240) + ".pdf"},
      {repeated(cjk, 50) + ".txt", 244, 0, repeated(cjk, 40) + ".txt"},
      {repeated(cjk, 50) + ".txt", 244, 1, repeated(cjk, 39) + " (1).txt"},
      {repeated(cjk, 41), 244, 0, repeated(cjk, 40) + "报"},
      {repeated(cjk, 41), 244, 2, repeated(cjk, 39) + "报 (2)."},
      // An extension that leaves no room for the stem is cut with it.
      {"a.abcdefghij", 8, 0, "a.abcdef"},
      {"a.abcdefghij", 12, 1, "a.abcde (1)."},
      // Too little room for any numbered name.
      {"report.pdf", 5, 1, std::nullopt},
  };
  for (const auto& c : cases) {
    int asked = 0;
    auto taken = [&](const fs::path&) { return asked++ < c.taken; };
    auto chosen = download_names::first_free_destination("/d", c.name, c.longest, taken);
    const std::string label = c.name + " in " + std::to_string(c.longest) + " bytes, " +
                              std::to_string(c.taken) + " taken";
    if (!c.chosen) {
      EXPECT_EQ(chosen, std::nullopt) << label;
      continue;
    }
    ASSERT_TRUE(chosen) << label;
    EXPECT_EQ(chosen->parent_path(), fs::path("/d")) << label;
    const std::string name = chosen->filename().string();
    EXPECT_EQ(name, *c.chosen) << label;
    EXPECT_LE(name.size(), c.longest) << label;
    EXPECT_TRUE(is_valid_utf8(name)) << label;
  }
}

class DownloadPolicy : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = temp_.path() / "downloads";
    fs::create_directories(folder_);
    host_ = host_at(Stage::ready);
    *host_->downloads_dir.write() = folder_;
  }

  // The destination the handler chose, or none when it refused.
  std::optional<fs::path> request(const platform::DownloadHandler& handler, std::string_view from,
                                  fs::path suggested = "/home/u/Downloads/report.pdf") {
    platform::DownloadEvent event =
        platform::DownloadRequested{url(from), std::move(suggested), reserve_, working_};
    platform::Window nowhere(nullptr);
    if (!handler(nowhere, event)) return std::nullopt;
    return std::get<platform::DownloadRequested>(event).destination;
  }
  void finish(const platform::DownloadHandler& handler, std::string_view from,
              std::optional<fs::path> path, bool success = true, std::string error = {}) {
    platform::DownloadEvent event =
        platform::DownloadFinished{url(from), std::move(path), success, std::move(error)};
    platform::Window nowhere(nullptr);
    EXPECT_TRUE(handler(nowhere, event));
  }

  // A download that failed before the handler was asked about it.
  void fail_unasked(const platform::DownloadHandler& handler, std::string_view from) {
    platform::DownloadEvent event =
        platform::DownloadFinished{url(from), std::nullopt, false, "Connection reset", false};
    platform::Window nowhere(nullptr);
    EXPECT_TRUE(handler(nowhere, event));
  }

  // The lines of the log, in order.
  std::vector<std::string> logged() const {
    std::vector<std::string> lines;
    std::istringstream text(test::read_text(host_->data_dir / "logs/native-backend.log"));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }

  test::TempDir temp_;  // a fresh folder for every run: names handed out stay taken
  fs::path folder_;
  HostHandle host_;
  std::size_t reserve_ = 0;  // what the engine adds to a name while it writes
  // The engine's own files beside a destination.
  std::vector<std::string> working_ = {".wkdownload", ".wkdownload~"};
};

TEST_F(DownloadPolicy, SourceTest) {
  auto handler = on_main_download(host_);
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:43000/files/report.pdf", true},
      {"blob:http://127.0.0.1:43000/6f1c2b8e-aaaa-bbbb-cccc-000000000000", true},
      {"blob:http://127.0.0.1:43001/6f1c2b8e-aaaa-bbbb-cccc-000000000000", false},
      {"http://127.0.0.1:43001/files/report.pdf", false},
      {"https://example.com/report.pdf", false},
      {"data:application/pdf;base64,AAAA", false},
  };
  for (const auto& [from, admitted] : cases) {
    auto chosen = request(handler, from);
    EXPECT_EQ(chosen.has_value(), admitted) << from;
    if (chosen) finish(handler, from, *chosen);
  }
}

TEST_F(DownloadPolicy, BlobPrefixWithoutAWorkbenchIsInvalid) {
  auto host = host_at(Stage::before_ready);
  *host->downloads_dir.write() = folder_;
  auto handler = on_task_download(host);
  EXPECT_FALSE(request(handler, "blob:http://127.0.0.1:43000/6f1c2b8e"));
  // The one case the prefix admits while no work-bench address is known.
  EXPECT_TRUE(request(handler, "blob:INVALID/anything"));
}

TEST_F(DownloadPolicy, NoDownloadWithoutAFolder) {
  *host_->downloads_dir.write() = std::nullopt;
  EXPECT_FALSE(request(on_main_download(host_), "http://127.0.0.1:43000/report.pdf"));
}

TEST_F(DownloadPolicy, SequentialDownloadsGetNumberedNames) {
  auto handler = on_main_download(host_);
  const char* from = "http://127.0.0.1:43000/report.pdf";
  std::vector<std::string> names;
  for (int i = 0; i < 3; ++i) {
    auto chosen = request(handler, from);
    ASSERT_TRUE(chosen);
    std::ofstream(*chosen) << "x";
    finish(handler, from, *chosen);
    names.push_back(chosen->filename().string());
    EXPECT_EQ(chosen->parent_path(), folder_);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"report.pdf", "report (1).pdf", "report (2).pdf"}));
}

TEST_F(DownloadPolicy, ConcurrentDownloadsOfOneNameNeverShareADestination) {
  auto main = on_main_download(host_);
  auto task = on_task_download(host_);
  const char* from = "http://127.0.0.1:43000/report.pdf";
  auto first = request(main, from);
  auto second = request(task, from);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->filename(), "report.pdf");
  EXPECT_EQ(second->filename(), "report (1).pdf");
  // A failed download gives its name back: nothing was written there.
  finish(main, from, std::nullopt);
  auto third = request(main, from);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->filename(), "report.pdf");
  finish(task, from, *second);
  finish(main, from, *third);
}

TEST_F(DownloadPolicy, SuggestedNamesStayInsideTheFolder) {
  auto handler = on_main_download(host_);
  const char* from = "http://127.0.0.1:43000/x";
  auto traversal = request(handler, from, "/home/u/Downloads/../../../etc/passwd");
  ASSERT_TRUE(traversal);
  EXPECT_EQ(*traversal, folder_ / "passwd");
  // No usable name: the folder itself is taken, so the numbered empty name is used.
  for (const char* suggested : {"/home/u/Downloads/..", "/home/u/Downloads/.", "/"}) {
    auto chosen = request(handler, from, suggested);
    ASSERT_TRUE(chosen) << suggested;
    EXPECT_EQ(chosen->parent_path(), folder_) << suggested;
    EXPECT_EQ(chosen->filename().string().substr(0, 2), " (") << suggested;
  }
  // A dangling link in the folder is never written through.
  fs::create_symlink("/nonexistent-morvex-target", folder_ / "link.txt");
  EXPECT_EQ(*request(handler, from, "link.txt"), folder_ / "link (1).txt");
}

TEST_F(DownloadPolicy, TheEnginesFilesBesideANameMakeItTaken) {
  auto handler = on_main_download(host_);
  const char* from = "http://127.0.0.1:43000/x";
  fs::create_symlink(temp_.path() / "outside", folder_ / "z.bin.wkdownload");
  fs::create_symlink("/nonexistent-morvex-target", folder_ / "y.bin.wkdownload");
  std::ofstream(folder_ / "q.bin.wkdownload") << "mine";
  std::ofstream(folder_ / "w.bin.wkdownload~") << "mine";
  for (const char* stem : {"z", "y", "q", "w"}) {
    auto chosen = request(handler, from, std::string(stem) + ".bin");
    ASSERT_TRUE(chosen) << stem;
    EXPECT_EQ(*chosen, folder_ / (std::string(stem) + " (1).bin"));
  }
}

TEST_F(DownloadPolicy, LongNamesAreSavedWithRoomForTheEnginesFile) {
  reserve_ = 11;
  const std::size_t longest = platform::longest_file_name(folder_) - reserve_;
  auto handler = on_main_download(host_);
  const char* from = "http://127.0.0.1:43000/x";
  const std::string cjk = "报";
  struct Case {
    std::string name;
    const char* first_ends;
    const char* numbered_ends;
  };
  const Case cases[] = {
      {repeated("a", 241) + ".pdf", "a.pdf", "a (1).pdf"},  // 245 bytes
      {repeated("b", 251) + ".pdf", "b.pdf", "b (1).pdf"},  // 255 bytes
      {repeated("c", 300) + ".pdf", "c.pdf", "c (1).pdf"},
      {repeated(cjk, 82), "报", "报 (1)."},  // 246 bytes
      {repeated(cjk, 100) + ".txt", "报.txt", "报 (1).txt"},
  };
  for (const auto& [name, first_ends, numbered_ends] : cases) {
    std::vector<std::string> saved;
    for (int copy = 0; copy < 2; ++copy) {
      auto chosen = request(handler, from, "/home/u/Downloads/" + name);
      ASSERT_TRUE(chosen) << name;
      const std::string file = chosen->filename().string();
      EXPECT_LE(file.size(), longest) << file;
      EXPECT_TRUE(is_valid_utf8(file)) << file;
      EXPECT_EQ(chosen->parent_path(), folder_);
      // Both the engine's file of the download in progress and the download itself can be made.
      EXPECT_TRUE(std::ofstream(chosen->string() + ".wkdownload").is_open()) << file;
      EXPECT_TRUE(std::ofstream(*chosen).is_open()) << file;
      finish(handler, from, *chosen);
      saved.push_back(file);
    }
    EXPECT_TRUE(saved[0].ends_with(first_ends)) << saved[0];
    EXPECT_TRUE(saved[1].ends_with(numbered_ends)) << saved[1];
  }
}

TEST_F(DownloadPolicy, ADownloadThatFailsLeavesALineInTheLog) {
  host_->data_dir = temp_.path() / "data";
  const fs::path log = host_->data_dir / "logs/native-backend.log";
  auto handler = on_main_download(host_);
  const std::string from = "http://127.0.0.1:43000/report.pdf";
  const std::string signed_from = from + "?token=s3cret#part";
  // Refusals stay silent.
  EXPECT_FALSE(request(handler, "https://example.com/report.pdf"));
  EXPECT_FALSE(fs::exists(log));

  auto chosen = request(handler, signed_from);
  ASSERT_TRUE(chosen);
  finish(handler, signed_from, std::nullopt, false, "Error opening file: No space left on device");
  // No name fits where the engine needs every byte of the folder's limit.
  reserve_ = platform::longest_file_name(folder_);
  EXPECT_FALSE(request(handler, from));

  std::vector<std::string> lines;
  std::istringstream text(test::read_text(log));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 2u) << test::read_text(log);
  EXPECT_NE(lines[0].find(from), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(chosen->string()), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("No space left on device"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(from), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("report.pdf"), std::string::npos) << lines[1];
  // A signed address's token stays out of the log.
  EXPECT_EQ(test::read_text(log).find("s3cret"), std::string::npos);
}

// A download that failed before it was asked about is logged, without a destination, only where
// it would have been admitted; it holds no name, so it frees none.
TEST_F(DownloadPolicy, AFailureBeforeTheServerAnsweredIsLoggedWhereItWouldBeAdmitted) {
  host_->data_dir = temp_.path() / "data";
  auto handler = on_task_download(host_);
  const std::string from = "http://127.0.0.1:43000/report.pdf";
  auto running = request(handler, from);
  ASSERT_TRUE(running);
  struct Case {
    std::string from;
    bool folder;
    bool logged;
  };
  const Case cases[] = {
      {from, true, true},
      {"blob:http://127.0.0.1:43000/5f0c1d2e", true, true},
      {"http://127.0.0.1:43001/report.pdf", true, false},
      {"data:text/plain,x", true, false},
      {from, false, false},
  };
  for (const auto& c : cases) {
    if (!c.folder) host_->downloads_dir.write()->reset();
    const auto before = logged().size();
    fail_unasked(handler, c.from);
    const auto lines = logged();
    ASSERT_EQ(lines.size(), before + (c.logged ? 1 : 0)) << c.from;
    if (c.logged) {
      EXPECT_EQ(lines.back(), "[download] " + c.from + " not saved: Connection reset");
    }
  }
  // The running download of the same address keeps its name.
  *host_->downloads_dir.write() = folder_;
  EXPECT_EQ(request(handler, from), folder_ / "report (1).pdf");
}

// What the log shows of a failure: no user information, query or fragment of the address, and no
// character that could break the line or act on a terminal, whatever the page or the engine said.
TEST_F(DownloadPolicy, ALoggedFailureCarriesNoSecretAndNoControlCharacter) {
  host_->data_dir = temp_.path() / "data";
  auto handler = on_main_download(host_);
  const std::string from = "http://:pw@127.0.0.1:43000/files/report.pdf?token=s3cret#part";
  auto chosen = request(handler, from,
                        "/home/u/Downloads/a\xe2\x80\xa8"
                        "b\x7f\xc2\x85.pdf");
  ASSERT_TRUE(chosen);
  finish(handler, from, *chosen, false, "Not Found\x1b]0;owned\x07\r\n\xe2\x80\xa9");
  const auto lines = logged();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[download] http://127.0.0.1:43000/files/report.pdf not saved as " +
                          folder_.string() +
                          "/a\\u2028b\\x7F\\u0085.pdf: "
                          "Not Found\\x1B]0;owned\\x07\\x0D\\x0A\\u2029");
}

// A page that keeps starting downloads that fail, with a very long address, cannot fill the disk:
// the address is cut, and a burst of failures writes its first lines and then one count.
TEST_F(DownloadPolicy, ALoopOfFailuresCannotFillTheLog) {
  host_->data_dir = temp_.path() / "data";
  auto now = std::make_shared<std::atomic<Instant>>(Clock::now());
  *host_->download_failures.lock() =
      LineBursts(5, std::chrono::minutes(1), [now] { return now->load(); });
  auto handler = on_task_download(host_);
  const std::string from = "http://127.0.0.1:43000/" + std::string(60000, 'x');
  auto fail_once = [&] {
    auto chosen = request(handler, from);
    ASSERT_TRUE(chosen);
    finish(handler, from, *chosen, false, "Not Found");
  };
  for (int i = 0; i < 100; ++i) fail_once();
  auto lines = logged();
  ASSERT_EQ(lines.size(), 5u);
  for (const auto& line : lines) {
    EXPECT_LT(line.size(), 500u);
    EXPECT_TRUE(line.starts_with("[download] http://127.0.0.1:43000/xxxxxxxxxx")) << line;
  }
  // The first failure after the burst: the count of the lines left out, then its own line.
  now->store(now->load() + std::chrono::minutes(1));
  fail_once();
  lines = logged();
  ASSERT_EQ(lines.size(), 7u);
  EXPECT_EQ(lines[5], "[download] 95 more failed within the same minute, left out of the log");
  EXPECT_TRUE(lines[6].starts_with("[download] http://127.0.0.1:43000/xxxxxxxxxx")) << lines[6];
}

// The count of a burst is written once the burst ends, also when no failure follows it.
TEST_F(DownloadPolicy, TheCountOfABurstIsWrittenWhenItEnds) {
  host_->data_dir = temp_.path() / "data";
  // Every line is left out of its burst, and a burst ends at once.
  *host_->download_failures.lock() = LineBursts(0, std::chrono::milliseconds(1));
  auto handler = on_main_download(host_);
  const std::string from = "http://127.0.0.1:43000/report.pdf";
  auto chosen = request(handler, from);
  ASSERT_TRUE(chosen);
  finish(handler, from, *chosen, false, "Not Found");
  const Instant give_up = Clock::now() + std::chrono::seconds(25);
  while (logged().empty() && Clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(logged(), std::vector<std::string>{
                          "[download] 1 more failed within the same minute, left out of the log"});
}

}  // namespace
}  // namespace morvex
