#!/usr/bin/python3
"""网页互传 in a real browser: headless Chromium driven over WebDriver (chromedriver) against quillnest-cli on
loopback. Files picked in the page's file input are accepted on the desktop side and saved with equal SHA-256; a
rejected announcement stores nothing; texts cross both ways; a file and a folder sent from the desktop download in
the browser (the zip passes unzip -t, its files' digests match); an upload cut by killing the browser at about half
resumes from there in a new browser; a wrong token gets 401; a name with "../" is stored inside the save folder.

Usage: web_exchange.py QUILLNEST_CLI [SCREENSHOT_DIR]. Exit 77 when Chromium or chromedriver is missing.
"""
import base64
import hashlib
import json
import os
import queue
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def fail(text):
    print("FAIL: " + text, file=sys.stderr)
    sys.exit(1)


def wait_for(what, check, limit=30.0, step=0.1):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        value = check()
        if value:
            return value
        time.sleep(step)
    fail("timed out waiting for " + what)


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(1 << 20), b""):
            h.update(piece)
    return h.hexdigest()


def write_random(path, size):
    with open(path, "wb") as f:
        left = size
        while left > 0:
            n = min(left, 4 << 20)
            f.write(os.urandom(n))
            left -= n


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Cli:
    """quillnest-cli with its own data folder; one JSON command per line, replies matched by tag."""

    def __init__(self, binary, home):
        os.makedirs(home, exist_ok=True)
        env = dict(os.environ, HOME=home, QUILLNEST_DATA_DIR=os.path.join(home, "data"),
                   XDG_DATA_HOME=os.path.join(home, ".local/share"), XDG_CONFIG_HOME=os.path.join(home, ".config"),
                   XDG_CACHE_HOME=os.path.join(home, ".cache"))
        self.process = subprocess.Popen([binary, "--no-discovery"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, env=env, cwd=home)
        self.lines = queue.Queue()
        self.replies = {}
        self.count = 0
        threading.Thread(target=self._read, daemon=True).start()
        ready = self._next(lambda line: line.get("event") == "ready", 60)
        self.profile = ready["profile"]

    def _read(self):
        for raw in self.process.stdout:
            try:
                self.lines.put(json.loads(raw))
            except ValueError:
                pass

    def _next(self, match, limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=0.2)
            except queue.Empty:
                continue
            if "tag" in line:
                self.replies[line["tag"]] = line
            if match(line):
                return line
        fail("quillnest-cli did not answer in time")

    def ask(self, command, limit=60):
        self.count += 1
        tag = "t%d" % self.count
        self.process.stdin.write((json.dumps(dict(command, tag=tag)) + "\n").encode())
        self.process.stdin.flush()
        if tag in self.replies:
            reply = self.replies.pop(tag)
        else:
            reply = self._next(lambda line: line.get("tag") == tag, limit)
            self.replies.pop(tag, None)
        if not reply.get("ok"):
            fail("%s: %s" % (command.get("cmd"), reply.get("error")))
        return reply

    def peer(self, peer_id):
        for peer in self.ask({"cmd": "peers"})["peers"]:
            if peer["id"] == peer_id:
                return peer
        return None

    def close(self):
        try:
            self.process.stdin.write(b'{"cmd":"quit"}\n')
            self.process.stdin.flush()
            self.process.wait(20)
        except Exception:
            self.process.kill()


class Browser:
    """A headless Chromium of its own profile, driven over WebDriver."""

    def __init__(self, driver, profile, downloads):
        self.driver = driver
        self.profile = profile
        args = ["--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile, "--window-size=390,844"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")  # Chromium will not start as root otherwise; the project's users are not root
        capabilities = {"browserName": "chrome", "acceptInsecureCerts": True,
                        "goog:chromeOptions": {"binary": CHROMIUM, "args": args,
                                               "prefs": {"download.default_directory": downloads,
                                                         "download.prompt_for_download": False}}}
        answer = self.call("POST", "/session", {"capabilities": {"alwaysMatch": capabilities}})
        self.session = answer["sessionId"]
        self.call("POST", self.path("/goog/cdp/execute"),
                  {"cmd": "Browser.setDownloadBehavior", "params": {"behavior": "allow", "downloadPath": downloads}})
        # A phone's screen: 390 × 844 CSS pixels at 3× (headless ignores --window-size for the page's viewport).
        self.call("POST", self.path("/goog/cdp/execute"),
                  {"cmd": "Emulation.setDeviceMetricsOverride",
                   "params": {"width": 390, "height": 844, "deviceScaleFactor": 3, "mobile": True}})

    def call(self, method, path, body=None, limit=60):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.driver + path, data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=limit) as answer:
                value = json.loads(answer.read() or b"{}")
        except urllib.error.HTTPError as error:
            fail("WebDriver %s %s: %s" % (method, path, error.read()[:500]))
        return value.get("value", value) if path != "/session" else value.get("value", value)

    def path(self, tail):
        return "/session/" + self.session + tail

    def open(self, url):
        self.call("POST", self.path("/url"), {"url": url})

    def find(self, css):
        found = self.call("POST", self.path("/element"), {"using": "css selector", "value": css})
        if not isinstance(found, dict) or ELEMENT not in found:
            fail("no element %s: %s" % (css, found))
        return found[ELEMENT]

    def run(self, script, *args):
        return self.call("POST", self.path("/execute/sync"), {"script": script, "args": list(args)})

    def run_async(self, script, *args):
        return self.call("POST", self.path("/execute/async"), {"script": script, "args": list(args)})

    def text(self):
        return self.run("return document.body.innerText;")

    def pick(self, paths):
        element = self.find("#files")
        self.call("POST", self.path("/element/%s/value" % element), {"text": "\n".join(paths)})

    def type_and_send(self, text):
        self.call("POST", self.path("/element/%s/value" % self.find("#text")), {"text": text})
        self.call("POST", self.path("/element/%s/click" % self.find("#send")), {})

    def click(self, css):
        self.call("POST", self.path("/element/%s/click" % self.find(css)), {})

    def throttle(self, upload_bytes_per_second):
        self.call("POST", self.path("/chromium/network_conditions"),
                  {"network_conditions": {"offline": False, "latency": 0, "download_throughput": -1,
                                          "upload_throughput": upload_bytes_per_second}})

    def screenshot(self, path):
        png = self.call("GET", self.path("/screenshot"))
        with open(path, "wb") as f:
            f.write(base64.b64decode(png))

    def processes(self):
        found = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    if ("--user-data-dir=" + self.profile).encode() in f.read():
                        found.append(int(pid))
            except OSError:
                pass
        return found

    def kill(self):
        """As when the tab's machine goes away: every process of this browser ends at once."""
        for pid in self.processes():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        wait_for("the killed browser to be gone", lambda: not self.processes(), 10)
        try:
            self.call("DELETE", self.path(""), limit=10)
        except SystemExit:
            pass
        for name in ("SingletonLock", "SingletonSocket", "SingletonCookie"):
            try:
                os.remove(os.path.join(self.profile, name))
            except OSError:
                pass

    def quit(self):
        try:
            self.call("DELETE", self.path(""), limit=20)
        except SystemExit:
            pass


