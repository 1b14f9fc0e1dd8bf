"""The page of `tq37 serve` in a real browser: headless Chromium driven by
Selenium, against tq37-sim. Opens the page with its one-time code, scans,
opens a device, changes its channel, downloads the records as CSV and clears
them, keeping a screenshot of each step in TQ37_SCREENSHOTS; scans in seven
tabs; and visits a page of another server on 127.0.0.1, which must learn no
credential and can neither end the server nor reach the line.

Exit status 77 when Selenium, Chromium or its driver is missing (a failure
under CI=true)."""

import http.server
import os
import threading
import time
import unittest

from browser import WAIT, BrowserTest
from serve_harness import Console
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support import expected_conditions as ready


class Page(BrowserTest):
    def setUp(self):
        self.console = Console()
        self.addCleanup(self.console.close)
        self.start_browser()

    def page_shot(self, path):
        """The whole page, beyond the window, as the README shows it."""
        import base64
        size = self.browser.execute_cdp_cmd("Page.getLayoutMetrics", {})["cssContentSize"]
        shot = self.browser.execute_cdp_cmd("Page.captureScreenshot", {
            "format": "png", "captureBeyondViewport": True,
            "clip": {"x": 0, "y": 0, "width": size["width"], "height": size["height"],
                     "scale": 1}})
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))

    def device(self, address):
        return self.console.request("POST", f"/api/devices/{address}/show").json()["device"]

    def records(self, address):
        return self.console.request("POST", f"/api/devices/{address}/records").json()

    def find(self, element_id):
        return self.browser.find_element(By.ID, element_id)

    def text_of(self, element_id, text):
        self.wait.until(ready.text_to_be_present_in_element((By.ID, element_id), text))

    def test_scan_change_download_clear(self):
        b = self.browser
        b.get(self.console.url)
        self.text_of("line-info", self.console.device)
        # The code leaves the address bar at once; the tab keeps the token.
        self.assertEqual(b.current_url, self.console.base + "/")
        self.assertEqual(b.get_cookies(), [])
        self.shot("opened")

        # The scan, from the keyboard: the range, a short time-out, then Enter.
        self.find("scan-timeout").send_keys("100")
        to = self.find("scan-to")
        to.clear()
        to.send_keys("8", Keys.ENTER)
        self.text_of("scan-status", "2 found at 1–8")
        devices = [e.text for e in b.find_elements(By.CSS_SELECTOR, "#devices button")]
        self.assertEqual(devices, ["device 3", "device 7"])
        self.shot("scanned")

        b.find_element(By.CSS_SELECTOR, '#devices button[data-address="7"]').click()
        self.text_of("device-status", "read at")
        self.assertEqual(self.find("s-channel").get_attribute("value"), "1")
        self.assertEqual(self.find("s-number").get_attribute("value"), "7")
        self.assertEqual(self.find("records-status").text, "5 records")
        self.shot("device")

        channel = self.find("s-channel")
        channel.clear()
        channel.send_keys("12", Keys.ENTER)
        self.text_of("m-channel", "written")
        self.text_of("device-status", "1 written")
        self.assertEqual(self.device(7)["channel"], 12)
        self.shot("channel-written")

        self.find("clock-now").click()
        self.text_of("m-clock", "written")
        clock = self.device(7)["clock"]
        self.assertEqual(clock[:10], time.strftime("%Y-%m-%d"))

        # A value the device refuses is marked so, with the library's name.
        buzzer = self.find("s-buzzer")
        buzzer.clear()
        buzzer.send_keys("255", Keys.ENTER)
        self.text_of("m-buzzer", "refused: the device refused the value")
        self.shot("buzzer-refused")

        self.find("records-read").click()
        self.wait.until(lambda _: len(b.find_elements(By.CSS_SELECTOR,
                                                      "#records-table tbody tr")) == 5)
        self.shot("records")
        self.page_shot(os.path.join(self.shots, "page.png"))

        self.find("records-csv").click()
        csv_path = os.path.join(self.downloads, "device-7-records.csv")
        self.wait.until(lambda _: os.path.exists(csv_path) and os.path.getsize(csv_path) > 0)
        with open(csv_path, encoding="utf-8") as f:
            lines = f.read().splitlines()
        records = self.records(7)["records"]
        self.assertEqual(lines[0], "address,read_at,index,record")
        self.assertEqual([line.split(",")[2:] for line in lines[1:]],
                         [[str(i), r] for i, r in enumerate(records, 1)])
        self.shot("csv-downloaded")

        # Clear asks first; "keep them" keeps them.
        self.find("records-clear").click()
        self.wait.until(lambda _: self.find("confirm-clear").get_attribute("open") is not None)
        self.shot("clear-confirmation")
        self.find("confirm-cancel").click()
        time.sleep(0.5)
        self.assertEqual(self.records(7)["count"], 5)

        self.find("records-clear").click()
        self.wait.until(lambda _: self.find("confirm-clear").get_attribute("open") is not None)
        self.find("confirm-ok").click()
        self.text_of("records-status", "records cleared")
        self.assertEqual(self.records(7)["count"], 0)
        self.assertEqual(self.records(3)["count"], 5)

        # The trace shows the calls live, the clear among them.
        self.wait.until(lambda _: "ClearDataFPC" in self.find("trace-table").text)
        self.shot("cleared")

    def test_renumber_follows_the_device(self):
        b = self.browser
        b.get(self.console.url)
        self.find("scan-to").clear()
        self.find("scan-to").send_keys("8", Keys.ENTER)
        self.text_of("scan-status", "2 found")
        b.find_element(By.CSS_SELECTOR, '#devices button[data-address="3"]').click()
        self.text_of("device-status", "read at")
        number = self.find("s-number")
        number.clear()
        number.send_keys("21", Keys.ENTER)
        self.text_of("device-status", "now at address 21")
        self.assertEqual(self.find("device-title").text, "Device 21")
        devices = [e.text for e in b.find_elements(By.CSS_SELECTOR, "#devices button")]
        self.assertEqual(sorted(devices), ["device 21", "device 7"])
        self.assertEqual(self.find("m-number").text, "written")
        self.shot("renumbered")

    def test_without_the_token_the_page_says_so(self):
        b = self.browser
        b.get(self.console.base + "/")
        self.text_of("notice", "no valid token")
        # Scan, which everything else follows, does not look as if it would work.
        self.assertFalse(self.find("scan-start").is_enabled())
        self.shot("no-token")
        # A code given to the open page is taken there too.
        b.get(self.console.url)
        self.text_of("line-info", self.console.device)
        self.assertEqual(b.current_url, self.console.base + "/")
        self.wait.until(lambda _: self.find("scan-start").is_enabled())
        # The printed address opens the page once: from the history, in a new
        # tab, it is worthless.
        b.switch_to.new_window("tab")
        b.get(self.console.url)
        self.text_of("notice", "no valid token")
        self.text_of("line-info", "not connected")
        self.assertFalse(self.find("scan-start").is_enabled())
        self.shot("used-code")

    def test_on_a_phone(self):
        b = self.browser
        b.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                          {"width": 390, "height": 844, "deviceScaleFactor": 3, "mobile": True})
        # The device's clock five minutes behind this computer's.
        behind = time.strftime("%Y-%m-%dT%H:%M:%S", time.localtime(time.time() - 300))
        self.assertEqual(self.console.request("PUT", "/api/devices/7", {"clock": behind}).status,
                         200)
        b.get(self.console.url)
        self.text_of("line-info", self.console.device)
        for field, value in (("scan-from", "7"), ("scan-to", "7")):
            self.find(field).clear()
            self.find(field).send_keys(value)
        self.find("scan-to").send_keys(Keys.ENTER)
        self.text_of("scan-status", "1 found at 7–7")
        b.find_element(By.CSS_SELECTOR, '#devices button[data-address="7"]').click()
        self.text_of("clock-drift", "5 min behind this computer")
        self.find("records-read").click()
        self.text_of("records-read-at", "device 7, read at ")
        self.text_of("records-status", "5 records, read at ")
        # The trace: each call a block of its own, its frames readable.
        rows = lambda: b.find_elements(By.CSS_SELECTOR, "#trace-table tbody tr")
        self.wait.until(lambda _: len(rows()) >= 10)
        for row in rows()[:10]:
            frames = row.find_element(By.CSS_SELECTOR, "td.frames")
            self.assertGreater(frames.size["width"], 300, frames.text)
            self.assertLess(row.size["height"], 200, frames.text)
        self.assertLessEqual(b.execute_script("return document.documentElement.scrollWidth"), 390)
        self.page_shot(os.path.join(self.shots, "phone.png"))

    def test_seven_tabs_each_scan(self):
        # A browser keeps six connections to one host: a scan's event stream
        # that stays open after the scan would take one for good.
        b = self.browser
        for tab in range(7):
            if tab:
                b.switch_to.new_window("tab")
            b.get(self.console.newest_url(tab + 1))
            self.text_of("line-info", self.console.device)
            for field, value in (("scan-from", "3"), ("scan-to", "3")):
                self.find(field).clear()
                self.find(field).send_keys(value)
            self.find("scan-to").send_keys(Keys.ENTER)
            self.text_of("scan-status", "1 found at 3–3")
        self.shot("seventh-tab")

    def test_a_page_on_another_port_learns_nothing_and_reaches_nothing(self):
        c = self.console
        neighbour = Neighbour(c.port)
        self.addCleanup(neighbour.close)
        b = self.browser
        # The console first, with its code, as a technician would have it.
        b.get(c.url)
        self.text_of("line-info", self.console.device)
        before = c.requests_seen()
        # Then the other server's page, in another tab.
        b.switch_to.new_window("tab")
        b.get(neighbour.url("/"))
        self.wait.until(lambda _: neighbour.saw("/done"))
        time.sleep(1)
        self.shot("neighbour")
        seen = neighbour.log()
        for secret in (c.token, c.code):
            self.assertNotIn(secret, seen)
        self.assertIsNone(c.serve.poll(), "tq37 serve ended")
        self.assertTrue(c.alive())
        self.assertEqual(c.requests_seen(), before, "the line was reached")
        self.assertEqual(self.records(3)["count"], 5)


