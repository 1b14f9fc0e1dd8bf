"""The fleet page of `tq37 collect --listen` in a real browser (headless
Chromium driven by Selenium) against tq37-sim on two lines: every line and
device at a glance, filtered by text and by state; the records stored of a
device and the CSV of the store; a device's panel, whose show and write go
to the line's worker while it harvests; and the page at 390 px. Screenshots
of each step in TQ37_SCREENSHOTS.

Exit status 77 when Selenium, Chromium or its driver is missing (a failure
under CI=true)."""

import os
import re
import sqlite3
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "collect"))
from browser import WAIT, BrowserTest  # noqa: E402
from collector_harness import Fleet, read_text, wait_for  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support import expected_conditions as ready  # noqa: E402
from selenium.webdriver.support.ui import Select  # noqa: E402
URL = re.compile(r"^(http://\S+/#code=[0-9a-f]+)$", re.M)


class FleetPage(BrowserTest):
    shot_prefix = "fleet-"

    def setUp(self):
        self.fleet = Fleet()
        self.addCleanup(self.fleet.close)
        self.fleet.add_line("hall-a", [1, 2], polled=[1, 2, 9])
        self.fleet.add_line("hall-b", [3])
        self.fleet.write_config()
        self.fleet.start(["--listen", "127.0.0.1:0"])
        self.url = wait_for(lambda: URL.search(self.fleet.output()), 15,
                            "the fleet page's address").group(1)
        self.start_browser()

    def find(self, element_id):
        return self.browser.find_element(By.ID, element_id)

    def text_of(self, element_id, text):
        self.wait.until(ready.text_to_be_present_in_element((By.ID, element_id), text))

    def rows(self):
        return self.browser.find_elements(By.CSS_SELECTOR, "#fleet-table tbody tr")

    def row(self, line, address):
        return self.browser.find_element(
            By.CSS_SELECTOR, f'#fleet-table tbody tr[data-line="{line}"][data-address="{address}"]')

    def open_fleet(self):
        self.browser.get(self.url)
        self.wait.until(lambda _: len(self.rows()) == 4)
        self.wait.until(lambda _: "no reply" in self.row("hall-a", 9).text)
        self.wait.until(lambda _: "up" in self.row("hall-b", 3).text)

    def test_the_fleet_filtered_its_records_and_the_store_as_csv(self):
        self.open_fleet()
        self.assertEqual(self.browser.get_cookies(), [])
        self.assertTrue(self.browser.current_url.endswith("/"), self.browser.current_url)
        self.assertIn("02:00:5E:10:00:01", self.row("hall-a", 1).text)
        self.shot("fleet")

        self.find("filter").send_keys("hall-b")
        self.wait.until(lambda _: len(self.rows()) == 1)
        self.text_of("fleet-count", "1 of 4 places (filtered)")
        self.find("filter").clear()
        self.find("filter").send_keys(Keys.BACKSPACE)
        Select(self.find("state-filter")).select_by_value("down")
        self.wait.until(lambda _: [r.get_attribute("data-address") for r in self.rows()] == ["9"])
        self.shot("filtered-down")
        Select(self.find("state-filter")).select_by_value("all")
        self.wait.until(lambda _: len(self.rows()) == 4)

        self.row("hall-a", 1).find_element(By.CSS_SELECTOR, "button.stored").click()
        self.text_of("stored-status", "the newest")
        shown = self.browser.find_elements(By.CSS_SELECTOR, "#stored-table tbody tr")
        self.assertGreater(len(shown), 0)
        self.shot("records-stored")

        self.find("stored-csv").click()
        csv_path = os.path.join(self.downloads, "records-02-00-5E-10-00-01.csv")
        self.wait.until(lambda _: os.path.exists(csv_path) and os.path.getsize(csv_path) > 0)
        with open(csv_path, encoding="utf-8") as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[0], "device,line,address,seq,read_at,record")
        with sqlite3.connect(self.fleet.store) as db:
            stored = db.execute("SELECT device, line, address, seq, read_at, record FROM records"
                                " WHERE device = '02:00:5E:10:00:01' ORDER BY seq").fetchall()
        rows = [tuple(line.split(",")) for line in lines[1:]]
        self.assertEqual(rows, [tuple(str(v) for v in row) for row in stored[:len(rows)]])
        self.assertTrue(all(r[4].endswith("Z") for r in rows), rows[:3])
        self.assertEqual([int(r[3]) for r in rows], list(range(1, len(rows) + 1)))

    def test_a_device_panel_through_the_collector_while_it_harvests(self):
        self.open_fleet()
        self.row("hall-a", 2).find_element(By.CSS_SELECTOR, "a.panel").click()
        self.text_of("line-info", "through tq37 collect")
        self.text_of("device-status", "read at")
        self.assertTrue(self.browser.current_url.endswith("/lines/hall-a/#address=2"))
        self.assertEqual(self.find("s-number").get_attribute("value"), "2")
        # The collector's lines are its own: no scan, no clear from here.
        for hidden in ("scan-form", "records-clear", "records-csv-clear"):
            self.assertFalse(self.find(hidden).is_displayed(), hidden)
        self.shot("panel")

        harvests = len(re.findall(r"hall-a address 2 \S+ harvested", self.fleet.errors()))
        channel = self.find("s-channel")
        channel.clear()
        channel.send_keys("42", Keys.ENTER)
        self.text_of("m-channel", "written")
        self.text_of("device-status", "1 written")
        self.shot("channel-written")
        # The collector went on harvesting the device on the same line.
        wait_for(lambda: len(re.findall(r"hall-a address 2 \S+ harvested",
                                        self.fleet.errors())) > harvests + 1,
                 15, "harvests after the write")
        self.find("records-read").click()
        self.text_of("records-status", "records")
        self.wait.until(lambda _: "ReadDataFPC" in self.find("trace-table").text)

        # A new Ethernet address is refused: the store knows the device by it.
        ethernet = self.find("s-ethernet")
        ethernet.clear()
        ethernet.send_keys("02:00:5E:10:AA:BB", Keys.ENTER)
        self.text_of("device-status", "not sent")
        self.find("line-info").find_element(By.LINK_TEXT, "the fleet").click()
        self.wait.until(lambda _: len(self.rows()) == 4)

    def test_the_fleet_at_390_px(self):
        self.browser.set_window_size(390, 844)
        self.open_fleet()
        width = self.browser.execute_script("return document.documentElement.scrollWidth")
        self.assertLessEqual(width, 390)
        card = self.row("hall-a", 9)
        self.assertLessEqual(card.rect["width"], 390)
        # Each row a card: its cells stacked, the state and the notes legible.
        cells = card.find_elements(By.CSS_SELECTOR, "td")
        self.assertGreater(cells[3].rect["y"], cells[0].rect["y"])
        self.assertIn("no reply", card.text)
        self.shot("phone")


if __name__ == "__main__":
    unittest.main(verbosity=2)
