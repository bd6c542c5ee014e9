#include "context/page_api.h"

namespace morvex::context {

std::string_view page_api_bundle() {
  // invoke(command, args) sends {"id","cmd","args"} as the text of a "morvex-ipc-request" event
  // on the document; the host's relay (which alone can reach the native side) takes it by
  // cancelling the event and answers with a "morvex-ipc-response" event carrying {"id","reply"},
  // where reply is {"ok":true,"value":...} or {"ok":false,"error":"..."}. Requests made before
  // the relay listens wait for its "morvex-ipc-ready" event. Each promise settles once.
  return R"js((() => {
  if (Object.prototype.hasOwnProperty.call(window, "__MORVEX__")) return;
  const pending = new Map();
  let waiting = [];
  let nextId = 1;
  const send = (text) => !document.dispatchEvent(
    new CustomEvent("morvex-ipc-request", { detail: text, cancelable: true }));
  document.addEventListener("morvex-ipc-ready", () => {
    const queued = waiting;
    waiting = [];
    for (const text of queued) if (!send(text)) waiting.push(text);
  });
  document.addEventListener("morvex-ipc-response", (event) => {
    let message;
    try {
      message = JSON.parse(event.detail);
    } catch (error) {
      return;
    }
    const call = pending.get(message.id);
    if (!call) return;
    pending.delete(message.id);
    let reply;
    try {
      reply = JSON.parse(message.reply);
    } catch (error) {
      call.reject(String(error));
      return;
    }
    if (reply.ok === true) call.resolve(reply.value);
    else call.reject(reply.error);
  });
  const invoke = (command, args) => new Promise((resolve, reject) => {
    const id = nextId++;
    let text;
    try {
      text = JSON.stringify({ id: id, cmd: command, args: args === undefined ? {} : args });
    } catch (error) {
      reject(error);
      return;
    }
    pending.set(id, { resolve: resolve, reject: reject });
    if (!send(text)) waiting.push(text);
  });
  Object.defineProperty(window, "__MORVEX__", {
    value: Object.freeze({ invoke: invoke }),
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
)js";
}

}  // namespace morvex::context
