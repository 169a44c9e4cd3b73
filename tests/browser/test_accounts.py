"""Accounts in a browser: signing in, changes credited to the person signed
in whatever the form says, signing out, and a private wiki that shows an
anonymous visitor nothing but the sign-in page."""

from urllib.parse import parse_qs, unquote, urlsplit

import pytest
from selenium.webdriver.common.by import By

from conftest import click_and_wait, element, elements, fill, screenshot, status, submit

PASSWORD = "correct horse battery staple"
SESSION_COOKIE = "lorvan_session"


def path_of(driver):
    return unquote(urlsplit(driver.current_url).path)


def next_of(driver):
    return parse_qs(urlsplit(driver.current_url).query).get("next", [None])[0]


@pytest.fixture
def accounts(wiki):
    wiki.save("Home", "Welcome.\n")
    wiki.save("Plan", "first plan\n", author="Ann Example <ann@example.org>", message="Begin the plan")
    wiki.run("user", "add", "dana", "--email", "dana@example.org", input=PASSWORD + "\n")
    wiki.run("user", "add", "eli", "--email", "eli@example.org", input="another password\n")
    return wiki


def sign_in(driver, name, password):
    form = element(driver, "form#login")
    fill(form.find_element(By.NAME, "name"), name)
    fill(form.find_element(By.NAME, "password"), password)
    submit(driver, form)


def session_of(driver):
    return driver.get_cookie(SESSION_COOKIE)


def test_sign_in_edit_as_that_person_and_sign_out(accounts, serve, browser):
    server = serve()  # an account exists, so anyone may read and only accounts may write
    browser.get(server.at("/wiki/Plan"))
    assert status(browser) == 200 and element(browser, "article#content").text == "first plan"
    assert elements(browser, "#signed-in") == []

    # The editor asks for an account first, and a wrong password is refused.
    browser.get(server.at("/edit/Plan"))
    assert path_of(browser) == "/login" and next_of(browser) == "/edit/Plan"
    sign_in(browser, "dana", "not the password")
    assert status(browser) == 403 and path_of(browser) == "/login"
    assert "wrong" in element(browser, "#login-error").text
    assert session_of(browser) is None

    screenshot(browser, "login")
    sign_in(browser, "dana", PASSWORD)
    assert path_of(browser) == "/edit/Plan"
    assert element(browser, "#signed-in").text == "dana"
    session = session_of(browser)
    assert session["httpOnly"] and session["sameSite"] == "Strict"
    assert len(session["value"]) >= 43  # 256 bits, in hex or base64
    screenshot(browser, "signed-in")

    # The name field shows the account and cannot be changed; a name forced
    # into it anyway is not what the commit carries.
    form = element(browser, "form#edit")
    author = form.find_element(By.NAME, "author")
    assert author.get_attribute("readonly") is not None
    assert "dana" in author.get_attribute("value")
    browser.execute_script("arguments[0].removeAttribute('readonly'); arguments[0].value = arguments[1]",
                           author, "Ann Example <ann@example.org>")
    fill(form.find_element(By.NAME, "text"), "first plan\nsecond step by Dana\n")
    fill(form.find_element(By.NAME, "message"), "Dana's step")
    submit(browser, form)
    assert path_of(browser) == "/wiki/Plan"
    assert accounts.show("Plan") == "first plan\nsecond step by Dana\n"
    assert accounts.git("log", "-1", "--format=%an <%ae>|%s") == "dana <dana@example.org>|Dana's step\n"

    click_and_wait(browser, element(browser, 'main a[href="/history/Plan"]'))
    rows = elements(browser, "table#history tbody tr")
    assert len(rows) == 2
    assert "dana" in rows[0].text and "Dana's step" in rows[0].text
    assert "Ann Example" in rows[1].text

    # Signing out ends the session on the server, not only in this browser.
    submit(browser, element(browser, "form#logout"))
    assert elements(browser, "#signed-in") == []
    element(browser, "header #sign-in-link")
    assert session_of(browser) is None
    browser.add_cookie({"name": SESSION_COOKIE, "value": session["value"], "path": "/"})
    browser.get(server.at("/edit/Plan"))
    assert path_of(browser) == "/login"
    commits = accounts.commit_count()
    browser.get(server.at("/wiki/Plan"))
    assert element(browser, "article#content").text == "first plan second step by Dana"
    assert accounts.commit_count() == commits


def test_two_people_signed_in_are_each_credited(accounts, serve, browsers):
    server = serve("--access", "login-to-edit")
    dana, eli = browsers(), browsers()
    for driver, name, password in ((dana, "dana", PASSWORD), (eli, "eli", "another password")):
        driver.get(server.at("/login"))
        sign_in(driver, name, password)
        assert element(driver, "#signed-in").text == name
    for driver, line in ((dana, "from Dana"), (eli, "from Eli")):
        driver.get(server.at("/edit/Plan"))
        form = element(driver, "form#edit")
        text = form.find_element(By.NAME, "text")
        fill(text, text.get_attribute("value") + line + "\n")
        submit(driver, form)
        assert path_of(driver) == "/wiki/Plan"
    assert accounts.show("Plan") == "first plan\nfrom Dana\nfrom Eli\n"
    assert accounts.page_log("Plan", "%an <%ae>")[:2] == ["eli <eli@example.org>", "dana <dana@example.org>"]


# Every view of a private wiki, and what it would show of the wiki.
PRIVATE_VIEWS = ["/", "/wiki/Plan", "/wiki/Plan?rev=HEAD", "/history/Plan", "/diff/Plan?from=HEAD~1&to=HEAD",
                 "/pages", "/recent", "/search?q=plan", "/edit/Plan", "/delete/Plan", "/wiki/Missing"]


def test_a_private_wiki_shows_an_anonymous_visitor_only_the_sign_in(accounts, serve, browser):
    server = serve("--access", "private")
    for path in PRIVATE_VIEWS:
        browser.get(server.at(path))
        assert path_of(browser) == "/login", path
        element(browser, "form#login")
        shown = element(browser, "body").text
        assert not any(word in shown for word in ("first plan", "Begin the plan", "Plan", "Ann Example")), path
        # The sign-in page keeps its stylesheet.
        assert browser.execute_script("return document.styleSheets.length > 0 && "
                                      "document.styleSheets[0].cssRules.length > 0"), path
    assert accounts.git("status", "--porcelain") == ""


def test_a_private_wiki_after_signing_in(accounts, serve, browser):
    server = serve("--access", "private")
    browser.get(server.at("/api/page/Plan"))
    assert status(browser) == 401 and "first plan" not in element(browser, "body").text

    browser.get(server.at("/history/Plan"))
    assert next_of(browser) == "/history/Plan"
    sign_in(browser, "eli", "another password")
    assert path_of(browser) == "/history/Plan"
    assert "Begin the plan" in element(browser, "table#history").text
    browser.get(server.at("/api/page/Plan"))
    assert status(browser) == 200 and element(browser, "body").text == "first plan"

    browser.get(server.at("/wiki/Plan"))
    submit(browser, element(browser, "form#logout"))
    browser.get(server.at("/wiki/Plan"))
    assert path_of(browser) == "/login"
