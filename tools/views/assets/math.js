// Typesets the page's math with KaTeX (loaded before this file, only on
// pages that hold math). The TeX stays in its code element until KaTeX has
// drawn it, so without JavaScript, or where KaTeX refuses it, the source is
// what the reader sees; refused math is marked with class math-error.
(function () {
  'use strict';
  if (typeof katex === 'undefined') return;

  function typeset(code, display) {
    var box = document.createElement(display ? 'div' : 'span');
    box.className = display ? 'math-rendered math-rendered-display' : 'math-rendered';
    try {
      katex.render(code.textContent, box, {
        displayMode: display,
        throwOnError: true,
        trust: false,
        strict: 'ignore',
        maxSize: 50,
        maxExpand: 1000,
      });
    } catch (error) {
      code.classList.add('math-error');
      code.title = String(error && error.message ? error.message : error);
      return;
    }
    var replaced = display && code.parentNode.tagName === 'PRE' ? code.parentNode : code;
    replaced.replaceWith(box);
  }

  document.querySelectorAll('code.math-inline').forEach(function (code) { typeset(code, false); });
  document.querySelectorAll('code.math-display, pre.math-display > code').forEach(function (code) {
    typeset(code, true);
  });
})();
