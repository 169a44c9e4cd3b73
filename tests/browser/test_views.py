"""One person in a browser: reading, creating, editing, history, diffs,
rollback, deleting, the page list, recent changes and search."""

from urllib.parse import parse_qs, unquote, urlsplit

from selenium.webdriver.common.by import By

from conftest import click_and_wait, element, elements, fill, screenshot, status, submit


def path_of(driver):
    return unquote(urlsplit(driver.current_url).path)


def query_of(driver):
    return parse_qs(urlsplit(driver.current_url).query)


def content_text(driver):
    return element(driver, "article#content").text


def editor_fields(driver):
    form = element(driver, "form#edit")
    return form, {name: form.find_element(By.NAME, name) for name in ("text", "message", "author", "base")}


def test_a_missing_page_link_leads_to_the_editor_and_creates_the_page(wiki, server, browser):
    wiki.save("Home", "Welcome. Write the [[Meeting notes]] here.\n")
    browser.get(server.url)
    assert path_of(browser) == "/wiki/Home"
    link = element(browser, "article#content a.missing")
    assert link.text == "Meeting notes"

    click_and_wait(browser, link)
    assert path_of(browser) == "/edit/Meeting notes"
    form, fields = editor_fields(browser)
    assert fields["text"].get_attribute("value") == ""
    assert fields["base"].get_attribute("value") == wiki.head()
    fill(fields["text"], "# Monday\n\n- budget\n- hiring\n")
    fill(fields["message"], "First notes")
    fill(fields["author"], "Bo Tester <bo@example.org>")
    submit(browser, form)

    assert path_of(browser) == "/wiki/Meeting notes"
    assert status(browser) == 200
    # The page's leading heading is its title, not shown twice.
    assert element(browser, "main > h1").text == "Monday"
    assert elements(browser, "article#content h1") == []
    assert [li.text for li in elements(browser, "article#content li")] == ["budget", "hiring"]
    assert wiki.show("Meeting notes") == "# Monday\n\n- budget\n- hiring\n"
    assert wiki.git("log", "-1", "--format=%an <%ae>|%s") == "Bo Tester <bo@example.org>|First notes\n"

    # Back on Home the link is an ordinary one now.
    browser.get(server.at("/wiki/Home"))
    assert elements(browser, "article#content a.missing") == []
    assert element(browser, "article#content a").get_attribute("href") == server.at("/wiki/Meeting%20notes")


def test_a_missing_page_is_404_with_a_link_to_create_it(wiki, server, browser):
    wiki.save("Home", "Welcome.\n")
    browser.get(server.at("/wiki/Nowhere/Yet"))
    assert status(browser) == 404
    create = element(browser, "main a.missing")
    click_and_wait(browser, create)
    assert path_of(browser) == "/edit/Nowhere/Yet"
    element(browser, "form#edit")


def test_edit_and_save_keeps_the_text_exactly_and_remembers_the_author(wiki, server, browser):
    wiki.save("Home", "Welcome.\n")
    browser.get(server.at("/wiki/Home"))
    click_and_wait(browser, element(browser, 'main a[href="/edit/Home"]'))
    form, fields = editor_fields(browser)
    assert fields["text"].get_attribute("value") == "Welcome.\n"
    # Lines, a trailing space, a tab and text beyond ASCII survive the form.
    text = "Welcome to the wiki. \n\n\tIndented, \u00e9t\u00e9, \u65e5\u672c, \U0001F600\n\nLast line without newline"
    fill(fields["text"], text)
    fill(fields["message"], "Say more")
    fill(fields["author"], "Bo Tester <bo@example.org>")
    submit(browser, form)

    assert path_of(browser) == "/wiki/Home"
    assert "\u65e5\u672c" in content_text(browser)
    assert wiki.show("Home") == text
    assert wiki.git("log", "-1", "--format=%an|%s") == "Bo Tester|Say more\n"

    # The next editor offers the same name again.
    browser.get(server.at("/edit/Home"))
    _, fields = editor_fields(browser)
    assert fields["author"].get_attribute("value") == "Bo Tester <bo@example.org>"
    assert fields["base"].get_attribute("value") == wiki.head()


