"""Page text, summaries, author names and search words that try to run a
script: in every view that shows them, nothing runs and no markup that
could run comes through."""

import pytest
from selenium.webdriver.common.by import By

from conftest import assert_no_alert, element, elements, fill, submit, wait

# Each attempt, if it ran, would set window.lorvanRan and raise an alert.
TRAP = """# Trap

<script>window.lorvanRan = 'script'; alert('script')</script>

<img src="/nothing.png" onerror="window.lorvanRan = 'raw img'; alert('raw img')">

<a href="javascript:window.lorvanRan = 'raw link'; alert('raw link')">raw link</a>

<svg onload="window.lorvanRan = 'svg'; alert('svg')"></svg>

<iframe src="javascript:alert('iframe')"></iframe>

[javascript link](javascript:window.lorvanRan='md%20link';alert('md%20link'))

[data link](data:text/html;base64,PHNjcmlwdD5hbGVydCgnZGF0YScpPC9zY3JpcHQ+)

[spaced link]( JaVaScRiPt:alert('case') )

[entity link](&#106;avascript:alert('entity'))

![x" onerror="window.lorvanRan = 'alt'; alert('alt')](/nothing.png)

![alt <img src=/nothing.png onerror=alert('nested')>](/nothing.png)

[[Home" onmouseover="alert('wiki link')|a wiki link]]

`<script>alert('code')</script>`
"""

SUMMARY = "<img src=/nothing.png onerror=\"window.lorvanRan='summary'; alert('summary')\">"
# git trims quotes from the ends of a name, so this one ends in a letter.
AUTHOR = "Eve \" autofocus onfocus=\"window.lorvanRan='author', alert('author')\" x=\"y <eve@example.org>"

# What may not appear in any element of a view.
FIND_DANGER = """
const found = [];
for (const node of document.querySelectorAll('*')) {
    const tag = node.tagName.toLowerCase();
    // The editor's own scripts, from this server, are the only ones allowed.
    if (tag === 'script' && ['/editor.js', '/writing.js'].includes(node.getAttribute('src')) &&
        node.attributes.length === 2 &&
        node.textContent === '')
        continue;
    if (['script', 'iframe', 'object', 'embed', 'svg', 'frame'].includes(tag))
        found.push('<' + tag + '>');
    for (const attribute of node.attributes) {
        const value = attribute.value.trim().toLowerCase();
        if (attribute.name.startsWith('on'))
            found.push(tag + ' ' + attribute.name);
        if (['href', 'src', 'action', 'formaction'].includes(attribute.name) &&
            (value.startsWith('javascript:') || value.startsWith('data:') || value.startsWith('vbscript:')))
            found.push(tag + ' ' + attribute.name + '=' + value);
    }
}
return found;
"""


def assert_nothing_ran(driver):
    assert_no_alert(driver)
    assert driver.execute_script("return window.lorvanRan === undefined"), driver.execute_script(
        "return window.lorvanRan")
    assert driver.execute_script(FIND_DANGER) == []


@pytest.fixture
def trapped(wiki):
    wiki.save("Home", "Welcome.\n")
    wiki.save("Trap", TRAP, author=AUTHOR, message=SUMMARY)
    wiki.save("Trap", TRAP + "\nOne more line.\n", author=AUTHOR, message=SUMMARY)
    return wiki


@pytest.mark.parametrize("path", [
    "/wiki/Trap",
    "/edit/Trap",
    "/history/Trap",
    "/diff/Trap?from=HEAD~1&to=HEAD",
    "/recent",
    "/search?q=%3Cscript%3Ealert(1)%3C%2Fscript%3E",
    "/search?q=trap",
    "/wiki/Trap?rev=%3Cscript%3Ealert('rev')%3C%2Fscript%3E",
    "/pages?prefix=%22%3E%3Cscript%3Ealert('prefix')%3C%2Fscript%3E",
])
def test_nothing_runs(trapped, server, browser, path):
    browser.get(server.at(path))
    element(browser, "main")
    assert_nothing_ran(browser)


