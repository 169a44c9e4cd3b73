"""Two people in two browsers edit one page at the same time: changes that
do not overlap are merged, changes that overlap are refused with the
person's own text kept."""

from urllib.parse import unquote, urlsplit

from selenium.webdriver.common.by import By

from conftest import element, fill, screenshot, status, submit

TEXT = "alpha\nbeta\ngamma\ndelta\nepsilon\n"


def open_editor(driver, server, title):
    driver.get(server.at(f"/edit/{title}"))
    form = element(driver, "form#edit")
    return form, form.find_element(By.NAME, "text")


def save_from(driver, form, field, text, author):
    fill(field, text)
    fill(form.find_element(By.NAME, "author"), author)
    submit(driver, form)


def path_of(driver):
    return unquote(urlsplit(driver.current_url).path)


def test_changes_that_do_not_overlap_are_merged(wiki, server, browsers):
    wiki.save("Shared", TEXT)
    ann, bo = browsers(), browsers()
    ann_form, ann_text = open_editor(ann, server, "Shared")
    bo_form, bo_text = open_editor(bo, server, "Shared")
    start = wiki.commit_count()

    save_from(ann, ann_form, ann_text, TEXT.replace("alpha", "ALPHA from Ann"), "Ann Example <ann@example.org>")
    assert path_of(ann) == "/wiki/Shared"
    # Bo's editor still holds the text as it was before Ann saved.
    save_from(bo, bo_form, bo_text, TEXT.replace("epsilon", "EPSILON from Bo"), "Bo Tester <bo@example.org>")

    merged = "ALPHA from Ann\nbeta\ngamma\ndelta\nEPSILON from Bo\n"
    assert path_of(bo) == "/wiki/Shared" and status(bo) == 200
    assert "merge" in element(bo, "main").text.lower()
    shown = element(bo, "article#content").text
    assert "ALPHA from Ann" in shown and "EPSILON from Bo" in shown
    assert wiki.show("Shared") == merged
    assert wiki.commit_count() == start + 2
    assert wiki.page_log("Shared", "%an")[:2] == ["Bo Tester", "Ann Example"]


def test_changes_that_overlap_are_refused_and_keep_the_text(wiki, server, browsers):
    wiki.save("Shared", TEXT)
    ann, bo = browsers(), browsers()
    ann_form, ann_text = open_editor(ann, server, "Shared")
    bo_form, bo_text = open_editor(bo, server, "Shared")

    anns = TEXT.replace("gamma", "gamma, as Ann sees it")
    save_from(ann, ann_form, ann_text, anns, "Ann Example <ann@example.org>")
    saved = wiki.head()
    # Bo rewrote the same line and added a long paragraph of his own.
    bos = TEXT.replace("gamma", "gamma, as Bo sees it") + "\n" + "Bo's long thoughts. " * 40 + "\n"
    save_from(bo, bo_form, bo_text, bos, "Bo Tester <bo@example.org>")

    assert status(bo) == 409
    assert wiki.head() == saved and wiki.show("Shared") == anns
    form = element(bo, "form#edit")
    assert form.find_element(By.NAME, "text").get_attribute("value") == bos
    outside_the_editor = bo.execute_script(
        "const main = document.querySelector('main').cloneNode(true);"
        "main.querySelectorAll('form#edit').forEach(f => f.remove());"
        "return main.textContent")
    assert "gamma, as Ann sees it" in outside_the_editor
    screenshot(bo, "conflict")

    # Bo brings Ann's words in and saves again from the same page.
    resolved = TEXT.replace("gamma", "gamma, as Ann and Bo see it")
    save_from(bo, form, form.find_element(By.NAME, "text"), resolved, "Bo Tester <bo@example.org>")
    assert path_of(bo) == "/wiki/Shared" and status(bo) == 200
    assert wiki.show("Shared") == resolved
    assert wiki.page_log("Shared", "%an")[:2] == ["Bo Tester", "Ann Example"]


def test_two_people_creating_one_page_do_not_overwrite_each_other(wiki, server, browsers):
    wiki.save("Home", "Welcome.\n")
    ann, bo = browsers(), browsers()
    ann_form, ann_text = open_editor(ann, server, "New idea")
    bo_form, bo_text = open_editor(bo, server, "New idea")
    save_from(ann, ann_form, ann_text, "Ann's idea.\n", "Ann Example <ann@example.org>")
    save_from(bo, bo_form, bo_text, "Bo's idea.\n", "Bo Tester <bo@example.org>")

    assert status(bo) == 409
    assert wiki.show("New idea") == "Ann's idea.\n"
    assert element(bo, 'form#edit textarea[name="text"]').get_attribute("value") == "Bo's idea.\n"
