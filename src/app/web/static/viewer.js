// The viewer's controls: ← and → walk the list, F and L toggle favourite and legendary,
// Delete deletes and moves on, and a recent deletion can be taken back while its
// restore window lasts.
(function () {
  "use strict";

  var viewer = document.getElementById("viewer");
  if (!viewer) return;
  var id = viewer.getAttribute("data-id");
  var query = viewer.getAttribute("data-query") || "";
  var prevHref = viewer.getAttribute("data-prev");
  var nextHref = viewer.getAttribute("data-next");
  var backHref = viewer.getAttribute("data-back") || "/";
  var notice = document.getElementById("viewer-notice");
  var favButton = document.getElementById("fav-button");
  var legendButton = document.getElementById("legend-button");
  var deleteButton = document.getElementById("delete-button");
  var statusLabel = document.getElementById("status-label");
  var DELETED_KEY = "hotami.lastDeleted";
  var busy = false;

  function say(text, isError) {
    notice.textContent = text;
    notice.classList.toggle("error", !!isError);
    notice.hidden = false;
  }

  function postJson(path) {
    return fetch(path, { method: "POST", credentials: "same-origin", headers: { Accept: "application/json" } })
      .then(function (response) {
        if (response.redirected) { window.location.reload(); throw new Error("ログインが必要です"); }
        return response.json().catch(function () { return {}; }).then(function (body) {
          if (!response.ok) throw new Error(typeof body.detail === "string" ? body.detail : "HTTP " + response.status);
          return body;
        });
      });
  }

  function setPressed(button, on) {
    if (!button) return;
    button.classList.toggle("on", on);
    button.setAttribute("aria-pressed", on ? "true" : "false");
  }

  function showFlags(flags) {
    setPressed(favButton, flags.is_favorite);
    setPressed(legendButton, flags.is_legendary);
    if (deleteButton) deleteButton.disabled = !flags.can_delete;
    if (statusLabel) statusLabel.textContent = flags.is_legendary ? "殿堂入り" : flags.is_favorite ? "お気に入り" : "未確認";
  }

  function toggle(kind) {
    if (busy) return;
    busy = true;
    postJson("/api/images/" + id + "/" + kind)
      .then(function (flags) {
        showFlags(flags);
        say(kind === "favorite" ? (flags.is_favorite ? "お気に入りにしました" : "お気に入りを外しました")
                                : (flags.is_legendary ? "殿堂入りにしました" : "殿堂入りを外しました"));
      })
      .catch(function (e) { say(e.message, true); })
      .then(function () { busy = false; });
  }

  function remove() {
    if (busy || !deleteButton) return;
    if (deleteButton.disabled) { say("お気に入り・殿堂入り・レアは削除できません", true); return; }
    busy = true;
    postJson("/api/images/" + id + "/delete" + query)
      .then(function (answer) {
        try {
          window.sessionStorage.setItem(DELETED_KEY, JSON.stringify({
            id: id, until: Date.now() + answer.restore_seconds * 1000 }));
        } catch (e) { /* private mode: no restore offer on the next page */ }
        window.location.href = answer.next_id !== null ? "/view/" + answer.next_id + query : backHref;
      })
      .catch(function (e) { busy = false; say(e.message, true); });
  }

  function restore(deletedId) {
    return fetch("/images/" + deletedId + "/restore", { method: "POST", credentials: "same-origin", redirect: "manual" })
      .then(function (response) {
        if (response.type !== "opaqueredirect" && !response.ok) {
          return response.text().then(function () { throw new Error("復活期限（15分）が過ぎています"); });
        }
      });
  }

  // Offers to take back the deletion made on the previous page.
  function offerRestore() {
    var raw = null;
    try { raw = window.sessionStorage.getItem(DELETED_KEY); } catch (e) { return; }
    if (!raw) return;
    var last;
    try { last = JSON.parse(raw); } catch (e) { return; }
    var seconds = Math.floor((last.until - Date.now()) / 1000);
    if (seconds <= 0 || last.id === id) {
      window.sessionStorage.removeItem(DELETED_KEY);
      return;
    }
    notice.textContent = "";
    notice.classList.remove("error");
    var text = document.createElement("span");
    text.textContent = "#" + last.id + " を削除しました ";
    var form = document.createElement("form");
    form.className = "inline-form";
    var button = document.createElement("button");
    button.type = "submit";
    button.className = "button small";
    button.id = "undo-delete";
    button.textContent = "元に戻す";
    var countdown = document.createElement("span");
    countdown.className = "countdown";
    countdown.setAttribute("data-seconds", String(seconds));
    form.appendChild(button);
    form.appendChild(countdown);
    notice.appendChild(text);
    notice.appendChild(form);
    notice.hidden = false;
    if (window.hotamiPages) window.hotamiPages.enhance(notice);
    form.addEventListener("submit", function (event) {
      event.preventDefault();
      restore(last.id)
        .then(function () {
          window.sessionStorage.removeItem(DELETED_KEY);
          window.location.href = "/view/" + last.id + query;
        })
        .catch(function (e) { say(e.message, true); });
    });
  }

  // The restore form of a deleted record keeps the user in the viewer.
  document.querySelectorAll("form[data-restore-id]").forEach(function (form) {
    form.addEventListener("submit", function (event) {
      event.preventDefault();
      restore(form.getAttribute("data-restore-id"))
        .then(function () { window.location.reload(); })
        .catch(function (e) { say(e.message, true); });
    });
  });

  if (favButton) favButton.addEventListener("click", function () { toggle("favorite"); });
  if (legendButton) legendButton.addEventListener("click", function () { toggle("legendary"); });
  if (deleteButton) deleteButton.addEventListener("click", remove);

  document.addEventListener("keydown", function (event) {
    if (event.ctrlKey || event.metaKey || event.altKey) return;
    var target = event.target;
    var tag = target && target.tagName;
    if (tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || (target && target.isContentEditable)) return;
    // Arrow keys on a focused player seek within the video.
    var onPlayer = tag === "VIDEO";
    switch (event.key) {
      case "ArrowLeft":
        if (onPlayer || !prevHref) return;
        window.location.href = prevHref;
        break;
      case "ArrowRight":
        if (onPlayer || !nextHref) return;
        window.location.href = nextHref;
        break;
      case "f": case "F": toggle("favorite"); break;
      case "l": case "L": toggle("legendary"); break;
      case "Delete": remove(); break;
      case "Escape": window.location.href = backHref; break;
      default: return;
    }
    event.preventDefault();
  });

  offerRestore();
})();
