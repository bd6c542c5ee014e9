#include "shell/policy.h"

#include <limits>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/locks.h"
#include "base/utf8.h"
#include "host/origin.h"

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

bool blob_of_workbench(const Host& host, const Url& url) {
  if (url.scheme() != "blob") return false;
  std::string prefix = "blob:";
  {
    auto workbench = host.workbench_url.read();
    prefix += workbench->has_value() ? (*workbench)->href() : std::string("INVALID");
  }
  return url.href().starts_with(prefix);
}

bool on_download_requested(const Host& host, platform::DownloadRequested& request) {
  if (!is_workbench_origin(host, request.url) && !blob_of_workbench(host, request.url)) {
    return false;
  }
  auto folder = host.downloads_dir.read();
  if (!folder->has_value()) return false;
  auto name = download_names::suggested_file_name(request.destination);
  auto table = reservations().lock();
  auto taken = [&](const fs::path& candidate) {
    for (const auto& held : *table) {
      if (held.destination == candidate) return true;
    }
    return exists_on_disk(candidate);
  };
  auto chosen = download_names::first_free_destination(**folder, name, taken);
  if (!chosen) return false;
  table->push_back(Reservation{*chosen, request.url.href()});
  request.destination = std::move(*chosen);
  return true;
}

void on_download_finished(const platform::DownloadFinished& finished) {
  auto table = reservations().lock();
  auto release = [&](auto matches) {
    for (auto it = table->begin(); it != table->end(); ++it) {
      if (matches(*it)) {
        table->erase(it);
        return true;
      }
    }
    return false;
  };
  if (finished.path &&
      release([&](const Reservation& held) { return held.destination == *finished.path; })) {
    return;
  }
  release([&](const Reservation& held) { return held.url == finished.url.href(); });
}

platform::DownloadHandler download_handler(HostHandle host) {
  return [host = std::move(host)](const platform::Window&, platform::DownloadEvent& event) {
    if (auto* requested = std::get_if<platform::DownloadRequested>(&event)) {
      return on_download_requested(*host, *requested);
    }
    on_download_finished(std::get<platform::DownloadFinished>(event));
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

std::optional<std::filesystem::path> first_free_destination(
    const std::filesystem::path& folder, const std::optional<std::string>& name,
    const std::function<bool(const std::filesystem::path&)>& taken, std::uint32_t first_number) {
  fs::path candidate = folder / fs::path(name.value_or(std::string()));
  if (!taken(candidate)) return candidate;
  auto parts = split_file_name(name);
  constexpr std::uint64_t kLast = std::numeric_limits<std::uint32_t>::max();
  for (std::uint64_t n = first_number; n <= kLast; ++n) {
    candidate = folder / fs::path(numbered_name(parts, static_cast<std::uint32_t>(n)));
    if (!taken(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace download_names

}  // namespace morvex
