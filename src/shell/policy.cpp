#include "shell/policy.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/clock.h"
#include "base/locks.h"
#include "base/log_lines.h"
#include "base/runtime.h"
#include "base/utf8.h"
#include "host/launch.h"
#include "host/origin.h"
#include "platform/process.h"

namespace morvex {

namespace {

namespace fs = std::filesystem;

// Destinations handed to a download that has not finished yet. They count as taken, so two
// downloads of the same name running at once never share a destination.
struct Reservation {
  fs::path destination;
  std::string url;
};

Mutex<std::vector<Reservation>>& reservations() {
  static Mutex<std::vector<Reservation>> table;
  return table;
}

// A name is taken when something is there: a file, a folder, or a link (followed or not, so a
// dangling link is never written through), or when a running download holds it. A failed query
// of the file system counts as free.
bool exists_on_disk(const fs::path& candidate) {
  std::error_code error;
  if (fs::exists(fs::status(candidate, error))) return true;
  error.clear();
  return fs::is_symlink(fs::symlink_status(candidate, error));
}

// The engine's own files beside a destination are written through a link and moved aside when a
// file is there: the destination is taken while one of them is there, as it is itself.
bool taken_on_disk(const fs::path& candidate, const std::vector<std::string>& working_suffixes) {
  if (exists_on_disk(candidate)) return true;
  return std::ranges::any_of(working_suffixes, [&](const std::string& suffix) {
    fs::path working = candidate;
    working += suffix;
    return exists_on_disk(working);
  });
}

bool blob_of_workbench(const Host& host, const Url& url) {
  if (url.scheme() != "blob") return false;
  std::string prefix = "blob:";
  {
    auto workbench = host.workbench_url.read();
    prefix += workbench->has_value() ? (*workbench)->href() : std::string("INVALID");
  }
  return url.href().starts_with(prefix);
}

// The longest file name a download may have in `folder`: the folder's own limit less what the
// engine adds to the name for the file it writes meanwhile.
std::size_t longest_download_name(const fs::path& folder, std::size_t engine_reserve) {
  const std::size_t longest = platform::longest_file_name(folder);
  return longest > engine_reserve ? longest - engine_reserve : 0;
}

// Outside text in a line of the log (an address, a suggested name, the engine's reason) is cut to
// this many bytes.
constexpr std::size_t kLoggedTextBytes = 200;

// A download's address as the log shows it: without a user name or password, a query or a
// fragment (a page may put a password into an address, and a work-bench address may carry a
// signed token); for a blob address, the address inside it the same way.
std::string logged_url(const Url& url) {
  if (url.scheme() == "blob") {
    if (auto inner = Url::parse(url.pathname())) return "blob:" + logged_url(*inner);
  }
  std::string text = std::string(url.scheme()) + ":";
  if (auto host = url.host()) {
    text += "//" + *host;
    if (auto port = url.port()) text += ":" + std::to_string(*port);
  }
  text += url.pathname();
  return text;
}

// The beginning of a failed download's line.
std::string failure_line(const Url& url) {
  return "[download] " + cut_for_log(logged_url(url), kLoggedTextBytes) + " not saved";
}

// The engine's reason for a failed download, as the end of its line.
std::string failure_reason(const platform::DownloadFinished& finished) {
  return finished.error.empty() ? std::string("the download failed")
                                : cut_for_log(finished.error, kLoggedTextBytes);
}

// The line that stands for the failures left out of a burst.
void log_left_out(const Host& host, std::uint64_t count) {
  if (count == 0) return;
  append_log_line(host, "[download] " + std::to_string(count) +
                            " more failed within the same minute, left out of the log");
}

rt::Task<void> log_left_out_when_due(HostHandle host, Instant due) {
  co_await rt::sleep_until(due);
  log_left_out(*host, host->download_failures.lock()->end_burst());
}

// Writes a failed download's line to the log, one line with no control character in it. A page
// that keeps starting downloads that fail must not fill the disk: the lines of a burst are folded
// (Host::download_failures), and its count is written from the runtime once the burst ends.
void log_failure(const HostHandle& host, const std::string& line) {
  auto bursts = host->download_failures.lock();
  const auto entry = bursts->add();
  log_left_out(*host, entry.ended_left_out);
  if (entry.write) append_log_line(*host, escaped_for_log(line));
  if (entry.count_due) rt::spawn_detached(log_left_out_when_due(host, *entry.count_due));
}

// Whether a download from `url` comes from the work-bench: its origin, or one of its blob URLs.
bool from_workbench(const Host& host, const Url& url) {
  return is_workbench_origin(host, url) || blob_of_workbench(host, url);
}

bool on_download_requested(const HostHandle& host, platform::DownloadRequested& request) {
  if (!from_workbench(*host, request.url)) return false;
  std::optional<std::string> failure;
  {
    auto folder = host->downloads_dir.read();
    if (!folder->has_value()) return false;
    auto name = download_names::suggested_file_name(request.destination);
    const std::size_t longest = longest_download_name(**folder, request.name_reserve);
    auto table = reservations().lock();
    auto taken = [&](const fs::path& candidate) {
      for (const auto& held : *table) {
        if (held.destination == candidate) return true;
      }
      return taken_on_disk(candidate, request.working_suffixes);
    };
    auto chosen = download_names::first_free_destination(**folder, name, longest, taken);
    if (chosen) {
      table->push_back(Reservation{*chosen, request.url.href()});
      request.destination = std::move(*chosen);
      return true;
    }
    failure = failure_line(request.url) + ": no free file name of at most " +
              std::to_string(longest) + " bytes for \"" +
              cut_for_log(name.value_or(std::string()), kLoggedTextBytes) + "\" in " +
              (*folder)->string();
  }
  log_failure(host, *failure);
  return false;
}

// A download that failed before it was asked about holds no destination. It is logged where it
// would have been admitted (from the work-bench, with a downloads folder set), as if it had been;
// the rest were refused, silently.
void on_unrequested_download_failed(const HostHandle& host,
                                    const platform::DownloadFinished& finished) {
  if (!from_workbench(*host, finished.url) || !host->downloads_dir.read()->has_value()) return;
  log_failure(host, failure_line(finished.url) + ": " + failure_reason(finished));
}

void on_download_finished(const HostHandle& host, const platform::DownloadFinished& finished) {
  if (!finished.requested) {
    if (!finished.success) on_unrequested_download_failed(host, finished);
    return;
  }
  std::optional<fs::path> held_at;
  {
    auto table = reservations().lock();
    auto release = [&](auto matches) {
      for (auto it = table->begin(); it != table->end(); ++it) {
        if (matches(*it)) {
          held_at = it->destination;
          table->erase(it);
          return true;
        }
      }
      return false;
    };
    if (!finished.path ||
        !release([&](const Reservation& held) { return held.destination == *finished.path; })) {
      release([&](const Reservation& held) { return held.url == finished.url.href(); });
    }
  }
  if (finished.success) return;
  std::string line = failure_line(finished.url);
  if (auto where = finished.path ? finished.path : held_at) line += " as " + where->string();
  log_failure(host, line + ": " + failure_reason(finished));
}

platform::DownloadHandler download_handler(HostHandle host) {
  return [host = std::move(host)](const platform::Window&, platform::DownloadEvent& event) {
    if (auto* requested = std::get_if<platform::DownloadRequested>(&event)) {
      return on_download_requested(host, *requested);
    }
    on_download_finished(host, std::get<platform::DownloadFinished>(event));
    return true;
  };
}

}  // namespace

platform::NavigationHandler on_main_navigation(HostHandle host) {
  return [host = std::move(host)](const Url& url) {
    if (is_workbench_origin(*host, url)) return true;
    if (host->workbench_ready.load()) return false;
    if (url.scheme() == platform::kAppScheme) return true;
    auto name = url.host();
    return name.has_value() && *name == platform::kAppHost;
  };
}

platform::NavigationHandler on_task_navigation(HostHandle host) {
  return [host = std::move(host)](const Url& url) { return is_workbench_origin(*host, url); };
}

platform::NewWindowHandler on_new_window() {
  return [](const platform::NewWindowRequest&) { return platform::NewWindowDecision::deny; };
}

platform::DownloadHandler on_main_download(HostHandle host) {
  return download_handler(std::move(host));
}

platform::DownloadHandler on_task_download(HostHandle host) {
  return download_handler(std::move(host));
}

void log_download_failures_left_out(Host& host) {
  log_left_out(host, host.download_failures.lock()->end_burst_now());
}

namespace download_names {

std::optional<std::string> suggested_file_name(const std::filesystem::path& destination) {
  std::string name = destination.filename().string();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name;
}

StemAndExtension split_file_name(const std::optional<std::string>& name) {
  StemAndExtension parts;
  if (!name) return parts;
  auto dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) {
    append_replacing_invalid_utf8(parts.stem, *name);
    return parts;
  }
  append_replacing_invalid_utf8(parts.stem, std::string_view(*name).substr(0, dot));
  append_replacing_invalid_utf8(parts.extension, std::string_view(*name).substr(dot + 1));
  return parts;
}

std::string numbered_name(const StemAndExtension& parts, std::uint32_t n) {
  return parts.stem + " (" + std::to_string(n) + ")." + parts.extension;
}

namespace {

// `stem` then `tail` in at most `longest` bytes, the stem cut to whole characters. None when the
// tail leaves no room for a single character of a stem that has one.
std::optional<std::string> fitted(std::string_view stem, std::string_view tail,
                                  std::size_t longest) {
  if (tail.size() > longest) return std::nullopt;
  auto kept = whole_characters(stem, longest - tail.size());
  if (kept.empty() && !stem.empty()) return std::nullopt;
  return std::string(kept) + std::string(tail);
}

// The name of the given form (the plain name, or numbered with `n`) in at most `longest` bytes:
// the stem cut to whole characters, the extension kept. An extension so long that not one
// character of the stem fits before it is no extension anyone would know the file by; then the
// stem and the extension are cut as one text, and only the counter with its "." follows.
std::optional<std::string> fitted_name(const StemAndExtension& parts, bool has_extension,
                                       std::optional<std::uint32_t> n, std::size_t longest) {
  const std::string extension = has_extension ? "." + parts.extension : std::string();
  if (!n) {
    if (auto name = fitted(parts.stem, extension, longest)) return name;
    return fitted(parts.stem + extension, {}, longest);
  }
  const std::string counter = " (" + std::to_string(*n) + ").";
  if (auto name = fitted(parts.stem, counter + parts.extension, longest)) return name;
  return fitted(parts.stem + extension, counter, longest);
}

}  // namespace

std::optional<std::filesystem::path> first_free_destination(
    const std::filesystem::path& folder, const std::optional<std::string>& name,
    std::size_t longest_name, const std::function<bool(const std::filesystem::path&)>& taken,
    std::uint32_t first_number) {
  const std::string whole = name.value_or(std::string());
  auto parts = split_file_name(name);
  const auto dot = whole.rfind('.');
  const bool has_extension = dot != std::string::npos && dot != 0;
  // The suggested name itself when it fits, else the same name cut to fit.
  std::optional<std::string> first = whole;
  if (whole.size() > longest_name) {
    first = fitted_name(parts, has_extension, std::nullopt, longest_name);
  }
  if (first) {
    fs::path candidate = folder / fs::path(*first);
    if (!taken(candidate)) return candidate;
  }
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint32_t>::max();
  for (std::uint64_t n = first_number; n <= kLast; ++n) {
    auto numbered = fitted_name(parts, has_extension, static_cast<std::uint32_t>(n), longest_name);
    // A longer counter fits no better: no later name fits either.
    if (!numbered) return std::nullopt;
    fs::path candidate = folder / fs::path(*numbered);
    if (!taken(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace download_names

}  // namespace morvex