def test_the_editor_gives_back_a_text_unchanged(wiki, server, browser):
    # A leading newline (which HTML drops after <textarea>), markup that would
    # close the field, an entity and a text without a final newline.
    text = "\nFirst line after a blank one.\n</textarea><b>bold?</b> &amp; &lt;\n\nno newline at the end"
    wiki.save("Tricky", text)
    commits = wiki.commit_count()
    browser.get(server.at("/edit/Tricky"))
    form, fields = editor_fields(browser)
    assert fields["text"].get_attribute("value") == text
    submit(browser, form)
    assert path_of(browser) == "/wiki/Tricky"
    assert wiki.show("Tricky") == text
    assert wiki.commit_count() == commits


def test_following_a_wiki_link(wiki, server, browser):
    wiki.save("Home", "Start with [[Guide/Start|the guide]].\n")
    wiki.save("Guide/Start", "Step one: read this.\n")
    browser.get(server.at("/wiki/Home"))
    link = element(browser, "article#content a")
    assert link.text == "the guide"
    assert "missing" not in (link.get_attribute("class") or "")
    click_and_wait(browser, link)
    assert path_of(browser) == "/wiki/Guide/Start"
    assert status(browser) == 200
    assert content_text(browser) == "Step one: read this."
    assert element(browser, "h1").text == "Guide/Start"


def test_history_old_revision_diff_and_rollback(wiki, server, browser):
    wiki.save("Plan", "first plan\n", author="Ann Example <ann@example.org>", message="Begin the plan")
    wiki.save("Plan", "first plan\nsecond step\n", author="Bo Tester <bo@example.org>", message="Add a step")
    wiki.save("Plan", "a new plan\nsecond step\n", author="Cy Third <cy@example.org>", message="Rethink")
    hashes = wiki.page_log("Plan")

    browser.get(server.at("/wiki/Plan"))
    click_and_wait(browser, element(browser, 'main a[href="/history/Plan"]'))
    rows = elements(browser, "table#history tbody tr")
    assert len(rows) == 3
    for row, author, summary in zip(rows, ["Cy Third", "Bo Tester", "Ann Example"],
                                    ["Rethink", "Add a step", "Begin the plan"]):
        assert author in row.text and summary in row.text

    # The oldest revision, rendered and marked as old.
    oldest = rows[2].find_element(By.CSS_SELECTOR, 'a[href*="?rev="]')
    assert oldest.text == hashes[2][:7]
    click_and_wait(browser, oldest)
    assert query_of(browser)["rev"][0].startswith(hashes[2][:7])
    assert content_text(browser) == "first plan"
    assert "old revision" in element(browser, "main").text.lower()

    # A diff between the oldest and the newest revision, picked on the history.
    browser.get(server.at("/history/Plan"))
    rows = elements(browser, "table#history tbody tr")
    rows[2].find_element(By.CSS_SELECTOR, 'input[name="from"]').click()
    rows[0].find_element(By.CSS_SELECTOR, 'input[name="to"]').click()
    click_and_wait(browser, browser.find_element(By.XPATH, "//button[contains(., 'Compare')]"))
    assert path_of(browser) == "/diff/Plan"
    assert query_of(browser)["from"] == [hashes[2]] and query_of(browser)["to"] == [hashes[0]]
    assert [line.text for line in elements(browser, "table#diff tr.del td.code")] == ["\u2212first plan"]
    assert [line.text for line in elements(browser, "table#diff tr.add td.code")] == ["+a new plan", "+second step"]

    # Rolling back to the oldest revision from its row asks first, then
    # says what it did and offers the undo.
    browser.get(server.at("/history/Plan"))
    rows = elements(browser, "table#history tbody tr")
    click_and_wait(browser, rows[2].find_element(By.CSS_SELECTOR, "a.rollback"))
    assert len(wiki.page_log("Plan")) == 3
    rollback = element(browser, "form#rollback")
    assert rollback.find_element(By.NAME, "rev").get_attribute("value") == hashes[2]
    submit(browser, rollback)
    assert path_of(browser) == "/wiki/Plan"
    assert content_text(browser) == "first plan"
    assert wiki.show("Plan") == "first plan\n"
    assert len(wiki.page_log("Plan")) == 4
    flash = element(browser, "#flash")
    assert flash.get_attribute("role") == "status"
    assert flash.text == f"Rolled back to {hashes[2][:7]} (undo)"
    submit(browser, flash.find_element(By.TAG_NAME, "form"))
    assert wiki.show("Plan") == "a new plan\nsecond step\n"

    browser.get(server.at("/history/Plan"))
    assert len(elements(browser, "table#history tbody tr")) == 5


