// Front page behaviour: show the reader's language first and, when the service page is
// slow to arrive, a gentle note instead of an endless spinner.
(function () {
  "use strict";

  var SLOW_AFTER_MS = 12000;

  function prefersChinese() {
    var langs = navigator.languages && navigator.languages.length
      ? navigator.languages
      : [navigator.language || ""];
    return String(langs[0] || "").toLowerCase().indexOf("zh") === 0;
  }

  // Put the reader's language on top in every two-language block.
  function orderLanguages() {
    if (!prefersChinese()) return;
    document.documentElement.lang = "zh-Hans";
    var blocks = document.querySelectorAll(".tagline, .status, .slow");
    for (var i = 0; i < blocks.length; i++) {
      var zh = blocks[i].querySelector('[lang="zh-Hans"]');
      if (zh && zh !== blocks[i].firstElementChild) blocks[i].insertBefore(zh, blocks[i].firstElementChild);
    }
  }

  function start() {
    orderLanguages();
    window.setTimeout(function () {
      var slow = document.getElementById("slow");
      if (slow) slow.hidden = false;
    }, SLOW_AFTER_MS);
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start);
  } else {
    start();
  }
})();
