"""Reading the wiki in a browser: the table of contents, crumbs up through
the folders, a folder's own view, a diff side by side, every view on a
phone without sideways scrolling, and the screenshots of these views in
light and dark."""

from urllib.parse import unquote, urlsplit

from selenium.webdriver.common.by import By

from conftest import PHONE, click_and_wait, element, elements, screenshot, set_viewport


def path_of(driver):
    return unquote(urlsplit(driver.current_url).path)


def set_dark(driver, dark):
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
        "features": [{"name": "prefers-color-scheme", "value": "dark" if dark else "light"}]})


GUIDE = """# Getting started

Everything a newcomer needs on the first day.

## Build

```cpp
// The whole build, from a fresh clone.
int main(int argc, char **argv) { return build("everything", argc > 1 ? argv[1] : "release"); }
```

## Run the tests

```sh
ctest --test-dir build --output-on-failure -j8  # all of them, a very long line to show how it wraps
```

### Under the sanitizers

Run `bash .ci/run` for AddressSanitizer and UndefinedBehaviorSanitizer.

### Only the browser tests

| Label | What | Takes |
|-------|------|-------|
| browser | headless Chromium | a minute |

## Ask for help

Ask in [[Chat]], or read the [[Guide/Style|style guide]].
""" + "\n".join(f"Paragraph {n} of the long tail, so that the page scrolls." for n in range(40)) + "\n"


def fill_wiki(wiki):
    wiki.save("Home", "# Team wiki\n\nStart with [[Guide/Start]].\n", author="Ann Example <ann@example.org>")
    wiki.save("Guide/Start", GUIDE.replace("Everything", "All"), author="Bo Tester <bo@example.org>",
              message="First guide")
    wiki.save("Guide/Start", GUIDE, author="Cy Third <cy@example.org>", message="Say everything")
    wiki.save("Guide/Style", "Keep functions short.\n", author="Cy Third <cy@example.org>")
    wiki.save("Guide/Deep/Notes", "Notes deep in the guide.\n")
    wiki.save("Guide/_Sidebar", "**Guide**\n\n- [[Guide/Start|Start]]\n- [[Guide/Style|Style]]\n")
    wiki.save("_Footer", "This wiki belongs to the team. Questions go to [[Chat]].\n")


def test_follow_a_link_of_the_contents(wiki, server, browser):
    fill_wiki(wiki)
    browser.get(server.at("/wiki/Guide/Start"))
    assert element(browser, "main > h1").text == "Getting started"
    entries = elements(browser, "nav#toc a")
    assert [a.text for a in entries] == ["Build", "Run the tests", "Under the sanitizers", "Only the browser tests",
                                         "Ask for help"]
    # Nested by level: the third-level headings sit in the second one's list.
    nested = elements(browser, "nav#toc > ul > li > ul a")
    assert [a.text for a in nested] == ["Under the sanitizers", "Only the browser tests"]
    assert browser.execute_script("return window.scrollY") == 0
    entries[4].click()
    assert urlsplit(browser.current_url).fragment == "ask-for-help"
    heading = element(browser, "h2#ask-for-help")
    top = browser.execute_script("return arguments[0].getBoundingClientRect().top", heading)
    assert browser.execute_script("return window.scrollY") > 0
    assert 0 <= top < 50
    # Its own self-link names the same place.
    anchor = heading.find_element(By.CSS_SELECTOR, "a.anchor")
    assert urlsplit(anchor.get_attribute("href")).fragment == "ask-for-help"
    # Highlighted code: coloured by classes, in the page's own colours.
    keyword = element(browser, "code.language-cpp .hl-type")
    assert keyword.text == "int"
    assert keyword.value_of_css_property("color") != element(browser, "code.language-cpp").value_of_css_property("color")


