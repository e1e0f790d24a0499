// Bookmarks page: confirm before deleting, and keep a download from being sent twice.
(function () {
  "use strict";
  document.querySelectorAll("form.bookmark-delete").forEach(function (form) {
    form.addEventListener("submit", function (event) {
      if (!window.confirm("このブックマークを削除しますか？")) event.preventDefault();
    });
  });
  document.querySelectorAll("form.bookmark-download").forEach(function (form) {
    form.addEventListener("submit", function () {
      var button = form.querySelector("button");
      button.disabled = true;
      button.textContent = "ダウンロード中...";
    });
  });
})();
