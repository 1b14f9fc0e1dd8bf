"""Headless Chromium driven by Selenium, for the tests of the pages: a
profile and a downloads folder of each test's own, removed after it, and a
screenshot of each step in TQ37_SCREENSHOTS (a new temporary folder when it
is not set). Importing this module exits 77 when Selenium, Chromium or its
driver is missing (a failure under CI=true)."""

import os
import shutil
import tempfile
import unittest

from serve_harness import missing

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    missing("python3-selenium is not installed (scripts/install-deps)")

CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
if CHROMIUM is None or DRIVER is None:
    missing("chromium and chromium-driver are not installed (scripts/install-deps)")

WAIT = 30


class BrowserTest(unittest.TestCase):
    """A test case with a browser: start_browser() in setUp, then
    self.browser, self.wait, self.downloads and shot(name)."""

    shot_prefix = ""  # before each screenshot's name

    def start_browser(self):
        self.shots = os.environ.get("TQ37_SCREENSHOTS") or tempfile.mkdtemp()
        os.makedirs(self.shots, exist_ok=True)
        self.step = 0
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

    def shot(self, name):
        self.step += 1
        test = self.id().rsplit(".", 1)[1].removeprefix("test_")
        self.browser.save_screenshot(
            os.path.join(self.shots, f"{self.shot_prefix}{test}-{self.step:02d}-{name}.png"))