def test_the_page_shows_the_attempts_as_text_and_clicking_runs_nothing(trapped, server, browser):
    browser.get(server.at("/wiki/Trap"))
    content = element(browser, "article#content")
    # Raw HTML outside GitHub's safe subset comes out as text a reader can
    # see; an allowed element keeps none of its handlers.
    assert "<script>window.lorvanRan = 'script'; alert('script')</script>" in content.text
    raw_images = content.find_elements(By.CSS_SELECTOR, 'img[src="/nothing.png"]')
    assert raw_images and all(image.get_attribute("onerror") is None for image in raw_images)
    # The editor holds the text exactly.
    browser.get(server.at("/edit/Trap"))
    assert element(browser, 'textarea[name="text"]').get_attribute("value") == TRAP + "\nOne more line.\n"

    # Links whose target was dropped keep their words.
    browser.get(server.at("/wiki/Trap"))
    for words in ("javascript link", "data link", "spaced link", "entity link", "a wiki link"):
        assert words in element(browser, "article#content").text
    for index in range(len(elements(browser, "article#content a"))):
        link = elements(browser, "article#content a")[index]
        browser.execute_script("arguments[0].scrollIntoView()", link)
        link.click()
        assert_nothing_ran(browser)
        if browser.current_url != server.at("/wiki/Trap"):
            browser.get(server.at("/wiki/Trap"))
    # An image's alt text keeps its quotes as words, not as attributes.
    images = elements(browser, "article#content img")
    assert images and all(image.get_attribute("onerror") is None for image in images)
    assert "x\" onerror=\"window.lorvanRan = 'alt'; alert('alt')" in [image.get_attribute("alt") for image in images]


def test_the_summary_and_author_are_shown_as_text(trapped, server, browser):
    for path, where in (("/history/Trap", "table#history"), ("/recent", "table#recent")):
        browser.get(server.at(path))
        shown = element(browser, where).text
        assert SUMMARY in shown
        assert AUTHOR.split(" <")[0] in shown
        assert elements(browser, f"{where} img") == []


def test_an_author_name_from_the_form_stays_text_in_the_next_editor(trapped, server, browser):
    browser.get(server.at("/edit/Trap"))
    form = element(browser, "form#edit")
    fill(form.find_element(By.NAME, "text"), "Defused.\n")
    fill(form.find_element(By.NAME, "author"), AUTHOR)
    commits = trapped.commit_count()
    submit(browser, form)
    assert trapped.commit_count() == commits + 1
    assert trapped.git("log", "-1", "--format=%an <%ae>") == AUTHOR + "\n"
    # The remembered name comes back inside an attribute of the editor.
    browser.get(server.at("/edit/Trap"))
    assert element(browser, 'input[name="author"]').get_attribute("value") == AUTHOR
    assert_nothing_ran(browser)


def test_the_policy_stops_a_script_that_gets_into_the_page(trapped, server, browser):
    """Were a script to slip past the escaping, the browser itself refuses to
    run it: every response carries the policy, and Chromium enforces it."""
    browser.get(server.at("/wiki/Trap"))
    element(browser, "article#content")
    headers = browser.execute_async_script(
        "const done = arguments[arguments.length - 1];"
        "fetch(location.href).then(r => done(Object.fromEntries(r.headers.entries())))"
        ".catch(e => done({error: String(e)}))")
    assert "default-src 'self'" in headers["content-security-policy"]
    assert "frame-ancestors 'none'" in headers["content-security-policy"]
    assert headers["x-content-type-options"] == "nosniff"
    assert headers["referrer-policy"] == "same-origin"

    browser.execute_script(
        "window.lorvanRefused = [];"
        "document.addEventListener('securitypolicyviolation', e => window.lorvanRefused.push(e.violatedDirective));"
        "const inline = document.createElement('script');"
        "inline.textContent = \"window.lorvanRan = 'inline'\";"
        "document.body.appendChild(inline);"
        "const handler = document.createElement('img');"
        "handler.setAttribute('onerror', \"window.lorvanRan = 'handler'\");"
        "handler.src = '/nothing.png';"
        "document.body.appendChild(handler);")
    refused = wait(browser).until(lambda driver: driver.execute_script(
        "return window.lorvanRefused.length >= 2 && window.lorvanRefused"))
    assert all(directive.startswith("script-src") for directive in refused), refused
    assert browser.execute_script("return window.lorvanRan === undefined")
    assert_no_alert(browser)
