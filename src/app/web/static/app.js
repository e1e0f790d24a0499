// Shared page behaviour: the active menu entry and the job status line.
(function () {
  "use strict";

  function markActiveNav() {
    var path = window.location.pathname;
    document.querySelectorAll(".site-nav a").forEach(function (link) {
      var href = link.getAttribute("href");
      var active = href === "/" ? path === "/" || path.indexOf("/view/") === 0 : path.indexOf(href) === 0;
      if (active) {
        link.classList.add("active");
        link.setAttribute("aria-current", "page");
      }
    });
  }

  var bar = document.getElementById("job-status");
  var BUSY_INTERVAL = 1500;
  var IDLE_INTERVAL = 5000;
  var timer = null;
  var seenFinish = null;  // last_finished_at already known when the page loaded or was dismissed
  var firstPoll = true;

  function show(status) {
    var message = bar.querySelector(".job-message");
    var pending = bar.querySelector(".job-pending");
    var finishedNow = status.last_finished_at && status.last_finished_at !== seenFinish;
    if (status.busy) {
      message.textContent = status.message;
    } else if (finishedNow && status.last_message) {
      message.textContent = status.last_message;
    }
    pending.textContent = status.pending_downloads > 0 ? "未取得 " + status.pending_downloads + " 件" : "";
    bar.classList.toggle("busy", !!status.busy);
    bar.hidden = !(status.busy || (finishedNow && status.last_message));
  }

  function poll() {
    fetch("/api/status", { headers: { Accept: "application/json" }, credentials: "same-origin" })
      .then(function (response) {
        // A redirect to the login page means the session ended: stop asking.
        if (response.redirected || !response.ok) throw new Error("status unavailable");
        return response.json();
      })
      .then(function (status) {
        if (firstPoll) {
          seenFinish = status.last_finished_at;
          firstPoll = false;
        }
        show(status);
        schedule(status.busy ? BUSY_INTERVAL : IDLE_INTERVAL);
      })
      .catch(function () {
        timer = null;
      });
  }

  function schedule(delay) {
    if (timer) window.clearTimeout(timer);
    timer = window.setTimeout(poll, delay);
  }

  function dismiss(event) {
    event.preventDefault();
    fetch("/api/job/clear", { method: "POST", credentials: "same-origin" })
      .then(function (response) { return response.ok ? response.json() : null; })
      .then(function () {
        bar.hidden = true;
        firstPoll = true;  // what is on the board now counts as seen
        schedule(0);
      })
      .catch(function () { bar.hidden = true; });
  }

  markActiveNav();
  if (bar) {
    bar.querySelector(".job-close-form").addEventListener("submit", dismiss);
    poll();
  }

  // Pages that start a job call this to show it at once.
  window.hotami = { refreshStatus: function () { schedule(0); } };
})();
