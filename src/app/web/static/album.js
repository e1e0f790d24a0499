// Album page: loads the items of the chosen filter from the JSON list and shows each one,
// pictures by their thumbnail (linked to the original) and videos as players.
(function () {
  "use strict";

  var grid = document.querySelector(".album-grid");
  var status = document.querySelector(".album-status");
  var buttons = document.querySelectorAll(".album-filter");
  var FILTERS = ["favorite", "rare", "all"];
  var request = 0;

  function currentFilter() {
    var wanted = new URLSearchParams(window.location.search).get("filter");
    return FILTERS.indexOf(wanted) >= 0 ? wanted : "favorite";
  }

  function itemElement(item) {
    var figure = document.createElement("figure");
    figure.className = "album-item";
    figure.dataset.id = String(item.id);
    if (item.is_video) {
      var video = document.createElement("video");
      video.controls = true;
      video.preload = "metadata";
      video.poster = "/thumb/" + item.id;
      video.src = "/original/" + item.id;
      figure.classList.add("album-video");
      figure.appendChild(video);
    } else {
      var link = document.createElement("a");
      link.href = "/original/" + item.id;
      link.target = "_blank";
      link.rel = "noopener";
      var img = document.createElement("img");
      img.loading = "lazy";
      img.alt = "#" + item.id;
      img.src = "/thumb/" + item.id;
      // An item whose thumbnail is gone still has its original.
      img.addEventListener("error", function onError() {
        img.removeEventListener("error", onError);
        img.src = "/original/" + item.id;
      });
      link.appendChild(img);
      figure.appendChild(link);
    }
    return figure;
  }

  function show(filter) {
    var mine = ++request;
    buttons.forEach(function (button) {
      button.setAttribute("aria-pressed", String(button.dataset.filter === filter));
      button.classList.toggle("primary", button.dataset.filter === filter);
    });
    status.textContent = "読み込み中...";
    fetch("/api/nuki/images?filter=" + encodeURIComponent(filter), {
      headers: { Accept: "application/json" },
      credentials: "same-origin",
    })
      .then(function (response) {
        if (response.redirected || !response.ok) throw new Error("HTTP " + response.status);
        return response.json();
      })
      .then(function (items) {
        if (mine !== request) return;
        grid.replaceChildren.apply(grid, items.map(itemElement));
        status.textContent = items.length ? items.length + " 件" : "表示できる項目はありません";
      })
      .catch(function () {
        if (mine === request) status.textContent = "読み込みに失敗しました";
      });
  }

  buttons.forEach(function (button) {
    button.addEventListener("click", function () {
      var filter = button.dataset.filter;
      var url = new URL(window.location.href);
      url.searchParams.set("filter", filter);
      window.history.replaceState(null, "", url);
      show(filter);
    });
  });

  show(currentFilter());
})();
