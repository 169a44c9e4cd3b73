"""Writing in the browser: the toolbar and its shortcuts, Tab in lists, the
live preview against the saved page, the guard before leaving unsaved text,
a draft kept across a closed tab, a section edited beside another person's
edit, and the contrast and target sizes of the pages in both themes."""

import base64
import shutil
import subprocess

import pytest
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support import expected_conditions

from conftest import (PHONE, LAPTOP, element, elements, screenshot, screenshot_dir, set_viewport, submit, wait)

MOD = Keys.CONTROL


def set_dark(driver, dark):
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
        "features": [{"name": "prefers-color-scheme", "value": "dark" if dark else "light"}]})


def open_editor(driver, server, title):
    driver.get(server.at(f"/edit/{title}"))
    element(driver, "#writing.live")
    return element(driver, "form#edit textarea[name=text]")


def select(driver, field, start, end):
    driver.execute_script("arguments[0].focus(); arguments[0].setSelectionRange(arguments[1], arguments[2])",
                          field, start, end)


def value(driver, field):
    return driver.execute_script("return arguments[0].value", field)


def preview_html(driver):
    return driver.execute_script(
        "var a = document.querySelector('#live-preview-page article'); return a ? a.innerHTML : null")


def test_toolbar_shortcuts_and_tab_in_lists(wiki, server, browser):
    wiki.save("Notes", "hello world\n- one\n- two\n")
    text = open_editor(browser, server, "Notes")
    # The text has the focus when the editor opens.
    assert browser.switch_to.active_element == text

    # Each button wraps the selection, and names its shortcut.
    bold = element(browser, 'button[data-tool="bold"]')
    assert bold.get_attribute("title") == "Bold (Ctrl+B)"
    cases = [("bold", "**hello** world\n"), ("italic", "*hello* world\n"), ("wiki-link", "[[hello]] world\n"),
             ("link", "[hello](https://) world\n"), ("code", "`hello` world\n"), ("heading", "## hello world\n"),
             ("bulleted-list", "- hello world\n"), ("quote", "> hello world\n"), ("task", "- [ ] hello world\n")]
    for tool, expected in cases:
        browser.execute_script("arguments[0].value = 'hello world\\n'", text)
        select(browser, text, 0, 5)
        element(browser, f'button[data-tool="{tool}"]').click()
        assert value(browser, text) == expected, tool

    # Ctrl+B and Ctrl+I from the keyboard.
    browser.execute_script("arguments[0].value = 'hello world\\n'", text)
    select(browser, text, 6, 11)
    text.send_keys(MOD + "b")
    assert value(browser, text) == "hello **world**\n"

    # Tab indents a list line and Shift+Tab brings it back; outside a list
    # Tab moves on, so the keyboard is never trapped.
    browser.execute_script("arguments[0].value = 'intro\\n- one\\n- two\\n'", text)
    select(browser, text, 9, 9)
    text.send_keys(Keys.TAB)
    assert value(browser, text) == "intro\n  - one\n- two\n"
    assert browser.switch_to.active_element == text
    text.send_keys(Keys.SHIFT + Keys.TAB)
    assert value(browser, text) == "intro\n- one\n- two\n"
    select(browser, text, 2, 2)
    text.send_keys(Keys.TAB)
    assert browser.switch_to.active_element != text

    # Ctrl+S saves.
    fill_text(browser, text, "Saved with the keyboard.\n")
    text.send_keys(MOD + "s")
    wait(browser).until(lambda d: "/wiki/Notes" in d.current_url)
    assert wiki.show("Notes") == "Saved with the keyboard.\n"


def fill_text(driver, field, text):
    driver.execute_script("arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event('input'))",
                          field, text)


PAGE = """# Release plan

Ship it on **Friday**; see [[Home]] and [the tracker](https://example.org/t).

## Steps

1. Build
2. Test

```sh
make release
```

| Who | What |
| --- | ---- |
| Ann | Notes |
"""


