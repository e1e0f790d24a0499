// Behaviour shared by the list, viewer and thread pages: confirmations, restore
// countdowns, status choices that apply at once, and the busy state of long actions.
(function () {
  "use strict";

  function formatSeconds(total) {
    var m = Math.floor(total / 60);
    var s = total % 60;
    return "残り " + m + ":" + (s < 10 ? "0" : "") + s;
  }

  // Counts down every ".countdown[data-seconds]" below root; at zero the restore
  // button beside it is disabled, as the server would refuse it by then.
  function startCountdowns(root) {
    (root || document).querySelectorAll(".countdown[data-seconds]:not([data-started])").forEach(function (el) {
      el.setAttribute("data-started", "1");
      var deadline = Date.now() + Number(el.getAttribute("data-seconds")) * 1000;
      function tick() {
        var left = Math.max(0, Math.floor((deadline - Date.now()) / 1000));
        if (left <= 0) {
          el.textContent = "期限切れ";
          var form = el.closest("form");
          var button = form && form.querySelector("button");
          if (button) button.disabled = true;
          return;
        }
        el.textContent = formatSeconds(left);
        window.setTimeout(tick, 1000 - ((deadline - Date.now()) % 1000 || 0) + 5);
      }
      tick();
    });
  }

  function enhance(root) {
    startCountdowns(root);
    (root || document).querySelectorAll("select.status-select:not([data-bound])").forEach(function (select) {
      select.setAttribute("data-bound", "1");
      select.addEventListener("change", function () { select.form.submit(); });
    });
  }

  document.addEventListener("submit", function (event) {
    var form = event.target;
    var question = form.getAttribute("data-confirm");
    if (question && !window.confirm(question)) {
      event.preventDefault();
      return;
    }
    if (form.hasAttribute("data-busy-message")) {
      var button = form.querySelector("button[type=submit]");
      if (button) {
        button.classList.add("is-busy");
        button.setAttribute("aria-busy", "true");
      }
      // The job appears on the status line while the request runs.
      window.setTimeout(function () { if (window.hotami) window.hotami.refreshStatus(); }, 300);
    }
  });

  enhance(document);
  window.hotamiPages = { enhance: enhance, formatSeconds: formatSeconds };
})();
