/*
 * Trades a page's drop token for the dropped file paths and hands them to the back-end as a
 * "stage-drop" request. take_drop fixes the deadline, reads the window, host state and arguments,
 * then asks request_context for the cookies. Its callback calls stage_drop, which claims the entry
 * under the host's drop_tokens lock. It turns the paths into JSON and passes the back-end's
 * outcome to the invoke on the UI completion thread.
 */
#include "shell/take_drop.h"

#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/utf8.h"
#include "caller/request_context.h"
#include "host/requests.h"

namespace morvex {

// elapsed_since gives no value when `created` lies after `now`; that case counts as fresh.
bool drop_is_fresh(Instant created, Instant now) {
  auto age = elapsed_since(created, now);
  return !age.has_value() || *age <= DROP_TOKEN_MAX_AGE;
}

Result<std::vector<std::filesystem::path>> claim_drop(Host& host, std::string_view token,
                                                      std::string_view caller_label) {
  const std::string key(token);
  {
    auto store = host.drop_tokens.lock();
    auto entry = store->find(key);
    // Refused without removal, so the owning window can still claim its entry.
    if (entry != store->end() && entry->second.window_label != caller_label) {
      return fail(std::string(kDropNotOwnedText));
    }
  }
  std::optional<PendingDrop> taken;
  {
    auto store = host.drop_tokens.lock();
    auto node = store->extract(key);
    if (!node.empty()) taken = std::move(node.mapped());
  }
  // The entry has already left the store here, so a stale token is removed as well as refused.
  if (!taken || !drop_is_fresh(taken->created, Clock::now())) {
    return fail(std::string(kDropExpiredText));
  }
  return std::move(taken->paths);
}

namespace {

// The paths as JSON strings, byte for byte; none when one of them is not UTF-8 text.
std::optional<Json> path_list(const std::vector<std::filesystem::path>& paths) {
  Json list = Json::array();
  for (const auto& path : paths) {
    // One path that is not UTF-8 rejects the whole drop. The entry is already claimed, so sending
    // the same token again gives the expired text.
    if (!is_valid_utf8(path.native())) return std::nullopt;
    list.push_back(path.native());
  }
  return list;
}

// After the caller check, on the UI thread: claims the drop and hands its paths to the back-end.
void stage_drop(const platform::Invoke& invoke, const platform::Window& window,
                const HostHandle& host, const std::string& token, Json scope, Instant deadline,
                RequestCookies cookies) {
  auto paths = claim_drop(*host, token, window.label());
  if (!paths) return invoke.reject(std::move(paths.error()));
  auto list = path_list(*paths);
  if (!list) return invoke.reject(std::string(kDropPathUnreadableText));

  Json request = Json::object();
  request["method"] = "stage-drop";
  request["paths"] = std::move(*list);
  request["scope"] = std::move(scope);
  request["cookies"] = std::move(cookies);
  request_backend_then(host, std::move(request), deadline, ui_completion_thread(invoke.app()),
                       [invoke](Result<Json> outcome) { invoke.answer(std::move(outcome)); });
}

}  // namespace

void take_drop(platform::Invoke invoke) {
  // The back-end's limit counts from the page's call.
  const Instant deadline = Clock::now() + DESKTOP_RESULT_TIMEOUT;
  auto window = invoke.window();
  if (!window) return invoke.reject(std::move(window.error()));
  auto host = invoke.state<Host>();
  if (!host) return invoke.reject(std::move(host.error()));
  auto token = invoke.string_arg("token");
  if (!token) return invoke.reject(std::move(token.error()));
  // Stays JSON null when "scope" is absent or null; only a present non-null value must be a
  // string.
  Json scope = nullptr;
  if (auto given = invoke.arguments().find("scope");
      given != invoke.arguments().end() && !given->is_null()) {
    auto text = invoke.string_arg("scope");
    if (!text) return invoke.reject(std::move(text.error()));
    scope = std::move(*text);
  }

  // Everything is captured by value because the callback runs after take_drop has returned.
  request_context(**host, *window,
                  [invoke, window = *window, host = *host, token = std::move(*token),
                   scope = std::move(scope), deadline](Result<RequestCookies> cookies) mutable {
                    if (!cookies) return invoke.reject(std::move(cookies.error()));
                    stage_drop(invoke, window, host, token, std::move(scope), deadline,
                               std::move(*cookies));
                  });
}

}  // namespace morvex
