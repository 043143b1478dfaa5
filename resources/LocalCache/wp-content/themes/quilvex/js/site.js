// The service site's common script as the client first shows it. It defines the page
// functions the client calls by name and drives the connect button (id "connect-button",
// classes "button-connect" / "button-disconnect"). Page-specific code listens for the
// "quilvex:connect" event to fetch and send a tunnel configuration.
(function () {
  "use strict";

  function post(name, body) {
    var handlers = window.webkit && window.webkit.messageHandlers;
    if (handlers && handlers[name]) handlers[name].postMessage(body);
  }

  function button() {
    return document.getElementById("connect-button");
  }

  function showConnected(on) {
    var b = button();
    if (!b) return;
    b.disabled = false;
    b.classList.toggle("button-disconnect", on);
    b.classList.toggle("button-connect", !on);
    b.classList.toggle("is-on", on);
  }

  function setText(selector, text) {
    var el = document.querySelector(selector);
    if (el) el.textContent = text || "";
  }

  // Tunnel status as the client reports it: 2 is active; 1, 4, 5 are on the way.
  window.setTunnelStatus = function (status) {
    var s = Number(status);
    if (s === 1 || s === 4 || s === 5) {
      var b = button();
      if (b) b.disabled = true;
      return;
    }
    showConnected(s === 2);
  };

  window.setAppVersion = function (version) {
    setText(".qv-app-version", version);
  };

  window.update_country_disp = function (text) {
    setText(".qv-country", text);
  };

  window.locationDispTransion = function (text) {
    setText(".qv-country", text);
  };

  window.op_click_disconn = function () {
    showConnected(false);
  };

  document.addEventListener("DOMContentLoaded", function () {
    var b = button();
    if (!b) return;
    b.addEventListener("click", function () {
      if (b.classList.contains("button-disconnect")) {
        post("discClicked", {});
      } else {
        b.disabled = true;
        document.dispatchEvent(new CustomEvent("quilvex:connect"));
      }
    });
  });
})();
