// The image list loads further chunks of cards as the user nears the end of the grid,
// and stops once every card of the list is shown.
(function () {
  "use strict";

  var grid = document.getElementById("image-grid");
  var end = document.getElementById("grid-end");
  if (!grid || !end) return;

  var total = Number(grid.getAttribute("data-total")) || 0;
  var chunk = Number(grid.getAttribute("data-chunk")) || 100;
  var query = grid.getAttribute("data-query") || "";
  var loading = false;
  var finished = false;
  var label = end.querySelector(".loading-text");

  function shown() { return grid.querySelectorAll(".image-card").length; }

  function finish() {
    finished = true;
    end.classList.add("done");
    label.textContent = total > 0 ? "全 " + total + " 件を表示しました" : "";
    if (observer) observer.disconnect();
  }

  function chunkUrl(offset) {
    return "/api/images/chunk" + (query ? query + "&" : "?") + "offset=" + offset + "&limit=" + chunk;
  }

  function nearEnd() {
    return end.getBoundingClientRect().top < window.innerHeight + 800;
  }

  function loadMore() {
    if (loading || finished) return;
    var offset = shown();
    if (offset >= total) { finish(); return; }
    loading = true;
    end.classList.add("loading");
    label.textContent = "読み込み中…";
    fetch(chunkUrl(offset), { credentials: "same-origin" })
      .then(function (response) {
        if (response.redirected) { window.location.reload(); throw new Error("session ended"); }
        if (!response.ok) throw new Error("HTTP " + response.status);
        return response.text();
      })
      .then(function (html) {
        var template = document.createElement("template");
        template.innerHTML = html;
        var added = template.content.querySelectorAll(".image-card").length;
        grid.appendChild(template.content);
        if (window.hotamiPages) window.hotamiPages.enhance(grid);
        loading = false;
        end.classList.remove("loading");
        // An empty chunk means the list shrank since the page was made.
        if (added === 0 || shown() >= total) { finish(); return; }
        if (nearEnd()) loadMore();
      })
      .catch(function () {
        loading = false;
        end.classList.remove("loading");
        label.textContent = "読み込みに失敗しました。スクロールで再試行します。";
      });
  }

  var observer = null;
  if (shown() >= total) {
    finish();
  } else if ("IntersectionObserver" in window) {
    observer = new IntersectionObserver(function (entries) {
      if (entries.some(function (e) { return e.isIntersecting; })) loadMore();
    }, { rootMargin: "800px 0px" });
    observer.observe(end);
  } else {
    window.addEventListener("scroll", function () { if (nearEnd()) loadMore(); }, { passive: true });
  }
})();
