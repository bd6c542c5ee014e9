#include "shell/placement.h"

#include <cmath>
#include <limits>
#include <system_error>

#include "base/locks.h"
#include "platform/process.h"

namespace morvex {

namespace {

namespace fs = std::filesystem;
using placement::Rect;

// One save at a time: the read, compare, write of the temporary file and rename share one
// temporary file name. Only file work happens under it, never a window query, so a holder never
// waits for the UI thread.
Mutex<>& save_lock() {
  static Mutex<> lock;
  return lock;
}

// None when the file is missing or cannot be read (a folder or a FIFO in its place, say), or is
// no JSON.
std::optional<Json> read_document(const fs::path& data_dir) {
  auto text = platform::read_whole_file(data_dir / kPlacementFileName);
  if (!text) return std::nullopt;
  auto parsed = parse_json(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::optional<std::int64_t> signed_integer(const Json& value) {
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::int32_t> int32_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  auto v = signed_integer(*it);
  if (!v || *v < std::numeric_limits<std::int32_t>::min() ||
      *v > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(*v);
}

std::optional<std::uint32_t> uint32_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    if (v < 0 || v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }
  return std::nullopt;
}

Rect work_area_of(const platform::Monitor& monitor) {
  return Rect{monitor.work_area_position.x, monitor.work_area_position.y,
              monitor.work_area_size.width, monitor.work_area_size.height};
}

std::optional<Rect> work_area_at(const platform::Window& window, std::int32_t x, std::int32_t y) {
  auto monitors = window.available_monitors();
  if (!monitors) return std::nullopt;
  for (const auto& monitor : *monitors) {
    std::int64_t left = monitor.position.x;
    std::int64_t top = monitor.position.y;
    if (x >= left && x < left + monitor.size.width && y >= top && y < top + monitor.size.height) {
      return work_area_of(monitor);
    }
  }
  return std::nullopt;
}

std::uint32_t fraction_of(std::uint32_t length) {
  double scaled = std::round(static_cast<double>(length) * DEFAULT_PLACEMENT_FRACTION);
  if (scaled <= 0) return 0;
  if (scaled >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    return std::numeric_limits<std::uint32_t>::max();
  }
  return static_cast<std::uint32_t>(scaled);
}

}  // namespace

namespace placement {

std::optional<Rect> valid_record(const Json& document, const WorkAreaAt& work_area_at) {
  if (!document.is_object()) return std::nullopt;
  auto version = document.find("placement_version");
  if (version == document.end() || signed_integer(*version) != PLACEMENT_VERSION) {
    return std::nullopt;
  }
  auto x = int32_member(document, "x");
  if (!x) return std::nullopt;
  auto y = int32_member(document, "y");
  if (!y) return std::nullopt;
  auto w = uint32_member(document, "width");
  if (!w) return std::nullopt;
  auto h = uint32_member(document, "height");
  if (!h) return std::nullopt;
  auto area = work_area_at(*x, *y);
  if (!area) return std::nullopt;
  if (*w < PLACEMENT_MIN_WIDTH || *h < PLACEMENT_MIN_HEIGHT) return std::nullopt;
  if (area->width < *w || area->height < *h) return std::nullopt;
  if (area->x > *x || area->y > *y) return std::nullopt;
  if (std::int64_t{*x} + *w > std::int64_t{area->x} + area->width ||
      std::int64_t{*y} + *h > std::int64_t{area->y} + area->height) {
    return std::nullopt;
  }
  return Rect{*x, *y, *w, *h};
}

Rect default_rect(const Rect& area) {
  Rect rect;
  rect.width = fraction_of(area.width);
  rect.height = fraction_of(area.height);
  std::uint32_t half_x = static_cast<std::uint32_t>(area.width - rect.width) / 2;
  std::uint32_t half_y = static_cast<std::uint32_t>(area.height - rect.height) / 2;
  rect.x = static_cast<std::int32_t>(static_cast<std::uint32_t>(area.x) + half_x);
  rect.y = static_cast<std::int32_t>(static_cast<std::uint32_t>(area.y) + half_y);
  return rect;
}

bool same_json(const Json& a, const Json& b) {
  if (a.is_number() || b.is_number()) {
    if (!a.is_number() || !b.is_number()) return false;
    if (a.is_number_float() != b.is_number_float()) return false;
    if (a.is_number_float()) return a.get<double>() == b.get<double>();
    if (a.is_number_unsigned() && b.is_number_unsigned()) {
      return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
    auto sa = signed_integer(a);
    auto sb = signed_integer(b);
    return sa.has_value() && sb.has_value() && *sa == *sb;
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_json(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!same_json(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

}  // namespace placement

void restore_placement(const platform::Window& main, const std::filesystem::path& data_dir) {
  auto document = read_document(data_dir).value_or(Json());
  auto target = placement::valid_record(
      document, [&](std::int32_t x, std::int32_t y) { return work_area_at(main, x, y); });
  bool stored = target.has_value();
  if (!stored) {
    auto primary = main.primary_monitor();
    if (!primary || !primary->has_value()) return;
    target = placement::default_rect(work_area_of(**primary));
  }
  (void)main.set_position(platform::PhysicalPosition{target->x, target->y});
  // The host's size operation takes the outer size, frame included, so the recorded outer size
  // is given as it is; the host works out the client area for the frame the window has there.
  (void)main.set_size(platform::PhysicalSize{target->width, target->height});
  if (stored) {
    auto maximized = document.find("maximized");
    if (maximized != document.end() && maximized->is_boolean() && maximized->get<bool>()) {
      (void)main.maximize();
    }
  }
}

void save_placement(const platform::Window& main, const std::filesystem::path& data_dir) {
  auto minimized = main.is_minimized();
  if (!minimized) return;
  // A host that keeps the normal rectangle answers it whatever the window shows: the user's last
  // change is saved also when a minimise or maximise follows it at once. Elsewhere a minimised
  // window's geometry is none of it, and a maximised one keeps the stored rectangle.
  const bool normal_known = main.keeps_normal_rect().value_or(false);
  if (*minimized && !normal_known) return;
  auto maximized = main.is_maximized();
  bool is_maximized = maximized.has_value() && *maximized;
  // A fresh record of the normal rectangle; none where the stored record keeps its rectangle and
  // only "maximized" is set: for a maximised window whose host does not keep the normal
  // rectangle, and for one whose position the display server does not tell (a Wayland display)
  // while it answers its size.
  std::optional<Json> fresh;
  if (!is_maximized || normal_known) {
    auto position = main.outer_position();
    auto size = main.outer_size();
    if (!size) return;
    if (position) {
      fresh = Json::object();
      (*fresh)["x"] = position->x;
      (*fresh)["y"] = position->y;
      (*fresh)["width"] = size->width;
      (*fresh)["height"] = size->height;
      (*fresh)["maximized"] = false;
      (*fresh)["placement_version"] = PLACEMENT_VERSION;
    }
  }

  auto guard = save_lock().lock();
  Json stored = Json::object();
  if (auto document = read_document(data_dir); document && document->is_object()) {
    stored = std::move(*document);
  }
  Json record;
  if (fresh && is_maximized) {
    // Maximised: the stored object with the rectangle the window goes back to.
    record = stored;
    for (const auto& [key, value] : fresh->items()) record[key] = value;
    record["maximized"] = true;
  } else if (fresh) {
    record = std::move(*fresh);
  } else {
    record = stored;
    record["maximized"] = is_maximized;
  }
  if (placement::same_json(record, stored)) return;
  auto text = to_json_text(record);
  if (!text) return;
  if (!platform::write_whole_file(data_dir / kPlacementTempFileName, *text)) return;
  std::error_code ignored;
  fs::rename(data_dir / kPlacementTempFileName, data_dir / kPlacementFileName, ignored);
}

void save_placement(const platform::Window& main, const Host& host) {
  save_placement(main, host.data_dir);
}

}  // namespace morvex