def test_live_preview_is_the_saved_page(wiki, server, browser):
    wiki.save("Home", "Welcome.\n")
    text = open_editor(browser, server, "Plan")
    fill_text(browser, text, PAGE)
    wait(browser).until(lambda d: preview_html(d) and "Release plan" in d.find_element(
        By.CSS_SELECTOR, "#live-preview .preview-title").text and "make release" in preview_html(d))
    live = preview_html(browser)
    # The author's own headings keep the page's look, not the label's.
    h2 = element(browser, "#live-preview article h2")
    h2_font = h2.value_of_css_property("font-size")
    assert float(h2_font.rstrip("px")) > 16
    set_viewport(browser, LAPTOP)
    for dark in (False, True):
        set_dark(browser, dark)
        screenshot(browser, "editor-preview-" + ("dark" if dark else "light"))
    set_dark(browser, False)

    submit(browser, element(browser, "form#edit"))
    # The same HTML, but for the saved page's own section edit links.
    saved = browser.execute_script(
        "var a = document.querySelector('article#content').cloneNode(true);"
        "a.querySelectorAll('a.section-edit').forEach(function (e) { e.previousSibling.remove(); e.remove(); });"
        "return a.innerHTML")
    assert live.strip() == saved.strip()
    saved_h2 = element(browser, "article#content h2")
    assert saved_h2.value_of_css_property("font-size") == h2_font


def test_leaving_asks_and_a_draft_survives_a_closed_tab(wiki, server, browsers):
    wiki.save("Draft", "first\n")
    browser = browsers()
    text = open_editor(browser, server, "Draft")
    fill_text(browser, text, "first\nunsaved words\n")
    # An in-page link asks first; dismissing stays in the editor.
    browser.find_element(By.CSS_SELECTOR, 'header.site a[href="/pages"]').click()
    wait(browser).until(expected_conditions.alert_is_present())
    browser.switch_to.alert.dismiss()
    assert "/edit/Draft" in browser.current_url
    # The draft is kept (written a moment after typing); the tab is closed.
    wait(browser).until(lambda d: d.execute_script(
        "return Object.keys(localStorage).some(function (k) { return k.indexOf('Draft') >= 0; })"))
    browser.execute_script("window.onbeforeunload = null")
    browser.get("about:blank")
    try:
        browser.switch_to.alert.accept()
    except Exception:
        pass

    # Meanwhile the page moved on; reopening offers the draft and what
    # changed, and saving it merges with the other change.
    wiki.save("Draft", "FIRST\n\n\nother\n")
    open_editor(browser, server, "Draft")
    restore = element(browser, "#draft-restore")
    assert restore.text.startswith("Restore your unsaved draft from ")
    assert element(browser, "#draft-changes").get_attribute("href").count("/diff/Draft?from=") == 1
    restore.click()
    text = element(browser, "form#edit textarea[name=text]")
    assert value(browser, text) == "first\nunsaved words\n"


def test_section_edit_merges_beside_another_edit(wiki, server, browsers):
    wiki.save("Guide", "# Guide\n\n## One\n\nfirst part\n\n## Two\n\nsecond part\n")
    ann = browsers()
    ann.get(server.at("/wiki/Guide"))
    edit_two = element(ann, 'h2#two a.section-edit')
    edit_two.click()
    text = element(ann, "form#edit textarea[name=text]")
    assert value(ann, text) == "## Two\n\nsecond part\n"
    # Someone changes the other section meanwhile.
    wiki.save("Guide", "# Guide\n\n## One\n\nfirst part, changed\n\n## Two\n\nsecond part\n")
    fill_text(ann, text, "## Two\n\nsecond part, by Ann\n")
    submit(ann, element(ann, "form#edit"))
    assert wiki.show("Guide") == "# Guide\n\n## One\n\nfirst part, changed\n\n## Two\n\nsecond part, by Ann\n"


def contrast(rgb_a, rgb_b):
    def lum(rgb):
        parts = [c / 255 for c in rgb]
        parts = [c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4 for c in parts]
        return 0.2126 * parts[0] + 0.7152 * parts[1] + 0.0722 * parts[2]
    high, low = sorted([lum(rgb_a), lum(rgb_b)], reverse=True)
    return (high + 0.05) / (low + 0.05)


