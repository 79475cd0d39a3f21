"""A real browser against the device: headless Chromium loads a page from
the device's static folder and, from a second origin (a page served by the
host), calls the API with fetch, showing what the CORS lines let through."""
import http.server
import shutil
import threading

import pytest
import requests

from device import Device, load_factor
from web_helpers import headless_chromium, start_web_device

pytest.importorskip("selenium")
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

pytestmark = pytest.mark.skipif(shutil.which("chromedriver") is None, reason="chromium-driver is not installed")

PAGE = b"""<!DOCTYPE html><html><head><title>kivo desk</title></head>
<body><p id="version">?</p><script>
fetch("/api/version").then(r => r.json()).then(j => { document.getElementById("version").textContent = j.api_semver; });
</script></body></html>
"""


@pytest.fixture
def browser(tmp_path):
    driver = headless_chromium(tmp_path)
    yield driver
    driver.quit()


@pytest.fixture
def other_origin():
    """A plain page on another origin (the host's loopback, its own port)."""
    class Page(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = b"<!DOCTYPE html><title>elsewhere</title>"
            self.send_response(200)
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"http://localhost:{server.server_address[1]}"
    server.shutdown()


FETCH = """
const done = arguments[arguments.length - 1];
const [url, init] = [arguments[0], arguments[1]];
fetch(url, init).then(async r => done({status: r.status, body: await r.text(),
                                       type: r.headers.get("content-type")}))
                .catch(e => done({error: String(e)}));
"""


def test_page_from_the_static_folder_and_fetch_from_another_origin(tmp_path, browser, other_origin):
    d = Device(tmp_path / "device")
    http, _ = start_web_device(d)
    base = f"http://127.0.0.1:{http}"
    try:
        for folder in ("/ext/apps_assets", "/ext/apps_assets/web_server", "/ext/apps_assets/web_server/www"):
            requests.post(base + "/api/storage/mkdir", params={"path": folder})
        r = requests.post(base + "/api/storage/write", params={"path": "/ext/apps_assets/web_server/www/index.html"},
                          data=PAGE)
        assert r.json() == {"result": "OK"}

        # The device's own page, and its same-origin call.
        browser.get(base + "/")
        assert browser.title == "kivo desk"
        shown = "return document.getElementById('version').textContent"
        WebDriverWait(browser, 60 * load_factor()).until(lambda b: b.execute_script(shown) != "?")
        assert browser.execute_script(shown) == "4.1.0"

        # From another origin: simple requests and preflighted ones alike pass,
        # since every answer carries the CORS lines (the device's own
        # pages are not the only ones that may call it).
        browser.get(other_origin + "/")
        got = browser.execute_async_script(FETCH, base + "/api/version", {})
        assert got == {"status": 200, "body": '{"api_semver":"4.1.0"}\n', "type": "application/json"}
        got = browser.execute_async_script(FETCH, base + "/api/storage/list?path=/ext/apps_assets/web_server/www",
                                           {"headers": {"X-API-Sem-Ver": "4.0.0"}})
        assert got["status"] == 200 and '"name":"index.html"' in got["body"]
        got = browser.execute_async_script(FETCH, base + "/api/storage/mkdir?path=/ext/from-elsewhere",
                                           {"method": "POST"})
        assert got["status"] == 200
        # A version the device does not speak is answered, and readable.
        got = browser.execute_async_script(FETCH, base + "/api/access", {"headers": {"X-API-Sem-Ver": "5.0.0"}})
        assert (got["status"], got["body"]) == (405, '{"error":"Incompatible API version"}\n')
        # The download route carries no CORS lines: the browser hides it.
        got = browser.execute_async_script(FETCH, base + "/api/storage/read?path=/ext/apps_assets/web_server/www/"
                                           "index.html", {})
        assert "error" in got and "Failed to fetch" in got["error"]
        assert d.running()
    finally:
        d.stop()
