// Text handling of the GTK host that needs no display: browser switches, dropped URI lists, theme
// names and the messages of the page relay.
#include <glib.h>

#include <memory>

#include "gtk_internal.h"

namespace morvex::platform::gtk {

namespace {

// Keeps empty parts and always returns at least one: "a;;b" gives "a", "", "b", and "" gives one
// empty part. The loop ends after pushing the text that follows the last separator.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return parts;
}

// On a match the view is advanced past the prefix; otherwise it is left unchanged.
bool take_prefix(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

}  // namespace

// Repeated spaces give empty words, which are skipped. A later --proxy-server overrides an earlier
// one. Each --proxy-bypass-list replaces the previous list, so "--proxy-bypass-list=a;;b" yields a
// and b.
BrowserArgs parse_browser_args(std::string_view text) {
  BrowserArgs args;
  for (auto word : split(text, ' ')) {
    if (word.empty()) continue;
    if (take_prefix(word, "--proxy-server=")) {
      args.proxy_server = std::string(word);
    } else if (take_prefix(word, "--proxy-bypass-list=")) {
      args.proxy_bypass.clear();
      for (auto host : split(word, ';')) {
        if (!host.empty()) args.proxy_bypass.emplace_back(host);
      }
    }
  }
  return args;
}

std::vector<std::filesystem::path> paths_from_uri_list(std::string_view text) {
  std::vector<std::filesystem::path> paths;
  for (auto line : split(text, '\n')) {
    // Strips the carriage return of CRLF line endings before the empty and '#' checks.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    std::string uri(line);
    // Any URI that g_filename_from_uri rejects gives null and is dropped. The error is not
    // reported.
    std::unique_ptr<char, decltype(&g_free)> path(
        g_filename_from_uri(uri.c_str(), nullptr, nullptr), &g_free);
    if (path) paths.emplace_back(std::string(path.get()));
  }
  return paths;
}

std::string theme_name(bool prefer_dark, std::string_view gtk_theme_name) {
  // The flag or one of three suffixes selects dark, so "Foo-Dark" or "Foo:dark" gives "dark". Any
  // other name gives "light".
  bool dark = prefer_dark || gtk_theme_name.ends_with("-dark") ||
              gtk_theme_name.ends_with("-Dark") || gtk_theme_name.ends_with(":dark");
  return dark ? "dark" : "light";
}

std::string page_reply_text(const Result<Json>& outcome) {
  // The reply is {"ok":true,"value":…} on success, or {"ok":false,"error":…} on failure.
  Json reply = Json::object();
  if (outcome) {
    reply["ok"] = true;
    reply["value"] = *outcome;
  } else {
    reply["ok"] = false;
    reply["error"] = outcome.error();
  }
  if (auto text = to_json_text(reply)) return *text;
  // A value with text that is not UTF-8 cannot reach a page as it is.
  return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Result<PageMessage> read_page_message(std::string_view text) {
  auto message = parse_json(text);
  if (!message || !message->is_object()) return fail("the IPC message is not a JSON object");
  auto command = message->find("cmd");
  if (command == message->end() || !command->is_string()) {
    return fail("the IPC message names no command");
  }
  // When "args" is missing, the arguments stay an empty object. When present, they are taken as
  // they are, of any JSON type, null included.
  PageMessage out{command->get<std::string>(), Json::object()};
  if (auto args = message->find("args"); args != message->end()) out.arguments = *args;
  return out;
}

}  // namespace morvex::platform::gtk
