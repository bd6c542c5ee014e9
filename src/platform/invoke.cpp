// The IPC call of a page: origin, access check, the host's own commands, the dispatcher, and the
// reading and answering of an admitted call.
#include <utility>

#include "platform/app_internal.h"

namespace morvex::platform {

namespace {

// Names a JSON value's type for argument error texts; integer, unsigned and float values all read
// as "number", and every type not listed before the default (objects among them) reads as
// "object".
std::string json_kind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    default:
      return "object";
  }
}

// For example, key "path" of command "open" with reason "missing" gives "invalid args `path` for
// command `open`: missing".
std::string argument_error(const std::string& command, std::string_view key,
                           const std::string& reason) {
  return "invalid args `" + std::string(key) + "` for command `" + command + "`: " + reason;
}

// The value under `key`, none when absent; fails when the arguments are not an object.
Result<const Json*> find_argument(const std::string& command, const Json& arguments,
                                  std::string_view key) {
  // Null arguments count as an object with no keys, so a lookup finds nothing instead of failing.
  if (arguments.is_null()) return nullptr;
  if (!arguments.is_object()) {
    return fail(argument_error(command, key,
                               "invalid type: " + json_kind(arguments) + ", expected an object"));
  }
  auto it = arguments.find(key);
  if (it == arguments.end()) return nullptr;
  return &*it;
}

// Local means the app scheme, or http/https whose host is the app host; any other scheme, or an
// http page on another host, is remote.
bool is_local_page(const Url& page) {
  if (page.scheme() == kAppScheme) return true;
  if (page.scheme() != "http" && page.scheme() != "https") return false;
  auto host = page.host();
  return host && *host == kAppHost;
}

}  // namespace

Invoke::Invoke(std::shared_ptr<detail::InvokeState> state) : state_(std::move(state)) {}

const std::string& Invoke::command() const {
  return state_->command;
}

const Json& Invoke::arguments() const {
  return state_->arguments;
}

Result<Window> Invoke::window() const {
  // Fails once the calling window's record is gone or marked destroyed, so a handler that answers
  // late cannot reach a closed window.
  if (!state_->window || state_->window->destroyed) {
    return fail("the calling window of command `" + command() + "` no longer exists");
  }
  return Window(state_->window);
}

App Invoke::app() const {
  return App(state_->core);
}

std::shared_ptr<void> Invoke::state_any(std::type_index type) const {
  return state_->core ? state_->core->find_state(type) : nullptr;
}

Result<std::string> Invoke::string_arg(std::string_view key) const {
  auto found = find_argument(command(), arguments(), key);
  if (!found) return fail(found.error());
  const Json* value = *found;
  // Only an absent key gets here; a key present with a JSON null fails below as "invalid type:
  // null".
  if (value == nullptr) {
    return fail(argument_error(
        command(), key, "command " + command() + " missing required key " + std::string(key)));
  }
  if (!value->is_string()) {
    return fail(argument_error(command(), key,
                               "invalid type: " + json_kind(*value) + ", expected a string"));
  }
  return value->get<std::string>();
}

Result<std::optional<Json>> Invoke::optional_arg(std::string_view key) const {
  auto found = find_argument(command(), arguments(), key);
  if (!found) return fail(found.error());
  const Json* value = *found;
  // Absent and null both give an empty optional; any other value is returned as it is, whatever
  // its type, for the caller to check.
  if (value == nullptr || value->is_null()) return std::optional<Json>();
  return std::optional<Json>(*value);
}

void Invoke::resolve(Json value) const {
  answer(std::move(value));
}

void Invoke::reject(std::string text) const {
  answer(fail(std::move(text)));
}

void Invoke::answer(Result<Json> outcome) const {
  // Only the first answer counts: the atomic exchange sets the flag, so a later resolve or reject
  // from any thread is dropped.
  if (state_->answered.exchange(true)) return;
  // A copy of the shared state, so the posted closure keeps it alive after this Invoke is gone.
  auto state = state_;
  if (!state->deliver) return;
  const auto& loop = *state->core->loop;
  // On the UI thread the answer goes out at once unless the loop has stopped; moving `deliver` out
  // lets it run at most once.
  if (loop.on_ui_thread()) {
    if (!loop.running()) return;
    auto deliver = std::move(state->deliver);
    deliver(std::move(outcome));
    return;
  }
  // From any other thread the answer is posted to the loop, and `deliver` is taken there, on the
  // UI thread.
  loop.post([state, outcome = std::move(outcome)]() mutable {
    auto deliver = std::move(state->deliver);
    if (deliver) deliver(std::move(outcome));
  });
}

bool Invoke::answered() const {
  return state_->answered;
}

namespace detail {

void handle_page_call(const std::shared_ptr<AppCore>& core,
                      const std::shared_ptr<WindowRecord>& window, PageCall call) {
  auto state = std::make_shared<InvokeState>();
  state->command = std::move(call.command);
  state->arguments = std::move(call.arguments);
  state->window = window;
  state->core = core;
  state->deliver = std::move(call.answer);
  Invoke invoke(state);
  const std::string& key = invoke.command();

  // The page URL comes from the host, never from the page; one that does not parse is refused.
  auto page = Url::parse(call.page_url);
  if (!page) {
    invoke.reject(context::access_refusal_text(key));
    return;
  }
  // A remote origin carries the parsed page URL, so the access table can match it.
  auto origin = is_local_page(*page) ? context::CallOrigin::local()
                                     : context::CallOrigin::remote(std::move(*page));
  auto access = context::resolve_command_access(core->context->access.table, key, window->label,
                                                window->webview_label, origin);
  // A refused call gets the same text as an unparsable page URL.
  if (!access) {
    invoke.reject(context::access_refusal_text(key));
    return;
  }
  // None of the host's own commands is offered to pages.
  if (key.starts_with("plugin:")) {
    invoke.reject("Command " + key + " not found");
    return;
  }
  // The dispatcher returns whether it took the call; with no dispatcher, or a false return, the
  // call is rejected as unknown, while a taken call is left for its handler to resolve or reject.
  bool handled = core->dispatcher && core->dispatcher(invoke);
  if (!handled) invoke.reject("Command " + key + " not found");
}

}  // namespace detail

}  // namespace morvex::platform
