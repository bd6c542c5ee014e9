// The start page's script: the failure hook the native side calls, and the retry button.
"use strict";

window.morvexNativeError = function (message) {
  document.getElementById("status").textContent = message;
  document.getElementById("progress").hidden = true;
  document.getElementById("retry").hidden = false;
};

document.getElementById("retry").onclick = function () {
  window.__MORVEX__.invoke("retry_backend").catch(function (error) {
    window.morvexNativeError(String(error));
  });
};
