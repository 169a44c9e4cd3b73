"""New pages, renames, pictures and attachments, previews, clashes and
restores, as a person does them in a browser: each ends by asking git (or
the page) what happened."""

import base64
import struct
import zlib
from urllib.parse import unquote, urlsplit

from selenium.webdriver.common.by import By

from conftest import click_and_wait, element, elements, fill, screenshot, status, submit, wait


def path_of(driver):
    return unquote(urlsplit(driver.current_url).path)


def png_bytes(width=48, height=32, rgb=(31, 136, 61)):
    """A small valid PNG of one colour, made here so no file needs shipping."""
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    row = b"\x00" + bytes(rgb) * width
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


def shown_pictures(driver):
    """The sources of the page's pictures that the browser loaded and drew."""
    return driver.execute_script(
        "return [...document.querySelectorAll('article#content img')]"
        ".filter(i => i.complete && i.naturalWidth > 0).map(i => new URL(i.src).pathname)")


def open_editor(driver, server, title):
    driver.get(server.at(f"/edit/{title}"))
    return element(driver, "form#edit")


def test_a_new_page_from_the_header_starts_in_the_readers_folder(wiki, server, browser):
    wiki.save("Guide/Start", "How to begin.\n")
    browser.get(server.at("/wiki/Guide/Start"))
    click_and_wait(browser, element(browser, "a#new-page"))
    assert path_of(browser) == "/new"
    title = element(browser, "form#new input[name=title]")
    assert title.get_attribute("value") == "Guide/"
    screenshot(browser, "new-page")
    title.send_keys("Fresh")
    submit(browser, element(browser, "form#new"))
    assert path_of(browser) == "/edit/Guide/Fresh"
    form = element(browser, "form#edit")
    fill(form.find_element(By.NAME, "text"), "A fresh page.\n")
    submit(browser, form)
    assert path_of(browser) == "/wiki/Guide/Fresh"
    assert wiki.show("Guide/Fresh") == "A fresh page.\n"

    # A title that names a page opens it instead.
    click_and_wait(browser, element(browser, "a#new-page"))
    fill(element(browser, "form#new input[name=title]"), "Guide/Start")
    submit(browser, element(browser, "form#new"))
    assert path_of(browser) == "/wiki/Guide/Start"


def test_rename_with_its_links_then_open_an_old_bookmark_and_an_old_link(wiki, server, browser):
    wiki.save("Draft plan", "The plan.\n")
    wiki.save("Overview", "See [[Draft plan]] and [[Draft plan|the plan]].\n")
    browser.get(server.at("/wiki/Draft plan"))
    click_and_wait(browser, element(browser, "a#rename-link"))
    to = element(browser, "form#rename input[name=to]")
    assert to.get_attribute("value") == "Draft plan"
    # The page that links here is named, and updating it is the default.
    update = element(browser, "form#rename input[name=update_links]")
    assert update.is_selected()
    assert "Also update the page that links here" in element(browser, "fieldset#update-links").text
    assert element(browser, "ul#linking").text == "Overview"
    fill(to, "Plans/Final plan")
    screenshot(browser, "rename")
    commits = wiki.commit_count()
    submit(browser, element(browser, "form#rename"))
    assert path_of(browser) == "/wiki/Plans/Final plan" and status(browser) == 200
    assert "The plan." in element(browser, "article#content").text
    assert element(browser, "p.notice[role=status]").text == "Renamed from Draft plan."
    # One commit moved the page and rewrote the link.
    assert wiki.commit_count() == commits + 1
    assert not wiki.exists("Draft plan") and wiki.show("Plans/Final plan") == "The plan.\n"
    assert wiki.show("Overview") == "See [[Plans/Final plan]] and [[Plans/Final plan|the plan]].\n"
    assert wiki.git("log", "-1", "--format=%s") == "Rename Draft plan to Plans/Final plan\n"
    # Its history says where the rename happened.
    browser.get(server.at("/history/Plans/Final plan"))
    assert element(browser, "table#history span.renamed-from").text == "Renamed from Draft plan"
    screenshot(browser, "history-renamed")

    # An old bookmark leads to the page, which says once where it came from.
    browser.get(server.at("/wiki/Draft plan"))
    assert path_of(browser) == "/wiki/Plans/Final plan" and status(browser) == 200
    assert element(browser, "p.notice[role=status]").text == "Renamed from Draft plan."
    screenshot(browser, "renamed")
    browser.get(server.at("/wiki/Plans/Final plan"))
    assert not elements(browser, "p.notice")

    # A link written with the old title, in a page the rename did not
    # touch, leads there too.
    wiki.save("Notes", "Remember [[Draft plan]].\n")
    browser.get(server.at("/wiki/Notes"))
    link = element(browser, "article#content a.wikilink")
    assert "missing" not in link.get_attribute("class")
    click_and_wait(browser, link)
    assert path_of(browser) == "/wiki/Plans/Final plan" and status(browser) == 200

    # Once someone writes a new page under the old title, it wins.
    wiki.save("Draft plan", "A new draft.\n")
    browser.get(server.at("/wiki/Draft plan"))
    assert path_of(browser) == "/wiki/Draft plan" and status(browser) == 200
    assert "A new draft." in element(browser, "article#content").text