def test_up_through_the_crumbs_and_into_a_folder(wiki, server, browser):
    fill_wiki(wiki)
    browser.get(server.at("/wiki/Guide/Deep/Notes"))
    crumbs = elements(browser, "nav#crumbs a")
    assert [a.text for a in crumbs] == ["Guide", "Deep"]
    # The guide's sidebar is shown below its folder too; the footer on every page.
    assert "Style" in element(browser, "aside#sidebar").text
    assert "belongs to the team" in element(browser, "footer#page-footer").text
    assert element(browser, "footer#last-edited").text.startswith("Last edited by Ann Example")
    click_and_wait(browser, crumbs[1])
    assert path_of(browser) == "/wiki/Guide/Deep"
    assert [a.text for a in elements(browser, "ul#folder a")] == ["Notes"]
    click_and_wait(browser, element(browser, "nav#crumbs a"))
    assert path_of(browser) == "/wiki/Guide"
    assert [a.text for a in elements(browser, "ul#folder a")] == ["Deep/", "Start", "Style"]
    assert element(browser, "a#create-link").get_attribute("href").endswith("/edit/Guide")

    # From the page list, a folder's name opens it.
    browser.get(server.at("/pages"))
    assert "_Sidebar" not in element(browser, "ul#pages").text
    click_and_wait(browser, element(browser, 'ul#pages li.folder > a[href="/wiki/Guide"]'))
    assert path_of(browser) == "/wiki/Guide"
    click_and_wait(browser, element(browser, 'ul#folder a[href="/wiki/Guide/Deep"]'))
    assert [a.text for a in elements(browser, "ul#folder a")] == ["Notes"]


def test_a_diff_side_by_side(wiki, server, browser):
    fill_wiki(wiki)
    browser.get(server.at("/history/Guide/Start"))
    click_and_wait(browser, browser.find_element(By.XPATH, "//button[contains(., 'Compare')]"))
    table = element(browser, "table#diff.unified")
    assert "diff --git" not in table.text and "@@" not in table.text
    assert [d.text for d in elements(browser, "table#diff del")] == ["All"]
    assert [i.text for i in elements(browser, "table#diff ins")] == ["Everything"]
    click_and_wait(browser, element(browser, "a#split-link"))
    row = element(browser, "table#diff.split td.code.del").find_element(By.XPATH, "..")
    cells = row.find_elements(By.CSS_SELECTOR, "td")
    assert [c.text for c in cells] == ["3", "All a newcomer needs on the first day.",
                                       "3", "Everything a newcomer needs on the first day."]
    assert cells[1].find_element(By.TAG_NAME, "del").text == "All"
    assert cells[3].find_element(By.TAG_NAME, "ins").text == "Everything"
    # Old and new stand side by side: the new cell starts right of the old one.
    assert cells[3].location["x"] > cells[1].location["x"] + cells[1].size["width"] - 1


def test_no_view_scrolls_sideways_on_a_phone(wiki, server, browser):
    fill_wiki(wiki)
    for n in range(12):
        wiki.save("Guide/Start", GUIDE + f"\nEdit {n}.\n", author="Someone With A Rather Long Name <long@example.org>",
                  message=f"A summary long enough to wrap twice on a phone-sized screen, number {n}")
    hashes = wiki.page_log("Guide/Start")
    views = ["/wiki/Guide/Start", "/wiki/Guide", "/wiki/Guide/Deep/Notes", "/history/Guide/Start", "/recent", "/pages",
             f"/diff/Guide/Start?from={hashes[-1]}&to={hashes[0]}",
             f"/diff/Guide/Start?from={hashes[-1]}&to={hashes[0]}&view=split", "/edit/Guide/Start", "/search?q=guide",
             "/wiki/Nothing"]
    set_viewport(browser, PHONE)
    for dark in (False, True):
        set_dark(browser, dark)
        for path in views:
            browser.get(server.at(path))
            element(browser, "main")
            width = browser.execute_script("return document.documentElement.scrollWidth")
            viewport = browser.execute_script("return window.innerWidth")
            assert width <= viewport, f"{path} is {width} pixels wide on a {viewport}-pixel phone"
    # The history's rows are blocks: each row one above the next, no columns.
    browser.get(server.at("/history/Guide/Start"))
    rows = elements(browser, "table#history tbody tr")
    assert rows[0].value_of_css_property("display") == "flex"
    assert elements(browser, "table#history thead th")[0].is_displayed() is False


def test_screenshots_of_the_reading_views(wiki, server, browser):
    """The reading views in light and dark, at a laptop and a phone size; a
    person looks at them."""
    fill_wiki(wiki)
    hashes = wiki.page_log("Guide/Start")
    views = [
        ("reading-page", "/wiki/Guide/Start"),
        ("reading-folder", "/wiki/Guide"),
        ("reading-diff-split", f"/diff/Guide/Start?from={hashes[-1]}&to={hashes[0]}&view=split"),
        ("reading-history", "/history/Guide/Start"),
        ("reading-recent", "/recent"),
    ]
    for dark in (False, True):
        set_dark(browser, dark)
        for name, path in views:
            browser.get(server.at(path))
            element(browser, "main")
            for shot in screenshot(browser, name + ("-dark" if dark else "")):
                assert shot.stat().st_size > 0
    set_dark(browser, False)
