// Draws the page's ```mermaid blocks with Mermaid (loaded before this file,
// only on pages that hold a diagram), in the page's light or dark theme.
// The source stays visible as code until its drawing is in place, and stays
// if Mermaid refuses it.
//
// The page's policy allows no inline style, so the drawing's <style> becomes
// a constructed stylesheet and its style attributes are set through the
// CSSOM, which the policy allows.
(function () {
  'use strict';
  if (typeof mermaid === 'undefined') return;

  var dark = window.matchMedia && window.matchMedia('(prefers-color-scheme: dark)').matches;
  mermaid.initialize({
    startOnLoad: false,
    securityLevel: 'strict',
    theme: dark ? 'dark' : 'default',
    maxTextSize: 100000,
  });

  function adopt(svgText) {
    // Parsed as HTML, as the labels inside foreignObject are; an inert
    // document runs nothing.
    var svg = new DOMParser().parseFromString(svgText, 'text/html').body.querySelector('svg');
    if (!svg) return null;
    var sheets = [];
    svg.querySelectorAll('style').forEach(function (style) {
      try {
        var sheet = new CSSStyleSheet();
        sheet.replaceSync(style.textContent);
        sheets.push(sheet);
      } catch (error) { /* a sheet the browser cannot read is left out */ }
      style.remove();
    });
    // Each styled element is numbered, and styled again once imported.
    var styles = [];
    [svg].concat(Array.prototype.slice.call(svg.querySelectorAll('[style]'))).forEach(function (element) {
      if (!element.hasAttribute('style')) return;
      element.setAttribute('data-style-n', String(styles.length));
      styles.push(element.getAttribute('style'));
      element.removeAttribute('style');
    });
    svg.querySelectorAll('script').forEach(function (script) { script.remove(); });
    var imported = document.importNode(svg, true);
    [imported].concat(Array.prototype.slice.call(imported.querySelectorAll('[data-style-n]'))).forEach(
      function (element) {
        var n = element.getAttribute('data-style-n');
        if (n === null) return;
        element.style.cssText = styles[Number(n)];
        element.removeAttribute('data-style-n');
      });
    if (sheets.length) document.adoptedStyleSheets = document.adoptedStyleSheets.concat(sheets);
    return imported;
  }

  var blocks = document.querySelectorAll('pre.mermaid-source > code');
  blocks.forEach(function (code, n) {
    var pre = code.parentNode;
    mermaid.render('diagram-' + n, code.textContent).then(function (result) {
      var drawing = adopt(result.svg);
      if (!drawing) throw new Error('Mermaid drew nothing');
      var figure = document.createElement('div');
      figure.className = 'mermaid-diagram';
      figure.appendChild(drawing);
      pre.replaceWith(figure);
    }).catch(function (error) {
      pre.classList.add('mermaid-error');
      pre.title = String(error && error.message ? error.message : error);
      var leftover = document.getElementById('ddiagram-' + n);
      if (leftover) leftover.remove();
    });
  });
})();