def test_upload_a_picture_through_the_form_and_see_it_in_the_page(wiki, server, browser, tmp_path):
    wiki.save("Garden", "Our garden.\n")
    picture = tmp_path / "garden photo.png"
    picture.write_bytes(png_bytes())

    # Without scripts the form posts and the editor gives the Markdown to copy.
    browser.execute_cdp_cmd("Emulation.setScriptExecutionDisabled", {"value": True})
    open_editor(browser, server, "Garden")
    element(browser, "form#upload input[type=file]").send_keys(str(picture))
    submit(browser, element(browser, "form#upload"))
    assert path_of(browser) == "/edit/Garden"
    markdown = element(browser, "#uploaded code").text
    assert markdown == "![garden photo](/files/garden%20photo.png)"
    assert wiki.git("ls-files", "files").splitlines() == ["files/garden photo.png"]
    screenshot(browser, "upload")
    form = element(browser, "form#edit")
    fill(form.find_element(By.NAME, "text"), "Our garden.\n\n" + markdown + "\n")
    submit(browser, form)
    browser.execute_cdp_cmd("Emulation.setScriptExecutionDisabled", {"value": False})
    assert path_of(browser) == "/wiki/Garden"
    assert shown_pictures(browser) == ["/files/garden%20photo.png"]

    # With the script the same form puts the Markdown where the cursor is.
    form = open_editor(browser, server, "Garden")
    text = form.find_element(By.NAME, "text")
    browser.execute_script("arguments[0].setSelectionRange(0, 0)", text)
    element(browser, "form#upload input[type=file]").send_keys(str(picture))
    element(browser, "form#upload button").click()
    wait(browser).until(lambda d: "Uploaded" in element(d, "#upload-status").text)
    # The same bytes again are the same file, not a copy.
    assert text.get_attribute("value").startswith("![garden photo](/files/garden%20photo.png)")
    assert path_of(browser) == "/edit/Garden"
    browser.get(server.at("/files"))
    assert [a.text for a in elements(browser, "ul#files a.file")] == ["garden photo.png"]
    screenshot(browser, "files")