def messages_of(cli, visitor_id):
    peer = cli.peer(visitor_id)
    return peer["messages"] if peer else []


def main():
    if len(sys.argv) < 2:
        fail("usage: web_exchange.py QUILLNEST_CLI [SCREENSHOT_DIR]")
    if not os.path.exists(CHROMIUM) or not os.path.exists(CHROMEDRIVER):
        print("SKIP: chromium or chromedriver is not installed (scripts/deps test installs them)")
        sys.exit(77)
    cli_binary = os.path.abspath(sys.argv[1])
    shots = sys.argv[2] if len(sys.argv) > 2 else None
    if shots:
        os.makedirs(shots, exist_ok=True)
    work = tempfile.mkdtemp(prefix="quillnest-browser-")
    cli = None
    driver = None
    browsers = []
    try:
        cli = Cli(cli_binary, os.path.join(work, "desk"))
        share = cli.ask({"cmd": "webShare"})
        page = share["loopback"]
        assert page.startswith("https://127.0.0.1:"), page

        port = free_port()
        driver = subprocess.Popen([CHROMEDRIVER, "--port=%d" % port], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        endpoint = "http://127.0.0.1:%d" % port

        def driver_up():
            try:
                urllib.request.urlopen(endpoint + "/status", timeout=2).read()
                return True
            except OSError:
                return False

        wait_for("chromedriver", driver_up, 20)
        profile = os.path.join(work, "profile")
        downloads = os.path.join(work, "downloads")
        os.makedirs(downloads)
        browser = Browser(endpoint, profile, downloads)
        browsers.append(browser)
        browser.open(page)
        wait_for("the page to say hello", lambda: "网页访客 · Chrome" in browser.text())
        if browser.run("return innerWidth;") != 390:
            fail("the page is %s CSS pixels wide, not a phone's 390" % browser.run("return innerWidth;"))
        visitors = cli.ask({"cmd": "visitors"})["visitors"]
        if len(visitors) != 1 or not visitors[0]["online"]:
            fail("visitors: %s" % visitors)
        visitor = visitors[0]["id"]
        print("ok: the browser is a visitor:", visitors[0]["name"])

        # Three files, one of 200 MB, picked in the page's file input.
        files = os.path.join(work, "files")
        os.makedirs(files)
        picked = {"便签.txt": 1200, "photo.jpg": 5 << 20, "big.bin": 200 << 20}
        for name, size in picked.items():
            write_random(os.path.join(files, name), size)
        browser.pick([os.path.join(files, name) for name in picked])
        offers = wait_for("three offers", lambda: [m for m in messages_of(cli, visitor)
                                                   if not m["mine"] and m["state"] == "pending"]
                          if len(messages_of(cli, visitor)) >= 3 else None)
        if sorted(m["name"] for m in offers) != sorted(picked):
            fail("offers: %s" % [m["name"] for m in offers])
        saved_before = set(os.listdir(os.path.join(work, "desk", "Downloads"))) \
            if os.path.isdir(os.path.join(work, "desk", "Downloads")) else set()
        if saved_before - {".quillnest-incoming"}:
            fail("written before 接收: %s" % saved_before)
        if shots:
            browser.screenshot(os.path.join(shots, "web-page-offers.png"))
        for m in offers:
            cli.ask({"cmd": "receive", "peer": visitor, "message": m["id"]})
        done = wait_for("the three uploads", lambda: [m for m in messages_of(cli, visitor)
                                                      if m["state"] == "completed"]
                        if sum(m["state"] == "completed" for m in messages_of(cli, visitor)) == 3 else None, 120)
        for m in done:
            if digest(m["savedPath"]) != digest(os.path.join(files, m["name"])):
                fail("saved %s differs" % m["name"])
            if m["entries"][0]["digest"] != digest(os.path.join(files, m["name"])):
                fail("recorded digest of %s differs" % m["name"])
        wait_for("the page to show them sent", lambda: browser.text().count("已发送") == 3)
        print("ok: three files accepted and saved with equal SHA-256")

        # A rejected announcement stores nothing.
        write_random(os.path.join(files, "不要.bin"), 3 << 20)
        browser.pick([os.path.join(files, "不要.bin")])
        offer = wait_for("the fourth offer", lambda: next((m for m in messages_of(cli, visitor)
                                                          if m["name"] == "不要.bin"), None))
        cli.ask({"cmd": "setTransferState", "peer": visitor, "message": offer["id"], "state": "rejected"})
        wait_for("the page to show the rejection", lambda: "电脑已拒绝" in browser.text())
        save_folder = os.path.dirname(done[0]["savedPath"])
        if any(name.startswith("不要") for name in os.listdir(save_folder)):
            fail("a rejected file was stored")
        print("ok: a rejected announcement stores nothing")

        # Texts both ways.
        browser.type_and_send("手机发来的话")
        wait_for("the text on the desk", lambda: any(m["text"] == "手机发来的话" and not m["mine"]
                                                     for m in messages_of(cli, visitor)))
        cli.ask({"cmd": "sendText", "peer": visitor, "text": "电脑的回复"})
        wait_for("the text in the page", lambda: "电脑的回复" in browser.text())
        print("ok: a text crosses both ways")

        # A file and a folder from the desktop, downloaded in the browser.
        outgoing = os.path.join(work, "outgoing")
        report = os.path.join(outgoing, "报告 终稿.pdf")
        folder = os.path.join(outgoing, "相册")
        os.makedirs(os.path.join(folder, "子目录"))
        write_random(report, 3 << 20)
        tree = {"a.jpg": 700000, "子目录/b.png": 1 << 20, "子目录/空.txt": 0}
        for path, size in tree.items():
            write_random(os.path.join(folder, path), size)
        sent = cli.ask({"cmd": "sendPaths", "peer": visitor, "paths": [report]})["messages"]
        sent += cli.ask({"cmd": "sendPaths", "peer": visitor, "paths": [folder], "folder": True})["messages"]
        wait_for("the links in the page", lambda: browser.run("return document.querySelectorAll('a.get').length;") == 2)
        if shots:
            browser.screenshot(os.path.join(shots, "web-page-phone.png"))
        for message_id in sent:
            browser.click('[data-id="%s"] a.get' % message_id)
        got_file = os.path.join(downloads, "报告 终稿.pdf")
        got_zip = os.path.join(downloads, "相册.zip")
        wait_for("both downloads", lambda: os.path.isfile(got_file) and os.path.isfile(got_zip) and
                 not [n for n in os.listdir(downloads) if n.endswith(".crdownload")], 60)
        if digest(got_file) != digest(report):
            fail("the downloaded file differs")
        test = subprocess.run(["unzip", "-t", got_zip], capture_output=True, text=True)
        if test.returncode != 0:
            fail("unzip -t: " + test.stdout + test.stderr)
        unpacked = os.path.join(work, "unpacked")
        subprocess.run(["unzip", "-q", got_zip, "-d", unpacked], check=True)
        for path in tree:
            if digest(os.path.join(unpacked, "相册", path)) != digest(os.path.join(folder, path)):
                fail("the zip's %s differs" % path)
        wait_for("both marked downloaded", lambda: all(m["state"] == "completed" for m in messages_of(cli, visitor)
                                                       if m["id"] in sent))
        print("ok: a file and a folder (zip) downloaded in the browser")

        # An upload cut by killing the browser at about half resumes from there in a new browser.
        cut = os.path.join(files, "cut.bin")
        write_random(cut, 200 << 20)
        size = 200 << 20
        browser.throttle(40 << 20)
        browser.pick([cut])
        offer = wait_for("the cut file's offer", lambda: next((m for m in messages_of(cli, visitor)
                                                              if m["name"] == "cut.bin"), None))
        cli.ask({"cmd": "receive", "peer": visitor, "message": offer["id"]})

        def progress():
            m = next(m for m in messages_of(cli, visitor) if m["id"] == offer["id"])
            return m["transferred"]

        wait_for("half of the upload", lambda: progress() >= size * 0.45, 60, 0.05)
        browser.kill()
        browsers.remove(browser)
        kept = wait_for("the desk to keep what arrived", lambda: next(
            (m for m in messages_of(cli, visitor) if m["id"] == offer["id"] and m["error"]), None), 40)
        at_cut = kept["transferred"]
        if not 0.3 * size <= at_cut < size:
            fail("kept %d of %d bytes at the cut" % (at_cut, size))
        print("ok: the browser was killed with %.0f%% uploaded" % (100.0 * at_cut / size))

        browser = Browser(endpoint, profile, downloads)
        browsers.append(browser)
        browser.open(page)
        wait_for("the page to ask for the file again", lambda: "请重新选择此文件以继续" in browser.text())
        browser.pick([cut])
        seen = wait_for("the upload to go on", lambda: progress() if progress() > at_cut else None, 30, 0.02)
        if seen < at_cut:
            fail("the upload started again from %d" % seen)
        wait_for("the resumed upload", lambda: next(m for m in messages_of(cli, visitor)
                                                  if m["id"] == offer["id"])["state"] == "completed", 120)
        final = next(m for m in messages_of(cli, visitor) if m["id"] == offer["id"])
        if digest(final["savedPath"]) != digest(cut):
            fail("the resumed file differs")
        print("ok: the cut upload resumed from %d bytes and is whole" % at_cut)

        # A wrong token gets 401.
        token = page.rstrip("/").rsplit("/", 1)[1]
        wrong = page.replace(token, ("0" if token[0] != "0" else "1") + token[1:])
        browser.open(wrong)
        if browser.text().strip() != "401":
            fail("a wrong token: %r" % browser.text()[:200])
        print("ok: a wrong token gets 401")

        # A name with "../" (as a page's script could announce it) is stored inside the save folder.
        browser.open(page)
        wait_for("the page again", lambda: "网页访客" in browser.text())
        answer = browser.run_async("""
            const done = arguments[arguments.length - 1];
            const secret = localStorage.getItem("quillnest-visitor");
            const base = location.pathname;
            fetch(base + "api/offer", {method: "POST", headers: {"X-Quillnest-Visitor": secret},
                                       body: JSON.stringify({files: [{name: "../逃出.txt", size: 6}]})})
              .then((r) => r.json()).then(done, (e) => done({error: String(e)}));""")
        escape_id = answer["ids"][0]
        cli.ask({"cmd": "receive", "peer": visitor, "message": escape_id})
        status = browser.run_async("""
            const done = arguments[arguments.length - 1];
            const secret = localStorage.getItem("quillnest-visitor");
            fetch(location.pathname + "api/upload/" + arguments[0] + "?offset=0",
                  {method: "PUT", headers: {"X-Quillnest-Visitor": secret}, body: "escape"})
              .then((r) => done(r.status), (e) => done(String(e)));""", escape_id)
        if status != 200:
            fail("the upload of ../逃出.txt: %s" % status)
        escaped = next(m for m in messages_of(cli, visitor) if m["id"] == escape_id)
        if os.path.dirname(escaped["savedPath"]) != save_folder or not os.path.isfile(escaped["savedPath"]):
            fail("../逃出.txt was stored at %s" % escaped["savedPath"])
        if os.path.exists(os.path.join(os.path.dirname(save_folder), "逃出.txt")):
            fail("a file escaped the save folder")
        print("ok: ../逃出.txt was stored as", os.path.basename(escaped["savedPath"]))
        print("all browser checks passed")
    finally:
        for browser in browsers:
            browser.quit()
        if driver:
            driver.terminate()
            try:
                driver.wait(10)
            except subprocess.TimeoutExpired:
                driver.kill()
        if cli:
            cli.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
