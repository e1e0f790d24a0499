// Settings page: maintenance buttons stay disabled while any job runs, so one action is
// not started twice; confirmation for the heavy actions.
(function () {
  "use strict";

  var forms = Array.prototype.slice.call(document.querySelectorAll("form.maintenance-form"));
  var note = document.getElementById("busy-note");
  var submitted = false;

  function setBusy(busy) {
    forms.forEach(function (form) {
      var button = form.querySelector("button[type=submit]");
      if (button) button.disabled = busy;
    });
    if (note) note.hidden = !busy || submitted;
  }

  forms.forEach(function (form) {
    form.addEventListener("submit", function (event) {
      var question = form.getAttribute("data-confirm");
      if (submitted || (question && !window.confirm(question))) {
        event.preventDefault();
        return;
      }
      submitted = true;
      var button = form.querySelector("button[type=submit]");
      if (button) {
        button.classList.add("is-busy");
        button.setAttribute("aria-busy", "true");
        button.textContent = form.getAttribute("data-busy-message") || button.textContent;
      }
      // Disabled after the submission has started, which keeps it going.
      window.setTimeout(function () { setBusy(true); }, 0);
      window.setTimeout(function () { if (window.hotami) window.hotami.refreshStatus(); }, 300);
    });
  });

  function poll() {
    if (submitted) return;  // this page's own action is running; its answer replaces the page
    fetch("/api/status", { headers: { Accept: "application/json" }, credentials: "same-origin" })
      .then(function (response) {
        if (response.redirected || !response.ok) throw new Error("status unavailable");
        return response.json();
      })
      .then(function (status) {
        setBusy(!!status.busy);
        window.setTimeout(poll, status.busy ? 1500 : 4000);
      })
      .catch(function () {});
  }

  // The answer to an action is this page again: bring its outcome into view.
  var outcome = document.querySelector("[data-result], [data-error]");
  if (outcome) outcome.scrollIntoView({ block: "start" });

  if (forms.length) poll();
})();
