#include "shell/bridge.h"

#include "platform/app.h"

namespace morvex {

namespace {

// The whole script is one function run at once; nothing but the window properties it assigns
// reaches the page. It calls the host's invoke function through window.__MORVEX__, looked up at
// every call.
constexpr std::string_view kBridgeScript = R"JS((function () {
  "use strict";
  if (window !== window.top) return;

  const invoke = (command, args = {}) => window.__MORVEX__.invoke(command, args);

  window.morvexDesktop = (command, payload = null) =>
    invoke("desktop_command", { command, payload });

  window.morvexTaskWindowCommand = (action, payload = null) =>
    invoke("task_window", { action, payload });

  window.morvexTaskTransfer = (nonce) => {
    if (window.morvexTaskTransferPending === null || window.morvexTaskTransferPending === undefined) {
      window.morvexTaskTransferPending = [];
    }
    window.morvexTaskTransferPending.push(nonce);
    document.dispatchEvent(new Event("morvex-task-transfer"));
  };

  window.morvexCloseTaskWindow = async () => {
    const answer = await window.morvexPrepareTaskWindowClose?.();
    if (answer === false) return;
    await window.morvexTaskWindowCommand("close");
  };

  window.morvexNativeShowTarget = (target) => {
    const visit = () => {
      const modal = document.querySelector("#modal");
      if ((modal && modal.childElementCount > 0) || window.morvexDropBusy?.()) {
        setTimeout(visit, 1000);
        return;
      }
      window.location.href = target;
    };
    visit();
  };

  const pending = [];
  let timer = null;
  let processing = false;

  const currentScope = () => window.morvexDropScope?.() || null;

  window.morvexNativeDropToken = (token) => {
    pending.push({ token, scope: currentScope(), started: Date.now() });
    pump();
  };

  const pump = async () => {
    if (processing || pending.length === 0) return;
    if (!window.morvexDropReady?.()) {
      if (Date.now() - pending[0].started > 30000) {
        pending.shift();
        window.morvexDropError?.("当前操作尚未结束，请完成后重新拖入文件。");
      }
      timer = setTimeout(pump, 250);
      return;
    }
    processing = true;
    const entry = pending.shift();
    try {
      const scope = currentScope();
      if (entry.scope && scope !== entry.scope) {
        throw new Error("账号或空间已变化，请重新拖入文件。");
      }
      const batch = await invoke("take_drop", { token: entry.token, scope });
      const files = [];
      for (const item of batch.files) {
        const response = await fetch(item.url, {
          method: "GET",
          credentials: "same-origin",
          cache: "no-store",
        });
        if (!response.ok) throw new Error("文件接收未完成，请重新拖入。");
        const body = await response.arrayBuffer();
        files.push(new File([body], item.name, { type: "application/octet-stream" }));
      }
      if (scope !== currentScope()) throw new Error("账号或空间已变化，请重新拖入文件。");
      const input = document.getElementById("morvex-native-drop");
      if (!input) throw new Error("工作台尚未就绪，请稍后重新拖入。");
      const transfer = new DataTransfer();
      for (const file of files) transfer.items.add(file);
      input.files = transfer.files;
      input.dispatchEvent(new Event("change", { bubbles: true }));
    } catch (failure) {
      const message = failure === null || failure === undefined ? undefined : failure.message;
      window.morvexDropError?.(
        typeof message === "string" && message !== "" ? message : String(failure));
    } finally {
      processing = false;
      if (pending.length > 0) {
        clearTimeout(timer);
        timer = setTimeout(pump, 100);
      }
    }
  };

  const bootstrap = async () => {
    if (window.location.hostname !== "127.0.0.1") return;
    try {
      const configuration = await window.morvexDesktop("shell-configuration");
      const response = await fetch("/desktop/native/shell-script", {
        method: "GET",
        credentials: "same-origin",
        cache: "no-store",
      });
      if (!response.ok) throw new Error("shell script unavailable");
      const script = document.createElement("script");
      script.text = await response.text();
      (document.head || document.documentElement).appendChild(script);
      script.remove();
      window.morvexShellReady = true;
      document.title = window.morvexTaskWindow
        ? String(window.morvexTaskWindow.title) + " \u00b7 Morvex Agent"
        : "Morvex Agent";
      document.dispatchEvent(
        new CustomEvent("morvex-native-ready", { detail: { managed: configuration.managed } }));
    } catch (failure) {
      window.morvexDropError?.("桌面连接未完成，请重新打开程序。");
    }
  };
  bootstrap();
})();
)JS";

// True only if some "window." is followed at once by the page API object's name and then
// ".invoke(", whose 8 characters give the length compared. The search moves on by one character,
// so an occurrence overlapping an earlier one is still found.
constexpr bool calls_page_api(std::string_view script) {
  std::string_view object = platform::kPageApiObject;
  std::string_view prefix = "window.";
  for (std::size_t at = script.find(prefix); at != std::string_view::npos;
       at = script.find(prefix, at + 1)) {
    // The `&&` order matters during constant evaluation: the second substr starts past the object
    // name, and it is reached only once the name is known to fit inside the script.
    if (script.substr(at + prefix.size(), object.size()) == object &&
        script.substr(at + prefix.size() + object.size(), 8) == ".invoke(") {
      return true;
    }
  }
  return false;
}
// Renaming the page API object without changing the script's calls stops the build here, not in a
// running page.
static_assert(calls_page_api(kBridgeScript), "the bridge must call the host's page API object");

}  // namespace

// A view of the constexpr array's static storage, valid for the whole run. Its initializer is a
// constant expression, so it is set before any dynamic initialization in other files reads it.
const std::string_view BRIDGE_SCRIPT = kBridgeScript;

}  // namespace morvex