class Neighbour:
    """Another web server on 127.0.0.1, whose page attacks the console on
    its port as any local page could; it logs every request it gets."""

    def __init__(self, console_port):
        target = f"http://127.0.0.1:{console_port}"
        page = f"""<!DOCTYPE html><html><body>
<img src="{target}/api/trace?after=%FF">
<img src="{target}/api/devices/%FF/show">
<img src="{target}/api/devices?from=1&to=65534">
<img src="{target}/api/scan">
<img src="{target}/api/devices/3/records.csv">
<iframe name="sink"></iframe>
<form id="clear" method="POST" target="sink" enctype="text/plain"
      action="{target}/api/devices/3/clear"><input name='{{"all": true, "x": "' value='"}}'></form>
<script>
  const shots = [
    fetch("{target}/api/scan", {{method: "POST", mode: "no-cors", credentials: "include",
                                 body: '{{"from": 1, "to": 65534}}'}}),
    fetch("{target}/api/devices/3/clear", {{method: "POST", mode: "no-cors",
                                            credentials: "include", body: '{{"all": true}}'}}),
    fetch("{target}/api/session", {{method: "POST", mode: "no-cors", body: "{{}}"}}),
  ];
  document.getElementById("clear").submit();
  Promise.allSettled(shots).then(() => setTimeout(() => fetch("/done"), 500));
</script></body></html>"""
        requests = self.requests = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                requests.append(self.requestline + "\n" + str(self.headers))
                body = page.encode() if self.path == "/" else b""
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def saw(self, path):
        return any(r.startswith(f"GET {path} ") for r in self.requests)

    def log(self):
        return "\n".join(self.requests)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


if __name__ == "__main__":
    unittest.main()
