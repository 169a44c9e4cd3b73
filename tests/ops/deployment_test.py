"""The shipped deployment, run: contrib/nginx-lorvan.conf in front of the
server started as contrib/lorvan.service starts it, with only the names,
the ports and the paths changed. A person signs in, reads and saves a page
through nginx over TLS, and git holds the change.

Usage: deployment_test.py SOURCE_DIR LORVAN_COMMAND. Exits 77 (skipped)
where nginx or openssl is not installed.
"""

import http.client
import os
import re
import shlex
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.parse

SKIP = 77
NAME = "wiki.test"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def service_arguments(unit, wiki, port):
    """The arguments of the unit's ExecStart after the program, with this
    wiki, name and port."""
    text = re.sub(r"\\\n", " ", unit)
    line = re.search(r"^ExecStart=(.*)$", text, re.M).group(1)
    args = shlex.split(line)[1:]
    args = [wiki if a == "/var/lib/lorvan/wiki" else a.replace("wiki.example.org", NAME) for a in args]
    return [f"127.0.0.1:{port}" if a == "127.0.0.1:8080" else a for a in args]


def site(conf, name, http_port, https_port, server_port, certs):
    """The shipped site with its names and ports changed."""
    conf = conf.replace("/etc/letsencrypt/live/wiki.example.org", certs)
    conf = conf.replace("wiki.example.org", name)
    conf = re.sub(r"listen 80;", f"listen 127.0.0.1:{http_port};", conf)
    conf = re.sub(r"listen 443 ", f"listen 127.0.0.1:{https_port} ", conf)
    conf = conf.replace("127.0.0.1:8080", f"127.0.0.1:{server_port}")
    # The public port is not 443 here: the browser's Host carries it.
    return conf


def main_conf(work, site_path):
    user = "user root;\n" if os.geteuid() == 0 else ""
    return f"""{user}worker_processes 1;
daemon off;
pid {work}/nginx.pid;
error_log {work}/nginx-error.log;
events {{ worker_connections 64; }}
http {{
    access_log {work}/nginx-access.log;
    client_body_temp_path {work}/body;
    proxy_temp_path {work}/proxy;
    fastcgi_temp_path {work}/fastcgi;
    uwsgi_temp_path {work}/uwsgi;
    scgi_temp_path {work}/scgi;
    include {site_path};
}}
"""


def wait_for_port(port, seconds=10):
    end = time.time() + seconds
    while time.time() < end:
        with socket.socket() as s:
            if s.connect_ex(("127.0.0.1", port)) == 0:
                return True
        time.sleep(0.05)
    return False


class Browser:
    """A client of the public address: TLS to nginx, the public Host, and
    the cookies it is given."""

    def __init__(self, port):
        self.port = port
        self.host = f"{NAME}:{port}"
        self.cookies = {}
        self.context = ssl.create_default_context()
        self.context.check_hostname = False
        self.context.verify_mode = ssl.CERT_NONE

    def request(self, method, path, form=None):
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.context, timeout=10)
        headers = {"Host": self.host}
        if self.cookies:
            headers["Cookie"] = "; ".join(f"{k}={v}" for k, v in self.cookies.items())
        body = None
        if form is not None:
            body = urllib.parse.urlencode(form)
            headers["Content-Type"] = "application/x-www-form-urlencoded"
            headers["Origin"] = f"https://{self.host}"
        conn.request(method, path, body=body, headers=headers)
        res = conn.getresponse()
        text = res.read().decode("utf-8", "replace")
        for value in res.headers.get_all("Set-Cookie") or []:
            pair = value.split(";", 1)[0]
            key, _, val = pair.partition("=")
            self.cookies[key.strip()] = val.strip()
        conn.close()
        return res.status, res.headers, text


