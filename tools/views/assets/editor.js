// Uploads from the editor: the upload form sends its file without leaving
// the page, and a picture pasted or dropped into the text is uploaded too.
// Each puts the file's Markdown where the cursor is. On the new page and
// rename forms, the caret goes to the end of the title.
(function () {
  "use strict";
  // A title that starts filled in (a folder, the page's own title) is
  // typed on at its end, not before it.
  var title = document.querySelector("form#new input[name=title], form#rename input[name=to]");
  if (title) {
    var toEnd = function () {
      title.setSelectionRange(title.value.length, title.value.length);
      title.removeEventListener("focus", toEnd);
    };
    // Autofocus may come before or after this script runs.
    if (document.activeElement === title) toEnd();
    else title.addEventListener("focus", toEnd);
  }
  var form = document.getElementById("upload");
  var text = document.querySelector("form#edit textarea[name=text]");
  if (!form || !text) return;
  var token = form.elements.token.value;
  var page = form.elements.page.value;
  var status = document.createElement("p");
  status.id = "upload-status";
  status.setAttribute("role", "status");
  form.after(status);

  function label(name) {
    return name.replace(/[\\[\]*_`]/g, "\\$&");
  }
  function markdown(name, url) {
    var picture = /\.(png|jpe?g|gif|webp)$/i.test(name);
    return (picture ? "![" : "[") + label(name) + "](" + url + ")";
  }
  function insert(snippet) {
    var start = text.selectionStart, end = text.selectionEnd;
    var before = text.value.slice(0, start);
    if (before && !/\s$/.test(before)) snippet = " " + snippet;
    text.setRangeText(snippet, start, end, "end");
    text.focus();
    text.dispatchEvent(new Event("input", { bubbles: true }));
  }
  function stamp() {
    var d = new Date(), two = function (n) { return String(n).padStart(2, "0"); };
    return d.getFullYear() + two(d.getMonth() + 1) + two(d.getDate()) + "-" +
      two(d.getHours()) + two(d.getMinutes()) + two(d.getSeconds());
  }
  function send(file, filename) {
    var data = new FormData();
    data.append("token", token);
    data.append("page", page);
    data.append("file", file, filename || file.name || "file");
    status.textContent = "Uploading " + (filename || file.name) + "\u2026";
    return fetch("/files", { method: "POST", body: data, credentials: "same-origin",
                             headers: { "Accept": "application/json" } })
      .then(function (response) {
        if (!response.ok)
          return response.text().then(function (why) { throw new Error(why.trim() || response.statusText); });
        return response.json();
      })
      .then(function (saved) {
        insert(saved.markdown || markdown(saved.name, saved.url));
        status.textContent = "Uploaded " + saved.name + ".";
      })
      .catch(function (error) {
        status.textContent = "The upload failed: " + error.message;
      });
  }

  form.addEventListener("submit", function (event) {
    var chosen = form.elements.file.files;
    if (!chosen || chosen.length === 0) return;
    event.preventDefault();
    send(chosen[0]).then(function () { form.reset(); });
  });
  text.addEventListener("paste", function (event) {
    var items = event.clipboardData ? event.clipboardData.items : [];
    for (var i = 0; i < items.length; i++) {
      if (items[i].kind === "file" && items[i].type.indexOf("image/") === 0) {
        var file = items[i].getAsFile();
        var extension = (file.type.split("/")[1] || "png").replace("jpeg", "jpg").replace(/[^a-z0-9]/g, "");
        event.preventDefault();
        send(file, "pasted-" + stamp() + "." + extension);
        return;
      }
    }
  });
  text.addEventListener("dragover", function (event) {
    if (event.dataTransfer && Array.prototype.indexOf.call(event.dataTransfer.types, "Files") >= 0)
      event.preventDefault();
  });
  text.addEventListener("drop", function (event) {
    var files = event.dataTransfer ? event.dataTransfer.files : [];
    if (files.length === 0) return;
    event.preventDefault();
    for (var i = 0; i < files.length; i++) send(files[i]);
  });
})();
