"""Markdown as GitHub writes it, in a browser: math typeset by KaTeX and a
diagram drawn by Mermaid, in light and dark, each script loaded only on the
pages that need it, and hostile math, diagrams and raw HTML that never run."""

from selenium.webdriver.common.by import By

from conftest import assert_no_alert, element, elements, fill, screenshot, wait
from test_reading import set_dark

README = """# Project notes

> [!NOTE]
> Copied from the project's README, as GitHub shows it.

> [!WARNING]
> - the build needs `npm`
> - the first run is slow

Energy is $E = mc^2$, and the sum is

$$
\\sum_{i=1}^{n} i = \\frac{n(n+1)}{2}
$$

```math
\\int_0^1 x^2 \\, dx = \\tfrac{1}{3}
```

Broken math stays readable: $\\frac{1}{$.

```mermaid
graph LR
  Write[Write a page] --> Save{Saved?}
  Save -->|yes| Read[Read it]
  Save -->|no| Write
```

Ship it :rocket: with <kbd>Ctrl</kbd>+<kbd>S</kbd>, x<sup>2</sup>[^why].

<details>
<summary>More</summary>

Hidden until opened.

</details>

[^why]: Footnotes work too.
"""

# The paths of every file a page requested, its own document included.
REQUESTS = "return performance.getEntriesByType('resource').map(e => new URL(e.name).pathname)"


def test_math_and_a_diagram_render_in_light_and_dark(wiki, server, browser):
    wiki.save("Notes", README)
    for dark in (False, True):
        set_dark(browser, dark)
        browser.get(server.at("/wiki/Notes"))
        element(browser, "div.mermaid-diagram svg")
        wait(browser).until(lambda d: len(elements(d, ".math-rendered .katex")) == 3)
        # Inline, the $$ block and the ```math block; the refused one stays
        # as its source, marked.
        assert len(elements(browser, ".math-rendered-display .katex-display")) == 2
        assert [e.text for e in elements(browser, "code.math-error")] == ["\\frac{1}{"]
        svg = element(browser, "div.mermaid-diagram svg")
        assert "Write a page" in svg.text and "Read it" in svg.text
        assert not elements(browser, "pre.mermaid-source")
        # The drawing follows the page's theme: its background nodes are
        # dark on a dark page.
        fill = browser.execute_script(
            "const n = document.querySelector('div.mermaid-diagram svg .node rect, div.mermaid-diagram svg .node polygon');"
            "return getComputedStyle(n).fill")
        channels = [int(c) for c in fill[fill.index("(") + 1:fill.index(")")].split(",")[:3]]
        assert (sum(channels) / 3 < 128) == dark, fill
        assert len(elements(browser, "div.markdown-alert p.markdown-alert-title")) == 2
        assert_no_alert(browser)
        for shot in screenshot(browser, "markdown-github" + ("-dark" if dark else "")):
            assert shot.stat().st_size > 0
    set_dark(browser, False)


def test_scripts_load_only_where_needed(wiki, server, browser):
    wiki.save("Plain", "# Plain\n\nJust words, `$x$` in code, and $5.\n")
    wiki.save("Maths", "# Maths\n\n$x^2$\n")
    wiki.save("Drawing", "# Drawing\n\n```mermaid\ngraph TD; A-->B\n```\n")
    loaded = {}
    for title in ("Plain", "Maths", "Drawing"):
        browser.get(server.at("/wiki/" + title))
        element(browser, "main")
        if title == "Maths":
            element(browser, ".katex")
        if title == "Drawing":
            element(browser, "div.mermaid-diagram svg")
        loaded[title] = browser.execute_script(REQUESTS)
    assert [p for p in loaded["Plain"] if p.endswith((".js", ".css"))] == ["/style.css"]
    assert sorted(p for p in loaded["Maths"] if p.endswith(".js")) == ["/assets/katex/katex.min.js", "/assets/math.js"]
    assert not any("mermaid" in p for p in loaded["Maths"])
    assert sorted(p for p in loaded["Drawing"] if p.endswith(".js")) == ["/assets/diagrams.js",
                                                                          "/assets/mermaid/mermaid.min.js"]
    assert not any("katex" in p for p in loaded["Drawing"])


HOSTILE = """# Hostile

$\\href{javascript:alert('href')}{x}$ and $\\url{javascript:alert('url')}$

$$
\\htmlClass{x}{y} \\includegraphics{javascript:alert(1)}
$$

```mermaid
%%{init: {"securityLevel": "loose", "startOnLoad": true}}%%
graph TD
  A["<img src=/nothing.png onerror=alert('label')>"] --> B
  click A "javascript:alert('click')"
  click B call alert('call')
```

```mermaid
""" + "graph TD\n" + "  A-->B\n" * 200000 + """```

<details><summary>never closed <img src=/nothing.png onerror="alert('details')">
"""

FIND_DANGER = """
const found = [];
for (const node of document.querySelectorAll('*')) {
    const tag = node.tagName.toLowerCase();
    if (tag === 'script' && node.getAttribute('src') && node.getAttribute('src').startsWith('/assets/'))
        continue;
    if (['script', 'iframe', 'object', 'embed', 'foreignobject'].includes(tag) && !node.closest('svg'))
        found.push('<' + tag + '>');
    for (const attribute of node.attributes) {
        const value = attribute.value.trim().toLowerCase();
        if (attribute.name.startsWith('on'))
            found.push(tag + ' ' + attribute.name);
        if (['href', 'src', 'xlink:href', 'action'].includes(attribute.name) &&
            (value.startsWith('javascript:') || value.startsWith('data:')))
            found.push(tag + ' ' + attribute.name + '=' + value);
    }
}
return found;
"""


def test_hostile_math_and_diagrams_never_run(wiki, server, browser):
    wiki.save("Hostile", HOSTILE)
    browser.get(server.at("/wiki/Hostile"))
    # Each diagram is drawn or, refused, left as its source; the one-megabyte
    # one is drawn as Mermaid's "too large" notice.
    wait(browser).until(lambda d: len(elements(d, "div.mermaid-diagram, pre.mermaid-error")) == 2)
    browser.execute_script("document.querySelectorAll('details').forEach(d => d.open = true)")
    for link in elements(browser, "div.mermaid-diagram svg .node"):
        link.click()
    assert_no_alert(browser)
    assert browser.execute_script(FIND_DANGER) == []
    assert "Hostile" in element(browser, "h1").text


def test_the_preview_typesets_math_and_draws_diagrams(wiki, server, browser):
    browser.get(server.at("/edit/Draft"))
    form = element(browser, "form#edit")
    fill(form.find_element(By.NAME, "text"), "# Draft\n\n$a^2 + b^2$ :tada:\n\n```mermaid\ngraph TD; A-->B\n```\n")
    element(browser, "button[name=preview]").click()
    element(browser, "article#preview-content .math-rendered .katex")
    element(browser, "article#preview-content div.mermaid-diagram svg")
    assert "\U0001F389" in element(browser, "article#preview-content").text
    assert_no_alert(browser)
