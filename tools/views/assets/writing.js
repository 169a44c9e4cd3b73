// The editor's writing help, added to a form that works without it: a
// toolbar and shortcuts, Tab in lists, a live preview rendered by the
// server, a question before leaving unsaved text, and a draft kept in this
// browser until the text is saved.
(function () {
  "use strict";
  var writing = document.getElementById("writing");
  var form = document.getElementById("edit");
  var text = form && form.elements.text;
  if (!writing || !text) return;
  var action = form.getAttribute("action");
  var title = decodeURIComponent(action.replace(/^\/edit\//, ""));
  var token = form.elements.token.value;
  var base = form.elements.base.value;
  var saveButton = form.querySelector("button.primary");
  var mac = /Mac|iPhone|iPad/.test(navigator.platform || "");
  var mod = mac ? "\u2318" : "Ctrl+";

  // --- editing the text -------------------------------------------------

  function changed() {
    text.dispatchEvent(new Event("input", { bubbles: true }));
  }
  function lineStart(at) {
    return text.value.lastIndexOf("\n", at - 1) + 1;
  }
  // Puts before and after around the selection (or a placeholder), and
  // selects what is between them.
  function wrap(before, after, placeholder) {
    var start = text.selectionStart, end = text.selectionEnd;
    var inner = text.value.slice(start, end) || placeholder;
    text.focus();
    text.setRangeText(before + inner + after, start, end, "end");
    text.setSelectionRange(start + before.length, start + before.length + inner.length);
    changed();
  }
  // Puts prefix (or numbers) before every line of the selection.
  function prefixLines(prefix) {
    var start = lineStart(text.selectionStart), end = text.selectionEnd;
    var lines = text.value.slice(start, end).split("\n");
    var n = 0;
    var done = lines.map(function (line) {
      n += 1;
      return (prefix === "1. " ? n + ". " : prefix) + line;
    }).join("\n");
    text.focus();
    text.setRangeText(done, start, end, "select");
    changed();
  }
  function insertBlock(block) {
    var at = text.selectionEnd;
    var before = text.value.slice(0, at);
    var lead = before === "" || /\n\n$/.test(before) ? "" : /\n$/.test(before) ? "\n" : "\n\n";
    text.focus();
    text.setRangeText(lead + block + "\n", at, at, "end");
    changed();
  }
  function code() {
    var selected = text.value.slice(text.selectionStart, text.selectionEnd);
    if (selected.indexOf("\n") >= 0) wrap("```\n", "\n```", "");
    else wrap("`", "`", "code");
  }
  function picture() {
    var upload = document.querySelector("form#upload input[type=file]");
    if (upload) upload.click();
  }

  var tools = [
    ["Bold", "B", "b", function () { wrap("**", "**", "bold text"); }],
    ["Italic", "I", "i", function () { wrap("*", "*", "italic text"); }],
    ["Heading", "H", "", function () { prefixLines("## "); }],
    ["Link", "Link", "k", function () { wrap("[", "](https://)", "link text"); }],
    ["Wiki link", "[[ ]]", "", function () { wrap("[[", "]]", "Page"); }],
    null,
    ["Bulleted list", "\u2022 List", "", function () { prefixLines("- "); }],
    ["Numbered list", "1. List", "", function () { prefixLines("1. "); }],
    ["Task", "\u2610 Task", "", function () { prefixLines("- [ ] "); }],
    ["Quote", "\u201C Quote", "", function () { prefixLines("> "); }],
    ["Code", "</>", "", code],
    ["Table", "Table", "", function () {
      insertBlock("| Column | Column |\n| ------ | ------ |\n| Cell   | Cell   |");
    }],
    ["Picture", "Picture", "", picture]
  ];
  var toolbar = document.createElement("div");
  toolbar.className = "toolbar";
  toolbar.setAttribute("role", "toolbar");
  toolbar.setAttribute("aria-label", "Formatting");
  var keys = {};
  tools.forEach(function (tool) {
    if (!tool) {
      var gap = document.createElement("span");
      gap.className = "sep";
      toolbar.appendChild(gap);
      return;
    }
    var button = document.createElement("button");
    button.type = "button";
    button.textContent = tool[1];
    button.title = tool[0] + (tool[2] ? " (" + mod + tool[2].toUpperCase() + ")" : "");
    button.setAttribute("aria-label", tool[0]);
    button.dataset.tool = tool[0].toLowerCase().replace(/ /g, "-");
    button.addEventListener("click", tool[3]);
    if (tool[2]) keys[tool[2]] = tool[3];
    toolbar.appendChild(button);
  });
  var textLabel = text.closest("label");
  form.insertBefore(toolbar, textLabel);
  saveButton.title = "Save (" + mod + "S or " + mod + "Enter)";

  var listLine = /^(\s*)([-*+]|\d+[.)])(\s|$)/;
  // Tab and Shift+Tab move list lines in and out; anywhere else Tab leaves
  // the text as it always does.
  function indent(outdent) {
    var start = lineStart(text.selectionStart), end = text.selectionEnd;
    var lines = text.value.slice(start, end).split("\n");
    if (!lines.every(function (line) { return listLine.test(line); })) return false;
    var done = lines.map(function (line) {
      return outdent ? line.replace(/^ {1,2}|^\t/, "") : "  " + line;
    }).join("\n");
    var caret = text.selectionStart + (done.length - (end - start)) / Math.max(lines.length, 1);
    text.setRangeText(done, start, end, "preserve");
    if (lines.length === 1) text.setSelectionRange(Math.max(start, caret), Math.max(start, caret));
    else text.setSelectionRange(start, start + done.length);
    changed();
    return true;
  }

  function save() {
    guard.leaving = true;
    if (form.requestSubmit) form.requestSubmit(saveButton);
    else saveButton.click();
  }

  text.addEventListener("keydown", function (event) {
    if (event.key === "Tab" && !event.ctrlKey && !event.altKey && !event.metaKey) {
      if (indent(event.shiftKey)) event.preventDefault();
    }
  });
  document.addEventListener("keydown", function (event) {
    if (!(event.ctrlKey || event.metaKey) || event.altKey) return;
    var key = event.key.toLowerCase();
    if (key === "s" || key === "enter") {
      event.preventDefault();
      save();
    } else if (event.shiftKey && key === "p") {
      event.preventDefault();
      togglePreview();
    } else if (!event.shiftKey && keys[key] && document.activeElement === text) {
      event.preventDefault();
      keys[key]();
    }
  });

  // --- the live preview -------------------------------------------------

  var preview = document.createElement("section");
  preview.id = "live-preview";
  preview.setAttribute("aria-label", "Preview");
  preview.setAttribute("aria-live", "off");
  var shown = document.createElement("div");
  shown.id = "live-preview-page";
  preview.appendChild(shown);
  writing.appendChild(preview);
  writing.classList.add("live");

  var tabs = document.createElement("div");
  tabs.className = "write-tabs";
  tabs.setAttribute("role", "tablist");
  function tab(label, previewing) {
    var button = document.createElement("button");
    button.type = "button";
    button.textContent = label;
    button.setAttribute("role", "tab");
    button.id = previewing ? "tab-preview" : "tab-write";
    button.addEventListener("click", function () { showPreview(previewing); });
    tabs.appendChild(button);
    return button;
  }
  var writeTab = tab("Write", false), previewTab = tab("Preview", true);
  form.insertBefore(tabs, toolbar);
  function showPreview(previewing) {
    writing.classList.toggle("previewing", previewing);
    writeTab.setAttribute("aria-selected", String(!previewing));
    previewTab.setAttribute("aria-selected", String(previewing));
    if (previewing) refresh();
    else text.focus();
  }
  function togglePreview() {
    showPreview(!writing.classList.contains("previewing"));
  }
  showPreview(false);
  text.focus();

  // One request at a time: a change made while one is out is sent when
  // it comes back.
  var inFlight = false, again = false, timer = null, lastSent = null;
  function refresh() {
    if (inFlight) {
      again = true;
      return;
    }
    if (text.value === lastSent) return;
    var sent = text.value;
    var data = new FormData();
    data.append("token", token);
    data.append("base", base);
    data.append("fragment", "1");
    data.append("text", sent);
    inFlight = true;
    fetch(action.replace(/^\/edit\//, "/preview/"), { method: "POST", body: data, credentials: "same-origin" })
      .then(function (response) {
        if (!response.ok) throw new Error(response.statusText);
        return response.text();
      })
      .then(function (html) {
        // The server's own renderer made it from escaped text: the same
        // HTML a saved page shows.
        shown.innerHTML = html;
        lastSent = sent;
      })
      .catch(function () {
        shown.textContent = "The preview cannot be shown just now; the text is not affected.";
      })
      .then(function () {
        inFlight = false;
        if (again) {
          again = false;
          refresh();
        }
      });
  }
  function soon() {
    clearTimeout(timer);
    timer = setTimeout(refresh, 300);
  }
  text.addEventListener("input", soon);
  refresh();
  // The preview follows the text's scrolling, in proportion.
  text.addEventListener("scroll", function () {
    var room = text.scrollHeight - text.clientHeight;
    if (room > 0) preview.scrollTop = (preview.scrollHeight - preview.clientHeight) * text.scrollTop / room;
  });

  // --- leaving, and drafts ----------------------------------------------

  var initial = text.value;
  var guard = { leaving: false };
  function dirty() {
    return !guard.leaving && text.value !== initial;
  }
  form.addEventListener("submit", function () {
    guard.leaving = true;
    forget();
  });
  window.addEventListener("beforeunload", function (event) {
    if (!dirty()) return;
    event.preventDefault();
    event.returnValue = "";
  });
  document.addEventListener("click", function (event) {
    var link = event.target.closest && event.target.closest("a[href]");
    if (!link || !dirty() || event.defaultPrevented || link.target) return;
    if (!window.confirm("Leave the editor? Your changes are not saved; a draft stays in this browser.")) {
      event.preventDefault();
      return;
    }
    guard.leaving = true;
  });

  var draftKey = "lorvan-draft:" + location.host + ":" + title;
  function store() {
    return window.localStorage ? window.localStorage : null;
  }
  function forget() {
    try {
      if (store()) store().removeItem(draftKey);
    } catch (e) { /* storage refused: nothing kept */ }
  }
  function keep() {
    try {
      if (!store()) return;
      if (text.value === initial) store().removeItem(draftKey);
      else store().setItem(draftKey, JSON.stringify({ text: text.value, base: base, at: Date.now() }));
    } catch (e) { /* storage full or refused: the page still works */ }
  }
  var keepTimer = null;
  text.addEventListener("input", function () {
    clearTimeout(keepTimer);
    keepTimer = setTimeout(keep, 400);
  });
  window.addEventListener("pagehide", keep);

  function ago(at) {
    var minutes = Math.round((Date.now() - at) / 60000);
    if (minutes < 1) return "less than a minute ago";
    if (minutes < 90) return minutes + (minutes === 1 ? " minute ago" : " minutes ago");
    var hours = Math.round(minutes / 60);
    if (hours < 36) return hours + " hours ago";
    return new Date(at).toLocaleString();
  }
  var draft = null;
  try {
    draft = store() && JSON.parse(store().getItem(draftKey) || "null");
  } catch (e) { draft = null; }
  if (draft && typeof draft.text === "string" && draft.text !== text.value) {
    var offer = document.createElement("div");
    offer.className = "notice draft-offer";
    offer.id = "draft-offer";
    offer.setAttribute("role", "status");
    var restore = document.createElement("button");
    restore.type = "button";
    restore.id = "draft-restore";
    restore.textContent = "Restore your unsaved draft from " + ago(draft.at);
    offer.appendChild(restore);
    var discard = document.createElement("button");
    discard.type = "button";
    discard.id = "draft-discard";
    discard.textContent = "Discard it";
    offer.appendChild(discard);
    if (draft.base && draft.base !== base && /^[0-9a-f]{7,64}$/.test(draft.base) && base) {
      var moved = document.createElement("a");
      moved.id = "draft-changes";
      moved.href = "/diff/" + action.replace(/^\/edit\//, "") + "?from=" + draft.base + "&to=" + base;
      moved.target = "_blank";
      moved.textContent = "The page changed since; see what changed";
      offer.appendChild(moved);
    }
    restore.addEventListener("click", function () {
      text.value = draft.text;
      // Saved as an edit of the text the draft began from, so that the
      // server merges it with what changed since.
      if (draft.base && /^[0-9a-f]{7,64}$/.test(draft.base)) form.elements.base.value = draft.base;
      offer.remove();
      text.focus();
      changed();
    });
    discard.addEventListener("click", function () {
      forget();
      offer.remove();
      text.focus();
    });
    writing.parentNode.insertBefore(offer, writing);
  }
})();
