"""Finding in a browser: ranked search with the words marked, its pages of
results, and the pages that link to a page."""

from urllib.parse import parse_qs, unquote, urlsplit

from selenium.webdriver.common.by import By

from conftest import click_and_wait, element, elements, fill, screenshot, submit


def path_of(driver):
    return unquote(urlsplit(driver.current_url).path)


def test_search_marks_words_and_pages_through_the_results(wiki, server, browser):
    wiki.save("Home", "Welcome. See the [[Garden]].\n")
    wiki.save("Garden", "Tomatoes grow here.\nÉté is the season for tomatoes.\nNothing else.\n")
    for n in range(52):
        wiki.save("Bed %02d" % n, "A bed of tomato plants, number %d.\n" % n)
    browser.get(server.at("/wiki/Home"))
    fill(element(browser, 'header form[action="/search"] input[name="q"]'), "TOMATO ete")
    submit(browser, element(browser, 'header form[action="/search"]'))

    # A prefix and a word without its accent: only Garden has both.
    hits = elements(browser, "ul#results > li")
    assert [hit.find_element(By.TAG_NAME, "a").text for hit in hits] == ["Garden"]
    marks = [m.text for m in hits[0].find_elements(By.TAG_NAME, "mark")]
    assert marks == ["Tomatoes", "Été", "tomatoes"]
    assert "Nothing else." not in hits[0].text
    screenshot(browser, "search-marked")

    browser.get(server.at("/search?q=tomato"))
    assert len(elements(browser, "ul#results > li")) == 50
    click_and_wait(browser, element(browser, "a#next"))
    assert parse_qs(urlsplit(browser.current_url).query)["page"] == ["2"]
    rest = elements(browser, "ul#results > li")
    assert len(rest) == 3
    assert elements(browser, "a#next") == []
    click_and_wait(browser, element(browser, 'a[rel="prev"]'))
    assert len(elements(browser, "ul#results > li")) == 50


def test_a_page_links_to_the_pages_that_link_to_it(wiki, server, browser):
    wiki.save("Home", "Start here.\n")
    wiki.save("Guide", "Back to [[Home]].\n")
    wiki.save("Map", "[the start](/wiki/Home) and [[Home|home]]\n")
    browser.get(server.at("/wiki/Home"))
    link = element(browser, "a#backlinks-link")
    assert link.text == "2 pages link here"
    click_and_wait(browser, link)
    assert path_of(browser) == "/backlinks/Home"
    sources = [a.text for a in elements(browser, "ul#backlinks > li > a")]
    assert sources == ["Guide", "Map"]
    screenshot(browser, "backlinks")
    click_and_wait(browser, element(browser, 'ul#backlinks a[href="/wiki/Map"]'))
    assert path_of(browser) == "/wiki/Map"