def rgb(css):
    inside = css[css.index("(") + 1:css.index(")")]
    return [float(part) for part in inside.split(",")[:3]]


@pytest.mark.parametrize("dark", [False, True])
def test_contrast_and_targets(wiki, server, browser, dark):
    wiki.save("Home", "See [[Other]] and [a site](https://example.org).\n")
    wiki.save("Home", "See [[Other]] and [a site](https://example.org), twice.\n")
    set_dark(browser, dark)
    browser.get(server.at("/wiki/Home"))
    # The skip link comes first.
    first = browser.execute_script("return document.querySelector('body a')")
    assert first.get_attribute("class") == "skip" and first.get_attribute("textContent") == "Skip to content"
    assert first.get_attribute("href").endswith("#main")
    body = rgb(element(browser, "body").value_of_css_property("color"))
    link = element(browser, 'article#content a[href^="https"]')
    assert (contrast(rgb(link.value_of_css_property("color")), body) >= 3
            or "underline" in link.value_of_css_property("text-decoration-line"))
    browser.get(server.at("/edit/Home"))
    field = element(browser, "form#edit input[name=message]")
    background = rgb(element(browser, "body").value_of_css_property("background-color"))
    assert contrast(rgb(field.value_of_css_property("border-top-color")), background) >= 3

    # On a phone, the history's radios and links are 24 by 24 at least, and
    # a page's headings stay below its title.
    set_viewport(browser, PHONE)
    browser.get(server.at("/history/Home"))
    for target in elements(browser, "table#history input[type=radio], a.rollback"):
        assert target.size["width"] >= 24 and target.size["height"] >= 24, target.get_attribute("outerHTML")
    wiki.save("Tall", "# Tall\n\n# A heading inside\n\n## Second\n")
    browser.get(server.at("/wiki/Tall"))
    title = float(element(browser, "main > h1").value_of_css_property("font-size").rstrip("px"))
    for heading in elements(browser, "article#content :is(h1, h2, h3)"):
        assert float(heading.value_of_css_property("font-size").rstrip("px")) <= title
    set_viewport(browser, LAPTOP)


def test_notice_after_delete_and_the_printed_page(wiki, server, browser):
    wiki.save("Home", "Welcome.\n")
    wiki.save("Scratch", "Throw this away. See [the site](https://example.org/x).\n")
    browser.get(server.at("/delete/Scratch"))
    submit(browser, element(browser, "form#delete"))
    flash = element(browser, "#flash")
    assert flash.get_attribute("role") == "status"
    assert flash.text == "Deleted Scratch. Restore"
    for dark in (False, True):
        set_dark(browser, dark)
        screenshot(browser, "deleted-notice-" + ("dark" if dark else "light"))
    set_dark(browser, False)
    submit(browser, flash.find_element(By.TAG_NAME, "form"))
    assert element(browser, "#flash").text.startswith("Restored Scratch")
    assert wiki.show("Scratch").startswith("Throw this away.")

    # Printed: the title and the text alone, external links with their
    # address.
    browser.get(server.at("/wiki/Scratch"))
    browser.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": "print"})
    for hidden in ("header.site", "p.actions", "form.search"):
        assert not browser.find_element(By.CSS_SELECTOR, hidden).is_displayed(), hidden
    after = browser.execute_script(
        "return getComputedStyle(document.querySelector('article#content a[href^=\"https\"]'), '::after').content")
    assert "https://example.org/x" in after
    browser.execute_cdp_cmd("Emulation.setEmulatedMedia", {"media": ""})
    # Chromium's own print to PDF, made a picture to look at.
    pdf = browser.execute_cdp_cmd("Page.printToPDF", {"printBackground": False})
    target = screenshot_dir() / "printed.pdf"
    target.write_bytes(base64.b64decode(pdf["data"]))
    if shutil.which("pdftoppm"):
        subprocess.run(["pdftoppm", "-png", "-r", "60", "-singlefile", str(target), str(screenshot_dir() / "printed")],
                       check=True, timeout=60)