def test_delete_asks_first_then_removes_the_page(wiki, server, browser):
    wiki.save("Home", "Welcome.\n")
    wiki.save("Scratch", "Throw this away.\n")
    commits = wiki.commit_count()
    browser.get(server.at("/wiki/Scratch"))
    click_and_wait(browser, element(browser, 'main a[href="/delete/Scratch"]'))
    # The confirmation page changes nothing by itself.
    assert wiki.exists("Scratch") and wiki.commit_count() == commits
    submit(browser, element(browser, 'form[action="/delete/Scratch"]'))

    assert path_of(browser) == "/pages"
    assert [a.text for a in elements(browser, "ul#pages a")] == ["Home"]
    assert not wiki.exists("Scratch") and wiki.commit_count() == commits + 1
    browser.get(server.at("/wiki/Scratch"))
    assert status(browser) == 404


def test_the_page_list_with_a_prefix(wiki, server, browser):
    for title in ("Home", "Guide/Start", "Guide/Setup", "Guidelines", "Notes/Today"):
        wiki.save(title, f"This is {title}.\n")

    def listed():
        return sorted(unquote(urlsplit(a.get_attribute("href")).path) for a in elements(browser, "ul#pages li:not(.folder) > a"))

    browser.get(server.at("/pages"))
    assert listed() == ["/wiki/Guide/Setup", "/wiki/Guide/Start", "/wiki/Guidelines", "/wiki/Home",
                        "/wiki/Notes/Today"]
    # Pages in a folder are grouped under it.
    folder = element(browser, "ul#pages").find_element(By.XPATH, ".//li[starts-with(normalize-space(.), 'Guide/')]")
    assert sorted(a.text for a in folder.find_elements(By.CSS_SELECTOR, ":scope > ul a")) == ["Setup", "Start"]

    browser.get(server.at("/pages?prefix=Guide/"))
    assert listed() == ["/wiki/Guide/Setup", "/wiki/Guide/Start"]
    browser.get(server.at("/pages?prefix=Guide"))
    assert listed() == ["/wiki/Guide/Setup", "/wiki/Guide/Start", "/wiki/Guidelines"]
    browser.get(server.at("/pages?prefix=Nothing"))
    assert listed() == []
    assert status(browser) == 200


def test_recent_changes_link_each_page_and_its_diff(wiki, server, browser):
    wiki.save("Home", "Welcome.\n", message="Open the wiki")
    wiki.save("Notes", "one\n", author="Bo Tester <bo@example.org>", message="Jot a note")
    wiki.save("Notes", "one\ntwo\n", author="Cy Third <cy@example.org>", message="Another note")
    browser.get(server.url)
    click_and_wait(browser, element(browser, 'header a[href="/recent"]'))
    rows = elements(browser, "table#recent tbody tr")
    assert len(rows) == 3
    for row, expected in zip(rows, [("Notes", "Cy Third", "Another note"), ("Notes", "Bo Tester", "Jot a note"),
                                    ("Home", "Ann Example", "Open the wiki")]):
        assert all(part in row.text for part in expected)

    click_and_wait(browser, rows[0].find_element(By.CSS_SELECTOR, 'a[href^="/diff/Notes"]'))
    assert [line.text for line in elements(browser, "table#diff tr.add td.code")] == ["+two"]
    assert elements(browser, "table#diff tr.del") == []

    browser.back()
    click_and_wait(browser, element(browser, 'table#recent tbody tr a[href="/wiki/Notes"]'))
    assert content_text(browser) == "one two"


