/*
 * Stores dropped paths under a fresh token, purging stale entries under the same lock, then brings
 * the owning window forward and hands its page the token.
 */
#include "shell/drop_tokens.h"

#include <utility>

#include "base/json.h"
#include "base/random_id.h"

namespace morvex {

bool drop_is_stale(Instant created, Instant now) {
  auto age = elapsed_since(created, now);
  return age.has_value() && *age >= DROP_TOKEN_PURGE_AGE;
}

void register_drop(const platform::App& app, Host& host, std::vector<std::filesystem::path> paths,
                   std::string window_label) {
  if (!host.workbench_ready.load()) return;
  std::string token = random_identifier();
  {
    auto store = host.drop_tokens.lock();
    // Purging on registration keeps the store small: an unredeemed token is removed by the first
    // drop made 60 seconds or more after it.
    std::erase_if(*store, [](const auto& entry) {
      return drop_is_stale(entry.second.created, Clock::now());
    });
    (*store)[token] = PendingDrop{std::move(paths), Clock::now(), window_label};
  }
  // The store's lock is already released here; a missing window leaves the token stored.
  auto window = app.find_window(window_label);
  if (!window) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->set_focus();
  (void)window->eval("window.morvexNativeDropToken?.(" + js_string_literal(token) + ")");
}

}  // namespace morvex
