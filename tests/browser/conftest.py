"""Fixtures of the browser tests: a temporary wiki made with the built
`lorvan` command, `lorvan serve` on a loopback port the OS picks, and
headless Chromium sessions driven by Selenium.

Run with the system's Python (Debian's python3-selenium):

    LORVAN_COMMAND=build/tools/lorvan /usr/bin/python3 -m pytest tests/browser

LORVAN_SCREENSHOT_DIR names the folder the screenshots go to (CTest gives
one in the build tree; docs/screenshots holds the committed set)."""

import dataclasses
import os
import pathlib
import re
import shutil
import signal
import subprocess
import time

import pytest
from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException, WebDriverException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support import expected_conditions
from selenium.webdriver.support.ui import WebDriverWait

SOURCE_ROOT = pathlib.Path(__file__).resolve().parents[2]
COMMAND = pathlib.Path(os.environ.get("LORVAN_COMMAND", SOURCE_ROOT / "build" / "tools" / "lorvan"))

# Every wait is bounded: a server that does not start, a page that does not
# load or an element that never appears fails the test instead of hanging.
COMMAND_SECONDS = 30
START_SECONDS = 15
STOP_SECONDS = 15
WAIT_SECONDS = 10
PAGE_LOAD_SECONDS = 20

LAPTOP = (1280, 800)
PHONE = (390, 844)

for name in list(os.environ):
    if name.startswith("GIT_"):
        del os.environ[name]