def test_search_from_the_header_titles_first_any_case(wiki, server, browser):
    wiki.save("Home", "Welcome.\n")
    wiki.save("Apple pie", "Bake it.\n")
    wiki.save("Recipes", "Start with an APPLE.\nThen a Pie crust.\nServe.\n")
    wiki.save("Orchard", "Only apple trees here.\n")
    browser.get(server.at("/wiki/Home"))
    box = element(browser, 'header form[action="/search"] input[name="q"]')
    fill(box, "apple pie")
    submit(browser, element(browser, 'header form[action="/search"]'))

    assert path_of(browser) == "/search" and query_of(browser)["q"] == ["apple pie"]
    hits = elements(browser, "ul#results > li")
    assert [hit.find_element(By.TAG_NAME, "a").text for hit in hits] == ["Apple pie", "Recipes"]
    assert "Start with an APPLE." in hits[1].text and "Then a Pie crust." in hits[1].text
    assert "Serve." not in hits[1].text
    # The box shows the words searched for.
    assert element(browser, 'header input[name="q"]').get_attribute("value") == "apple pie"

    click_and_wait(browser, hits[0].find_element(By.TAG_NAME, "a"))
    assert path_of(browser) == "/wiki/Apple pie"

    browser.get(server.at("/search?q=nothing%20matches"))
    assert elements(browser, "ul#results > li") == []


def test_screenshots_of_the_main_views(wiki, server, browser):
    """Saves the main views at a laptop and a phone size, from a wiki with a
    little of everything; a person looks at them."""
    wiki.save("Home", "Welcome to the team wiki.\n", author="Ann Example <ann@example.org>",
              message="Start the wiki")
    wiki.save("Home", HOME, author="Bo Tester <bo@example.org>", message="Link the guides and the roadmap")
    wiki.save("Guide/Start", "# Getting started\n\nClone, build, run the tests.\n", message="First guide")
    wiki.save("Guide/Style", "Keep functions short.\n", author="Cy Third <cy@example.org>")
    wiki.save("Roadmap", "- [x] library\n- [x] command\n- [ ] web server\n", message="What comes next")
    wiki.save("Home", HOME.replace("Ask in", "Ask questions in"), author="Cy Third <cy@example.org>",
              message="Clearer wording for newcomers")
    hashes = wiki.page_log("Home")

    views = [
        ("page", "/wiki/Home"),
        ("editor", "/edit/Home"),
        ("history", "/history/Home"),
        ("diff", f"/diff/Home?from={hashes[-1]}&to={hashes[0]}"),
        ("pages", "/pages"),
        ("recent", "/recent"),
        ("search", "/search?q=guide"),
        ("missing", "/wiki/Meeting%20notes"),
    ]
    for name, path in views:
        browser.get(server.at(path))
        element(browser, "main")
        for shot in screenshot(browser, name):
            assert shot.stat().st_size > 0


HOME = """# Team wiki

Welcome. This wiki keeps the team's notes; every change is a commit.

## Where to start

- Read [[Guide/Start|the getting-started guide]] and [[Guide/Style]].
- See the [[Roadmap]] for what comes next.
- Write up your [[Meeting notes]].

| Area | Owner | State |
|------|-------|-------|
| Library | Ann | done |
| Web server | Bo | ~~planned~~ in progress |

```
lorvan --wiki notes serve
```

> Ask in the chat when something is unclear.
"""
