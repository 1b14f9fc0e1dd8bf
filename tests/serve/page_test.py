"""The page of `tq37 serve` in a real browser: headless Chromium driven by
Selenium, against tq37-sim. Opens the page with its token, scans, opens a
device, changes its channel, downloads the records as CSV and clears them,
keeping a screenshot of each step in TQ37_SCREENSHOTS.

Exit status 77 when Selenium, Chromium or its driver is missing (a failure
under CI=true)."""

import os
import shutil
import tempfile
import time
import unittest

from serve_harness import Console, missing


try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support import expected_conditions as ready
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    missing("python3-selenium is not installed (scripts/install-deps)")

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
if CHROMIUM is None or DRIVER is None:
    missing("chromium and chromium-driver are not installed (scripts/install-deps)")

WAIT = 30


class Page(unittest.TestCase):
    def setUp(self):
        self.shots = os.environ.get("TQ37_SCREENSHOTS") or tempfile.mkdtemp()
        os.makedirs(self.shots, exist_ok=True)
        self.console = Console()
        self.addCleanup(self.console.close)
        self.profile = tempfile.TemporaryDirectory(prefix="tq37-chromium-")
        self.addCleanup(self.profile.cleanup)
        self.downloads = os.path.join(self.profile.name, "downloads")
        os.makedirs(self.downloads)
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--window-size=1366,768",
                     f"--user-data-dir={os.path.join(self.profile.name, 'profile')}"):
            options.add_argument(flag)
        if os.geteuid() == 0:
            options.add_argument("--no-sandbox")
        options.add_experimental_option("prefs", {
            "download.default_directory": self.downloads,
            "download.prompt_for_download": False,
        })
        service = Service(executable_path=DRIVER,
                          log_output=os.path.join(self.profile.name, "driver.log"))
        self.browser = webdriver.Chrome(service=service, options=options)
        self.addCleanup(self.browser.quit)
        self.browser.set_page_load_timeout(WAIT)
        self.browser.execute_cdp_cmd("Page.setDownloadBehavior",
                                     {"behavior": "allow", "downloadPath": self.downloads})
        self.wait = WebDriverWait(self.browser, WAIT)
        self.step = 0

    def shot(self, name):
        self.step += 1
        test = self.id().rsplit(".", 1)[1].removeprefix("test_")
        self.browser.save_screenshot(
            os.path.join(self.shots, f"{test}-{self.step:02d}-{name}.png"))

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

    def find(self, element_id):
        return self.browser.find_element(By.ID, element_id)

    def text_of(self, element_id, text):
        self.wait.until(ready.text_to_be_present_in_element((By.ID, element_id), text))

    def test_scan_change_download_clear(self):
        b = self.browser
        b.get(self.console.url)
        self.text_of("line-info", "COM1")
        # The token leaves the address bar at once; the cookie carries it.
        self.assertEqual(b.current_url, self.console.base + "/")
        self.shot("opened")

        # The scan, from the keyboard: the range, then Enter.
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
        self.assertEqual(self.console.request("GET", "/api/devices/7").json()
                         ["device"]["channel"], 12)
        self.shot("channel-written")

        self.find("clock-now").click()
        self.text_of("m-clock", "written")
        clock = self.console.request("GET", "/api/devices/7").json()["device"]["clock"]
        self.assertEqual(clock[:10], time.strftime("%Y-%m-%d"))

        # A value the device refuses is marked so, with the library's name.
        buzzer = self.find("s-buzzer")
        buzzer.clear()
        buzzer.send_keys("255", Keys.ENTER)
        self.text_of("m-buzzer", "refused: wrong reply")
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
        records = self.console.request("GET", "/api/devices/7/records").json()["records"]
        self.assertEqual(lines, ["index,record"] + [f"{i},{r}" for i, r in enumerate(records)])
        self.shot("csv-downloaded")

        # Clear asks first; "keep them" keeps them.
        self.find("records-clear").click()
        self.wait.until(lambda _: self.find("confirm-clear").get_attribute("open") is not None)
        self.shot("clear-confirmation")
        self.find("confirm-cancel").click()
        time.sleep(0.5)
        self.assertEqual(self.console.request("GET", "/api/devices/7/records").json()["count"], 5)

        self.find("records-clear").click()
        self.wait.until(lambda _: self.find("confirm-clear").get_attribute("open") is not None)
        self.find("confirm-ok").click()
        self.text_of("records-status", "records cleared")
        self.assertEqual(self.console.request("GET", "/api/devices/7/records").json()["count"], 0)
        self.assertEqual(self.console.request("GET", "/api/devices/3/records").json()["count"], 5)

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
        self.browser.get(self.console.base + "/")
        self.text_of("notice", "no valid token")
        self.shot("no-token")


if __name__ == "__main__":
    unittest.main()