def isolated_env(home):
    """The environment of the command and the server: git sees no
    configuration but the wiki's own, and speaks English."""
    env = dict(os.environ)
    env.update(HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"), GIT_CONFIG_NOSYSTEM="1", LC_ALL="C")
    env.pop("LORVAN_WIKI", None)
    return env


@dataclasses.dataclass
class Wiki:
    """A wiki in a temporary folder, changed and inspected through the
    `lorvan` command and git itself."""

    root: pathlib.Path
    env: dict

    def run(self, *args, input=None, check=True):
        """The command's standard output; fails the test when it fails."""
        done = subprocess.run([str(COMMAND), "--wiki", str(self.root), "--no-pager", *args], input=input,
                              capture_output=True, text=True, env=self.env, timeout=COMMAND_SECONDS)
        if check and done.returncode != 0:
            pytest.fail(f"lorvan {' '.join(args)} exited {done.returncode}: {done.stderr}")
        return done.stdout

    def save(self, title, text, author="Ann Example <ann@example.org>", message=None):
        args = ["save", title, "--author", author]
        if message is not None:
            args += ["-m", message]
        self.run(*args, input=text)

    def show(self, title, rev=None):
        return self.run("show", title, *([rev] if rev else []))

    def exists(self, title):
        return (self.root / "pages" / f"{title}.wiki").is_file()

    def git(self, *args):
        done = subprocess.run(["git", "-C", str(self.root), *args], capture_output=True, text=True,
                              env=self.env, timeout=COMMAND_SECONDS, check=True)
        return done.stdout

    def head(self):
        return self.git("rev-parse", "HEAD").strip()

    def commit_count(self):
        return int(self.git("rev-list", "--count", "HEAD"))

    def page_log(self, title, format="%H"):
        """git's log of a page's file, one line per commit, newest first."""
        return self.git("log", f"--format={format}", "--", f"pages/{title}.wiki").splitlines()


def serve_available():
    done = subprocess.run([str(COMMAND), "help"], capture_output=True, text=True, timeout=COMMAND_SECONDS)
    return done.returncode == 0 and re.search(r"^\s+serve\s", done.stdout, re.MULTILINE) is not None


@pytest.fixture(scope="session")
def command():
    if not os.access(COMMAND, os.X_OK):
        pytest.fail(f"no lorvan command at {COMMAND}: build it, or set LORVAN_COMMAND")
    if not serve_available():
        pytest.skip(f"{COMMAND} was built without `lorvan serve`")
    return COMMAND


@pytest.fixture
def wiki(command, tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    made = Wiki(tmp_path / "wiki", isolated_env(home))
    made.run("init")
    return made


@dataclasses.dataclass
class Server:
    """A running `lorvan serve`; url ends with a slash."""

    process: subprocess.Popen
    url: str
    output: pathlib.Path
    errors: pathlib.Path

    def at(self, path):
        return self.url + path.lstrip("/")


def start_server(wiki, workdir, *options):
    """Starts `lorvan serve` on 127.0.0.1 and a port the OS picks, and waits,
    for a bounded time, for the line that says where it listens."""
    output = workdir / "serve.out"
    errors = workdir / "serve.err"
    with open(output, "wb") as out, open(errors, "wb") as err:
        process = subprocess.Popen(
            [str(COMMAND), "--wiki", str(wiki.root), "serve", "--listen", "127.0.0.1:0", *options],
            stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=wiki.env)
    announced = re.compile(r"^Serving " + re.escape(str(wiki.root)) + r" at (http://127\.0\.0\.1:[0-9]+/) \(access: [a-z-]+\)$",
                           re.MULTILINE)
    deadline = time.monotonic() + START_SECONDS
    while True:
        found = announced.search(output.read_text(errors="replace"))
        if found:
            return Server(process, found.group(1), output, errors)
        if process.poll() is not None:
            pytest.fail(f"lorvan serve exited {process.returncode} before listening: "
                        f"{errors.read_text(errors='replace')}")
        if time.monotonic() > deadline:
            process.kill()
            process.wait(STOP_SECONDS)
            pytest.fail(f"lorvan serve did not say where it listens within {START_SECONDS} s; "
                        f"standard output: {output.read_text(errors='replace')!r}")
        time.sleep(0.02)


def stop_server(server):
    """SIGTERM, then a bounded wait; a clean stop exits 0."""
    if server.process.poll() is None:
        server.process.send_signal(signal.SIGTERM)
        try:
            server.process.wait(STOP_SECONDS)
        except subprocess.TimeoutExpired:
            server.process.kill()
            server.process.wait(STOP_SECONDS)
            pytest.fail(f"lorvan serve did not stop within {STOP_SECONDS} s of SIGTERM")
    assert server.process.returncode == 0, server.errors.read_text(errors="replace")


@pytest.fixture
def serve(wiki, tmp_path):
    """Starts the server on the test's wiki with the given options (at most
    one server at a time), and stops it at the end of the test."""
    started = []

    def start(*options):
        assert not started, "one server per test"
        started.append(start_server(wiki, tmp_path, *options))
        return started[0]

    yield start
    for server in started:
        stop_server(server)


@pytest.fixture
def server(serve):
    return serve()


def find_program(setting, *names):
    if os.environ.get(setting):
        return os.environ[setting]
    for name in names:
        if shutil.which(name):
            return shutil.which(name)
    pytest.fail(f"none of {', '.join(names)} on PATH (bash .ci/deps installs them), and {setting} is not set")


def start_browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = find_program("LORVAN_CHROMIUM", "chromium", "chromium-browser")
    for flag in ("--headless", "--disable-gpu", "--disable-dev-shm-usage", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 f"--user-data-dir={profile}", f"--window-size={LAPTOP[0]},{LAPTOP[1]}"):
        options.add_argument(flag)
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    service = Service(executable_path=find_program("LORVAN_CHROMEDRIVER", "chromedriver"))
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_page_load_timeout(PAGE_LOAD_SECONDS)
    driver.set_script_timeout(WAIT_SECONDS)
    set_viewport(driver, LAPTOP)
    return driver


@pytest.fixture
def browsers(request, tmp_path):
    """Opens headless Chromium sessions, each with a fresh empty profile (so
    its own cookies), and quits them at the end of the test."""
    opened = []
    request.node.lorvan_browsers = opened

    def open_browser():
        profile = tmp_path / f"chromium-{len(opened)}"
        profile.mkdir()
        opened.append(start_browser(profile))
        return opened[-1]

    yield open_browser
    for driver in opened:
        driver.quit()


@pytest.fixture
def browser(browsers):
    return browsers()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """When a test fails, each of its browsers saves what it showed, before
    the fixtures close them."""
    report = (yield).get_result()
    if report.when != "call" or not report.failed:
        return
    folder = pathlib.Path(os.environ.get("LORVAN_FAILURE_DIR", SOURCE_ROOT / "build" / "browser-failures"))
    folder.mkdir(parents=True, exist_ok=True)
    name = re.sub(r"[^A-Za-z0-9_.-]+", "_", item.name)[:120]
    for index, driver in enumerate(getattr(item, "lorvan_browsers", [])):
        path = folder / f"{name}-{index}.png"
        try:
            saved = driver.get_screenshot_as_file(str(path))
            where = driver.current_url
        except Exception as error:  # a browser that died cannot show anything
            report.sections.append(("browser", f"no screenshot from browser {index}: {error}"))
            continue
        if saved:
            report.sections.append(("browser", f"browser {index} at {where}: {path}"))


def set_viewport(driver, size):
    """Sets the page's viewport exactly; a phone size also takes the page's
    viewport meta tag into account, as a phone would."""
    width, height = size
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": width, "height": height, "deviceScaleFactor": 1, "mobile": size == PHONE})


def screenshot_dir():
    folder = pathlib.Path(os.environ.get("LORVAN_SCREENSHOT_DIR", SOURCE_ROOT / "build" / "screenshots"))
    folder.mkdir(parents=True, exist_ok=True)
    return folder


def screenshot(driver, name):
    """Saves NAME-laptop.png and NAME-phone.png of the current page, each
    from its top, and leaves the browser at the laptop size."""
    saved = []
    for label, size in (("laptop", LAPTOP), ("phone", PHONE)):
        set_viewport(driver, size)
        driver.execute_script("window.scrollTo(0, 0)")
        path = screenshot_dir() / f"{name}-{label}.png"
        assert driver.get_screenshot_as_file(str(path)), f"could not save {path}"
        saved.append(path)
    set_viewport(driver, LAPTOP)
    return saved


# Small helpers the tests share.

def wait(driver, seconds=WAIT_SECONDS):
    return WebDriverWait(driver, seconds)


def element(driver, css):
    """The first element matching css, waited for."""
    return wait(driver).until(expected_conditions.presence_of_element_located((By.CSS_SELECTOR, css)),
                              f"nothing matches {css} at {driver.current_url}")


def elements(driver, css):
    return driver.find_elements(By.CSS_SELECTOR, css)


def replaced(page):
    """A wait condition: true once `page` (the old document's root) is gone.
    Chromium may answer a query on a node of a document being replaced with
    an inspector error rather than a stale reference; both mean it is gone."""
    def gone(_driver):
        try:
            page.is_enabled()
            return False
        except WebDriverException:
            return True
    return gone


def submit(driver, form):
    """Submits a form the way a person does (its submit button, else the
    form itself) and waits until the next page has replaced this one."""
    page = driver.find_element(By.TAG_NAME, "html")
    buttons = form.find_elements(By.CSS_SELECTOR, "button:not([type=button]):not([type=reset]), input[type=submit]")
    if buttons:
        buttons[0].click()
    else:
        form.submit()
    wait(driver).until(replaced(page))
    element(driver, "body")


def click_and_wait(driver, target):
    page = driver.find_element(By.TAG_NAME, "html")
    target.click()
    wait(driver).until(replaced(page))
    element(driver, "body")


def status(driver):
    """The HTTP status of the document now shown (after redirects, the last
    response's)."""
    return driver.execute_script("return performance.getEntriesByType('navigation')[0].responseStatus")


def fill(field, text):
    """Replaces a field's value with text, typed as a person would, except
    that a long text is set at once (send_keys is slow and turns newlines
    into Enter presses)."""
    field.clear()
    if len(text) < 80 and "\n" not in text:
        field.send_keys(text)
    else:
        field.parent.execute_script(
            "arguments[0].value = arguments[1]; arguments[0].dispatchEvent(new Event('input'))", field, text)


def assert_no_alert(driver):
    try:
        alert = driver.switch_to.alert
    except NoAlertPresentException:
        return
    text = alert.text
    alert.dismiss()
    pytest.fail(f"a script ran: alert({text!r})")