def field(html, name):
    m = re.search(r'name="%s" value="([^"]*)"' % re.escape(name), html)
    return m.group(1) if m else ""


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def run(source, command):
    nginx = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)
    if nginx is None or shutil.which("openssl") is None:
        print("skipped: nginx or openssl is not installed")
        return SKIP
    with tempfile.TemporaryDirectory() as work:
        env = dict(os.environ, HOME=work, GIT_CONFIG_NOSYSTEM="1")
        wiki = os.path.join(work, "wiki")
        subprocess.run([command, "--wiki", wiki, "init"], env=env, check=True, stdout=subprocess.DEVNULL)
        subprocess.run([command, "--wiki", wiki, "save", "Home"], input=b"Welcome.\n", env=env, check=True)
        subprocess.run([command, "--wiki", wiki, "user", "add", "ann"], input=b"correct horse\ncorrect horse\n",
                       env=env, check=True, stdout=subprocess.DEVNULL)
        certs = os.path.join(work, "certs")
        os.mkdir(certs)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                        "-subj", f"/CN={NAME}", "-keyout", os.path.join(certs, "privkey.pem"),
                        "-out", os.path.join(certs, "fullchain.pem")],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        server_port, http_port, https_port = free_port(), free_port(), free_port()
        with open(os.path.join(source, "contrib", "lorvan.service")) as f:
            args = service_arguments(f.read(), wiki, server_port)
        with open(os.path.join(source, "contrib", "nginx-lorvan.conf")) as f:
            site_text = site(f.read(), NAME, http_port, https_port, server_port, certs)
        site_path = os.path.join(work, "site.conf")
        with open(site_path, "w") as f:
            f.write(site_text)
        with open(os.path.join(work, "nginx.conf"), "w") as f:
            f.write(main_conf(work, site_path))

        server = subprocess.Popen([command] + args, env=env, stdout=subprocess.DEVNULL,
                                  stderr=open(os.path.join(work, "server.log"), "w"))
        proxy = subprocess.Popen([nginx, "-p", work, "-c", os.path.join(work, "nginx.conf")],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT)
        try:
            check(wait_for_port(server_port), "the server does not listen")
            check(wait_for_port(https_port), "nginx does not listen: " +
                  open(os.path.join(work, "nginx-error.log")).read())
            browser = Browser(https_port)

            status, _, page = browser.request("GET", "/wiki/Home")
            check(status == 200 and "Welcome." in page, f"reading Home: {status} {page[:300]}")

            status, _, page = browser.request("GET", "/login")
            check(status == 200, f"the sign-in page: {status}")
            status, headers, page = browser.request("POST", "/login", {
                "name": "ann", "password": "correct horse", "token": field(page, "token"), "next": "/wiki/Home"})
            check(status == 303, f"signing in: {status} {page[:300]}")

            status, _, page = browser.request("GET", "/edit/Home")
            check(status == 200, f"the editor: {status} {page[:300]}")
            status, headers, page = browser.request("POST", "/edit/Home", {
                "text": "Welcome, through the proxy.\n", "base": field(page, "base"), "token": field(page, "token"),
                "message": ""})
            check(status == 303, f"saving: {status} {page[:300]}")
            status, _, page = browser.request("GET", "/wiki/Home")
            check("Welcome, through the proxy." in page, "the saved text is not shown")
            shown = subprocess.run(["git", "-C", wiki, "show", "HEAD:pages/Home.wiki"], env=env,
                                   capture_output=True, text=True).stdout
            check(shown == "Welcome, through the proxy.\n", f"git holds {shown!r}")
            author = subprocess.run(["git", "-C", wiki, "log", "-1", "--format=%an"], env=env,
                                    capture_output=True, text=True).stdout
            check(author == "ann\n", f"the change is by {author!r}")
            # Plain HTTP is sent on to TLS.
            conn = http.client.HTTPConnection("127.0.0.1", http_port, timeout=10)
            conn.request("GET", "/wiki/Home", headers={"Host": NAME})
            res = conn.getresponse()
            check(res.status == 301 and res.getheader("Location", "").startswith(f"https://{NAME}/"),
                  f"plain HTTP: {res.status} {res.getheader('Location')}")
            conn.close()
        finally:
            for process in (proxy, server):
                process.send_signal(signal.SIGTERM)
                try:
                    process.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    process.kill()
                    process.wait()
    print("deployment: signed in, read and saved through nginx")
    return 0


if __name__ == "__main__":
    sys.exit(run(sys.argv[1], sys.argv[2]))