def test_paste_a_picture_into_the_editor(wiki, server, browser):
    wiki.save("Notes/Trip", "Day one.\n")
    form = open_editor(browser, server, "Notes/Trip")
    text = form.find_element(By.NAME, "text")
    browser.execute_script("arguments[0].focus(); arguments[0].setSelectionRange(9, 9)", text)
    # What a browser hands the page when a person pastes a screenshot.
    browser.execute_script("""
        const bytes = Uint8Array.from(atob(arguments[1]), c => c.charCodeAt(0));
        const file = new File([bytes], "image.png", {type: "image/png"});
        const data = new DataTransfer();
        data.items.add(file);
        arguments[0].dispatchEvent(new ClipboardEvent("paste", {clipboardData: data, bubbles: true, cancelable: true}));
        """, text, base64.b64encode(png_bytes(rgb=(9, 105, 218))).decode())
    wait(browser).until(lambda d: "](/files/" in text.get_attribute("value"))
    value = text.get_attribute("value")
    assert value.startswith("Day one.\n![picture](/files/Notes/pasted-") and value.endswith(".png)")
    name = value[value.index("](/files/") + 9:value.index(")", value.index("](/files/"))]
    assert name.startswith("Notes/pasted-")
    assert wiki.git("ls-files", f"files/{name}").strip() == f"files/{name}"
    submit(browser, form)
    assert path_of(browser) == "/wiki/Notes/Trip"
    assert shown_pictures(browser) == [f"/files/{name}"]
    screenshot(browser, "paste")


def test_preview_shows_the_text_and_keeps_it(wiki, server, browser):
    wiki.save("Recipe", "Soup.\n")
    start = wiki.commit_count()
    form = open_editor(browser, server, "Recipe")
    draft = "# Soup\n\n- **leeks**\n- potatoes\n\nSee [[Recipe]].\n"
    fill(form.find_element(By.NAME, "text"), draft)
    page = browser.find_element(By.TAG_NAME, "html")
    element(browser, "button[name=preview]").click()
    wait(browser).until(lambda d: path_of(d) == "/preview/Recipe")
    preview = element(browser, "section#preview")
    assert page is not None and status(browser) == 200
    assert preview.find_element(By.CSS_SELECTOR, "strong").text == "leeks"
    assert preview.location["y"] < element(browser, "form#edit").location["y"]
    assert element(browser, "form#edit textarea[name=text]").get_attribute("value") == draft
    assert wiki.commit_count() == start
    screenshot(browser, "preview")
    submit(browser, element(browser, "form#edit"))
    assert path_of(browser) == "/wiki/Recipe" and wiki.show("Recipe") == draft


def test_a_clash_is_shown_line_beside_line(wiki, server, browsers):
    wiki.save("Shared", "alpha\nbeta\ngamma\n")
    ann, bo = browsers(), browsers()
    ann_form, bo_form = open_editor(ann, server, "Shared"), open_editor(bo, server, "Shared")
    fill(ann_form.find_element(By.NAME, "text"), "alpha\nbeta as Ann has it\ngamma\n")
    submit(ann, ann_form)
    fill(bo_form.find_element(By.NAME, "text"), "alpha\nbeta as Bo has it\ngamma\n")
    submit(bo, bo_form)
    assert status(bo) == 409
    row = element(bo, "table#clash tbody tr")
    assert row.find_element(By.CSS_SELECTOR, "td.ours").text == "beta as Bo has it"
    assert row.find_element(By.CSS_SELECTOR, "td.theirs").text == "beta as Ann has it"
    screenshot(bo, "clash")


def test_a_deleted_page_says_who_and_can_be_restored(wiki, server, browser):
    wiki.save("Minutes", "We met.\n")
    wiki.run("rm", "Minutes", "--author", "Dee Leter <dee@example.org>")
    browser.get(server.at("/wiki/Minutes"))
    assert status(browser) == 404
    said = element(browser, "p#deleted").text
    assert said.startswith("This page was deleted by Dee Leter on ")
    assert path_of(browser) == "/wiki/Minutes"
    assert urlsplit(element(browser, "a#history").get_attribute("href")).path == "/history/Minutes"
    screenshot(browser, "deleted")
    submit(browser, element(browser, "form#restore"))
    assert path_of(browser) == "/wiki/Minutes" and status(browser) == 200
    assert element(browser, "article#content").text == "We met."
    assert wiki.show("Minutes") == "We met.\n"
