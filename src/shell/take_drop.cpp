#include "shell/take_drop.h"

#include <optional>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/utf8.h"
#include "caller/request_context.h"
#include "host/requests.h"

namespace morvex {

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
    if (!is_valid_utf8(path.native())) return std::nullopt;
    list.push_back(path.native());
  }
  return list;
}

rt::Task<Result<Json>> run_take_drop(const platform::Invoke& invoke) {
  auto window = invoke.window();
  if (!window) co_return fail(window.error());
  auto host = invoke.state<Host>();
  if (!host) co_return fail(host.error());
  auto token = invoke.string_arg("token");
  if (!token) co_return fail(token.error());
  Json scope = nullptr;
  if (auto given = invoke.arguments().find("scope");
      given != invoke.arguments().end() && !given->is_null()) {
    auto text = invoke.string_arg("scope");
    if (!text) co_return fail(text.error());
    scope = std::move(*text);
  }

  auto cookies = request_context(**host, *window);
  if (!cookies) co_return fail(cookies.error());

  auto paths = claim_drop(**host, *token, window->label());
  if (!paths) co_return fail(paths.error());
  auto list = path_list(*paths);
  if (!list) co_return fail(std::string(kDropPathUnreadableText));

  Json request = Json::object();
  request["method"] = "stage-drop";
  request["paths"] = std::move(*list);
  request["scope"] = std::move(scope);
  request["cookies"] = std::move(*cookies);
  co_return co_await request_backend(*host, std::move(request));
}

}  // namespace

rt::Task<void> take_drop(platform::Invoke invoke) {
  invoke.answer(co_await run_take_drop(invoke));
}

}  // namespace morvex
