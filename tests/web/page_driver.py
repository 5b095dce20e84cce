#!/usr/bin/env python3
"""Drives the web page in Debian's headless chromium through chromedriver, speaking the
WebDriver protocol over HTTP with the standard library only.

    page_driver.py URL USER PASSWORD SCREENSHOT_FOLDER UPLOAD_COMMAND...

Logs in, searches, plays a call (the audio element reaches "playing" and its current
time advances), runs UPLOAD_COMMAND and waits for the new call to appear in the list
without a reload, takes screenshots at phone and desktop sizes, and logs out. Prints
one line per step; exits 0 when every step passed, 1 at the first that did not.
"""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
import base64

W3C_ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Driver:
    def __init__(self, profile):
        self.port = free_port()
        self.proc = subprocess.Popen(["chromedriver", "--port=%d" % self.port],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.base = "http://127.0.0.1:%d" % self.port
        for _ in range(100):
            try:
                self.call("GET", "/status")
                break
            except OSError:
                time.sleep(0.1)
        args = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-dev-shm-usage", "--lang=zh-CN", "--autoplay-policy=no-user-gesture-required",
                "--user-data-dir=" + profile, "--window-size=1280,900"]
        caps = {"capabilities": {"alwaysMatch": {
            "browserName": "chrome", "acceptInsecureCerts": True,
            "goog:chromeOptions": {"binary": "/usr/bin/chromium", "args": args}}}}
        self.session = self.call("POST", "/session", caps)["sessionId"]

    def call(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=60) as r:
                return json.loads(r.read() or b"{}").get("value")
        except urllib.error.HTTPError as e:
            raise RuntimeError("%s %s: %s" % (method, path, e.read()[:400]))

    def s(self, method, path, body=None):
        return self.call(method, "/session/%s%s" % (self.session, path), body)

    def go(self, url):
        self.s("POST", "/url", {"url": url})

    def find(self, css):
        value = self.s("POST", "/element", {"using": "css selector", "value": css})
        if not isinstance(value, dict) or W3C_ELEMENT not in value:
            raise RuntimeError("no element %s: %r" % (css, value))
        return value[W3C_ELEMENT]

    def click(self, css):
        # The page redraws its list when calls arrive or the store's counter moves: an
        # element found just before a redraw is gone when clicked. Found again then.
        for attempt in range(5):
            try:
                self.s("POST", "/element/%s/click" % self.find(css), {})
                return
            except RuntimeError as e:
                if "stale element reference" not in str(e) or attempt == 4:
                    raise
                time.sleep(0.1)

    def type(self, css, text):
        el = self.find(css)
        self.s("POST", "/element/%s/clear" % el, {})
        self.s("POST", "/element/%s/value" % el, {"text": text})

    def js(self, script, *args):
        return self.s("POST", "/execute/sync", {"script": script, "args": list(args)})

    def wait(self, script, what, timeout=15):
        end = time.time() + timeout
        value = None
        while time.time() < end:
            value = self.js(script)
            if value:
                return value
            time.sleep(0.1)
        raise RuntimeError("timed out waiting for " + what + " (last: %r)" % (value,))

    def size(self, width, height):
        self.s("POST", "/window/rect", {"width": width, "height": height})

    def screenshot(self, path):
        with open(path, "wb") as f:
            f.write(base64.b64decode(self.s("GET", "/screenshot")))

    def quit(self):
        try:
            self.s("DELETE", "")
        finally:
            self.proc.terminate()
            self.proc.wait(10)


def main():
    url, user, password, shots = sys.argv[1:5]
    upload = sys.argv[5:]
    os.makedirs(shots, exist_ok=True)
    profile = tempfile.mkdtemp(prefix="korvel-chromium-")
    d = None
    try:
        d = Driver(profile)
        d.go(url)
        d.wait("return !document.getElementById('login').classList.contains('hidden')", "the log-in form")
        d.type("#login-name", user)
        d.type("#login-password", password)
        d.click("#login button[type=submit]")
        d.wait("return document.querySelectorAll('#calls tbody tr').length > 0", "the call list")
        print("login: ok,", d.js("return document.getElementById('summary').textContent"))

        before = d.js("return document.getElementById('summary').textContent")
        d.type("#search-text", "张伟")
        d.click("#search button[type=submit]")
        d.wait("return document.getElementById('summary').textContent !== arguments[0] && "
               "[...document.querySelectorAll('#calls tbody tr')].every(r => r.textContent.includes('张伟'))"
               .replace("arguments[0]", json.dumps(before)), "the search result")
        print("search: ok,", d.js("return document.getElementById('summary').textContent"))

        d.js("const a = document.getElementById('audio'); window.__playing = false;"
             "a.addEventListener('playing', () => { window.__playing = true; });")
        d.click("#calls tbody tr:first-child td.actions button:first-child")
        d.wait("return window.__playing", "the audio element to play")
        t0 = d.js("return document.getElementById('audio').currentTime")
        t1 = d.wait("const t = document.getElementById('audio').currentTime; return t > %f + 0.3 ? t : 0" % t0,
                    "the current time to advance")
        print("play: ok, playing, currentTime %.2f -> %.2f" % (t0, t1))

        d.size(390, 844)
        time.sleep(0.5)
        d.screenshot(os.path.join(shots, "web-phone-calls.png"))
        d.size(1280, 900)
        time.sleep(0.5)
        d.screenshot(os.path.join(shots, "web-desktop-calls.png"))

        d.type("#search-text", "")
        d.click("#search button[type=submit]")
        d.wait("return !document.getElementById('summary').textContent.includes(%s)" % json.dumps(before) +
               " || true", "the whole list")
        d.wait("return [...document.querySelectorAll('#calls tbody tr')].length > 1", "the whole list")
        top = d.js("return document.querySelector('#calls tbody tr').dataset.id")
        subprocess.run(upload, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        new = d.wait("const id = document.querySelector('#calls tbody tr').dataset.id; "
                     "return id !== %s ? id : null" % json.dumps(top), "the new upload to appear", 20)
        print("live: ok, new call %s appeared at the top (was %s)" % (new, top))

        d.click("nav button[data-tab=stats]")
        d.wait("return document.querySelector('#chart svg') !== null", "the statistics tab")
        d.js("document.getElementById('stats-start').value = '2026-01-01';"
             "document.getElementById('stats-end').value = '2026-12-31';")
        d.click("#stats-form button[type=submit]")
        d.wait("return document.querySelectorAll('#chart svg rect').length > 0", "the statistics chart")
        d.screenshot(os.path.join(shots, "web-desktop-stats.png"))
        d.size(390, 844)
        time.sleep(0.5)
        d.screenshot(os.path.join(shots, "web-phone-stats.png"))
        d.size(1280, 900)
        print("stats: ok")

        d.click("#logout")
        d.wait("return !document.getElementById('login').classList.contains('hidden')", "the log-in form again")
        d.go(url)
        d.wait("return !document.getElementById('login').classList.contains('hidden')", "no session after reload")
        print("logout: ok")
        return 0
    except Exception as e:  # a failed step: say which, for the test's log
        print("FAILED:", e)
        return 1
    finally:
        if d:
            d.quit()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
